'use strict';
// When the program ends by itself: never under a running firmware update, never while a page is
// still open, and 5 s after the last of them has gone.
const { netnsSuite, startProgram, connectPage, msg, sleep } = require('../lib/testbed');
const net = netnsSuite();

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startSim } = require('../sim/control');
const { hexImage, progressOf, scanFor, listFiles, serviceMode } = require('../lib/frmw');
const { setUp } = require('../lib/setup');

const TOVI = { serial: 'T1E0000001', version: '1.8.3', ip: '10.77.0.20' };
// 665 blocks of TFTP.
const IMAGE = hexImage({ model: 'Tovi', version: '1.8.4', size: 339988 });
// Each case starts its own program (and devices): they end with it, whatever happened.
const bed = setUp(net, { program: false });

test('an update goes on to its end after its page and another page have gone; the program ends 5 s later', async () => {
  const sim = bed.own(await startSim(net, { devices: [TOVI] }));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-exit-'));
  fs.mkdirSync(path.join(dir, 'Frmw'));
  fs.writeFileSync(path.join(dir, 'Frmw', 'Tovi_Frmw_1.8.4.hex'), IMAGE);
  const prog = await bed.own(startProgram({ cwd: dir })).ready;
  const page = await connectPage();
  await scanFor(page, net, [TOVI.serial]);
  await listFiles(page, 'T1');
  const serviceIp = await serviceMode(page, TOVI.serial, 'on');
  const other = await connectPage();
  other.sendJson(msg.discovery('getAddressList'));
  await other.next();

  // The device does not answer the reboot request for now: the update waits in its attempts,
  // one every 2 s, each logged.
  await sim.update(TOVI.serial, { faults: { silent: true } });
  const attempt = /^reboot: Read: /;
  page.sendJson(msg.frmw('frmwUpdate', { Ip: serviceIp, File: 'Tovi_Frmw_1.8.4.hex', FileVer: '1.8.4' }));
  await prog.logged(0, (ls) => ls.some((l) => attempt.test(l)), 30000);

  // Both pages go while the update waits: the other page's end of stream arms the exit timer;
  // the updating page's end is taken when its command is over.
  await other.close();
  await prog.logged(0, (ls) => ls.includes('EOF'));
  const eof = prog.lines().indexOf('EOF');
  await page.close();
  // Four attempts later (at least 6 s by the program's own clock) the program still runs.
  await prog.logged(eof, (ls) => ls.filter((l) => attempt.test(l)).length >= 4, 30000);
  assert.equal(prog.proc.exitCode, null);
  assert.ok(!prog.log().includes('Good by'), prog.log());

  // The device answers again: the whole transfer runs without a page.
  await sim.update(TOVI.serial, { faults: { silent: false } });

  const { code } = await prog.exited;
  assert.equal(code, 0);
  const lines = prog.lines();
  const success = lines.indexOf('Frmw Update: Success');
  const pageEof = lines.lastIndexOf('EOF');
  assert.ok(success > eof, lines.join('\n'));
  assert.ok(pageEof > success, 'the page\'s end is taken after the command ended');
  assert.equal(lines.at(-1), 'Disconnected! -> Good by');
  assert.equal(lines.filter((l) => l === 'Disconnected! -> Good by').length, 1);

  // The device got the image whole, each block once.
  const data = sim.journal().filter((e) => e.kind === 'tftp' && e.op === 'data' && e.device === TOVI.serial);
  assert.deepEqual(data.map((e) => e.block), progressOf(IMAGE.length).slice(0, -1).map((_, i) => i + 1));
  const state = await sim.state(TOVI.serial);
  assert.ok(Buffer.from(state.image.base64, 'base64').equals(IMAGE), 'the image received equals the file');
  assert.equal(state.version, '1.8.4');
});

test('a page that stays open with no traffic keeps the program running after another page has gone', async () => {
  const prog = await bed.own(startProgram()).ready;
  const open = await connectPage();
  const leaving = await connectPage();
  for (const p of [open, leaving]) {
    p.sendJson(msg.discovery('getAddressList'));
    await p.next();
  }
  await leaving.close();
  await prog.logged(0, (ls) => ls.includes('EOF'));
  // Longer than the exit timer's 5 s, in which the open page sends nothing (a dialog is open).
  await sleep(6500);
  open.sendJson(msg.discovery('getAddressList'));
  await open.next();
  await open.close();
  const { code } = await prog.exited;
  assert.equal(code, 0);
  const lines = prog.lines();
  // Both ends of stream come before the exit, which is the last line.
  assert.equal(lines.filter((l) => l === 'EOF').length, 2, lines.join('\n'));
  assert.ok(lines.lastIndexOf('EOF') < lines.indexOf('Disconnected! -> Good by'));
  assert.equal(lines.at(-1), 'Disconnected! -> Good by');
});
