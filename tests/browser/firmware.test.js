'use strict';
// The Firmware Update dialog in Chromium, end to end against the real program and the simulated
// devices: the catalogue newest first (older images only with ?downgrade=yes), service mode on
// opening and off on closing, Update, the progress bar to "Success", the 15-second lock, a failed
// transfer, devices without type, and Enter and Escape.
const { netnsSuite, startProgram } = require('../lib/testbed');
const net = netnsSuite();

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSim } = require('../sim/control');
const { launchBrowser, openPage, PAGE_URL } = require('./browser');

const NBSP = '\u00a0';
const UNSET = '\ufffd'.repeat(10); // a serial that was never programmed, as the page receives it
const ZURO = { serial: 'Z2U0000021', ip: '10.77.0.21', version: '1.8.5', hostname: 'zuro-u' };
const TOVI = { serial: 'T1U0000031', ip: '10.77.0.31', version: '1.9.0', hostname: 'tovi-u', faults: { tftpError: { block: 5, code: 3, message: 'Disk full' } } };
const BLANK = { serialHex: 'ff'.repeat(10), ip: '10.77.0.41', version: '1.9.0', hostname: 'blank' };
const ODD = { serial: 'QQU0000051', ip: '10.77.0.51', version: '1.9.0', hostname: 'odd' };

let sim;
let prog;
let browser;

before(async () => {
  sim = await startSim(net, { devices: [ZURO, TOVI, BLANK, ODD] });
  prog = await startProgram().ready;
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (sim) await sim.stop();
});

const frmwMsg = (Cmd, Data) => JSON.stringify({ Type: 'frmw', Payload: { Cmd, Data } });
const rowSel = (serial) => `#data .handledDevice:has(.col8:text-is("${serial}"))`;

// A page whose list shows the firmware buttons of `serials`, with a trace of the dialog's state
// after each message the page handles.
async function pageWithDevices(serials, url = PAGE_URL) {
  const p = await openPage(browser, url);
  await p.page.waitForFunction((want) => {
    const have = [...document.querySelectorAll('#data .handledDevice')].filter((r) => r.querySelector('.col6 .setting')).map((r) => r.querySelector('.col8').textContent);
    return want.every((s) => have.includes(s));
  }, serials, { timeout: 20000 });
  await p.page.evaluate(() => {
    window.trace = [];
    websocket.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      window.trace.push({ cmd: m.Cmd, progress: m.Progress, ...window.dialogState() });
    });
    window.dialogState = () => ({
      shown: getComputedStyle(document.querySelector('.modalFrmw')).visibility === 'visible',
      updateDisabled: document.getElementById('btn-getFrmwSub').disabled,
      closeDisabled: document.getElementById('close-frmw').classList.contains('disabled'),
      bar: document.getElementById('frmwProgress').textContent,
      width: document.getElementById('frmwProgress').style.width,
      version: document.getElementById('modalFrmwdevVersion').textContent,
    });
  });
  return p;
}

const state = (p) => p.page.evaluate(() => window.dialogState());
const options = (p) => p.page.$$eval('#FrmwFiles .custom-option', (os) => os.map((o) => o.textContent));
const trigger = (p) => p.page.textContent('.modalFrmw .select__trigger span');
const option = (version, file) => `${version} ${NBSP} ${NBSP} (${file})`;

// Opens the dialog of a row and waits for the service address; returns it and where the
// page's sent messages stood before the click.
async function openDialog(p, serial) {
  const from = p.rec.sent.length;
  const rec = p.rec.received.length;
  await p.page.click(`${rowSel(serial)} .col6 .setting`);
  const answer = await p.nextReceived((m) => m.Cmd === 'ServiceMode', { from: rec, ms: 30000 });
  await p.page.waitForFunction(() => !document.getElementById('btn-getFrmwSub').disabled);
  return { from, rec, serviceIp: answer.IP };
}

