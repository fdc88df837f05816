'use strict';
// Chromium for the page tests: Debian's browser driven by playwright-core, with a fresh profile
// per launch, run inside the test's workstation namespace (the caller has called netnsSuite()).
// Every page keeps what it wrote to its console and every WebSocket text frame it sent and
// received, so that tests can check the page's messages byte for byte.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('../lib/testbed');

const PAGE_URL = 'http://127.0.0.1:11102/';
const OUT_DIR = path.join(ROOT, 'test-output', 'browser');

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Resolves when pred() holds; checked whenever `emitter` signals, rejects after ms.
function waitUntil(pred, subscribe, ms, what) {
  return new Promise((resolve, reject) => {
    let timer = null;
    let unsubscribe = () => {};
    const check = () => {
      let v;
      try { v = pred(); } catch (e) { done(); reject(e); return; }
      if (v) { done(); resolve(v); }
    };
    const done = () => { clearTimeout(timer); unsubscribe(); };
    timer = setTimeout(() => { done(); reject(new Error(`timed out after ${ms} ms waiting for ${what()}`)); }, ms);
    unsubscribe = subscribe(check);
    check();
  });
}

// A signal that wakes every waiter.
function signal() {
  const subs = new Set();
  return {
    fire: () => { for (const f of [...subs]) f(); },
    subscribe: (f) => { subs.add(f); return () => subs.delete(f); },
  };
}

async function launchBrowser({ viewport = { width: 1440, height: 900 } } = {}) {
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    headless: true,
    viewport,
  });
  // The page loads its test hooks (window.kelvaPageTest, its notes on the console) only when the
  // browser says so before the page's script runs.
  await context.addInitScript(() => { window.kelvaTestBed = true; });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page at `url` in a new tab of `browser` and records its console and WebSocket
