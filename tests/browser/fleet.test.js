'use strict';
// "Update several…" in Chromium against the real program and the simulated devices: six devices
// of three models, one whose reboot stays silent and one whose boot loader answers a TFTP error;
// the others updated (images whole, switch scripts, one over a link that loses an
// acknowledgement) and verified by later scans, the run going on past the two; the report as
// CSV with the blocks each transfer sent again; the activity log; Stop after the current device,
// closing during a run, and a reload during a run.
const { netnsSuite, ROOT } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { parse } = require('csv-parse/sync');
const { AxeBuilder } = require('@axe-core/playwright');
const { setUp } = require('../lib/setup');

const SETTINGS = JSON.parse(fs.readFileSync(path.join(ROOT, 'config', 'KelvaWebSrv.json'), 'utf8'));
// In the order the dialog runs them: by type code, then by address.
const TOVI = { serial: 'T1F0000001', ip: '10.77.0.21', version: '1.8.3', hostname: 'tovi-a' };          // crosses 1.8.5: TP-Link script
const SILENT = { serial: 'T1F0000002', ip: '10.77.0.22', version: '1.9.0', hostname: 'tovi-b', faults: { silentReboot: true } };
const WRENX = { serial: 'W1F0000001', ip: '10.77.0.31', version: '1.7.5', hostname: 'wrenx-a' };       // crosses 1.8.5: Aruba script
const REFUSED = { serial: 'W1F0000002', ip: '10.77.0.32', version: '1.9.0', hostname: 'wrenx-b', faults: { tftpError: { code: 2, message: 'Access violation' } } };
const ZURO1 = { serial: 'Z2F0000001', ip: '10.77.0.41', version: '1.8.5', hostname: 'zuro-a' };
const ZURO2 = { serial: 'Z2F0000002', ip: '10.77.0.43', version: '1.9.0', hostname: 'zuro-b', faults: { dropAckBlock: 5 } };  // block 5 goes twice
const ALL = [TOVI, SILENT, WRENX, REFUSED, ZURO1, ZURO2];
const IMAGE = { T1: 'Tovi_Frmw_1.10.16.hex', W1: 'Wrenx_Frmw_1.10.16.hex', Z2: 'Zuro_Frmw_1.10.16.hex' };
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(path.join(ROOT, 'src', 'embed', 'firmware', file))).digest('hex');

const bed = setUp(net, { devices: ALL, open: true });
let sim;
let prog;
let p;
before(async () => ({ sim, prog, p } = await bed.ready));

// Waits until the list shows each device with its firmware button and `version`.
async function rowsShow(devs, ms = 30000) {
  await p.page.waitForFunction((want) => want.every(([serial, version]) => [...document.querySelectorAll('#data .handledDevice')]
    .some((r) => r.querySelector('.col8').textContent === serial && r.querySelector('.col7').textContent === version && r.querySelector('.col6 .setting'))),
  devs.map((d) => [d.serial, d.version]), { timeout: ms });
}

// The dialog as the user sees it: per group its type, target options and choice; per device
// its box and state.
const fleetView = () => p.page.evaluate(() => [...document.querySelectorAll('.modalFleet .fleet-group')].map((g) => ({
  type: g.dataset.type,
  options: [...g.querySelectorAll('.fleet-target option')].map((o) => o.textContent),
  target: g.querySelector('.fleet-target').selectedOptions[0]?.textContent,
  devices: [...g.querySelectorAll('tr.fleet-dev')].map((r) => ({
    serial: r.dataset.serial,
    checked: r.querySelector('input').checked,
    enabled: !r.querySelector('input').disabled,
    state: r.querySelector('.fleet-state').textContent,
  })),
})));

const stateOf = (serial) => p.page.evaluate((s) => document.querySelector(`.modalFleet tr.fleet-dev[data-serial="${s}"] .fleet-state`)?.textContent, serial);
const waitState = (serial, re, ms = 120000) => p.page.waitForFunction(([s, src]) => {
  const c = document.querySelector(`.modalFleet tr.fleet-dev[data-serial="${s}"] .fleet-state`);
  return c && new RegExp(src).test(c.textContent);
}, [serial, re.source], { timeout: ms });
const summary = () => p.page.textContent('#fleetSummary');
const cmdsSince = (from) => p.rec.sent.slice(from).map((m) => {
  const { Cmd, Data } = m.Payload;
  if (Cmd === 'ServiceMode') return `ServiceMode ${Data.Serial} ${Data.On}`;
  if (Cmd === 'frmwUpdate') return `frmwUpdate ${Data.File}`;
  if (Cmd === 'getFrmwFiles') return `getFrmwFiles ${Data.Type}`;
  return Cmd;
});

