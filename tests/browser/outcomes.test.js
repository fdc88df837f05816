'use strict';
// What the dialogs tell the technician after the update itself: a switch that could not be
// reconfigured is a failure in words (the switch, the step or line, what it answered) with the
// lines of that step, in the firmware dialog and in "Update several…"; a switch of another
// hardware version is named as left alone; a successful upgrade names the SSH server answering
// and is confirmed by the scans that follow; a device another page holds in service mode is
// said to be so.
const { netnsSuite, connectPage } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { parse } = require('csv-parse/sync');
const { setUp } = require('../lib/setup');
const { withFrmwButtons } = require('./browser');
const { serviceMode } = require('../lib/frmw');

const NBSP = '\u00a0';
// Each crosses 1.8.5 on its way to 1.10.16; the SSH key cannot reach the first one's switch,
// whose boot loader also loses an acknowledgement (the transfer's end line then counts the
// block sent again).
const WEB_OFF = { serial: 'T1O0000001', ip: '10.77.0.21', version: '1.8.3', hostname: 'tovi-weboff', faults: { webOff: true, dropAckBlock: 3 } };
const HW2 = { serial: 'T1O0000002', ip: '10.77.0.22', version: '1.8.3', hostname: 'tovi-hw2', tplinkModel: 'T2500G-10TS 2.0' };
const WEB_500 = { serial: 'T1O0000003', ip: '10.77.0.23', version: '1.8.3', hostname: 'tovi-web500', faults: { webStatus: 500 } };
// Its switch answers the line that resets VLAN 255's name with its error.
const LINE = { serial: 'T1O0000004', ip: '10.77.0.24', version: '1.8.3', hostname: 'tovi-line', faults: { errorLine: 'n 0' } };
const CLEAN = { serial: 'T1O0000005', ip: '10.77.0.25', version: '1.8.3', hostname: 'tovi-clean' };
// Another page holds it in service mode (already on the newest firmware).
const HELD = { serial: 'T1O0000006', ip: '10.77.0.26', version: '1.10.16', hostname: 'tovi-held' };
const ALL = [WEB_OFF, HW2, WEB_500, LINE, CLEAN, HELD];

const bed = setUp(net, { devices: ALL, open: true });
let sim;
let p;
before(async () => {
  ({ sim, p } = await bed.ready);
  await withFrmwButtons(p.page, ALL.map((d) => d.serial));
});

const rowSel = (serial) => `#data .handledDevice:has(.col8:text-is("${serial}"))`;
const dialog = () => p.page.evaluate(() => ({
  bar: document.getElementById('frmwProgress').textContent,
  version: document.getElementById('modalFrmwdevVersion').textContent,
  updateDisabled: document.getElementById('btn-getFrmwSub').disabled,
  closeDisabled: document.getElementById('close-frmw').classList.contains('disabled'),
  note: document.getElementById('frmwNote').textContent,
  noteShown: !document.getElementById('frmwNote').classList.contains('hide'),
  log: document.getElementById('frmwLog').classList.contains('hide') ? null : document.getElementById('frmwLog').textContent,
}));

