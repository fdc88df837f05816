'use strict';
// The History dialog and "Export report…" in Chromium, against the real program whose journal
// folder holds records written before it started (two months' files, the last line of one cut
// short by a lost write): the dialog lists the records newest first, the interrupted update as
// interrupted, and filters them with the list's words and by date; the device list shows each
// device's last update; the CSV report parses back to the records shown, and the printable report
// names each device with its outcome, failures first. The device list's own CSV writes a serial
// never programmed in words.
const { netnsSuite, startProgram } = require('../lib/testbed');
const net = netnsSuite();

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parse } = require('csv-parse/sync');
const { startSim } = require('../sim/control');
const { launchBrowser, openPage, OUT_DIR } = require('./browser');

const TOVI = { serial: 'T1H0000001', version: '1.10.16', ip: '10.77.0.21', hostname: 'tovi-gate' };
const ZURO = { serial: 'Z2H0000001', version: '1.8.0', ip: '10.77.0.31', hostname: 'zuro-hall' };
const WRENX = { serial: 'W1H0000001', version: '1.7.5', ip: '10.77.0.41', hostname: 'wrenx-yard' };
const UNSET = { serialHex: 'ff'.repeat(10), version: '1.10.16', ip: '10.77.0.50', hostname: 'unprogrammed' };

// Local time with its offset, as the program writes it.
const pad = (n) => String(n).padStart(2, '0');
function isoLocal(d) {
  const off = -d.getTimezoneOffset();
  const a = Math.abs(off);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}` +
    `${off < 0 ? '-' : '+'}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}
const daysAgo = (n, h, m = 0) => { const d = new Date(); d.setDate(d.getDate() - n); d.setHours(h, m, 0, 0); return d; };
const at = (n, h, m) => isoLocal(daysAgo(n, h, m));
const dateOf = (n) => at(n, 12, 0).slice(0, 10);
const where = { Iface: net.iface, IpNet: net.wsCidr };

// The records, oldest first; `n` days ago. The update of Wrenx never ended (the program was
// killed); Zuro's first update failed at its switch, its second succeeded.
const RECORDS = [
  { n: 40, r: { Time: at(40, 9), Event: 'update-start', Id: 'old-1', ...where, Serial: TOVI.serial, Type: 'T1', Ip: TOVI.ip, From: '1.8.3', To: '1.8.5', File: 'Tovi_Frmw_1.8.5.hex', Sha256: 'a'.repeat(64) } },
  { n: 40, r: { Time: at(40, 9, 2), Event: 'update-end', Id: 'old-1', ...where, Serial: TOVI.serial, Type: 'T1', Ip: TOVI.ip, Outcome: 'success' } },
  { n: 2, r: { Time: at(2, 10), Event: 'service-on', ...where, Serial: TOVI.serial, Type: 'T1', Ip: TOVI.ip, ServiceIp: '10.77.0.3', From: '1.8.5', Outcome: 'success' } },
  { n: 2, r: { Time: at(2, 10, 1), Event: 'update-start', Id: 'r1-1', ...where, Serial: TOVI.serial, Type: 'T1', Ip: TOVI.ip, ServiceIp: '10.77.0.3', From: '1.8.5', To: '1.10.16', File: 'Tovi_Frmw_1.10.16.hex', Sha256: 'b'.repeat(64) } },
  { n: 2, r: { Time: at(2, 10, 2), Event: 'update-end', Id: 'r1-1', ...where, Serial: TOVI.serial, Type: 'T1', Ip: TOVI.ip, Outcome: 'success', Resent: 2 } },
  { n: 2, r: { Time: at(2, 10, 3), Event: 'service-off', ...where, Serial: TOVI.serial, Type: 'T1', Ip: TOVI.ip, Outcome: 'success' } },
  { n: 1, r: { Time: at(1, 11), Event: 'update-start', Id: 'r2-1', ...where, Serial: ZURO.serial, Type: 'Z2', Ip: ZURO.ip, From: '1.7.5', To: '1.10.16', File: 'Zuro_Frmw_1.10.16.hex', Sha256: 'c'.repeat(64) } },
  { n: 1, r: { Time: at(1, 11, 2), Event: 'update-end', Id: 'r2-1', ...where, Serial: ZURO.serial, Type: 'Z2', Ip: ZURO.ip, Outcome: 'failed', FailedStep: 'switch', Reason: 'no prompt after "con"',
    Switches: [{ Ip: ZURO.ip, Model: 'T2500G-10TS 1.0', Result: 'failed', Step: 'the line "con"', Reason: 'no prompt' }, { Ip: '10.77.0.32', Model: 'T2500G-10TS 1.0', Result: 'done' }] } },
  { n: 1, r: { Time: at(1, 11, 30), Event: 'address', ...where, Serial: 'not programmed', Type: 'not programmed', Ip: '10.77.0.49', NewIp: UNSET.ip, NewMask: '255.255.255.0', Outcome: 'success' } },
  { n: 0, r: { Time: at(0, 0, 5), Event: 'update-start', Id: 'r3-1', ...where, Serial: WRENX.serial, Type: 'W1', Ip: WRENX.ip, From: '1.7.5', To: '1.10.16', File: 'Wrenx_Frmw_1.10.16.hex', Sha256: 'd'.repeat(64) } },
];

