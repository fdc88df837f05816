'use strict';
// The device list's filter and sort orders, in Chromium: over a mixed list fed to the page
// (devices without a version, with one that is not dotted numbers, without a serial or an
// address, of types the page does not know), the filter's words and version conditions with
// "shown n of N", the headings that sort either way, and "Update several…" offering what the
// filter shows. Against the real program and the simulated devices: the manual addresses the
// user added survive a reload and a new program, "Del" works on them, and a device that keeps
// every scan at its limit does not make the page queue scans.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { AxeBuilder } = require('@axe-core/playwright');
const { setUp } = require('../lib/setup');
const { openPage, mockedPage, OUT_DIR } = require('./browser');

const IFACE = { Name: 'kw0', IpNet: '10.77.0.1/24' };
const END = { Cmd: 'addressList', Data: [IFACE] };
const MASK24 = '////AA==';
const NO_MASK = '/////w=='; // what a short answer carries
const UNSET = '\ufffd'.repeat(10);
const rec = (Serial, Ip, Version, Hostname, Mask = MASK24) => ({ Serial, Ip, Mask, Version, Hostname, Identify: 0, Macs: [] });
// Letters for the devices; the list's own order (by address) is J C A B D E F G H I.
const DEV = {
  A: rec('Z2L0000001', '10.77.0.21', '1.10.16', 'zuro-alpha'),
  B: rec('T1L0000002', '10.77.0.22', '1.8.3', 'tovi-b'),
  C: rec('T1L0000003', '10.77.0.9', '1.8.3', 'Tovi-Nine'),
  D: rec('W1L0000004', '10.77.0.40', '', '', NO_MASK), // a short answer before any version answer
  E: rec('WXL0000005', '10.77.0.50', '1.9.x', 'wx-odd'),
  F: rec('QQL0000006', '10.77.0.60', '1.8.5', 'odd-one'),
  G: rec(UNSET, '10.77.0.70', '1.8.3', 'blank'),
  H: rec('', '10.77.0.80', '1.10.16', 'noserial'),
  I: rec('Z3L0000009', '10.77.1.5', '1.8.3', 'zuro-far'), // outside the interface's /24: no firmware button
  J: rec('W2L0000010', '', '1.9.0', 'no-ip'),
};
const DEV_K = rec('T1L0000011', '10.77.0.30', '1.8.0', 'tovi-new'); // comes later
const letterOf = Object.fromEntries(Object.entries({ ...DEV, K: DEV_K }).map(([k, d]) => [d.Serial, k]));

const bed = setUp(net, { browser: true });
let prog;
let browser;
before(async () => ({ prog, browser } = await bed.ready));

