'use strict';
// The device list in Chromium against the real program and the simulated devices: filling,
// order, marks against the chosen interface, buttons by version and host name, refreshing, and
// dropping devices that stopped answering.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { setUp } = require('../lib/setup');
const { deviceRows } = require('./browser');

const NBSP = '\u00a0';
const DEVICES = [
  { serial: 'W3L0000040', ip: '10.77.0.40', version: '1.9.1', hostname: 'wrenx-pi' },
  { serial: 'WXL0000120', ip: '10.77.1.20', version: '1.9.1', hostname: 'wx-far' },
  { serial: 'T1L0000009', ip: '10.77.0.9', version: '1.8.5', hostname: 'tovi-9' },
  { serial: 'W2L0000010', ip: '10.77.0.10', version: '1.8.3', hostname: 'wrenx-10' },
  { serial: 'Z3L0000020', ip: '10.77.0.20', mask: '255.255.0.0', version: '1.10.16', hostname: 'zuro-20', identify: 1 },
  { serial: 'W1L0000030', ip: '10.77.0.30', version: '1.8.4', form: 'short' },
  { serial: 'QQL0000050', ip: '10.77.0.50', version: '1.9.1', hostname: 'odd' },
  { serial: 'Z2L0000007', ip: '192.168.50.7', version: '1.9.1', hostname: 'zuro-7' },
];
const SERIALS_IN_ORDER = ['T1L0000009', 'W2L0000010', 'Z3L0000020', 'W1L0000030', 'W3L0000040', 'QQL0000050', 'WXL0000120', 'Z2L0000007'];

// a second address on the workstation's link, for the /16 view of the same devices
before(() => execFileSync('ip', ['addr', 'add', '10.77.0.2/16', 'dev', net.iface]));
const bed = setUp(net, { devices: DEVICES, open: true });
let sim;
let p;
before(async () => {
  ({ sim, p } = await bed.ready);
  // Every message the page handles, with the rows as they stand right after it.
  await p.page.evaluate(() => {
    window.trace = [];
    kelvaPageTest.socket().addEventListener('message', (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch { return; }
      const rows = [...document.querySelectorAll('#data > div > .handledDevice')].map((r) => ({
        serial: r.querySelector('.col8').textContent, name: r.querySelector('.col2').textContent, fresh: r.querySelector('.col10').textContent,
      }));
      window.trace.push({ cmd: m.Cmd, serial: m.Data && m.Data.Serial, hostname: m.Data && m.Data.Hostname, rows });
    });
  });
});

const serialsShown = () => p.page.$$eval('#data .col8', (cells) => cells.map((c) => c.textContent));

async function waitSerials(expected, ms = 20000) {
  await p.page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#data .col8')].map((c) => c.textContent)) === JSON.stringify(want), expected, { timeout: ms });
}

// Waits for the trace to hold `n` more "discoveryClear" messages after index `from`.
async function clearsAfter(from, n, ms = 30000) {
  await p.page.waitForFunction(([f, k]) => window.trace.slice(f).filter((t) => t.cmd === 'discoveryClear').length >= k, [from, n], { timeout: ms });
}
const traceLength = () => p.page.evaluate(() => window.trace.length);
const trace = () => p.page.evaluate(() => window.trace);

test('the list fills in address order with marks, badges and buttons', async () => {
  await waitSerials(SERIALS_IN_ORDER);
  // a short answer carries the version of the version pass, once that has answered
  await p.page.waitForFunction(() => [...document.querySelectorAll('#data .handledDevice')]
    .some((r) => r.querySelector('.col8').textContent === 'W1L0000030' && r.querySelector('.col7').textContent === '1.8.4'), null, { timeout: 20000 });
  const rows = await deviceRows(p.page);
  const view = rows.map((r) => [r.serial, r.type, r.name, r.address, r.redParts, r.ipButton, r.frmwButton, r.version, r.identify]);
  assert.deepEqual(view, [
    ['T1L0000009', `${NBSP}T1`, 'tovi-9', '10.77.0.9 /24', [], true, true, '1.8.5', 'off'],
    ['W2L0000010', `${NBSP}W2`, 'wrenx-10', '10.77.0.10 /24', [], false, true, '1.8.3', null],
    ['Z3L0000020', `${NBSP}Z\u03c0`, 'zuro-20', '10.77.0.20 /16', [], true, true, '1.10.16', 'on'],
    // short answers: no host name, no mask (so no mask length), the version from the version pass
    ['W1L0000030', `${NBSP}W1`, '', '10.77.0.30', [], true, true, '1.8.4', null],
    ['W3L0000040', `${NBSP}W\u03c0`, 'wrenx-pi', '10.77.0.40 /24', [], true, true, '1.9.1', 'off'],
    ['QQL0000050', 'undefined', 'odd', '10.77.0.50 /24', [], true, true, '1.9.1', 'off'],
    ['WXL0000120', `${NBSP}Wx`, 'wx-far', '10.77.1.20 /24', ['1'], true, false, '1.9.1', 'off'],
    ['Z2L0000007', `${NBSP}Z2`, 'zuro-7', '192.168.50.7 /24', ['192', '168', '50'], true, false, '1.9.1', 'off'],
  ]);
  // red is red, and the badge is bold and larger
  const looks = await p.page.evaluate(() => {
    const red = document.querySelector('#data a.iperr');
    const badge = document.querySelector('#data .col1 b');
    return [getComputedStyle(red).color, getComputedStyle(badge).fontWeight, parseFloat(getComputedStyle(badge).fontSize)];
  });
  assert.deepEqual(looks.slice(0, 2), ['rgb(255, 0, 0)', '700']);
  assert.equal(looks[2], 25);
  await p.screenshot('device-list');
});