let sim;
let prog;
let browser;
let p;
let cutFile;
before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-history-'));
  const files = new Map();
  for (const { r } of RECORDS) {
    const name = `${r.Time.slice(0, 7)}.jsonl`;
    files.set(name, (files.get(name) || '') + JSON.stringify(r) + '\n');
  }
  // The last write to the newest file was cut short.
  cutFile = [...files.keys()].sort().pop();
  files.set(cutFile, files.get(cutFile) + '{"Time":"' + at(0, 0, 6) + '","Event":"update-e');
  fs.mkdirSync(path.join(dir, 'journal'));
  for (const [name, text] of files) fs.writeFileSync(path.join(dir, 'journal', name), text);
  sim = await startSim(net, { devices: [TOVI, ZURO, WRENX, UNSET] });
  prog = await startProgram({ cwd: dir }).ready;
  browser = await launchBrowser();
  p = await openPage(browser);
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (sim) await sim.stop();
});

// The History dialog's rows as the user sees them.
const historyRows = () => p.page.$$eval('#histRows tr', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
// Waits for the rows after a change: the shown count first, then the rows it counts.
async function rowsAfter(expectCount) {
  await p.page.waitForFunction((n) => /^shown (\d+) of/.exec(document.getElementById('histShown').textContent)?.[1] === String(n), expectCount);
  return historyRows();
}

test('the device list shows each device\'s last update from this workstation; the list\'s CSV writes an unprogrammed serial in words', async () => {
  await p.page.waitForFunction((serials) => serials.every((s) => [...document.querySelectorAll('#data .handledDevice')].some((r) => r.querySelector('.col8').textContent === s)),
    [TOVI.serial, ZURO.serial, WRENX.serial, '\ufffd'.repeat(10)], { timeout: 30000 });
  await p.page.waitForFunction((s) => [...document.querySelectorAll('#data .handledDevice')].some((r) => r.querySelector('.col8').textContent === s && r.querySelector('.col11').textContent !== ''), TOVI.serial);
  const last = await p.page.$$eval('#data .handledDevice', (rows) => Object.fromEntries(rows.map((r) => [r.querySelector('.col8').textContent, r.querySelector('.col11').textContent])));
  // Tovi's last successful update; Zuro's failed, Wrenx's never ended: no last update for them.
  assert.deepEqual(last, {
    [TOVI.serial]: `${at(2, 10, 2).slice(0, 10)} ${at(2, 10, 2).slice(11, 16)} \u2192 1.10.16`,
    [ZURO.serial]: '', [WRENX.serial]: '', ['\ufffd'.repeat(10)]: '',
  });
  // the cut line is logged once, by name
  await prog.waitLog(new RegExp(`Journal: journal/${cutFile.replace('.', '\\.')} line \\d+ was cut short \\(a write that did not end\\), skipped`));

  const [download] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#btn-export')]);
  const rows = parse(fs.readFileSync(await download.path(), 'utf8'), { columns: true, bom: true });
  const unset = rows.find((r) => r.Name === 'unprogrammed');
  assert.deepEqual([unset.Type, unset.Serial], ['not programmed', 'not programmed']);
  assert.deepEqual(rows.find((r) => r.Name === 'tovi-gate').Serial, TOVI.serial);
});

test('History lists the records newest first, the interrupted update as interrupted, filtered by words and dates', async () => {
  await p.page.click('#btn-history');
  // the last month: everything but the update 40 days ago
  const all = await rowsAfter(6);
  assert.deepEqual(all.map((r) => [r[1], r[2], r[3], r[4]]), [
    [`W1 ${WRENX.serial}`, WRENX.ip, 'Update 1.7.5 \u2192 1.10.16', 'interrupted'],
    ['not programmed', '10.77.0.49', `Address 10.77.0.49 \u2192 ${UNSET.ip} / 255.255.255.0`, 'success'],
    [`Z2 ${ZURO.serial}`, ZURO.ip, 'Update 1.7.5 \u2192 1.10.16', 'failed at the switch: no prompt after "con"'],
    [`T1 ${TOVI.serial}`, TOVI.ip, 'Service mode off', 'success'],
    [`T1 ${TOVI.serial}`, TOVI.ip, 'Update 1.8.5 \u2192 1.10.16', 'success (2 blocks sent again)'],
    [`T1 ${TOVI.serial}`, TOVI.ip, 'Service mode on', 'success'],
  ]);
  assert.equal(all[0][0], at(0, 0, 5).slice(0, 19).replace('T', ' '));
  assert.equal(all[2][5], `${ZURO.ip} failed at the line "con": no prompt (T2500G-10TS 1.0); 10.77.0.32 reconfigured (T2500G-10TS 1.0)`);
  assert.equal(await p.page.getAttribute('#histRows tr:nth-child(5)', 'title'), `Tovi_Frmw_1.10.16.hex SHA-256 ${'b'.repeat(64)}`);

  // [filter, from, to, the devices and commands shown]
  const cases = [
    ['zuro', dateOf(31), '', [[`Z2 ${ZURO.serial}`, 'Update 1.7.5 \u2192 1.10.16']]],
    ['T1 below 1.10.16', dateOf(31), '', [[`T1 ${TOVI.serial}`, 'Service mode on']]],
    ['10.77.0.50', dateOf(31), '', [['not programmed', `Address 10.77.0.49 \u2192 ${UNSET.ip} / 255.255.255.0`]]],
    ['', dateOf(1), dateOf(1), [['not programmed', `Address 10.77.0.49 \u2192 ${UNSET.ip} / 255.255.255.0`], [`Z2 ${ZURO.serial}`, 'Update 1.7.5 \u2192 1.10.16']]],
    // the update 40 days ago, read from the older month's file
    ['tovi 1.8.5', '', dateOf(30), [[`T1 ${TOVI.serial}`, 'Update 1.8.3 \u2192 1.8.5']]],
  ];
  for (const [filter, from, to, want] of cases) {
    await p.page.fill('#histFrom', from);
    await p.page.fill('#histTo', to);
    await p.page.dispatchEvent('#histTo', 'change');
    await p.page.fill('#histFilter', filter);
    const rows = await rowsAfter(want.length);
    assert.deepEqual(rows.map((r) => [r[1], r[3]]), want, `${filter} ${from}..${to}`);
  }
});

test('Export report: the CSV parses back to the records shown; the printable page names each device with its outcome, failures first', async () => {
  await p.page.fill('#histFilter', '');
  await p.page.fill('#histFrom', dateOf(31));
  await p.page.fill('#histTo', '');
  await p.page.dispatchEvent('#histTo', 'change');
  const shown = await rowsAfter(6);
  await p.page.click('#btn-histExport');
  await p.page.fill('#histSite', 'Harbour <North>');
  const [csv] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#btn-histCsv')]);
  assert.match(csv.suggestedFilename(), new RegExp(`^kelva-report_Harbour_North_${dateOf(31)}_\\d{4}-\\d\\d-\\d\\d\\.csv$`));
  const rows = parse(fs.readFileSync(await csv.path(), 'utf8'), { columns: true, bom: true });
  // oldest first, the fields of the records
  assert.deepEqual(rows.map((r) => r.Time.slice(0, 19).replace('T', ' ')), shown.map((r) => r[0]).reverse());
  const tovi = rows.find((r) => r.Event === 'update' && r.Serial === TOVI.serial);
  assert.deepEqual([tovi.Interface, tovi.Network, tovi.Type, tovi.Address, tovi['Service address'], tovi.From, tovi.To, tovi.Image, tovi['SHA-256'], tovi.Outcome, tovi['Blocks sent again'], tovi.Ended],
    [net.iface, net.wsCidr, 'T1', TOVI.ip, '10.77.0.3', '1.8.5', '1.10.16', 'Tovi_Frmw_1.10.16.hex', 'b'.repeat(64), 'success', '2', at(2, 10, 2)]);
  const zuro = rows.find((r) => r.Serial === ZURO.serial);
  assert.deepEqual([zuro.Outcome, zuro['Failed step'], zuro.Reason], ['failed', 'switch', 'no prompt after "con"']);
  assert.equal(rows.find((r) => r.Serial === WRENX.serial).Outcome, 'interrupted');

  const [html] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#btn-histHtml')]);
  assert.match(html.suggestedFilename(), /\.html$/);
  const report = await browser.context.newPage();
  try {
    await report.setContent(fs.readFileSync(await html.path(), 'utf8'));
    const got = await report.evaluate(() => ({
      site: document.getElementById('site').textContent,
      devices: [...document.querySelectorAll('#devices tr')].slice(1).map((r) => [...r.children].map((c) => c.textContent)),
    }));
    assert.equal(got.site, 'Harbour <North>');
    assert.deepEqual(got.devices.map((d) => [d[0], d[1], d[3], d[4]]), [
      ['W1', WRENX.serial, '1.7.5', 'interrupted'],
      ['Z2', ZURO.serial, '1.7.5', 'failed at the switch: no prompt after "con"'],
      ['T1', TOVI.serial, '1.8.5 \u2192 1.10.16', 'success'],
      ['not programmed', 'not programmed', '', 'no update'],
    ]);
    fs.mkdirSync(OUT_DIR, { recursive: true });
    await report.screenshot({ path: path.join(OUT_DIR, 'history-report.png'), fullPage: true });
  } finally {
    await report.close();
  }
  await p.screenshot('history-dialog');
});