// No serious or critical accessibility findings in `include`.
async function axeClean(what, include) {
  const r = await new AxeBuilder({ page: p.page }).include(include).analyze();
  const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), [], what);
}

async function openFleet() {
  await p.page.click('#btn-fleet');
  await p.page.waitForFunction(() => getComputedStyle(document.querySelector('.modalFleet')).visibility === 'visible' && !document.getElementById('btn-fleetStart').disabled, null, { timeout: 30000 });
}

test('six devices of three models: four updated and verified, a silent reboot and a TFTP error failed at their steps, the run going on past them', async () => {
  await rowsShow(ALL);
  await openFleet();
  assert.deepEqual(await fleetView(), [
    { type: 'T1', options: ['1.10.16 (Tovi_Frmw_1.10.16.hex)', '1.8.3 (Tovi_Frmw_1.8.3.hex)'], target: '1.10.16 (Tovi_Frmw_1.10.16.hex)',
      devices: [TOVI, SILENT].map((d) => ({ serial: d.serial, checked: true, enabled: true, state: 'queued' })) },
    // no older image than the group's oldest device without ?downgrade=yes
    { type: 'W1', options: ['1.10.16 (Wrenx_Frmw_1.10.16.hex)', '1.7.5 (Wrenx_Frmw_1.7.5.hex)'], target: '1.10.16 (Wrenx_Frmw_1.10.16.hex)',
      devices: [WRENX, REFUSED].map((d) => ({ serial: d.serial, checked: true, enabled: true, state: 'queued' })) },
    { type: 'Z2', options: ['1.10.16 (Zuro_Frmw_1.10.16.hex)'], target: '1.10.16 (Zuro_Frmw_1.10.16.hex)',
      devices: [ZURO1, ZURO2].map((d) => ({ serial: d.serial, checked: true, enabled: true, state: 'queued' })) },
  ]);
  // A target equal to a device's version leaves that device out.
  await p.page.selectOption('.fleet-group[data-type="T1"] .fleet-target', 'Tovi_Frmw_1.8.3.hex');
  const t1 = (await fleetView())[0].devices;
  assert.deepEqual(t1.map((d) => [d.state, d.checked, d.enabled]), [['on target', false, false], ['newer than the target', false, false]]);
  await p.page.selectOption('.fleet-group[data-type="T1"] .fleet-target', IMAGE.T1);
  await p.screenshot('fleet-dialog');

  const from = p.rec.sent.length;
  const mark = sim.mark();
  await p.page.click('#btn-fleetStart');
  await p.page.waitForFunction(() => document.getElementById('fleetSummary').textContent.startsWith('Updated'), null, { timeout: 400000 });
  assert.equal(await summary(), 'Updated: 4, verified: 4, failed: 2, skipped: 0');
  const view = await fleetView();
  assert.deepEqual(view.flatMap((g) => g.devices.map((d) => [d.serial, d.state])), [
    [TOVI.serial, 'verified'], [SILENT.serial, 'failed (reboot)'],
    [WRENX.serial, 'verified'], [REFUSED.serial, 'failed (transfer)'],
    [ZURO1.serial, 'verified'], [ZURO2.serial, 'verified'],
  ]);
  await p.screenshot('fleet-done');
  await axeClean('the dialog after a run', '.modalFleet');

  // Each device as the firmware dialog does it, one after the other, failed ones included.
  const perDevice = (d) => [`getFrmwFiles ${d.serial.slice(0, 2)}`, `ServiceMode ${d.serial} on`, 'getAddressList',
    `frmwUpdate ${IMAGE[d.serial.slice(0, 2)]}`, 'getAddressList', `ServiceMode ${d.serial} off`, 'getAddressList'];
  const sent = cmdsSince(from);
  const run = sent.slice(0, ALL.length * 7);
  assert.deepEqual(run, ALL.flatMap(perDevice));
  // then the scans that verify
  assert.ok(sent.slice(ALL.length * 7).includes('discoverAll'), sent.join('\n'));

  // Each image whole on its device; the switch scripts of the two that crossed 1.8.5.
  for (const d of [TOVI, WRENX, ZURO1, ZURO2]) {
    const image = IMAGE[d.serial.slice(0, 2)];
    await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === d.serial, 10000, mark);
    const st = await sim.state(d.serial);
    assert.equal(st.image.sha256, sha256(image), `${d.serial} got ${image} whole`);
    assert.equal(st.version, '1.10.16');
  }
  const lines = (ip) => sim.journal().slice(mark).filter((e) => e.kind === 'telnet' && e.switchIp === ip && e.event === 'line').map((e) => e.line);
  const tplink = lines(TOVI.ip);
  assert.ok(tplink.includes(`snmp-server user kelva local kelva smode v3 slev authPriv cmode SHA cpwd ${SETTINGS.snmpPassPhrase} emode DES epwd ${SETTINGS.snmpPassPhrase}`), tplink.join('\n'));
  assert.ok(tplink.includes('copy r s'), tplink.join('\n'));
  assert.ok(sim.journal().slice(mark).some((e) => e.kind === 'http' && e.switchIp === TOVI.ip && e.parts), 'the SSH key went to the TP-Link switch');
  const aruba = lines(WRENX.ip);
  assert.ok(aruba.includes('snmpv3 group managerpriv user kelva sec-model ver3') && aruba.includes('save'), aruba.join('\n'));
  // The two failures: no image reached them.
  assert.equal((await sim.state(SILENT.serial)).version, SILENT.version);
  assert.ok(sim.journal().slice(mark).some((e) => e.kind === 'udp' && e.device === SILENT.serial && e.cmd === 'reboot' && e.ignored === 'silentReboot'));
  assert.deepEqual(sim.journal().slice(mark).filter((e) => e.kind === 'tftp' && e.device === REFUSED.serial && e.op).map((e) => e.op), ['wrq']);

  // A failed device shows the log lines of its failed step.
  const stepLog = (serial) => p.page.textContent(`.modalFleet pre[aria-label="Log lines of the failed step of ${serial}"]`);
  const silentLog = await stepLog(SILENT.serial);
  assert.match(silentLog, /Frmw Update: 10\.77\.0\.22 v1\.9\.0/);
  assert.match(silentLog, /Reboot fail, try to start tftp transfer/);
  assert.doesNotMatch(silentLog, /Service Mode: device/, 'only the lines of the failed step');
  assert.match(await stepLog(REFUSED.serial), /TFTP Error 2: Access violation/);

  // The report: six rows, copied and downloaded alike.
  const text = await p.page.inputValue('#fleetReportText');
  const rows = parse(text, { columns: true, bom: true });
  assert.deepEqual(rows.map((r) => [r.Serial, r.Type, r.Name, r.Address, r['Version before'], r['Version after'], r.Result]), [
    [TOVI.serial, 'T1', 'tovi-a', TOVI.ip, '1.8.3', '1.10.16', 'verified'],
    [SILENT.serial, 'T1', 'tovi-b', SILENT.ip, '1.9.0', '1.9.0', 'failed (reboot)'],
    [WRENX.serial, 'W1', 'wrenx-a', WRENX.ip, '1.7.5', '1.10.16', 'verified'],
    [REFUSED.serial, 'W1', 'wrenx-b', REFUSED.ip, '1.9.0', '1.9.0', 'failed (transfer)'],
    [ZURO1.serial, 'Z2', 'zuro-a', ZURO1.ip, '1.8.5', '1.10.16', 'verified'],
    [ZURO2.serial, 'Z2', 'zuro-b', ZURO2.ip, '1.9.0', '1.10.16', 'verified'],
  ]);
  assert.ok(rows.every((r) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(r.Time)), JSON.stringify(rows));
  // Blocks sent again: the lost acknowledgement's block once; whatever the silent device's
  // attempt took (its boot loader never started); none where the boot loader refused at once.
  const again = Object.fromEntries(rows.map((r) => [r.Serial, r['Blocks sent again']]));
  assert.match(again[SILENT.serial], /^\d+$/);
  assert.deepEqual({ ...again, [SILENT.serial]: 'n' },
    { [TOVI.serial]: '0', [SILENT.serial]: 'n', [WRENX.serial]: '0', [REFUSED.serial]: '0', [ZURO1.serial]: '0', [ZURO2.serial]: '1' });
  assert.equal(Object.keys(rows[0]).at(-1), 'Blocks sent again', 'the columns before it where they were');
  const [download] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#btn-fleetCsv')]);
  assert.match(download.suggestedFilename(), /^kelva-update-report_\d{4}-\d\d-\d\d_\d{4}\.csv$/);
  const file = fs.readFileSync(await download.path(), 'utf8');
  assert.deepEqual(parse(file, { columns: true, bom: true }), rows);
  await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await p.page.click('#btn-fleetCopy');
  // the file's text, CRLF line ends included (the box shows them as plain line ends)
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), text.replace(/\n/g, '\r\n'));

  // Closed after the run without a question; the activity log has the run's lines.
  await p.page.click('#close-fleet');
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.modalFleet')).visibility), 'hidden');
  await p.page.click('#activityToggle');
  const activity = await p.page.$$eval('#activityLines .activity-line', (ls) => ls.map((l) => l.textContent));
  assert.ok(activity.some((l) => / Frmw Update: Success$/.test(l)), activity.slice(-20).join('\n'));
  assert.ok(activity.some((l) => / TFTP Error 2: Access violation$/.test(l)));
  await p.screenshot('fleet-activity-log');
  await axeClean('the activity log', '#activityLog');
  await p.page.click('#activityToggle');
  assert.equal(await p.page.isVisible('#activityLines'), false, 'the panel folds away');
});