// Opens the firmware dialog of `dev`, updates it to 1.10.16 and waits for the command's end.
async function updateInDialog(dev) {
  await p.page.click(`${rowSel(dev.serial)} .col6 .setting`);
  await p.page.waitForFunction(() => !document.getElementById('btn-getFrmwSub').disabled, null, { timeout: 30000 });
  assert.equal(await p.page.textContent('.modalFrmw .select__trigger span'), '1.10.16');
  const from = p.rec.received.length;
  await p.page.click('#btn-getFrmwSub');
  return p.nextReceived((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, { from, ms: 120000 });
}

test('a switch the key cannot reach: the firmware dialog says the switch step failed and shows its lines', async () => {
  const last = await updateInDialog(WEB_OFF);
  const failure = { Ip: WEB_OFF.ip, Step: 'the SSH key upload', Reason: `POST http://${WEB_OFF.ip}/logon/LogonRpm.htm: Connection refused` };
  assert.deepEqual(last, { Cmd: 'FrmwUpdate', Progress: 100, Final: true, Failed: 'switch', SwitchFailed: [failure], Resent: 1 });
  await p.page.waitForFunction(() => !document.getElementById('close-frmw').classList.contains('disabled'));
  const d = await dialog();
  assert.equal(d.bar, `${NBSP}Switch reconfiguration failed`);
  assert.equal(d.note, 'The new firmware is on the device, but its switch was not brought in line: see the lines below.\n'
    + `Switch ${WEB_OFF.ip} failed at ${failure.Step}: ${failure.Reason}.`);
  // The firmware is on the device: the dialog shows its version, and Update needs a new choice.
  assert.equal(d.version, '1.10.16');
  assert.equal(d.updateDisabled, true, 'no image chosen yet: the one written is the newest');
  // Only the switch step's lines: from the script's start to its failure, none of the transfer.
  const lines = d.log.split('\n');
  assert.match(lines[0], / Zuro\/T1 config upgrade$/, d.log);
  assert.match(d.log, new RegExp(`Switch ${WEB_OFF.ip.replace(/\./g, '\\.')}: the upgrade failed at the SSH key upload: POST http://${WEB_OFF.ip.replace(/\./g, '\\.')}/logon/LogonRpm\\.htm: Connection refused`));
  assert.doesNotMatch(d.log, /Frmw Update: Success|reboot answer/);
  await p.screenshot('frmw-dialog-switch-failed');
  const close = p.rec.sent.length;
  await p.page.click('#close-frmw');
  await p.nextSent((m) => m.Payload.Cmd === 'ServiceMode' && m.Payload.Data.On === 'off', { from: close });
});

test('a switch of another hardware version: "Success", the switch named as left alone, then the device confirmed', async () => {
  const last = await updateInDialog(HW2);
  assert.deepEqual(last, { Cmd: 'FrmwUpdate', Progress: 100, Final: true, SwitchLeft: [{ Ip: HW2.ip, Model: 'T2500G-10TS 2.0' }] });
  await p.page.waitForFunction(() => document.getElementById('frmwNote').textContent.includes('verified'), null, { timeout: 30000 });
  const d = await dialog();
  assert.equal(d.bar, `${NBSP}Success`);
  assert.equal(d.note, `Switch T2500G-10TS 2.0 at ${HW2.ip} left as it was: the reconfiguration is for T2500G-10TS 1.0 only.\n`
    + 'verified: answers with 1.10.16');
  assert.equal(d.log, null);
  await p.screenshot('frmw-dialog-verified');
  await p.page.waitForFunction(() => !document.getElementById('close-frmw').classList.contains('disabled'), null, { timeout: 30000 });
  await p.page.click('#close-frmw');
});

test('a switch that refuses a line: the dialog names the switch, the line and what it answered', async () => {
  const last = await updateInDialog(LINE);
  const reason = 'the switch answered "Error: Bad command\\r\\n\\r\\nT2500G-10TS(config-vlan)#"';
  assert.deepEqual(last, {
    Cmd: 'FrmwUpdate', Progress: 100, Final: true, Failed: 'switch', SwitchFailed: [{ Ip: LINE.ip, Step: 'the line "n 0"', Reason: reason }],
  });
  await p.page.waitForFunction(() => !document.getElementById('close-frmw').classList.contains('disabled'));
  const d = await dialog();
  assert.equal(d.bar, `${NBSP}Switch reconfiguration failed`);
  assert.equal(d.note.split('\n')[1], `Switch ${LINE.ip} failed at the line "n 0": ${reason}.`);
  assert.match(d.log, new RegExp(`Switch ${LINE.ip.replace(/\./g, '\\.')}: the upgrade failed at the line "n 0": the switch answered `));
  await p.screenshot('frmw-dialog-switch-line-refused');
  await p.page.click('#close-frmw');
});

test('a clean upgrade: "Success", the SSH server answering (nothing said of the key), then the device confirmed', async () => {
  const last = await updateInDialog(CLEAN);
  assert.deepEqual(last, { Cmd: 'FrmwUpdate', Progress: 100, Final: true, SshAnswering: [CLEAN.ip] });
  await p.page.waitForFunction(() => document.getElementById('frmwNote').textContent.includes('verified'), null, { timeout: 30000 });
  const d = await dialog();
  assert.equal(d.bar, `${NBSP}Success`);
  assert.equal(d.note, `SSH server answering at ${CLEAN.ip}.\nverified: answers with 1.10.16`);
  assert.doesNotMatch(d.note, /key/i);
  await p.page.waitForFunction(() => !document.getElementById('close-frmw').classList.contains('disabled'), null, { timeout: 30000 });
  await p.page.click('#close-frmw');
});

test('a device another page holds in service mode: the dialog says so in words and closes; nothing changes on the device', async () => {
  const other = await connectPage();
  try {
    const ip = await serviceMode(other, HELD.serial, 'on');
    await sim.waitJournal((e) => e.device === HELD.serial && e.event === 'service' && e.serviceIp === ip);
    const mark = sim.mark();
    await p.page.click(`${rowSel(HELD.serial)} .col6 .setting`);
    await p.page.waitForFunction(() => document.getElementById('frmwProgress').textContent.includes('another page'), null, { timeout: 30000 });
    const d = await dialog();
    assert.equal(d.bar, `${NBSP}In service mode from another page`);
    assert.equal(d.note, 'Another page holds this device in service mode; nothing was changed. Close this dialog: once that page has closed, the device can be taken over here.');
    assert.equal(d.updateDisabled, true);
    assert.equal(d.closeDisabled, false);
    await p.screenshot('frmw-dialog-held-by-another-page');
    const close = p.rec.received.length;
    await p.page.click('#close-frmw');
    // Its "off" is refused as well; the device stays where the other page put it.
    assert.deepEqual(await p.nextReceived((m) => m.Cmd === 'ServiceMode', { from: close }), { Cmd: 'ServiceMode', IP: '', Refused: 'in service mode from another page' });
    assert.deepEqual(sim.journal().slice(mark).filter((e) => e.device === HELD.serial && e.kind === 'udp' && e.cmd === 'service'), []);
    assert.equal((await sim.state(HELD.serial)).serviceIp, ip);
    assert.equal(await serviceMode(other, HELD.serial, 'off'), ip);
  } finally {
    await other.close();
  }
});

test('"Update several…": a device whose switch step failed is "failed (switch)", in the report too, on its new version', async () => {
  await p.page.click('#btn-fleet');
  await p.page.waitForFunction(() => getComputedStyle(document.querySelector('.modalFleet')).visibility === 'visible'
    && !document.getElementById('btn-fleetStart').disabled, null, { timeout: 30000 });
  const queued = await p.page.$$eval('.modalFleet tr.fleet-dev', (rs) => rs.filter((r) => r.querySelector('input').checked).map((r) => r.dataset.serial));
  assert.deepEqual(queued, [WEB_500.serial], 'the others are on target');
  await p.page.click('#btn-fleetStart');
  await p.page.waitForFunction(() => document.getElementById('fleetSummary').textContent.startsWith('Updated'), null, { timeout: 300000 });
  assert.equal(await p.page.textContent('#fleetSummary'), 'Updated: 0, verified: 0, failed: 1, skipped: 5');
  assert.equal(await p.page.textContent(`.modalFleet tr.fleet-dev[data-serial="${WEB_500.serial}"] .fleet-state`), 'failed (switch)');
  const log = await p.page.textContent(`.modalFleet pre[aria-label="Log lines of the failed step of ${WEB_500.serial}"]`);
  assert.match(log, /the upgrade failed at the SSH key upload: .* answered 500/);
  const rows = parse(await p.page.inputValue('#fleetReportText'), { columns: true, bom: true });
  const row = rows.find((r) => r.Serial === WEB_500.serial);
  assert.deepEqual([row['Version before'], row['Version after'], row.Result], ['1.8.3', '1.10.16', 'failed (switch)']);
  await p.screenshot('fleet-switch-failed');
});
