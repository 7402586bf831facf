// Small file systems of a test's own, for a HOME that fills up or a state
// folder that turns read-only: tmpfs mounts (root only), each tagged with
// the test process's id, unmounted on every way out; those of a test
// process that died are swept first.
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';

const TAG = 'zanto-e2e-mount-';

// Why such mounts cannot be made here, or null when they can.
export function mountsUnavailable() {
  if (process.platform !== 'linux') return 'not Linux';
  if (process.getuid() !== 0) return 'needs root (mounts a tmpfs)';
  return null;
}

function run(args) {
  const r = spawnSync(args[0], args.slice(1), { encoding: 'utf8', timeout: 15000 });
  if (r.status !== 0) throw new Error(`${args.join(' ')} failed (${r.status}): ${r.stdout}${r.stderr}`);
}

function mountsTagged() {
  return readFileSync('/proc/self/mounts', 'utf8')
    .split('\n')
    .map((l) => l.split(' '))
    .filter((f) => f.length > 2 && f[0].startsWith(TAG))
    .map((f) => ({ source: f[0], point: f[1].replace(/\\040/g, ' ') }));
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export class Mounts {
  constructor() {
    for (const m of mountsTagged()) {
      if (!alive(Number(m.source.slice(TAG.length)))) spawnSync('umount', ['-l', m.point]);
    }
    this.points = [];
    this.onExit = () => this.unmountAll();
    process.once('exit', this.onExit);
  }

  // A tmpfs of sizeKB at dir (made when missing), owner-only like a HOME.
  tmpfs(dir, sizeKB) {
    mkdirSync(dir, { recursive: true });
    run(['mount', '-t', 'tmpfs', '-o', `size=${sizeKB}k,mode=0700`, `${TAG}${process.pid}`, dir]);
    this.points.push(dir);
    return dir;
  }

  readOnly(dir) {
    run(['mount', '-o', 'remount,ro', dir]);
  }

  writable(dir) {
    run(['mount', '-o', 'remount,rw', dir]);
  }

  unmount(dir) {
    spawnSync('umount', ['-l', dir]);
    this.points = this.points.filter((p) => p !== dir);
  }

  unmountAll() {
    for (const point of this.points.reverse()) spawnSync('umount', ['-l', point]);
    this.points = [];
    process.removeListener('exit', this.onExit);
  }
}

// Fills the file system that holds dir to its last byte; returns the filler,
// whose removal frees the space again.
export function fillUp(dir) {
  const filler = join(dir, '.filler');
  const fd = openSync(filler, 'w');
  try {
    for (const size of [1 << 20, 1 << 16, 1 << 12, 512, 1]) {
      const chunk = Buffer.alloc(size, 0x5a);
      try {
        for (;;) writeSync(fd, chunk);
      } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
      }
    }
  } finally {
    closeSync(fd);
  }
  return { free: () => existsSync(filler) && rmSync(filler) };
}
