import { describe, expect, it } from 'vitest';
import { folderMissing, startFailureText } from './startFailure';

// The desktop's answers to reading "<path>/." (its refusal texts, as read_external_file gives them).
const desktop: Record<string, string> = {
  '/home/u/gone/.': '/home/u/gone/.: no such file (No such file or directory (os error 2))',
  '/home/u/notes.txt/.': '/home/u/notes.txt/.: Not a directory (os error 20)',
  '/root/secret/.': '/root/secret/.: Permission denied (os error 13)',
  '/home/u/src/.': "'/home/u/src/.' is not a file",
  'relative/.': "'relative/.' is not an absolute path — a project file opens through the workspace",
};
const read = async (path: string) => {
  throw desktop[path] ?? `unexpected ${path}`;
};

describe('a project folder that is not there', () => {
  it('is told from one that is a file or cannot be looked at', async () => {
    const cases: [string, boolean][] = [
      ['/home/u/gone', true],
      ['/home/u/gone/', true],
      ['/home/u/notes.txt', false],
      ['/root/secret', false],
      ['/home/u/src', false],
      ['relative', false],
    ];
    for (const [folder, missing] of cases) expect([folder, await folderMissing(folder, read)]).toEqual([folder, missing]);
  });

  it('is said not to exist; every other refusal keeps the desktop’s text', async () => {
    const missing = (folder: string) => folderMissing(folder, read);
    expect(await startFailureText('workspace "/home/u/gone" is not a directory', missing)).toBe(
      'The project folder "/home/u/gone" does not exist: check the path in the Project field.',
    );
    for (const text of ['workspace "/home/u/notes.txt" is not a directory', 'an agent node has no model selected', 'cannot canonicalize workspace: x'])
      expect(await startFailureText(text, missing)).toBe(text);
  });
});