test('with ?downgrade=yes every image is listed, newest first, equal versions in arrival order', async () => {
  const p = await pageWithDevices([UNSET, ZURO.serial], `${PAGE_URL}?downgrade=yes`);
  try {
    const { from } = await openDialog(p, UNSET);
    assert.deepEqual(p.rec.sentText.slice(from, from + 2), [
      frmwMsg('getFrmwFiles', { Type: '\ufffd\ufffd' }),
      frmwMsg('ServiceMode', { Serial: UNSET, On: 'on' }),
    ]);
    assert.deepEqual(await options(p), [
      option('1.10.16', 'Tovi_Frmw_1.10.16.hex'), option('1.10.16', 'Wrenx_Frmw_1.10.16.hex'), option('1.10.16', 'Zuro_Frmw_1.10.16.hex'),
      option('1.8.3', 'Tovi_Frmw_1.8.3.hex'), option('1.8.0', 'Zuro_Frmw_1.8.0.hex'), option('1.7.5', 'Wrenx_Frmw_1.7.5.hex'),
    ]);
    // a device without type shows file names in the trigger, and its type as "undefined"
    assert.equal(await p.page.innerHTML('#modalFrmwdevType'), 'undefined');
    assert.equal(await trigger(p), 'Tovi_Frmw_1.10.16.hex');
    await p.page.click('.modalFrmw .select__trigger');
    await p.screenshot('frmw-dialog-list');
    await p.page.click(`#FrmwFiles .custom-option >> text="${option('1.8.0', 'Zuro_Frmw_1.8.0.hex')}"`);
    assert.equal(await trigger(p), 'Zuro_Frmw_1.8.0.hex');
    assert.deepEqual(await p.page.$$eval('#FrmwFiles .selected', (os) => os.map((o) => o.textContent)), [option('1.8.0', 'Zuro_Frmw_1.8.0.hex')]);
    assert.equal(await p.page.isVisible('#FrmwFiles .custom-option >> nth=0'), false, 'choosing closes the list');

    // the close mark closes and ends service mode
    const close = p.rec.sent.length;
    await p.page.click('#close-frmw');
    assert.equal((await state(p)).shown, false);
    await p.nextSent((m) => m.Payload.Cmd === 'ServiceMode', { from: close });
    assert.equal(p.rec.sentText.slice(close).find((t) => t.includes('ServiceMode')), frmwMsg('ServiceMode', { Serial: UNSET, On: 'off' }));
    const service = await sim.waitJournal((e) => e.kind === 'udp' && e.cmd === 'service' && e.serialHex === BLANK.serialHex && e.args[0] === 'off', 10000);
    assert.equal(service.ignored, undefined);

    // a device at 1.8.5 is offered the older Zuro image as well, after the newer
    const zuro = await openDialog(p, ZURO.serial);
    assert.equal(p.rec.sentText[zuro.from], frmwMsg('getFrmwFiles', { Type: 'Z2' }));
    assert.deepEqual(await options(p), [option('1.10.16', 'Zuro_Frmw_1.10.16.hex'), option('1.8.0', 'Zuro_Frmw_1.8.0.hex')]);
    assert.equal(await trigger(p), '1.10.16');
    const esc = p.rec.sent.length;
    await p.page.keyboard.press('Escape');
    assert.equal((await state(p)).shown, false);
    await p.nextSent((m) => m.Payload.Cmd === 'ServiceMode', { from: esc });
    assert.equal(p.rec.sentText.slice(esc).find((t) => t.includes('ServiceMode')), frmwMsg('ServiceMode', { Serial: ZURO.serial, On: 'off' }));
  } finally {
    await p.page.close();
  }
});

