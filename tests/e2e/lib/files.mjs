// The files a test looks through for what must not be there.
import { lstatSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

// Every regular file below dir, links not followed, but for those in skip.
export function regularFilesUnder(dir, skip = new Set()) {
  const files = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = lstatSync(p);
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && !skip.has(p)) files.push(p);
    }
  };
  walk(dir);
  return files;
}
