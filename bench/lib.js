'use strict';
// What the benchmarks share: a site of simulated devices on one network of its own, and their
// command-line options.
const { execFileSync, spawn } = require('node:child_process');

const LETTERS = ['Z2', 'Z3', 'T1', 'W1', 'W2', 'W3', 'WX'];

// Addresses of `n` hosts of the network 10.77.X.0/prefix that holds them: the network is the
// smallest that does unless `prefix` is given, aligned above the test bed's own 10.77.0.0/24;
// hosts whose last byte is 0 or 255 are left out, and so is the network's last usable address,
// which the workstation takes (its broadcast address is the network's). Returns
// { wsCidr, broadcast, mask, prefix, ips }.
function siteNetwork(n, prefix) {
  const capacity = (p) => {
    const size = 2 ** (32 - p);
    let hosts = 0;
    for (let i = 1; i < size - 1; i++) if ((i & 255) !== 0 && (i & 255) !== 255) hosts++;
    return hosts - 1;
  };
  let p = prefix;
  if (p === undefined) for (p = 24; p > 16 && capacity(p) < n; p--);
  if (!(p >= 17 && p <= 24)) throw new Error(`network size /${p}: between /17 and /24`);
  if (capacity(p) < n) throw new Error(`${n} devices do not fit a /${p}`);
  const size = 2 ** (32 - p);
  const blocks = size / 256;
  const base = (0x0a4d0000 + Math.max(4, blocks) * 256) >>> 0; // 10.77.4.0 or the next aligned block
  const dotted = (v) => [24, 16, 8, 0].map((s) => (v >>> s) & 255).join('.');
  const ips = [];
  for (let i = 1; ips.length < n; i++) if ((i & 255) !== 0 && (i & 255) !== 255) ips.push(dotted(base + i));
  const mask = dotted((0xffffffff << (32 - p)) >>> 0);
  return { wsCidr: `${dotted(base + size - 2)}/${p}`, broadcast: dotted(base + size - 1), mask, prefix: p, ips };
}

// `n` devices of every model on such a network, each answering in full (a host name, its mask);
// `more(i)` adds fields to device i. The workstation gets its address there (the caller runs in
// the workstation namespace). Returns { wsCidr, prefix, devices }.
function siteDevices(net, n, { prefix, more = () => ({}) } = {}) {
  const site = siteNetwork(n, prefix);
  execFileSync('ip', ['addr', 'add', site.wsCidr, 'brd', '+', 'dev', net.iface]);
  const devices = site.ips.map((ip, i) => ({
    serial: `${LETTERS[i % LETTERS.length]}B${String(i + 1).padStart(7, '0')}`,
    version: '1.10.16',
    ip,
    mask: site.mask,
    hostname: `dev-${i + 1}`,
    switch: null,
    ...more(i),
  }));
  return { wsCidr: site.wsCidr, prefix: site.prefix, devices };
}

// Options "--name value" and positional arguments, from process.argv.
function args() {
  const out = { positional: [] };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i++) {
    if (a[i].startsWith('--')) out[a[i].slice(2)] = a[++i];
    else out.positional.push(a[i]);
  }
  return out;
}

// The machine's load averages, as uptime gives them.
function load() {
  return require('node:os').loadavg().map((x) => x.toFixed(2)).join(', ');
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
}

// Runs `cmd` to its end: { code, out (standard output and error), ms (its wall time) }.
function timed(cmd, argv, { env } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const p = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'], env: env ? { ...process.env, ...env } : process.env });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { out += d; });
    p.on('error', reject);
    p.on('close', (code) => resolve({ code, out, ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
  });
}

module.exports = { siteNetwork, siteDevices, args, load, median, timed };