// traffic across reloads. Returns helpers; `sent` and `received` hold parsed messages in order
// ({ raw } when a frame is not JSON), `sentText` the frames as sent, `sentAt` and `receivedAt`
// when this process learnt of each (Date.now()).
async function openPage(browser, url = PAGE_URL) {
  const page = await browser.context.newPage();
  const rec = { console: [], sent: [], sentText: [], sentAt: [], received: [], receivedAt: [], sockets: 0, loads: 0 };
  const sig = signal();
  page.on('console', (m) => { rec.console.push(m.text()); sig.fire(); });
  page.on('load', () => { rec.loads++; sig.fire(); });
  page.on('websocket', (ws) => {
    rec.sockets++;
    const parse = (text) => { try { return JSON.parse(text); } catch { return { raw: text }; } };
    ws.on('framesent', (f) => { rec.sentText.push(String(f.payload)); rec.sent.push(parse(String(f.payload))); rec.sentAt.push(Date.now()); sig.fire(); });
    ws.on('framereceived', (f) => { rec.received.push(parse(String(f.payload))); rec.receivedAt.push(Date.now()); sig.fire(); });
    ws.on('close', () => sig.fire());
    sig.fire();
  });
  page.on('pageerror', (e) => { rec.console.push(`pageerror: ${e.message}`); sig.fire(); });
  await page.goto(url);
  // the hooks are in, and the page has begun to connect
  await page.waitForFunction(() => window.kelvaPageTest && kelvaPageTest.socket());

  const helpers = {
    page,
    rec,
    // Waits until pred() is true (re-checked on every page event and every 100 ms).
    until(pred, ms = 10000, what = () => String(pred)) {
      const tick = (f) => {
        const unsub = sig.subscribe(f);
        const iv = setInterval(f, 100);
        return () => { unsub(); clearInterval(iv); };
      };
      return waitUntil(pred, tick, ms, what);
    },
    // The first sent message at index >= from matching pred.
    async nextSent(pred, { from = 0, ms = 10000 } = {}) {
      return helpers.until(() => rec.sent.slice(from).find(pred), ms,
        () => `a sent message matching ${pred}; sent: ${JSON.stringify(rec.sent.slice(from))}`);
    },
    async nextReceived(pred, { from = 0, ms = 10000 } = {}) {
      return helpers.until(() => rec.received.slice(from).find(pred), ms,
        () => `a received message matching ${pred}; received: ${JSON.stringify(rec.received.slice(from)).slice(0, 4000)}`);
    },
    async consoleLine(text, { from = 0, ms = 10000 } = {}) {
      return helpers.until(() => rec.console.slice(from).find((l) => l === text || l.startsWith(text)), ms,
        () => `console line ${JSON.stringify(text)}; console: ${JSON.stringify(rec.console.slice(from))}`);
    },
    sentCmds: (from = 0) => rec.sent.slice(from).map((m) => m.Payload && m.Payload.Cmd),
    async screenshot(name) {
      fs.mkdirSync(OUT_DIR, { recursive: true });
      const file = path.join(OUT_DIR, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
  };
  return helpers;
}

// The rows of the device list as the user sees them.
async function deviceRows(page) {
  return page.$$eval('#data > div > .handledDevice', (rows) => rows.map((r) => {
    const cell = (c) => r.querySelector(`.${c}`);
    return {
      type: cell('col1').textContent,
      typeHtml: cell('col1').innerHTML,
      name: cell('col2').textContent,
      ipButton: !!cell('col3').querySelector('.setting'),
      address: cell('col4').textContent,
      redParts: [...cell('col4').querySelectorAll('a.iperr')].map((a) => a.textContent),
      addressRed: [...cell('col4').querySelectorAll('a')].map((a) => getComputedStyle(a).color === 'rgb(255, 0, 0)'),
      frmwButton: !!cell('col6').querySelector('.setting'),
      version: cell('col7').textContent,
      serial: cell('col8').textContent,
      identify: cell('col9').querySelector('.identify') ? (cell('col9').querySelector('.setting_on') ? 'on' : 'off') : null,
      fresh: cell('col10').textContent,
    };
  }));
}

// Waits until the device list shows each of `serials` with its firmware button.
function withFrmwButtons(page, serials, ms = 30000) {
  return page.waitForFunction((want) => want.every((s) => [...document.querySelectorAll('#data .handledDevice')]
    .some((r) => r.querySelector('.col8').textContent === s && r.querySelector('.col6 .setting'))), serials, { timeout: ms });
}

// The page's messages (texts) from index `from` on, without its scans: "discoverAll" and the end
// marker ("getAddressList") the page sends right after each, whose answer tells it that the scan
// is over.
function withoutScans(texts, from = 0) {
  const scan = (i) => i >= 0 && texts[i].includes('"Cmd":"discoverAll"');
  return texts.slice(from).filter((t, k) => !scan(from + k) && !(t.includes('"Cmd":"getAddressList"') && scan(from + k - 1)));
}

// Resolves after the page's next animation frame. What the page's handlers leave for that frame
// (the rows of devices new to the list, the list's counts) is done by then: the frame runs its
// callbacks in the order they were asked for, and this one is asked for after the handlers ran.
// A message handled is not yet a row drawn.
function drawn(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

// A page whose WebSocket the test answers, in `browser`: `feed(...msgs)` hands messages to the
// page and waits until it has handled them and drawn what they changed (see drawn); `sent` holds
// what the page sent (parsed). It starts with the interface list `list` and the devices `devices`
// (records) fed in. A scan is answered
// at once, as a program that finds nothing new would: the end marker the page sends right after
// "discoverAll" gets its answer (`end`), so that the page's next request and its marker are the
// test's to answer. `sentSince(from, n)` waits until `n` messages other than scans were sent
// since index `from` (or gives up after 30 s without them), then until a marker the page sends
// now has come through, so that nothing the page sent before this point is missed; it returns
// those messages as `summary(msg)` gives them. `untilSent(pred, ms)` waits until pred() holds,
// checked at every message the page sends.
const isScanMarker = (list, i) => list[i].Payload.Cmd === 'getAddressList' && i > 0 && list[i - 1].Payload.Cmd === 'discoverAll';

async function mockedPage(browser, { list, devices, end, summary = (m) => m.Payload.Cmd, url = PAGE_URL }) {
  const page = await browser.context.newPage();
  const sent = [];
  const onSent = new Set(); // woken at every message the page sends
  let route = null;
  let fed = 0;
  let markers = 0;
  await page.routeWebSocket(/^ws:/, (ws) => {
    route = ws;
    ws.onMessage((m) => {
      sent.push(JSON.parse(m));
      if (isScanMarker(sent, sent.length - 1)) {
        fed++;
        ws.send(JSON.stringify(end));
      }
      for (const wake of [...onSent]) wake();
    });
  });
  await page.goto(url);
  await page.waitForFunction(() => window.kelvaPageTest && kelvaPageTest.socket() && kelvaPageTest.socket().readyState === WebSocket.OPEN);
  // runs after the page's own handler, once it is done with a message
  await page.evaluate(() => {
    window.handled = 0;
    kelvaPageTest.socket().addEventListener('message', () => { window.handled++; });
  });
  const p = {
    page,
    sent,
    async feed(...msgs) {
      for (const m of msgs) route.send(JSON.stringify(m));
      fed += msgs.length;
      await page.waitForFunction((n) => window.handled >= n, fed);
      await drawn(page);
    },
    // Resolves once pred() holds, checked at every message the page sends (rejects after ms).
    untilSent(pred, ms = 10000) {
      return new Promise((resolve, reject) => {
        const done = () => { clearTimeout(timer); onSent.delete(wake); };
        const wake = () => { if (pred()) { done(); resolve(); } };
        const timer = setTimeout(() => { done(); reject(new Error(`timed out after ${ms} ms waiting for ${pred}; sent: ${JSON.stringify(sent.map(summary))}`)); }, ms);
        onSent.add(wake);
        wake();
      });
    },
    async sentSince(from, n) {
      const pick = () => sent.map((m, i) => [m, i]).slice(from)
        .filter(([m, i]) => m.Payload.Cmd !== 'discoverAll' && m.Payload.Cmd !== 'testMarker' && !isScanMarker(sent, i)).map(([m]) => summary(m));
      // fewer than n: the caller's comparison shows what came
      await p.untilSent(() => pick().length >= n, 30000).catch(() => {});
      const marker = ++markers;
      await page.evaluate((k) => kelvaPageTest.socket().send(JSON.stringify({ Type: 'test', Payload: { Cmd: 'testMarker', Data: k } })), marker);
      await p.untilSent(() => sent.some((m) => m.Payload.Cmd === 'testMarker' && m.Payload.Data === marker), 30000);
      return pick();
    },
    route: () => route,
  };
  await p.sentSince(0, 1); // "getAddressList" on connecting
  await p.feed({ Cmd: 'addressList', Data: list }, { Cmd: 'discoveryClear', Data: null }, ...devices.map((d) => ({ Cmd: 'discoveryAdd', Data: d })));
  // The rows of devices new to the list are made in the next frame: a frame callback asked for
  // now runs after the list's.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  return p;
}

module.exports = { PAGE_URL, OUT_DIR, launchBrowser, openPage, mockedPage, deviceRows, withFrmwButtons, withoutScans };
