// The project folders the user ran flows on, most recent first, kept in the page's storage.
const PROJECTS_KEY = 'kestrova.composer.projects';

export function recentProjects(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(PROJECTS_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((p) => typeof p === 'string').slice(0, 8) : [];
  } catch {
    return [];
  }
}

export function rememberProject(root: string) {
  const recent = [root, ...recentProjects().filter((p) => p !== root)].slice(0, 8);
  try {
    localStorage.setItem(PROJECTS_KEY, JSON.stringify(recent));
  } catch {
    // remembering recent folders is a convenience only
  }
}
