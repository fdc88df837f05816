'use strict';
// The service journal written by the commands themselves: service mode on and off, an update
// that succeeds (a block sent again on the way), one that fails, and a changed address each
// leave their record with the fields a report needs, on the disk before the page is told (a
// second page reads the history the moment the first is told). Then the program is killed
// (SIGKILL) in the middle of an update and started again on the same folder, whose last line a
// lost write has cut: the records written before are all there, the cut line is left out with
// one log line, and the update that never ended reads as interrupted. The switch work after an
// update that crosses 1.8.5 is in its record: a switch left as it was, one that failed with its
// line and why.
const { netnsSuite, startProgram, connectPage, msg } = require('../lib/testbed');
const net = netnsSuite();

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startSim } = require('../sim/control');
const { hexImage, scanFor, listFiles, serviceMode, startSilentUpdate } = require('../lib/frmw');

// 1.10.16 to 1.10.17 crosses nothing: no switch work.
const OK = { serial: 'T1J0000001', version: '1.10.16', ip: '10.77.0.61', faults: { dropDataBlock: 2 } };
const BAD = { serial: 'T1J0000002', version: '1.10.16', ip: '10.77.0.62', faults: { tftpError: { code: 2, message: 'Access violation' } } };
const MOVED = { serial: 'T1J0000003', version: '1.10.16', ip: '10.77.0.63' };
const SILENT = { serial: 'T1J0000004', version: '1.10.16', ip: '10.77.0.64', faults: { silentReboot: true } };
// 1.8.3 to 1.10.16 crosses 1.8.5: the switch work follows the transfer (service mode goes over
// the switch there).
const LEFT = { serial: 'T1J0000005', version: '1.8.3', ip: '10.77.0.65', tplinkModel: 'T2500G-10TS 2.0' };
const REFUSING = { serial: 'T1J0000006', version: '1.8.3', ip: '10.77.0.66', faults: { errorLine: 'snmp-server view kelva 1 include' } };
const CROSSING = 'Tovi_Frmw_1.10.16.hex';
const FILE = 'Tovi_Frmw_1.10.17.hex';
const IMAGE = hexImage({ model: 'Tovi', version: '1.10.17', size: 1300 });
const SHA = crypto.createHash('sha256').update(IMAGE).digest('hex');
const WHERE = { Iface: net.iface, IpNet: net.wsCidr };
const LOCAL_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/;

let sim;
let dir;
let prog;
let page;
let reader;  // a second page, reading the history
before(async () => {
  sim = await startSim(net, { devices: [OK, BAD, MOVED, SILENT, LEFT, REFUSING] });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-records-'));
  fs.mkdirSync(path.join(dir, 'Frmw'));
  fs.writeFileSync(path.join(dir, 'Frmw', FILE), IMAGE);
  prog = await startProgram({ cwd: dir }).ready;
  page = await connectPage();
  reader = await connectPage();
  await scanFor(page, net, [OK.serial, BAD.serial, MOVED.serial, SILENT.serial, LEFT.serial, REFUSING.serial]);
  assert.equal((await listFiles(page, 'T1'))[FILE], '1.10.17');
});
after(async () => {
  for (const p of [page, reader]) if (p) await p.close();
  if (prog) await prog.stop();
  if (sim) await sim.stop();
});

// The history as `p` reads it now: its entries, each time checked and taken out.
async function entries(p) {
  p.sendJson(msg.discovery('getJournal', {}));
  const h = (await p.next((m) => m.Cmd === 'journal', 20000)).Data;
  return h.Entries.map(({ Time, Ended, ...rest }) => {
    assert.match(Time, LOCAL_TIME);
    if (Ended !== undefined) assert.ok(LOCAL_TIME.test(Ended) && Ended >= Time, `${Time} .. ${Ended}`);
    return rest;
  });
}

// A command of the first page: the message that tells its outcome, and the history the second
// page reads the moment it has come.
async function recordedBeforeTold(command, data, told) {
  page.sendJson(msg.frmw(command, data));
  const result = await page.next(told, 60000);
  return { result, history: await entries(reader) };
}

const device = (d, serviceIp) => ({ ...WHERE, Serial: d.serial, Type: 'T1', Ip: d.ip, ...(serviceIp ? { ServiceIp: serviceIp } : {}) });
const isServiceMode = (m) => m.Cmd === 'ServiceMode';
const isFinal = (m) => m.Cmd === 'FrmwUpdate' && m.Final === true;

