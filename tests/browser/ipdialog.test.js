'use strict';
// The Change IP dialog and the identify button in Chromium, against the real program and the
// simulated devices: what the page sends, what the devices receive, the checks of the two boxes
// (masks must be contiguous), Enter and Escape, the periodic scan stopping while the dialog is
// open, and leaving the page with the dialog open.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { setUp } = require('../lib/setup');
const { openPage, withoutScans } = require('./browser');

const NBSP = '\u00a0';
const TOVI = { serial: 'T1P0000011', ip: '10.77.0.11', version: '1.9.0', hostname: 'tovi-eleven' };
const SHORT = { serial: 'W2P0000012', ip: '10.77.0.12', version: '1.9.0', form: 'short' };
const MOVER = { serial: 'W1P0000013', ip: '10.77.0.13', version: '1.10.16', hostname: 'mover' };

const bed = setUp(net, { devices: [TOVI, SHORT, MOVER], open: true });
let sim;
let browser;
let p;
before(async () => {
  ({ sim, browser, p } = await bed.ready);
  await p.page.waitForFunction((n) => document.querySelectorAll('#data .handledDevice .col3 .setting').length === n, 3, { timeout: 20000 });
});

const rowSel = (serial) => `#data .handledDevice:has(.col8:text-is("${serial}"))`;
const identifyMsg = (serial, on) => JSON.stringify({ Type: 'discovery', Payload: { Cmd: 'identify', Data: { Serial: serial, On: on } } });
const sentSince = (from) => p.rec.sentText.slice(from);
const dialogShown = () => p.page.evaluate(() => getComputedStyle(document.querySelector('.modalIP')).visibility === 'visible');
const errors = () => p.page.evaluate(() => [document.querySelector('.errorIP').textContent, document.querySelector('.error-subnet').textContent]);

// The identify commands a device received since journal index `from`: their arguments.
async function identifyReceived(serial, from, count) {
  const hex = Buffer.from(serial, 'latin1').toString('hex');
  const pick = () => sim.journal().slice(from).filter((e) => e.kind === 'udp' && e.cmd === 'identify' && e.serialHex === hex).map((e) => e.args[0]);
  await sim.waitJournal(() => pick().length >= count, 30000).catch(() => {});
  return pick();
}