// Puts devices back to older firmware; the list shows it after the next scans (the program's
// version pass may keep the previous version for a few of them).
async function downgradeInSim(devs) {
  for (const d of devs) await sim.update(d.serial, { version: d.version, faults: { silentReboot: null, tftpError: null } });
  await rowsShow(devs, 120000);
}

test('Stop ends the run after the current device; closing during a run asks first', async () => {
  const queue = [SILENT, REFUSED, { ...ZURO1, version: '1.8.5' }];
  await downgradeInSim(queue);
  // The first device's reboot stays silent: it is at "rebooting" for twelve reboot requests,
  // long enough for the clicks below whatever the machine's load.
  await sim.update(SILENT.serial, { faults: { silentReboot: true } });
  await openFleet();
  const from = p.rec.sent.length;
  await p.page.click('#btn-fleetStart');
  await waitState(SILENT.serial, /^rebooting$/);
  await p.page.click('#btn-fleetStop');
  assert.equal(await summary(), 'Stopping after the current device\u2026');

  // The close mark asks; "Keep running" keeps the dialog and the run.
  await p.page.click('#close-fleet');
  assert.equal(await p.page.isVisible('#fleetConfirm'), true);
  await p.screenshot('fleet-close-asks');
  await p.page.click('#btn-fleetConfirmKeep');
  assert.equal(await p.page.isVisible('#fleetConfirm'), false);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.modalFleet')).visibility), 'visible');

  await p.page.waitForFunction(() => document.getElementById('fleetSummary').textContent.startsWith('Updated'), null, { timeout: 120000 });
  assert.equal(await stateOf(SILENT.serial), 'failed (reboot)');
  assert.equal(await stateOf(REFUSED.serial), 'skipped (stopped)');
  assert.equal(await stateOf(ZURO1.serial), 'skipped (stopped)');
  assert.equal(await summary(), 'Updated: 0, verified: 0, failed: 1, skipped: 5');
  const updates = cmdsSince(from).filter((c) => c.startsWith('frmwUpdate'));
  assert.deepEqual(updates, [`frmwUpdate ${IMAGE.T1}`], 'one device only');
  await p.page.click('#close-fleet');
  await sim.update(SILENT.serial, { faults: { silentReboot: null } });
});

