// Why a run did not start, in the page's words where the desktop's sentence covers more than one
// case.
import { failureText, invoke } from '../desktop';

// The desktop refuses a project that is not an existing folder with one sentence, whether the
// path is missing or names something else.
const NOT_A_FOLDER = /^workspace "(.*)" is not a directory$/s;

const readExternal = (path: string) => invoke('read_external_file', { path });

// Whether `folder` is known to be missing. The desktop is asked to read "<folder>/.", which is
// never a file: nothing is read whatever lies there, and the refusal names the system's "No such
// file or directory" exactly when nothing is at that path (and its parents are folders).
export async function folderMissing(folder: string, read: (path: string) => Promise<unknown> = readExternal): Promise<boolean> {
  try {
    await read(`${folder.replace(/\/+$/, '')}/.`);
    return false;
  } catch (e) {
    return /\(os error 2\)\)$/.test(failureText(e));
  }
}

// The desktop's refusal of a run, or the page's own sentence where it can tell more.
export async function startFailureText(error: string, missing: (folder: string) => Promise<boolean> = folderMissing): Promise<string> {
  const m = NOT_A_FOLDER.exec(error);
  if (m && (await missing(m[1]))) return `The project folder "${m[1]}" does not exist: check the path in the Project field.`;
  return error;
}
