'use strict';
// The Firmware Update dialog in Chromium, end to end against the real program and the simulated
// devices: the catalogue newest first (older images only with ?downgrade=yes), service mode on
// opening and off on closing, Update, the progress bar to "Success" at the command's last
// message, the 15-second lock, a failed transfer, a service mode that gets no answer, a dialog
// closed before its answers came, leaving the page with the dialog open, devices without type,
// and Enter and Escape.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { setUp } = require('../lib/setup');
const { openPage, withFrmwButtons, PAGE_URL } = require('./browser');

const NBSP = '\u00a0';
const UNSET = '\ufffd'.repeat(10); // a serial that was never programmed, as the page receives it
const ZURO = { serial: 'Z2U0000021', ip: '10.77.0.21', version: '1.8.5', hostname: 'zuro-u' };
const TOVI = { serial: 'T1U0000031', ip: '10.77.0.31', version: '1.9.0', hostname: 'tovi-u', faults: { tftpError: { block: 5, code: 3, message: 'Disk full' } } };
const BLANK = { serialHex: 'ff'.repeat(10), ip: '10.77.0.41', version: '1.9.0', hostname: 'blank' };
const ODD = { serial: 'QQU0000051', ip: '10.77.0.51', version: '1.9.0', hostname: 'odd' };
// service mode through the switch, which refuses telnet: the program answers nothing
const DEAF = { serial: 'T1U0000061', ip: '10.77.0.61', version: '1.8.3', hostname: 'deaf', faults: { refuseTelnet: true } };
// service mode through the switch, which takes a while
const SLOW = { serial: 'W2U0000071', ip: '10.77.0.71', version: '1.8.3', hostname: 'slow' };

const bed = setUp(net, { devices: [ZURO, TOVI, BLANK, ODD, DEAF, SLOW], browser: true });
let sim;
let prog;
let browser;
before(async () => ({ sim, prog, browser } = await bed.ready));

const frmwMsg = (Cmd, Data) => JSON.stringify({ Type: 'frmw', Payload: { Cmd, Data } });
// after a command that may go unanswered, the page asks for this: its answer marks the end
const MARKER = JSON.stringify({ Type: 'discovery', Payload: { Cmd: 'getAddressList', Data: {} } });
const NO_ANSWER = `${NBSP}Service mode failed \u2013 see the program's console`;
const FAILED = `${NBSP}Failed \u2013 see the program's console`;
const rowSel = (serial) => `#data .handledDevice:has(.col8:text-is("${serial}"))`;