// The page comes from the program; what the program would send is fed to it by the test.
describe('filter and sort, the page fed by the test', () => {
  let p;
  // No serious or critical accessibility findings in `include`.
  async function axeClean(what, include) {
    const r = await new AxeBuilder({ page: p.page }).include(include).analyze();
    const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), [], what);
  }
  before(async () => {
    const summary = (m) => (m.Payload.Cmd === 'getFrmwFiles' ? `getFrmwFiles ${m.Payload.Data.Type}` : m.Payload.Cmd);
    p = await mockedPage(browser, { list: [IFACE], devices: Object.values(DEV), end: END, summary });
  });
  after(async () => {
    await p.page.close();
  });

  // The rows the user sees, as letters, once "shown n of N" says `status`.
  async function shown(status) {
    await p.page.waitForFunction((s) => document.getElementById('devShown').textContent === s, status, { timeout: 5000 })
      .catch(async () => { throw new Error(`status ${JSON.stringify(await p.page.textContent('#devShown'))}, not ${JSON.stringify(status)}`); });
    const serials = await p.page.$$eval('#data > div:not([hidden]) .handledDevice .col8', (cs) => cs.map((c) => c.textContent));
    return serials.map((s) => letterOf[s]).join('');
  }

  test('the filter: words over name, address, serial and type, version conditions, "shown n of N"', async () => {
    assert.equal(await shown('shown 10 of 10'), 'JCABDEFGHI');
    const cases = [
      // filter text, the rows shown (in the list's order)
      ['tovi', 'CB'], // model name, and names in any case
      ['TOVI-n', 'C'],
      ['zuro', 'AI'],
      ['WX', 'E'], // type code (and serial)
      ['unknown', 'FGH'], // types the page does not know: QQ, a serial never programmed, none
      ['undefined', 'FGH'], // the badge's text
      ['10.77.0.2', 'AB'],
      ['L00000', 'JCABDEFI'],
      ['below 1.10.16', 'JCBFGI'], // no version (D) or one that is not numbers (E) meets no condition
      ['Below 1.8.4', 'CBGI'],
      ['<1.8.4', 'CBGI'],
      ['< 1.8.4', 'CBGI'],
      ['<=1.8.3', 'CBGI'],
      ['above 1.8.3', 'JAFH'],
      ['>= 1.8.5', 'JAFH'],
      ['>1.9', 'JAH'],
      ['=1.8.5', 'F'],
      ['tovi below 1.8.4', 'CB'],
      ['zuro above 1.8.3', 'A'],
      ['below 1.10.', 'JCBFGI'], // the dot a version goes on with
      ['below', 'JCABDEFGHI'], // its version still to come: no condition yet
      ['below abc', ''], // no version: two words, which no device holds
      ['nothing-like-this', ''],
      ['  ', 'JCABDEFGHI'],
    ];
    for (const [text, want] of cases) {
      await p.page.fill('#devFilter', text);
      const n = want === 'JCABDEFGHI' ? 10 : want.length;
      assert.equal(await shown(`shown ${n} of 10`), want, JSON.stringify(text));
    }
    await p.page.fill('#devFilter', '');
    assert.equal(await shown('shown 10 of 10'), 'JCABDEFGHI');
  });

  test('a click on a heading sorts by its column, a second the other way round; what has no value comes last', async () => {
    const cases = [
      // heading, the rows after a click, after a second click
      ['Name', 'GJHFBCEAID', 'IAECBFHJGD'], // no name (D) last
      ['Frmw Version', 'CBGIFJAHDE', 'AHJFCBGIDE'], // equal versions in the list's order; none or not numbers last
      ['Serial Number', 'FBCDJEAIGH', 'GIAEJDCBFH'], // no serial (H) last
      ['Type', 'FCBDJEAIGH', 'GIAEJDCBFH'], // devices of one type in the list's order either way
      ['IP Address', 'CABDEFGHIJ', 'IHGFEDBACJ'], // no address (J) last
    ];
    for (const [head, asc, desc] of cases) {
      const btn = `.head-row .sort-head:text-is("${head}")`;
      await p.page.click(btn);
      assert.equal(await shown('shown 10 of 10'), asc, `${head} ascending`);
      assert.equal(await p.page.getAttribute(btn, 'aria-label'), `${head}, sorted ascending`);
      await p.page.click(btn);
      assert.equal(await shown('shown 10 of 10'), desc, `${head} descending`);
      assert.equal(await p.page.getAttribute(btn, 'aria-label'), `${head}, sorted descending`);
      // only the heading that sorts says so
      assert.deepEqual(await p.page.$$eval('.sort-head[aria-label]', (bs) => bs.map((b) => b.textContent)), [head]);
    }
    // the filter keeps the order (addresses from the highest); a new answer goes to its place
    await p.page.fill('#devFilter', 'below 1.10.16');
    assert.equal(await shown('shown 6 of 10'), 'IGFBCJ');
    await p.feed({ Cmd: 'discoveryAdd', Data: DEV_K });
    assert.equal(await shown('shown 7 of 11'), 'IGFKBCJ');
    await p.page.fill('#devFilter', '');
  });

  // Opens "Update several…", answers its image lists (one request after the other, one a type),
  // and gives the dialog's groups: the heading of each and its devices.
  async function fleetOffers(types) {
    const from = p.sent.length;
    await p.page.click('#btn-fleet');
    for (const [i, type] of types.entries()) {
      assert.deepEqual((await p.sentSince(from, i + 1))[i], `getFrmwFiles ${type}`);
      await p.feed({ Cmd: 'FrmwFiles', Data: { 'Tovi_Frmw_1.10.16.hex': '1.10.16' } });
    }
    await p.page.waitForFunction(() => !document.getElementById('btn-fleetStart').disabled);
    return p.page.$$eval('.modalFleet .fleet-group', (gs) => gs.map((g) => [
      g.querySelector('.fleet-group-head .dev-type').textContent,
      [...g.querySelectorAll('tr.fleet-dev')].map((r) => r.dataset.serial),
    ]));
  }

  test('"Update several…" offers the devices the filter shows, by type; unknown types are headed in words', async () => {
    await p.page.fill('#devFilter', 'tovi below 1.8.4');
    const [, all] = (await p.page.textContent('#devShown')).match(/ of (\d+)$/);
    assert.deepEqual(await fleetOffers(['T1']), [['\u00a0T1', [DEV.C.Serial, DEV.B.Serial, DEV_K.Serial]]]);
    assert.equal(await p.page.textContent('#fleetNotice'), `The list's filter shows 3 of ${all} devices: only those are offered here.`);
    assert.equal(await p.page.isVisible('#fleetNotice'), true);
    await axeClean('the fleet dialog with the filter\'s notice', '.modalFleet');
    await p.page.keyboard.press('Escape');

    await p.page.fill('#devFilter', 'unknown');
    assert.deepEqual(await fleetOffers(['', 'QQ', '\ufffd\ufffd']), [
      ['Unknown type (no serial)', ['']],
      ['Unknown type (QQ)', [DEV.F.Serial]],
      ['Unknown type (serial never programmed)', [UNSET]],
    ]);
    await axeClean('the fleet dialog with unknown types', '.modalFleet');
    // the list's badge stays as it was
    assert.deepEqual(await p.page.$$eval('#data > div:not([hidden]) .col1', (cs) => cs.map((c) => c.textContent)), ['undefined', 'undefined', 'undefined']);
    await p.page.keyboard.press('Escape');

    // without a filter: every device with a firmware button, and no notice
    await p.page.fill('#devFilter', '');
    const everything = await fleetOffers(['', 'QQ', 'T1', 'W1', 'WX', 'Z2', '\ufffd\ufffd']);
    assert.equal(everything.flatMap(([, serials]) => serials).length, Number(all) - 2, 'all but the ones outside the network (I) or without an address (J)');
    assert.equal(await p.page.isVisible('#fleetNotice'), false);
    await p.page.keyboard.press('Escape');
  });

  test('accessibility: no serious or critical findings on the filter, the headings and the list, sorted and filtered', async () => {
    await p.page.click('.head-row .sort-head:text-is("Frmw Version")');
    await p.page.fill('#devFilter', 'below 1.10.16');
    for (const [what, include] of [['the filter', '.list-filter'], ['the headings', '.head-row'], ['the list', '.table']]) await axeClean(what, include);
    await p.page.locator('.table').screenshot({ path: require('node:path').join(OUT_DIR, 'list-filtered-sorted.png') });
    await p.page.fill('#devFilter', '');
  });

  // The program sends the command after the scan that is running when the user presses the
  // button: that scan's answers tell what the device did before.
  test('the identify button the user pressed: answers of the scan running then do not switch it back', async () => {
    const btn = `button[aria-label="Identify ${DEV.A.Serial}"]`;
    const isOn = async () => (await p.page.getAttribute(btn, 'aria-pressed')) === 'true';
    const answer = (Identify) => ({ Cmd: 'discoveryAdd', Data: { ...DEV.A, Identify } });
    // a new scan: the other devices answer too, so that their rows stay
    const others = [...Object.values(DEV), DEV_K].filter((d) => d !== DEV.A).map((d) => ({ Cmd: 'discoveryAdd', Data: d }));
    const scan = (msg) => p.feed({ Cmd: 'discoveryClear', Data: null }, ...others, msg);
    const steps = [
      // what happens, whether the button shows identification after it
      ['press', true],
      ['answer 0', true], // of the scan running at the press
      ['answer 0', true],
      ['scan, answer 0', false], // the device did not take it: the button says so
      ['press', true],
      ['scan, answer 1', true],
      ['answer 1', true],
      ['press', false],
      ['answer 1', false], // of the scan running at the press
      ['scan, answer 0', false],
      ['scan, answer 1', true], // the device identifies itself, whoever asked it to
    ];
    const from = p.sent.length;
    for (const [i, [what, on]] of steps.entries()) {
      if (what === 'press') await p.page.click(btn);
      else if (what === 'answer 0' || what === 'answer 1') await p.feed(answer(Number(what.slice(-1))));
      else await scan(answer(Number(what.slice(-1))));
      assert.equal(await isOn(), on, `step ${i}: ${what}`);
    }
    assert.deepEqual((await p.sentSince(from, 3)).filter((c) => c === 'identify').length, 3);
  });
});