test('the dialog opens filled in, the device identifies; bad texts are refused; Escape closes', async () => {
  const from = p.rec.sent.length;
  const journalFrom = sim.journal().length;
  const identifyLook = await p.page.getAttribute(`${rowSel(TOVI.serial)} .identify`, 'class');
  await p.page.click(`${rowSel(TOVI.serial)} .col3 .setting`);
  assert.equal(await dialogShown(), true);
  await p.nextSent((m) => m.Payload.Cmd === 'identify', { from });
  assert.deepEqual(sentSince(from), [identifyMsg(TOVI.serial, 'on')]);
  assert.deepEqual(await identifyReceived(TOVI.serial, journalFrom, 1), ['on']);

  const fields = await p.page.evaluate(() => ({
    type: document.getElementById('modalIPdevType').innerHTML,
    name: document.getElementById('modalIPdevName').textContent,
    serial: document.getElementById('modalIPdevSerial').textContent,
    iface: document.getElementById('modalIPifaceName').textContent,
    ifaceIp: document.getElementById('modalIPifaceIp').textContent,
    ifaceMask: document.getElementById('modalIPifaceMask').textContent,
    boxes: [...document.getElementsByClassName('chg-value')].slice(0, 2).map((b) => b.value),
    errors: [document.querySelector('.errorIP').textContent, document.querySelector('.error-subnet').textContent],
  }));
  assert.deepEqual(fields, {
    type: '<b class="dev-badge">T<sup>1</sup></b>',
    name: 'tovi-eleven',
    serial: TOVI.serial,
    iface: net.iface,
    ifaceIp: '10.77.0.1',
    ifaceMask: '255.255.255.0',
    boxes: ['10.77.0.11', '255.255.255.0'],
    errors: [NBSP, NBSP],
  });

  // centred on 50% of the width and 40% of the height
  const box = await p.page.evaluate(() => [document.querySelector('.modalIP').getBoundingClientRect().toJSON(), innerWidth, innerHeight]);
  const [r, w, h] = box;
  assert.ok(Math.abs(r.left + r.width / 2 - w / 2) <= 1 && Math.abs(r.top + r.height / 2 - 0.4 * h) <= 1, JSON.stringify(box));

  const cases = [
    ['1.2.3.255', '255.255.255.0', ['Ip format is incorrect', NBSP]],
    ['10.77.0.50', '255.255.255.256', [NBSP, 'Subnet format is incorrect']],
    ['0.1.1.1', '255.255', ['Ip format is incorrect', 'Subnet format is incorrect']],
    ['10.77.0', '', ['Ip format is incorrect', 'Subnet format is incorrect']],
    ['10.77.0.50', '255.0.255.0', [NBSP, 'Mask must be contiguous, like 255.255.255.0']],
    ['10.77.0.50', '255.255.255.1', [NBSP, 'Mask must be contiguous, like 255.255.255.0']],
    ['1.2.3.255', '0.255.255.255', ['Ip format is incorrect', 'Subnet format is incorrect']],
    ['1.2.3.255', '128.0.0.1', ['Ip format is incorrect', 'Mask must be contiguous, like 255.255.255.0']],
  ];
  for (const [ip, mask, expected] of cases) {
    await p.page.fill('.modalIP input.chg-value >> nth=0', ip);
    await p.page.fill('.modalIP input.chg-value >> nth=1', mask);
    await p.page.click('#btn-getIpSub');
    assert.deepEqual(await errors(), expected, `${ip} ${mask}`);
    assert.equal(await dialogShown(), true);
  }
  // Enter does the same as Ok
  await p.page.fill('.modalIP input.chg-value >> nth=0', '10.77.0.300');
  await p.page.fill('.modalIP input.chg-value >> nth=1', '255.255.255.0');
  await p.page.keyboard.press('Enter');
  assert.deepEqual(await errors(), ['Ip format is incorrect', NBSP]);
  await p.screenshot('ip-dialog-errors');

  // no scan while the dialog is open: one full period passes without "discoverAll"
  await p.page.waitForTimeout(5500);
  const close = p.rec.sent.length;
  await p.page.keyboard.press('Escape');
  assert.equal(await dialogShown(), false);
  assert.deepEqual(await errors(), [NBSP, NBSP]);
  // closing starts the periodic scan again
  await p.nextSent((m) => m.Payload.Cmd === 'discoverAll', { from: close, ms: 20000 });
  const sent = sentSince(from);
  const opened = sent.indexOf(identifyMsg(TOVI.serial, 'on'));
  assert.equal(sent.slice(opened, close - from).filter((t) => t.includes('discoverAll')).length, 0, 'no scan while open');
  assert.deepEqual(withoutScans(p.rec.sentText, from), [identifyMsg(TOVI.serial, 'on'), identifyMsg(TOVI.serial, '')],
    'refused texts send nothing; Escape stops the identification');
  assert.deepEqual(await identifyReceived(TOVI.serial, journalFrom, 2), ['on', '']);
  // the identify button of the row kept its look
  assert.equal(await p.page.getAttribute(`${rowSel(TOVI.serial)} .identify`, 'class'), identifyLook);
});

test('a row without mask length opens with the interface\'s mask; the close mark closes', async () => {
  await p.page.click(`${rowSel(SHORT.serial)} .col3 .setting`);
  const boxes = await p.page.$$eval('.modalIP input.chg-value', (b) => b.map((x) => x.value));
  assert.deepEqual(boxes, ['10.77.0.12', '255.255.255.0']);
  const from = p.rec.sent.length;
  await p.page.click('#close-ip');
  assert.equal(await dialogShown(), false);
  await p.nextSent((m) => m.Payload.Cmd === 'identify', { from });
  assert.equal(sentSince(from)[0], identifyMsg(SHORT.serial, ''));
});