test('a reload during a run says that the run was interrupted; the program goes on', async () => {
  // A silent reboot: the device is twelve reboot requests long at "rebooting".
  // The queue: SILENT (left on 1.9.0 by the Stop test, its reboot answering again), REFUSED,
  // ZURO1.
  await sim.update(REFUSED.serial, { faults: { silentReboot: true } });
  await rowsShow([SILENT, REFUSED, ZURO1]);
  await openFleet();
  const mark = sim.mark();
  const logFrom = prog.lines().length;
  await p.page.click('#btn-fleetStart');
  await waitState(REFUSED.serial, /^rebooting$/);
  const loads = p.rec.loads;
  await p.page.reload();
  await p.until(() => p.rec.loads > loads);
  await p.page.waitForSelector('#fleetInterrupted:not(.hide)');
  const notice = await p.page.textContent('#fleetInterrupted');
  assert.match(notice, /^An update of several devices was interrupted by a reload of this page \(started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\): 1 of 3 devices done\./);
  assert.ok(notice.endsWith(`${REFUSED.serial} was at: rebooting; it may still be in service mode.`), notice);
  await p.screenshot('fleet-interrupted');
  // The update under way ends in the program all the same, and the program stays.
  await prog.logged(logFrom, (ls) => ls.includes('Reboot fail, try to start tftp transfer'), 60000);
  assert.ok(sim.journal().slice(mark).some((e) => e.kind === 'udp' && e.device === REFUSED.serial && e.cmd === 'reboot'));
  assert.equal(prog.proc.exitCode, null);
  // Shown once: the next reload says nothing.
  await p.page.reload();
  await p.page.waitForFunction(() => window.kelvaPageTest && kelvaPageTest.socket() && kelvaPageTest.socket().readyState === WebSocket.OPEN);
  assert.equal(await p.page.isVisible('#fleetInterrupted'), false);
});