test('a device at 1.8.5 is offered 1.10.16 only; Update runs to "Success" and locks the dialog for 15 seconds', async () => {
  const p = await pageWithDevices([ZURO.serial]);
  try {
    const { from, serviceIp } = await openDialog(p, ZURO.serial);
    assert.deepEqual(p.rec.sentText.slice(from, from + 2), [
      frmwMsg('getFrmwFiles', { Type: 'Z2' }),
      frmwMsg('ServiceMode', { Serial: ZURO.serial, On: 'on' }),
    ]);
    assert.match(serviceIp, /^10\.77\.0\.\d+$/);
    assert.deepEqual(await options(p), [option('1.10.16', 'Zuro_Frmw_1.10.16.hex')]);
    assert.equal(await trigger(p), '1.10.16');
    const fields = await p.page.evaluate(() => ['modalFrmwdevType', 'modalFrmwdevName', 'modalFrmwdevSerial', 'modalFrmwdevVersion'].map((id) => document.getElementById(id).innerHTML));
    assert.deepEqual(fields, ['<b class="dev-badge">Z<sup>2</sup></b>', 'zuro-u', ZURO.serial, '1.8.5']);
    // Update waits for the service address: disabled until the "ServiceMode" answer
    const t0 = await p.page.evaluate(() => window.trace);
    const beforeAnswer = t0.filter((e) => e.cmd === 'FrmwFiles').pop();
    const afterAnswer = t0.filter((e) => e.cmd === 'ServiceMode').pop();
    assert.equal(beforeAnswer.updateDisabled, true);
    assert.equal(afterAnswer.updateDisabled, false);
    assert.deepEqual(await state(p), { shown: true, updateDisabled: false, closeDisabled: false, bar: `${NBSP}0%`, width: '0%', version: '1.8.5' });
    const box = await p.page.evaluate(() => [document.querySelector('.modalFrmw').getBoundingClientRect().toJSON(), innerWidth, innerHeight]);
    assert.ok(Math.abs(box[0].left + box[0].width / 2 - box[1] / 2) <= 1 && Math.abs(box[0].top + box[0].height / 2 - 0.4 * box[2]) <= 1, JSON.stringify(box));
    assert.equal(box[0].width, 350 + 48, '350 pixels wide plus padding');
    await p.screenshot('frmw-dialog');

    // Update: the close mark locks, the bar says "Rebooting..."
    const upd = p.rec.sent.length;
    const clicked = await p.page.evaluate(() => { document.getElementById('btn-getFrmwSub').click(); return window.dialogState(); });
    assert.deepEqual(clicked, { shown: true, updateDisabled: true, closeDisabled: true, bar: `${NBSP}Rebooting...`, width: '0%', version: '1.8.5' });
    await p.nextSent((m) => m.Payload.Cmd === 'frmwUpdate', { from: upd });
    assert.deepEqual(p.rec.sentText.slice(upd), [frmwMsg('frmwUpdate', { Ip: serviceIp, File: 'Zuro_Frmw_1.10.16.hex', FileVer: '1.10.16' })]);

    const consoleFrom = p.rec.console.length;
    await p.consoleLine('Disable close and update for 15s', { from: consoleFrom, ms: 120000 });
    const t = (await p.page.evaluate(() => window.trace)).filter((e) => e.cmd === 'FrmwUpdate');
    const running = t.filter((e) => e.progress < 100);
    assert.ok(running.length > 0);
    for (const e of running) {
      assert.deepEqual([e.updateDisabled, e.closeDisabled, e.bar, e.width], [false, true, `${NBSP}${e.progress}%`, `${e.progress}%`], JSON.stringify(e));
    }
    const done = t.find((e) => e.progress === 100);
    assert.deepEqual(done, { cmd: 'FrmwUpdate', progress: 100, shown: true, updateDisabled: true, closeDisabled: true, bar: `${NBSP}Success`, width: '100%', version: '1.10.16' });
    await p.screenshot('frmw-success');

    // locked: Escape does not close, Enter does not start another update
    const lockFrom = p.rec.console.length;
    await p.page.keyboard.press('Escape');
    await p.consoleLine('Not closing', { from: lockFrom });
    assert.ok(p.rec.console.slice(lockFrom).includes('closeModalFrmw: classes: close-button disabled'));
    await p.page.keyboard.press('Enter');
    assert.equal((await state(p)).shown, true);

    await p.consoleLine('Enable close and update', { from: lockFrom, ms: 25000 });
    assert.equal(p.rec.sentText.slice(upd).filter((t2) => t2.includes('frmwUpdate')).length, 1, 'Enter in the lock sent nothing');
    const open = await state(p);
    assert.deepEqual([open.updateDisabled, open.closeDisabled], [false, false]);

    // the device took the image
    const dev = await sim.state(ZURO.serial);
    assert.equal(dev.version, '1.10.16');
    assert.equal(dev.images.length, 1);

    // Escape now closes: service mode off, and the periodic scan runs again
    const close = p.rec.sent.length;
    await p.page.keyboard.press('Escape');
    assert.equal((await state(p)).shown, false);
    await p.nextSent((m) => m.Payload.Cmd === 'discoverAll', { from: close, ms: 8000 });
    assert.equal(p.rec.sentText[close], frmwMsg('ServiceMode', { Serial: ZURO.serial, On: 'off' }));
    assert.equal(p.rec.sentText.slice(from, close).filter((x) => x.includes('discoverAll')).length, 0, 'no scan while the dialog was open');
    // and the list shows the new version
    await p.page.waitForFunction((s) => [...document.querySelectorAll('#data .handledDevice')]
      .some((r) => r.querySelector('.col8').textContent === s && r.querySelector('.col7').textContent === '1.10.16'), ZURO.serial, { timeout: 20000 });
  } finally {
    await p.page.close();
  }
});

