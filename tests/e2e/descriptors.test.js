'use strict';
// The listener when the program has no file descriptor left: every failed accept waits a little
// before the next try (no busy loop), one log line stands for a whole run of failures, and the
// connections that waited are served once descriptors are free again.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const { setUp } = require('../lib/setup');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const nodeNet = require('node:net');
const { execFileSync } = require('node:child_process');

const bed = setUp(net, { pages: 1 }); // the page keeps the program from ending between the cases
let prog;
let keeper;
before(async () => ({ prog, page: keeper } = await bed.ready));

// The program's soft limit of open files, changed while it runs.
const setLimit = (n) => execFileSync('prlimit', ['--pid', String(prog.proc.pid), `--nofile=${n}:`]);
// The lowest descriptor number not in use: with the limit there, every new descriptor fails.
function lowestFree() {
  const used = new Set(fs.readdirSync(`/proc/${prog.proc.pid}/fd`).map(Number));
  let n = 0;
  while (used.has(n)) n++;
  return n;
}
const limitNow = () => Number(execFileSync('prlimit', ['--pid', String(prog.proc.pid), '--nofile', '--raw', '--noheadings', '--output=SOFT']).toString().trim());

// A plain HTTP request on a connection that the program may accept only later.
function versionOver(sock) {
  return new Promise((resolve, reject) => {
    let got = '';
    sock.on('data', (d) => { got += d.toString('latin1'); if (got.endsWith('version = "v1.3.8"')) resolve(got); });
    sock.on('error', reject);
    sock.write('GET /version.js HTTP/1.1\r\nHost: 127.0.0.1:11102\r\n\r\n');
  });
}
const connect = () => new Promise((resolve, reject) => {
  const s = nodeNet.connect(11102, '127.0.0.1');
  s.once('connect', () => resolve(s));
  s.once('error', reject);
});

test('a failed accept is logged once for each run of failures, and the program serves again afterwards', async () => {
  const original = limitNow();
  const acceptLines = () => prog.lines().filter((l) => l.startsWith('accept: '));
  try {
    for (let burst = 1; burst <= 2; burst++) {
      setLimit(lowestFree());
      const waiting = [await connect(), await connect(), await connect()];
      await prog.logged(0, () => acceptLines().length === burst);
      assert.equal(acceptLines().at(-1), 'accept: Too many open files');
      setLimit(original);
      // Every connection that waited in the backlog is served once descriptors are free.
      for (const s of waiting) {
        assert.match(await versionOver(s), /^HTTP\/1\.1 200 /);
        s.destroy();
      }
      assert.equal(acceptLines().length, burst, acceptLines().join('\n'));
    }
  } finally {
    if (prog.proc.exitCode === null) setLimit(original);
  }
  // The page that was open all along is still served.
  keeper.sendJson({ Type: 'discovery', Payload: { Cmd: 'getAddressList', Data: {} } });
  assert.equal((await keeper.next()).Cmd, 'addressList');
});