// A page whose list shows the firmware buttons of `serials`, with a trace of the dialog's state
// after each message the page handles.
async function pageWithDevices(serials, url = PAGE_URL) {
  const p = await openPage(browser, url);
  await withFrmwButtons(p.page, serials, 20000);
  await p.page.evaluate(() => {
    window.trace = [];
    kelvaPageTest.socket().addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      window.trace.push({ cmd: m.Cmd, progress: m.Progress, final: m.Final, ip: m.IP, ...window.dialogState() });
    });
    window.dialogState = () => ({
      shown: getComputedStyle(document.querySelector('.modalFrmw')).visibility === 'visible',
      updateDisabled: document.getElementById('btn-getFrmwSub').disabled,
      closeDisabled: document.getElementById('close-frmw').classList.contains('disabled'),
      bar: document.getElementById('frmwProgress').textContent,
      width: document.getElementById('frmwProgress').style.width,
      version: document.getElementById('modalFrmwdevVersion').textContent,
      serial: document.getElementById('modalFrmwdevSerial').textContent,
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
    const service = await sim.waitJournal((e) => e.kind === 'udp' && e.cmd === 'service' && e.serialHex === BLANK.serialHex && e.args[0] === 'off', 30000);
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
    assert.deepEqual([beforeAnswer.updateDisabled, beforeAnswer.bar], [true, `${NBSP}Entering service mode...`]);
    assert.equal(afterAnswer.updateDisabled, false);
    assert.deepEqual(await state(p), { shown: true, updateDisabled: false, closeDisabled: false, bar: `${NBSP}0%`, width: '0%', version: '1.8.5', serial: ZURO.serial });
    const box = await p.page.evaluate(() => [document.querySelector('.modalFrmw').getBoundingClientRect().toJSON(), innerWidth, innerHeight]);
    assert.ok(Math.abs(box[0].left + box[0].width / 2 - box[1] / 2) <= 1 && Math.abs(box[0].top + box[0].height / 2 - 0.4 * box[2]) <= 1, JSON.stringify(box));
    assert.equal(box[0].width, 350 + 48, '350 pixels wide plus padding');
    await p.screenshot('frmw-dialog');

    // Update: the close mark locks, the bar says "Rebooting..."
    const upd = p.rec.sent.length;
    const clicked = await p.page.evaluate(() => { document.getElementById('btn-getFrmwSub').click(); return window.dialogState(); });
    assert.deepEqual(clicked, { shown: true, updateDisabled: true, closeDisabled: true, bar: `${NBSP}Rebooting...`, width: '0%', version: '1.8.5', serial: ZURO.serial });
    await p.nextSent((m) => m.Payload.Cmd === 'getAddressList', { from: upd });
    assert.deepEqual(p.rec.sentText.slice(upd), [frmwMsg('frmwUpdate', { Ip: serviceIp, File: 'Zuro_Frmw_1.10.16.hex', FileVer: '1.10.16' }), MARKER]);

    const consoleFrom = p.rec.console.length;
    await p.consoleLine('Disable close and update for 15s', { from: consoleFrom, ms: 120000 });
    const t = (await p.page.evaluate(() => window.trace)).filter((e) => e.cmd === 'FrmwUpdate');
    // every block's message, the last block's 100 included, leaves Update and the close mark locked
    const running = t.filter((e) => !e.final);
    assert.ok(running.length > 1 && running[running.length - 1].progress === 100, JSON.stringify(t.map((e) => e.progress)));
    for (const e of running) {
      assert.deepEqual([e.updateDisabled, e.closeDisabled, e.bar, e.width], [true, true, `${NBSP}${e.progress}%`, `${e.progress}%`], JSON.stringify(e));
    }
    // "Success" comes with the command's last message
    assert.deepEqual(t.slice(running.length), [{
      cmd: 'FrmwUpdate', progress: 100, final: true, ip: undefined, shown: true, updateDisabled: true, closeDisabled: true,
      bar: `${NBSP}Success`, width: '100%', version: '1.10.16', serial: ZURO.serial,
    }]);
    await p.screenshot('frmw-success');

    // locked: Escape does not close, Enter does not start another update
    const lockFrom = p.rec.console.length;
    await p.page.keyboard.press('Escape');
    await p.consoleLine('Not closing', { from: lockFrom });
    assert.ok(p.rec.console.slice(lockFrom).includes('closeModalFrmw: classes: close-button disabled'));
    await p.page.keyboard.press('Enter');
    assert.equal((await state(p)).shown, true);

    await p.consoleLine('Enable close and update', { from: lockFrom, ms: 25000 });
    // the close mark works again; Update waits for a new choice, so Enter flashes nothing twice
    const open = await state(p);
    assert.deepEqual([open.updateDisabled, open.closeDisabled, open.bar], [true, false, `${NBSP}Success`]);
    assert.equal(await p.page.textContent('#frmwNote'), 'verified: answers with 1.10.16');
    assert.equal(await trigger(p), '');
    await p.page.keyboard.press('Enter');

    // the device took the image
    const dev = await sim.state(ZURO.serial);
    assert.equal(dev.version, '1.10.16');
    assert.equal(dev.images.length, 1);

    // Escape now closes: service mode off, and the periodic scan runs again
    const close = p.rec.sent.length;
    await p.page.keyboard.press('Escape');
    assert.equal((await state(p)).shown, false);
    await p.nextSent((m) => m.Payload.Cmd === 'discoverAll', { from: close, ms: 20000 });
    assert.equal(p.rec.sentText[close], frmwMsg('ServiceMode', { Serial: ZURO.serial, On: 'off' }));
    assert.equal(p.rec.sentText.slice(upd).filter((t2) => t2.includes('frmwUpdate')).length, 1, 'Enter in and after the lock sent nothing');
    // no scan while the dialog was open, but for those that confirm the device after "Success"
    assert.equal(p.rec.sentText.slice(from, upd).filter((x) => x.includes('discoverAll')).length, 0, 'no scan before the update');
    assert.ok(p.rec.sentText.slice(upd, close).filter((x) => x.includes('discoverAll')).length <= 4, 'at most four scans to confirm');
    // and the list shows the new version
    await p.page.waitForFunction((s) => [...document.querySelectorAll('#data .handledDevice')]
      .some((r) => r.querySelector('.col8').textContent === s && r.querySelector('.col7').textContent === '1.10.16'), ZURO.serial, { timeout: 20000 });
  } finally {
    await p.page.close();
  }
});

