'use strict';
// Runs a Windows test program under Wine inside a fresh workstation namespace, in a working
// folder of its own, and exits with its status:
//   node tests/lib/wine-run.js PROGRAM.exe [ARGS...]
// The program learns the namespace's interface from KELVA_TEST_IFACE and KELVA_TEST_CIDR.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { netnsSuite, WINE } = require('./testbed');

const [exe, ...args] = process.argv.slice(2);
if (!exe) {
  console.error('usage: wine-run.js PROGRAM.exe [ARGS...]');
  process.exit(2);
}
if (!WINE) {
  console.error('wine-run.js: KELVA_WINE must name the Wine launcher');
  process.exit(2);
}
const net = netnsSuite();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-wine-run-'));
const r = spawnSync(WINE, [path.resolve(exe), ...args], {
  cwd: dir,
  stdio: 'inherit',
  env: { ...process.env, KELVA_TEST_IFACE: net.iface, KELVA_TEST_CIDR: net.wsCidr },
});
fs.rmSync(dir, { recursive: true, force: true });
process.exit(r.status === null ? 1 : r.status);
