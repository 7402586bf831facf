// What the idle benchmarks read of a running process, from /proc.
import { readFileSync } from 'node:fs';

const TICKS = 100; // USER_HZ on Linux

export function procStatus(pid) {
  const out = {};
  for (const line of readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = line.match(/^(\w+):\s+(\d+)/);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

export function privateKB(pid) {
  let kb = 0;
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
    const m = line.match(/^Private_(Clean|Dirty):\s+(\d+)/);
    if (m) kb += Number(m[2]);
  }
  return kb;
}

// utime, stime, cutime, cstime in seconds.
export function cpuTimes(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  const t = (i) => Number(f[i - 3]) / TICKS;
  return { user: t(14), system: t(15), childUser: t(16), childSystem: t(17) };
}