test('a failed transfer says so; Update and the close mark work again, and closing ends service mode', async () => {
  const p = await pageWithDevices([TOVI.serial]);
  try {
    const { serviceIp } = await openDialog(p, TOVI.serial);
    assert.deepEqual(await options(p), [option('1.10.16', 'Tovi_Frmw_1.10.16.hex')]);
    const upd = p.rec.sent.length;
    const rec = p.rec.received.length;
    await p.page.keyboard.press('Enter'); // Enter while Update is enabled starts the update
    await p.nextSent((m) => m.Payload.Cmd === 'frmwUpdate', { from: upd });
    assert.equal(p.rec.sentText[upd], frmwMsg('frmwUpdate', { Ip: serviceIp, File: 'Tovi_Frmw_1.10.16.hex', FileVer: '1.10.16' }));
    // the transfer fails at block 5: progress, then 0, then the percentage reached, marked last
    const last = await p.nextReceived((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, { from: rec, ms: 60000 });
    const progress = p.rec.received.slice(rec, p.rec.received.indexOf(last) + 1).filter((m) => m.Cmd === 'FrmwUpdate').map((m) => m.Progress);
    assert.deepEqual(progress, [0, 0, 1, 1, 0, 1]);
    await p.page.waitForFunction(() => window.trace.some((e) => e.final));
    const t = (await p.page.evaluate(() => window.trace)).filter((e) => e.cmd === 'FrmwUpdate');
    // the 0 of the failure is a percentage like any block's; only the last message ends the update
    assert.deepEqual(t.map((e) => [e.bar, e.updateDisabled, e.closeDisabled]), [
      ...[0, 0, 1, 1, 0].map((x) => [`${NBSP}${x}%`, true, true]),
      [FAILED, false, false],
    ]);
    assert.deepEqual(await state(p), { shown: true, updateDisabled: false, closeDisabled: false, bar: FAILED, width: '1%', version: '1.9.0', serial: TOVI.serial });
    // under the bar, the program's log lines of the failed update, and only those
    assert.equal(await p.page.isVisible('#frmwLog'), true);
    const stepLog = (await p.page.textContent('#frmwLog')).split('\n').map((l) => l.slice(20));
    assert.equal(stepLog[0], `Frmw Update: ${TOVI.ip} v1.9.0`);
    assert.equal(stepLog[stepLog.length - 1], 'TFTP Error 3: Disk full');
    await p.screenshot('frmw-failed');
    const close = p.rec.sent.length;
    await p.page.keyboard.press('Escape');
    assert.equal((await state(p)).shown, false);
    await p.nextSent((m) => m.Payload.Cmd === 'ServiceMode', { from: close });
    assert.equal(p.rec.sentText[close], frmwMsg('ServiceMode', { Serial: TOVI.serial, On: 'off' }));
    await sim.waitJournal((e) => e.kind === 'udp' && e.cmd === 'service' && e.device === TOVI.serial && e.args[0] === 'off', 30000);
  } finally {
    await p.page.close();
  }
});

test('with no fitting image Update stays disabled and the bar says why', async () => {
  const p = await pageWithDevices([ODD.serial]);
  try {
    const from = p.rec.sent.length;
    const rec = p.rec.received.length;
    await p.page.click(`${rowSel(ODD.serial)} .col6 .setting`);
    await p.nextReceived((m) => m.Cmd === 'ServiceMode', { from: rec, ms: 30000 });
    await p.page.waitForFunction(() => window.trace.some((e) => e.cmd === 'ServiceMode'));
    assert.deepEqual(await options(p), []);
    assert.equal(await trigger(p), '');
    assert.deepEqual(await state(p), { shown: true, updateDisabled: true, closeDisabled: false, bar: `${NBSP}No firmware image fits this device`, width: '0%', version: '1.9.0', serial: ODD.serial });
    await p.page.keyboard.press('Enter');
    await p.page.click('#btn-getFrmwSub', { force: true });
    const close = p.rec.sent.length;
    await p.page.click('#close-frmw');
    await p.nextSent((m) => m.Payload.Cmd === 'ServiceMode', { from: close });
    assert.deepEqual(p.rec.sent.slice(from).map((m) => m.Payload.Cmd).filter((c) => c === 'frmwUpdate'), [], 'Update sent nothing');
  } finally {
    await p.page.close();
  }
});

test('service mode without an answer: the bar says so, the dialog closes and sends "off"', async () => {
  const p = await pageWithDevices([DEAF.serial]);
  try {
    const from = p.rec.sent.length;
    const logFrom = prog.lines().length;
    await p.page.click(`${rowSel(DEAF.serial)} .col6 .setting`);
    assert.deepEqual(p.rec.sentText.slice(from, from + 3), [
      frmwMsg('getFrmwFiles', { Type: 'T1' }), frmwMsg('ServiceMode', { Serial: DEAF.serial, On: 'on' }), MARKER,
    ]);
    await p.page.waitForFunction((text) => document.getElementById('frmwProgress').textContent === text, NO_ANSWER, { timeout: 30000 });
    assert.ok(prog.lines().slice(logFrom).some((l) => l.startsWith('telnet connection failed: ')), prog.lines().slice(logFrom).join('\n'));
    assert.deepEqual(await state(p), { shown: true, updateDisabled: true, closeDisabled: false, bar: NO_ANSWER, width: '0%', version: '1.8.3', serial: DEAF.serial });
    assert.match(await p.page.textContent('#frmwLog'), /telnet connection failed: /);
    assert.equal(p.rec.received.filter((m) => m.Cmd === 'ServiceMode').length, 0);
    await p.screenshot('frmw-no-service');
    const close = p.rec.sent.length;
    await p.page.keyboard.press('Escape');
    assert.equal((await state(p)).shown, false);
    await p.nextSent((m) => m.Payload.Cmd === 'getAddressList', { from: close });
    assert.deepEqual(p.rec.sentText.slice(close, close + 2), [frmwMsg('ServiceMode', { Serial: DEAF.serial, On: 'off' }), MARKER]);
  } finally {
    await p.page.close();
  }
});

// The answers of a dialog closed at once come while the next one is open; Update waits for the
// next one's own answer and uses its address.
test('a dialog closed before its answers came: the next dialog waits for its own', async () => {
  const p = await pageWithDevices([SLOW.serial, ZURO.serial]);
  try {
    const rec = p.rec.received.length;
    await p.page.click(`${rowSel(SLOW.serial)} .col6 .setting`);
    await p.page.keyboard.press('Escape');
    await p.page.click(`${rowSel(ZURO.serial)} .col6 .setting`);
    await p.page.waitForFunction(() => !document.getElementById('btn-getFrmwSub').disabled, null, { timeout: 30000 });
    const answers = p.rec.received.slice(rec).filter((m) => m.Cmd === 'ServiceMode');
    assert.equal(answers.length, 3, 'on and off of the first device, on of the second');
    const t = (await p.page.evaluate(() => window.trace)).filter((e) => e.cmd === 'ServiceMode');
    const t2 = t.slice(-3);
    // whichever of the first device's answers came while the second dialog was open left its Update disabled
    for (const e of t2.slice(0, 2)) if (e.serial === ZURO.serial) assert.equal(e.updateDisabled, true, JSON.stringify(e));
    assert.deepEqual([t2[2].serial, t2[2].updateDisabled, t2[2].ip], [ZURO.serial, false, answers[2].IP]);
    const upd = p.rec.sent.length;
    await p.page.click('#btn-getFrmwSub');
    await p.nextSent((m) => m.Payload.Cmd === 'frmwUpdate', { from: upd });
    assert.equal(p.rec.sent[upd].Payload.Data.Ip, answers[2].IP);
    await p.page.waitForFunction(() => window.trace.some((e) => e.final), null, { timeout: 120000 });
  } finally {
    await p.page.close();
  }
});

test('leaving the page with the dialog open sends "off" as closing would', async () => {
  const p = await pageWithDevices([ZURO.serial]);
  const { page } = p;
  try {
    await openDialog(p, ZURO.serial);
    const mark = sim.mark();
    await page.close({ runBeforeUnload: true });
    await sim.waitJournal((e) => e.kind === 'udp' && e.cmd === 'service' && e.device === ZURO.serial && e.args[0] === 'off', 30000, mark);
  } finally {
    if (!page.isClosed()) await page.close();
  }
});