// The real program and simulated devices from here on.
describe('against the program', () => {
  const KEPT = { serial: 'T1M0000050', ip: '10.77.0.150', version: '1.10.16', hostname: 'kept', switch: null };
  const OTHER = { serial: 'Z2M0000070', ip: '10.77.0.170', version: '1.10.16', hostname: 'other', switch: null };
  const CHATTY = { serial: 'W1M0000060', ip: '10.77.0.160', version: '1.10.16', hostname: 'chatty', switch: null, faults: { chatty: true } };
  const simBed = setUp(net, { devices: [KEPT, OTHER], program: false });
  let sim;
  before(async () => ({ sim } = await simBed.ready));

  const cmdOf = (m) => m.Payload && m.Payload.Cmd;
  const manualShown = (p) => p.page.$$eval('#ManualIPs .ip-option', (es) => es.map((e) => [e.firstElementChild.textContent, e.querySelectorAll('.ipBtn').length]));
  // What the devices received: the serial queries of the scans, to the broadcast address (each
  // scan reaches KEPT once so) and to the manual address.
  const scansOf = (from) => sim.journal().slice(from).filter((e) => e.kind === 'udp' && e.device === KEPT.serial && e.cmd === 'getserial' && e.cast === 'broadcast');
  const unicastsTo = (ip, from) => sim.journal().slice(from).filter((e) => e.kind === 'udp' && e.to === ip && e.cast === 'unicast' && e.cmd === 'getserial');

  test('a manual address the user added survives a reload and a new program; "Del" removes it and the program no longer scans it', async () => {
    const p = await openPage(browser);
    try {
      await p.nextSent((m) => cmdOf(m) === 'discoverAll');
      const fixed = await manualShown(p);
      let mark = sim.mark();
      await p.page.fill('.ip-add', KEPT.ip);
      await p.page.click('.ip-option-add .ipBtn');
      await p.nextSent((m) => cmdOf(m) === 'addManualIp' && m.Payload.Data.Ip === KEPT.ip);
      await sim.waitJournal((e) => unicastsTo(KEPT.ip, mark).includes(e), 30000, mark);
      // the same address again adds no second entry
      await p.page.click('.ip-option-add .ipBtn');
      assert.deepEqual(await manualShown(p), [...fixed, [KEPT.ip, 1]]);

      // a reload: the same list, sent again on connecting (from the last entry to the first)
      const loads = p.rec.loads;
      const sentFrom = p.rec.sent.length;
      await p.page.reload();
      await p.until(() => p.rec.loads > loads);
      await p.nextSent((m) => cmdOf(m) === 'logSubscribe', { from: sentFrom });
      assert.deepEqual(await manualShown(p), [...fixed, [KEPT.ip, 1]]);
      assert.deepEqual(p.sentCmds(sentFrom).slice(0, 3), ['getAddressList', 'addManualIp', 'addManualIp']);
      assert.deepEqual(p.rec.sent.slice(sentFrom + 1, sentFrom + 1 + fixed.length + 1).map((m) => m.Payload.Data.Ip),
        [KEPT.ip, ...fixed.map(([ip]) => ip).reverse()]);

      // a new program knows no manual address: the page that reconnects tells it, and it scans it
      const again = p.rec.loads;
      await prog.stop();
      mark = sim.mark();
      prog = await bed.program();
      await p.until(() => p.rec.loads > again, 20000);
      await sim.waitJournal((e) => unicastsTo(KEPT.ip, mark).includes(e), 30000, mark);

      // Del: the entry goes, and so do the program's queries to it. Of the three scans after the
      // click, only the one that may have been running then (and was already sent with the
      // address) queries it.
      mark = sim.mark();
      await p.page.click(`#ManualIPs .ip-option:has(span:text-is("${KEPT.ip}")) .ipBtn`);
      assert.deepEqual(await manualShown(p), fixed);
      await sim.waitJournal(() => scansOf(mark).length >= 3, 60000, mark);
      assert.ok(unicastsTo(KEPT.ip, mark).length <= 1, JSON.stringify(unicastsTo(KEPT.ip, mark)));
      // and a reload does not bring it back
      const last = p.rec.loads;
      await p.page.reload();
      await p.until(() => p.rec.loads > last);
      assert.deepEqual(await manualShown(p), fixed);
    } finally {
      await p.page.close();
    }
  });

  test('another page of the program shows the manual addresses this one adds and removes, without a reload', async () => {
    const p = await openPage(browser);
    const q = await openPage(browser);
    try {
      await p.nextSent((m) => cmdOf(m) === 'discoverAll');
      await q.nextSent((m) => cmdOf(m) === 'discoverAll');
      const fixed = await manualShown(q);
      await p.page.fill('.ip-add', '10.77.0.151');
      await p.page.click('.ip-option-add .ipBtn');
      await q.page.waitForSelector('#ManualIPs .ip-option:has(span:text-is("10.77.0.151")) .ipBtn');
      assert.deepEqual(await manualShown(q), [...fixed, ['10.77.0.151', 1]]);
      await q.page.click('#ManualIPs .ip-option:has(span:text-is("10.77.0.151")) .ipBtn');
      await p.page.waitForSelector('#ManualIPs .ip-option:has(span:text-is("10.77.0.151"))', { state: 'detached' });
      assert.deepEqual(await manualShown(p), fixed);
    } finally {
      await p.page.close();
      await q.page.close();
    }
  });

  // A device that answers again and again keeps every scan going to the program's limit (30 s).
  test('a device that keeps every scan at its limit: one scan at a time, and a dialog waits only for the running one', async () => {
    // a program of its own, so that no scan of an earlier page comes between
    await prog.stop();
    prog = await bed.program();
    await sim.addDevice(CHATTY);
    const logFrom = prog.lines().length;
    const mark = sim.mark();
    const p = await openPage(browser);
    try {
      // Three scans of this page: the journal shows when each began.
      const first = p.rec.sentAt[p.rec.sent.indexOf(await p.nextSent((m) => cmdOf(m) === 'discoverAll', { ms: 60000 }))];
      const ours = () => scansOf(mark).filter((e) => e.t >= first);
      await sim.waitJournal(() => ours().length >= 3, 150000, mark);
      const starts = ours().map((e) => e.t);
      for (let i = 1; i < starts.length; i++) assert.ok(starts[i] - starts[i - 1] >= 34000, `scan ${i} began ${starts[i] - starts[i - 1]} ms after the one before`);
      assert.ok(prog.lines().slice(logFrom).filter((l) => l === 'Scan ended after 30 s: devices were still answering').length >= 2, 'the scans reached their limit');
      // the page sent each scan only after the end marker of the one before was answered
      const scans = p.rec.sent.map((m, i) => (cmdOf(m) === 'discoverAll' ? p.rec.sentAt[i] : null)).filter((t) => t !== null);
      const ends = p.rec.received.map((m, i) => (m.Cmd === 'addressList' ? p.rec.receivedAt[i] : null)).filter((t) => t !== null);
      for (let i = 1; i < scans.length; i++) {
        assert.ok(ends.some((t) => t > scans[i - 1] && t <= scans[i]), `scan ${i} sent before the one before had ended`);
      }

      // A dialog opened while a scan runs: its first answer comes when that scan is over, and no
      // other scan comes first.
      const clicked = Date.now();
      const from = p.rec.received.length;
      await p.page.click(`#data .handledDevice:has(.col8:text-is("${OTHER.serial}")) .col6 .setting`);
      const files = await p.nextReceived((m) => m.Cmd === 'FrmwFiles', { from, ms: 60000 });
      const answered = p.rec.receivedAt[p.rec.received.indexOf(files)];
      assert.deepEqual(scansOf(mark).filter((e) => e.t > clicked && e.t < answered), [], 'no scan began between the click and the answer');
      await p.nextReceived((m) => m.Cmd === 'ServiceMode', { from, ms: 60000 });
      await p.page.keyboard.press('Escape');
    } finally {
      await sim.update(CHATTY.serial, { faults: { chatty: null } });
      await sim.removeDevice(CHATTY.serial);
      await p.page.close();
    }
  });
});
