'use strict';
// Ctrl+C in the program's console (SIGINT; under Wine the console's Ctrl+C): idle, the program
// ends at once with its line; during a firmware update it says what ending would leave behind,
// tells the page, finishes the update and then ends by itself with 0; a second Ctrl+C ends it at
// once, naming what was interrupted.
const { netnsSuite, startProgram, connectPage, msg } = require('../lib/testbed');

const net = netnsSuite();
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { setUp } = require('../lib/setup');
const { scanFor, listFiles, serviceMode } = require('../lib/frmw');

// Its reboot request is heard and never answered: twelve attempts of 2 s, then a transfer to a
// boot loader that never started.
const SILENT = { serial: 'T1C0000001', version: '1.10.16', ip: '10.77.0.20', faults: { silentReboot: true } };
const FILE = 'Tovi_Frmw_1.10.16.hex';
// Held in service mode by a second page while the first page's update runs.
const HELD = { serial: 'T1C0000002', version: '1.10.16', ip: '10.77.0.21' };

// Every case starts a program of its own, stopped when the case ends if it still runs.
const bed = setUp(net, { devices: [SILENT, HELD], program: false });
const start = () => bed.own(startProgram()).ready;
let sim;
before(async () => ({ sim } = await bed.ready));

// A program with a page whose update of the silent device runs: resolves once the reboot step
// has begun (its first attempt is over), with the program and the page.
async function updating() {
  return updatingOn(await start());
}
async function updatingOn(prog) {
  const page = await connectPage();
  await scanFor(page, net, [SILENT.serial]);
  await listFiles(page, 'T1');
  const ip = await serviceMode(page, SILENT.serial, 'on');
  page.sendJson(msg.frmw('frmwUpdate', { Ip: ip, File: FILE, FileVer: '1.10.16' }));
  await prog.waitLog(new RegExp(`Frmw Update: ${SILENT.ip.replace(/\./g, '\\.')} v1\\.10\\.16`), 20000);
  await prog.waitLog(/reboot: Read: /, 20000);  // the first attempt is over: the step is noted
  return { prog, page };
}

const STOP_LINE = /Ctrl\+C in the console while a firmware command runs on T1C0000001 at 10\.77\.0\.20, step: asking it to reboot into its boot loader \(attempt \d+ of 12\)\. Ending now would leave the device possibly in its boot loader, waiting for an image; it starts its old firmware again when none comes\. The program ends as soon as the command is over; another Ctrl\+C ends it at once\./;

test('an idle program ends at once on Ctrl+C, with its line', async () => {
  const prog = await start();
  const page = await connectPage();
  page.sendJson(msg.discovery('getAddressList'));
  await page.next((m) => m.Cmd === 'addressList');
  prog.proc.kill('SIGINT');
  const { code } = await prog.exited;
  assert.equal(code, 0);
  assert.ok(prog.lines().includes('Ctrl+C in the console: no firmware command is running, the program ends'), prog.log());
});

test('one Ctrl+C during an update: the update goes on to its end, the page is told, then the program ends with 0', async () => {
  const { prog, page } = await updating();
  prog.proc.kill('SIGINT');
  await prog.waitLog(STOP_LINE, 10000);
  assert.deepEqual(await page.next((m) => m.Cmd === 'programEnding', 10000), { Cmd: 'programEnding', Data: { Why: 'Ctrl+C' } });
  assert.equal(prog.proc.exitCode, null, 'still running after the line');
  // The update's last message reaches the page: the reboot got no answer, nor did the transfer.
  const last = await page.next((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, 120000);
  assert.deepEqual(last, { Cmd: 'FrmwUpdate', Progress: 0, Final: true, Failed: 'reboot' });
  const { code } = await prog.exited;
  assert.equal(code, 0);
  const lines = prog.lines();
  assert.equal(lines[lines.length - 1], 'The firmware command is over: the program ends, as asked in its console', prog.log());
  assert.ok(lines.indexOf('Reboot fail, try to start tftp transfer') < lines.length - 1);
});

test('after one Ctrl+C no new update or service mode "on" is taken, "off" still is, and every device leaves service mode before the end', async () => {
  const prog = await start();
  const b = await connectPage();
  await scanFor(b, net, [HELD.serial]);
  await listFiles(b, 'T1');
  const heldIp = await serviceMode(b, HELD.serial, 'on');
  const { page } = await updatingOn(prog);
  // Another page's command comes and goes meanwhile: the update's own note is what Ctrl+C names.
  // (The page's next answer shows that the listing is over, not only answered.)
  await listFiles(b, 'T1');
  b.sendJson(msg.discovery('getAddressList'));
  await b.next((m) => m.Cmd === 'addressList');
  const asked = sim.mark();
  prog.proc.kill('SIGINT');
  await prog.waitLog(STOP_LINE, 10000);
  // Page B's new commands: the update and service mode "on" are refused in words, at once.
  b.sendJson(msg.frmw('frmwUpdate', { Ip: heldIp, File: FILE, FileVer: '1.10.16' }));
  assert.deepEqual(await b.next((m) => m.Cmd === 'FrmwUpdate', 10000), { Cmd: 'FrmwUpdate', Progress: 0, Final: true, Failed: 'ending' });
  await prog.waitLog(/Frmw Update: the program is ending \(Ctrl\+C in its console\) and takes no new firmware command, nothing sent to the device/, 10000);
  b.sendJson(msg.frmw('ServiceMode', { Serial: HELD.serial, On: 'on' }));
  await prog.waitLog(/Service Mode: the program is ending \(Ctrl\+C in its console\) and takes no new firmware command, service mode not switched on/, 10000);
  assert.equal(prog.proc.exitCode, null, 'refused while the update still runs');
  // Its "off" is taken once the update is over (the lane), and answered.
  b.sendJson(msg.frmw('ServiceMode', { Serial: HELD.serial, On: 'off' }));
  assert.deepEqual(await b.next((m) => m.Cmd === 'ServiceMode', 120000), { Cmd: 'ServiceMode', IP: heldIp });
  await page.next((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, 120000);
  const { code } = await prog.exited;
  assert.equal(code, 0);
  // The device page A still held in service mode left it before the end; B's "off" was its own.
  const left = (serial) => (e) => e.kind === 'sim' && e.event === 'service' && e.serviceIp === null && e.device === serial;
  await sim.waitJournal(left(HELD.serial), 20000, asked);
  await sim.waitJournal(left(SILENT.serial), 20000, asked);
  const lines = prog.lines();
  assert.ok(lines.includes(`Service Mode: taking ${SILENT.serial} out of service mode before the program ends`), prog.log());
  assert.equal(lines[lines.length - 1], 'The firmware command is over: the program ends, as asked in its console', prog.log());
});

test('a second Ctrl+C ends the program at once, naming what it interrupted', async () => {
  const { prog } = await updating();
  prog.proc.kill('SIGINT');
  await prog.waitLog(STOP_LINE, 10000);
  prog.proc.kill('SIGINT');
  const { code } = await prog.exited;
  assert.equal(code, 1);
  const lines = prog.lines();
  assert.match(lines[lines.length - 1], /^Ctrl\+C in the console again: the program ends now, interrupting a firmware command on T1C0000001 at 10\.77\.0\.20, step: asking it to reboot into its boot loader \(attempt \d+ of 12\)\. This leaves the device possibly in its boot loader, waiting for an image; it starts its old firmware again when none comes\.$/, prog.log());
});