test('Ok with valid texts sends changeip, then identify off; the device moves', async () => {
  await p.page.click(`${rowSel(MOVER.serial)} .col3 .setting`);
  await p.screenshot('ip-dialog');
  const from = p.rec.sent.length;
  const journalFrom = sim.journal().length;
  await p.page.fill('.modalIP input.chg-value >> nth=0', '10.77.0.61');
  await p.page.fill('.modalIP input.chg-value >> nth=1', '255.255.0.0');
  await p.page.click('#btn-getIpSub');
  assert.equal(await dialogShown(), false);
  await p.nextSent((m) => m.Payload.Cmd === 'identify', { from });
  assert.deepEqual(withoutScans(p.rec.sentText, from), [
    JSON.stringify({ Type: 'discovery', Payload: { Cmd: 'changeip', Data: { Serial: MOVER.serial, Ip: '10.77.0.61', Mask: '255.255.0.0' } } }),
    identifyMsg(MOVER.serial, ''),
  ]);
  const hex = Buffer.from(MOVER.serial, 'latin1').toString('hex');
  const change = await sim.waitJournal((e) => e.kind === 'udp' && e.cmd === 'changeip' && e.serialHex === hex && !e.ignored, 30000);
  assert.deepEqual(change.args, ['10.77.0.61 255.255.0.0']);
  assert.ok(sim.journal().indexOf(change) >= journalFrom);
  // the list follows: the device shows at its new address, the old row goes
  await p.page.waitForFunction((s) => {
    const rows = [...document.querySelectorAll('#data .handledDevice')].filter((r) => r.querySelector('.col8').textContent === s);
    return rows.length === 1 && rows[0].querySelector('.col4').textContent === '10.77.0.61 /16';
  }, MOVER.serial, { timeout: 30000 });
});

test('the identify button switches identification on and off; the scans show the device\'s own state', async () => {
  const btn = `${rowSel(TOVI.serial)} .identify`;
  const isOn = async () => /\bsetting_on\b/.test(await p.page.getAttribute(btn, 'class'));
  // a scan result for the device with this identification state, received after index `from`
  const answered = (from, identify) => p.nextReceived((m) => m.Cmd === 'discoveryAdd' && m.Data.Serial === TOVI.serial && m.Data.Identify === identify, { from, ms: 20000 });

  const journalFrom = sim.journal().length;
  const from = p.rec.sent.length;
  await p.page.click(btn);
  assert.equal(await isOn(), true);
  await p.nextSent((m) => m.Payload.Cmd === 'identify', { from });
  assert.equal(sentSince(from)[0], identifyMsg(TOVI.serial, 'on'));
  assert.deepEqual(await identifyReceived(TOVI.serial, journalFrom, 1), ['on']);
  assert.equal((await sim.state(TOVI.serial)).identify, 1);
  assert.equal(await p.page.$eval(btn, (b) => getComputedStyle(b).borderColor), 'rgb(255, 234, 228)');

  // the device stops identifying by itself: the next scan shows it off
  const rec = p.rec.received.length;
  await sim.update(TOVI.serial, { identify: 0 });
  await answered(rec, 0);
  await p.page.waitForSelector(`${btn}:not(.setting_on)`, { timeout: 5000 });

  const again = p.rec.sent.length;
  await p.page.click(btn);
  assert.equal(await isOn(), true);
  await p.page.click(btn);
  assert.equal(await isOn(), false);
  await p.until(() => sentSince(again).filter((t) => t.includes('identify')).length === 2);
  assert.deepEqual(sentSince(again).filter((t) => t.includes('identify')), [identifyMsg(TOVI.serial, 'on'), identifyMsg(TOVI.serial, '')]);
  assert.deepEqual(await identifyReceived(TOVI.serial, journalFrom, 3), ['on', 'on', '']);
  assert.equal((await sim.state(TOVI.serial)).identify, 0);
});

test('leaving the page with the dialog open stops the identification as closing would', async () => {
  const q = await openPage(browser);
  try {
    await q.page.waitForSelector(`${rowSel(TOVI.serial)} .col3 .setting`, { timeout: 20000 });
    const opened = sim.journal().length;
    await q.page.click(`${rowSel(TOVI.serial)} .col3 .setting`);
    assert.deepEqual(await identifyReceived(TOVI.serial, opened, 1), ['on']);
    const journalFrom = sim.journal().length;
    await q.page.close({ runBeforeUnload: true });
    assert.deepEqual(await identifyReceived(TOVI.serial, journalFrom, 1), ['']);
  } finally {
    if (!q.page.isClosed()) await q.page.close();
  }
});
