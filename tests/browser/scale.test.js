'use strict';
// The device list in Chromium at site scale: 254 simulated devices, every one answering both
// passes of each scan, against the real program. One row per device, in address order, and the
// rows of devices that stop answering go at the second clear after their last answer.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { setUp } = require('../lib/setup');
const { openPage, PAGE_URL } = require('./browser');

// The devices fill 10.77.1.0/24; the workstation reaches them from 10.77.0.254/23, whose
// broadcast address is 10.77.1.255, chosen by the page's cookie. The serials run against the
// addresses, so that the list's order is the addresses' and not the answers'.
const WS_CIDR = '10.77.0.254/23';
const LETTERS = ['Z2', 'Z3', 'T1', 'W1', 'W2', 'W3', 'WX'];
const FORMS = ['text', 'raw', 'text', 'short'];
const DEVICES = Array.from({ length: 254 }, (_, i) => ({
  serial: `${LETTERS[i % LETTERS.length]}S${String(254 - i).padStart(7, '0')}`,
  version: i % 3 ? '1.10.16' : '1.8.3',
  ip: `10.77.1.${i + 1}`,
  mask: '255.255.254.0',
  form: FORMS[i % FORMS.length],
  switch: null,
}));
const GONE = [DEVICES[99].serial, DEVICES[100].serial, DEVICES[253].serial];

before(() => execFileSync('ip', ['addr', 'add', WS_CIDR, 'brd', '+', 'dev', net.iface]));
const bed = setUp(net, { devices: DEVICES, browser: true });
let sim;
let p;
before(async () => {
  let browser;
  ({ sim, browser } = await bed.ready);
  await browser.context.addCookies([{ name: 'iface', value: `${net.iface} - ${WS_CIDR}`, url: PAGE_URL }]);
  p = await openPage(browser);
  // After every message the page handles: its kind, the serial of an answer and, at a clear,
  // the watched rows with their fresh marks.
  await p.page.evaluate((watched) => {
    window.trace = [];
    kelvaPageTest.socket().addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      const entry = { cmd: m.Cmd, serial: m.Data && m.Data.Serial };
      if (m.Cmd === 'discoveryClear') {
        entry.rows = {};
        for (const r of document.querySelectorAll('#data .handledDevice')) {
          const s = r.querySelector('.col8').textContent;
          if (watched.includes(s)) entry.rows[s] = r.querySelector('.col10').textContent;
        }
      }
      window.trace.push(entry);
    });
  }, GONE);
});

const rows = () => p.page.$$eval('#data > div > .handledDevice', (rs) => rs.map((r) => [r.querySelector('.col8').textContent, r.querySelector('.col4').textContent.split(' ')[0]]));
const key = (ip) => ip.split('.').reduce((a, b) => a * 256 + Number(b), 0);

function assertList(shown, expected) {
  assert.equal(shown.length, expected.length, 'one row per device');
  assert.equal(new Set(shown.map(([s]) => s)).size, shown.length, 'no serial twice');
  assert.deepEqual(shown, expected.map((d) => [d.serial, d.ip]), 'in address order');
  for (let i = 1; i < shown.length; i++) assert.ok(key(shown[i - 1][1]) < key(shown[i][1]));
}

async function waitCount(n) {
  await p.page.waitForFunction((k) => document.querySelectorAll('#data .handledDevice').length === k, n, { timeout: 60000 });
}

test('254 devices: one row each, in address order, through several scans', async () => {
  await waitCount(DEVICES.length);
  assertList(await rows(), DEVICES);
  // two more scans, after a clear each: still one row per device, in order
  const from = await p.page.evaluate(() => window.trace.length);
  await p.page.waitForFunction((f) => window.trace.slice(f).filter((t) => t.cmd === 'discoveryClear').length >= 3, from, { timeout: 60000 });
  assertList(await rows(), DEVICES);
  await p.screenshot('scale-list');
});

test('devices that stop answering go at the second clear after their last answer; the rest stay in order', async () => {
  try {
    for (const s of GONE) await sim.update(s, { faults: { silent: true } });
    await waitCount(DEVICES.length - GONE.length);
    const t = await p.page.evaluate(() => window.trace);
    for (const s of GONE) {
      const last = t.map((e) => e.cmd === 'discoveryAdd' && e.serial === s).lastIndexOf(true);
      const clears = t.map((e, i) => (e.cmd === 'discoveryClear' && i > last ? i : -1)).filter((i) => i >= 0);
      assert.equal(t[clears[0]].rows[s], '0', `${s} stays at the first clear`);
      assert.equal(t[clears[1]].rows[s], undefined, `${s} goes at the second`);
    }
    assertList(await rows(), DEVICES.filter((d) => !GONE.includes(d.serial)));
  } finally {
    for (const s of GONE) await sim.update(s, { faults: { silent: null } });
  }
  await waitCount(DEVICES.length);
  assertList(await rows(), DEVICES);
});