test('every scan refreshes the rows; the fresh marks follow the clears', async () => {
  const from = await traceLength();
  // after a clear, wait for an answer of every device: each sets its row's mark to 1 again
  await clearsAfter(from, 1);
  await p.page.waitForFunction(([f, serials]) => {
    const t = window.trace.slice(f);
    const clear = t.findIndex((e) => e.cmd === 'discoveryClear');
    return serials.every((s) => t.slice(clear + 1).some((e) => e.cmd === 'discoveryAdd' && e.serial === s));
  }, [from, SERIALS_IN_ORDER], { timeout: 30000 });
  const t = (await trace()).slice(from);
  const firstClear = t.findIndex((e) => e.cmd === 'discoveryClear');
  assert.ok(t[firstClear].rows.every((r) => r.fresh === '0'), 'a clear sets every mark to 0');
  for (const s of SERIALS_IN_ORDER) {
    const a = t.slice(firstClear + 1).find((e) => e.cmd === 'discoveryAdd' && e.serial === s);
    assert.equal(a.rows.find((r) => r.serial === s).fresh, '1', `the answer of ${s} sets its mark to 1`);
  }
  assert.deepEqual(await serialsShown(), SERIALS_IN_ORDER);
});

// Answers of the device that were on their way when the simulator changed still carry the host
// name: the check starts at the first answer without one, which proves the change arrived.
test('a device answers without host name: its row keeps the name', async () => {
  const from = await traceLength();
  await sim.update('Z3L0000020', { form: 'short' });
  try {
    await p.page.waitForFunction((f) => window.trace.slice(f).some((t) => t.cmd === 'discoveryAdd' && t.serial === 'Z3L0000020' && t.hostname === ''), from, { timeout: 20000 });
    const all = (await trace()).slice(from);
    const first = all.findIndex((e) => e.cmd === 'discoveryAdd' && e.serial === 'Z3L0000020' && e.hostname === '');
    const shortAnswers = all.slice(first).filter((e) => e.cmd === 'discoveryAdd' && e.serial === 'Z3L0000020');
    assert.ok(shortAnswers.length > 0 && shortAnswers.every((e) => e.hostname === ''), JSON.stringify(shortAnswers));
    for (const e of shortAnswers) assert.equal(e.rows.find((r) => r.serial === 'Z3L0000020').name, 'zuro-20');
  } finally {
    // back to full answers; wait for one so that the next test starts from a refreshed row
    await sim.update('Z3L0000020', { form: 'text' });
    const back = await traceLength();
    await p.page.waitForFunction((f) => window.trace.slice(f).some((t) => t.cmd === 'discoveryAdd' && t.serial === 'Z3L0000020' && t.hostname === 'zuro-20'), back, { timeout: 20000 });
  }
});

test('two devices that stop answering go at the second clear after their last answer', async () => {
  const gone = ['W2L0000010', 'Z3L0000020'];
  try {
    for (const s of gone) await sim.update(s, { faults: { silent: true } });
    await p.page.waitForFunction((g) => {
      const shown = [...document.querySelectorAll('#data .col8')].map((c) => c.textContent);
      return g.every((s) => !shown.includes(s));
    }, gone, { timeout: 30000 });
    const t = await trace();
    for (const s of gone) {
      const last = t.map((e) => e.cmd === 'discoveryAdd' && e.serial === s).lastIndexOf(true);
      const clears = t.map((e, i) => (e.cmd === 'discoveryClear' && i > last ? i : -1)).filter((i) => i >= 0);
      const row = (i) => t[i].rows.find((r) => r.serial === s);
      assert.equal(row(clears[0]).fresh, '0', `${s} stays at the first clear`);
      assert.equal(row(clears[1]), undefined, `${s} goes at the second`);
    }
    assert.deepEqual(await serialsShown(), SERIALS_IN_ORDER.filter((s) => !gone.includes(s)));
  } finally {
    for (const s of gone) await sim.update(s, { faults: { silent: null } });
    await waitSerials(SERIALS_IN_ORDER);
  }
});

test('with the /16 address chosen, the device of the other /24 fits but its mask is red', async () => {
  await p.page.click('.tools .select__trigger');
  await p.page.click(`#NetIf .custom-option >> text="${net.iface} - 10.77.0.2/16"`);
  await p.page.waitForFunction(() => {
    const row = [...document.querySelectorAll('#data .handledDevice')].find((r) => r.querySelector('.col8').textContent === 'WXL0000120');
    return row && row.querySelectorAll('a.iperr').length === 1 && row.querySelector('a.iperr').textContent === '24';
  }, null, { timeout: 20000 }).catch(async (e) => {
    throw new Error(`${e.message}\nrows: ${JSON.stringify(await deviceRows(p.page))}\nlast sent: ${p.rec.sentText.slice(-5).join('\n')}`);
  });
  await waitSerials(SERIALS_IN_ORDER);
  const rows = Object.fromEntries((await deviceRows(p.page)).map((r) => [r.serial, [r.address, r.redParts, r.frmwButton]]));
  assert.deepEqual(rows, {
    T1L0000009: ['10.77.0.9 /24', [], true],
    W2L0000010: ['10.77.0.10 /24', [], true],
    Z3L0000020: ['10.77.0.20 /16', [], true],
    W1L0000030: ['10.77.0.30', [], true],
    W3L0000040: ['10.77.0.40 /24', [], true],
    QQL0000050: ['10.77.0.50 /24', [], true],
    WXL0000120: ['10.77.1.20 /24', ['24'], false],
    Z2L0000007: ['192.168.50.7 /24', ['192', '168', '50'], false],
  });
  await p.screenshot('device-list-16');
});