test('a failed transfer leaves Update enabled and the close mark locked', async () => {
  const p = await pageWithDevices([TOVI.serial]);
  try {
    const { serviceIp } = await openDialog(p, TOVI.serial);
    assert.deepEqual(await options(p), [option('1.10.16', 'Tovi_Frmw_1.10.16.hex')]);
    const upd = p.rec.sent.length;
    const rec = p.rec.received.length;
    await p.page.keyboard.press('Enter'); // Enter while Update is enabled starts the update
    await p.nextSent((m) => m.Payload.Cmd === 'frmwUpdate', { from: upd });
    assert.equal(p.rec.sentText[upd], frmwMsg('frmwUpdate', { Ip: serviceIp, File: 'Tovi_Frmw_1.10.16.hex', FileVer: '1.10.16' }));
    // the transfer fails at block 5: progress, then 0, then the percentage reached
    await p.until(() => {
      const pr = p.rec.received.slice(rec).filter((m) => m.Cmd === 'FrmwUpdate').map((m) => m.Progress);
      return pr.length >= 6;
    }, 60000);
    const progress = p.rec.received.slice(rec).filter((m) => m.Cmd === 'FrmwUpdate').map((m) => m.Progress);
    assert.deepEqual(progress, [0, 0, 1, 1, 0, 1]);
    await p.page.waitForFunction(() => window.trace.filter((e) => e.cmd === 'FrmwUpdate').length === 6);
    assert.deepEqual(await state(p), { shown: true, updateDisabled: false, closeDisabled: true, bar: `${NBSP}1%`, width: '1%', version: '1.9.0' });
    const c = p.rec.console.length;
    await p.page.keyboard.press('Escape');
    await p.consoleLine('Not closing', { from: c });
    assert.equal((await state(p)).shown, true);
    await p.screenshot('frmw-failed');
  } finally {
    await p.page.close();
  }
});

test('with no fitting image the list stays empty and Update sends no file', async () => {
  const p = await pageWithDevices([ODD.serial]);
  try {
    const { serviceIp } = await openDialog(p, ODD.serial);
    assert.deepEqual(await options(p), []);
    assert.equal(await trigger(p), '');
    const upd = p.rec.sent.length;
    await p.page.click('#btn-getFrmwSub');
    await p.nextSent((m) => m.Payload.Cmd === 'frmwUpdate', { from: upd });
    assert.equal(p.rec.sentText[upd], frmwMsg('frmwUpdate', { Ip: serviceIp }));
  } finally {
    await p.page.close();
  }
});