let written;  // the entries before the program is killed
test('service mode on and off, an update, a failed update and a changed address: each recorded before the page is told', async () => {
  const okOn = await recordedBeforeTold('ServiceMode', { Serial: OK.serial, On: 'on' }, isServiceMode);
  const okIp = okOn.result.IP;
  const on = { Event: 'service-on', ...device(OK, okIp), From: '1.10.16', Outcome: 'success' };
  assert.deepEqual(okOn.history, [on]);

  const okUpdate = await recordedBeforeTold('frmwUpdate', { Ip: okIp, File: FILE, FileVer: '1.10.17' }, isFinal);
  assert.deepEqual(okUpdate.result, { Cmd: 'FrmwUpdate', Progress: 100, Final: true, Resent: 1 });
  const [, { Id: okId, ...update }] = okUpdate.history;
  assert.match(okId, /./);
  assert.deepEqual(update, { Event: 'update', ...device(OK, okIp), From: '1.10.16', To: '1.10.17', File: FILE, Sha256: SHA, Outcome: 'success', Resent: 1 });

  // off by the firmware the device runs now
  const okOff = await recordedBeforeTold('ServiceMode', { Serial: OK.serial, On: 'off' }, isServiceMode);
  const off = { Event: 'service-off', ...device(OK, okIp), From: '1.10.17', Outcome: 'success' };
  assert.deepEqual(okOff.history.slice(2), [off]);

  const badIp = await serviceMode(page, BAD.serial, 'on');
  const logFrom = prog.lines().length;
  const badUpdate = await recordedBeforeTold('frmwUpdate', { Ip: badIp, File: FILE, FileVer: '1.10.17' }, isFinal);
  assert.equal(badUpdate.result.Failed, 'transfer');
  const why = (await prog.settled(page, logFrom)).find((l) => l.startsWith('TFTP Error '));
  assert.ok(why, 'the boot loader\'s error is logged');
  const { Id: badId, ...failed } = badUpdate.history[4];
  assert.notEqual(badId, okId);
  assert.deepEqual(failed, { Event: 'update', ...device(BAD, badIp), From: '1.10.16', To: '1.10.17', File: FILE, Sha256: SHA,
    Outcome: 'failed', FailedStep: 'transfer', Reason: why });

  // a changed address: the commands of one page run in turn, so the next one reads it
  page.sendJson(msg.discovery('changeip', { Serial: MOVED.serial, Ip: '10.77.0.73', Mask: '255.255.255.0' }));
  written = await entries(page);
  assert.deepEqual(written.slice(5), [{ Event: 'address', ...device(MOVED), NewIp: '10.77.0.73', NewMask: '255.255.255.0', Outcome: 'success' }]);
  assert.equal(written.length, 6);
  // one file a month
  const files = fs.readdirSync(path.join(dir, 'journal'));
  assert.equal(files.length, 1);
  assert.match(files[0], /^\d{4}-\d\d\.jsonl$/);
});

test('the switch work: a switch left as it was, a switch that did not take a line', async () => {
  assert.ok(written, 'the records of the test before');
  const cases = [
    [LEFT, () => [{ Ip: LEFT.ip, Model: LEFT.tplinkModel, Result: 'left' }], {}],
    [REFUSING, (last) => last.SwitchFailed.map((f) => ({ Ip: f.Ip, Result: 'failed', Step: f.Step, Reason: f.Reason })),
      { FailedStep: 'switch' }],
  ];
  for (const [d, switches, failure] of cases) {
    const { result: { IP: serviceIp } } = await recordedBeforeTold('ServiceMode', { Serial: d.serial, On: 'on' }, isServiceMode);
    const { result: last, history } = await recordedBeforeTold('frmwUpdate', { Ip: serviceIp, File: CROSSING, FileVer: '1.10.16' }, isFinal);
    assert.equal(last.Progress, 100, JSON.stringify(last));
    assert.equal(last.Failed, failure.FailedStep);
    const { Id, Sha256, ...update } = history[history.length - 1];
    assert.match(Sha256, /^[0-9a-f]{64}$/);
    const expected = switches(last);
    assert.deepEqual(update, { Event: 'update', ...device(d, serviceIp), From: '1.8.3', To: '1.10.16', File: CROSSING,
      Outcome: failure.FailedStep ? 'failed' : 'success',
      ...(failure.FailedStep ? { ...failure, Reason: `switch ${expected[0].Ip}, ${expected[0].Step}: ${expected[0].Reason}` } : {}),
      Switches: expected });
  }
  written = await entries(page);
});

test('killed during an update and started again on a journal whose last line is cut: the records before, the update interrupted', async () => {
  assert.ok(written, 'the records of the test before');
  // The update's start is on the disk before the reboot request goes out.
  await startSilentUpdate(page, net, sim, SILENT);
  const running = await entries(reader);
  const { Id: silentId, ...startEntry } = running[running.length - 1];
  const silentOn = running[running.length - 2];
  assert.equal(silentOn.Event, 'service-on');
  const silentIp = silentOn.ServiceIp;
  assert.match(startEntry.Sha256, /^[0-9a-f]{64}$/);
  assert.deepEqual(startEntry, { Event: 'update', ...device(SILENT, silentIp), From: '1.10.16', To: '1.10.16', File: 'Tovi_Frmw_1.10.16.hex',
    Sha256: startEntry.Sha256, Outcome: 'running' });
  await prog.kill();
  await Promise.all([page, reader].map((p) => p.close()));
  page = reader = null;

  // Power lost in the middle of a later write.
  const [file] = fs.readdirSync(path.join(dir, 'journal'));
  fs.appendFileSync(path.join(dir, 'journal', file), '{"Time":"2027-01-01T00:00:00+00:00","Event":"upd');
  const lineCount = fs.readFileSync(path.join(dir, 'journal', file), 'utf8').split('\n').length;

  prog = await startProgram({ cwd: dir }).ready;
  page = await connectPage();
  const logFrom = prog.lines().length;
  const after = await entries(page);
  assert.deepEqual(after, [...written, silentOn, { Id: silentId, ...startEntry, Outcome: 'interrupted' }]);
  const lines = (await prog.settled(page, logFrom)).filter((l) => l.startsWith('Journal: '));
  assert.deepEqual(lines, [`Journal: journal/${file} line ${lineCount} was cut short (a write that did not end), skipped`]);
});
