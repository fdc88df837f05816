'use strict';
// The service journal's history in Node, as the page shows and exports it: the module file the
// page loads, imported as it is, against tables of cases: the filter words and dates, the words
// for each command and outcome, the CSV report read back by a CSV parser, the printable report's
// one row per device (failures first), texts never taken as markup.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { parse } = require('csv-parse/sync');

const WEB = path.join(__dirname, '..', '..', 'src', 'embed', 'web');
let J;
let P;
before(async () => {
  J = await import(pathToFileURL(path.join(WEB, 'frontPage-journal.js')));
  P = await import(pathToFileURL(path.join(WEB, 'frontPage-protocol.js')));
});

// Entries as the page decodes them, oldest first.
const history = (entries) => P.decode(JSON.stringify({ Cmd: 'journal', Data: { Entries: entries, LastUpdates: [], More: 0 } })).entries;

const E = [
  { Time: '2026-12-01T09:00:00+01:00', Event: 'service-on', Serial: 'T1D0000202', Type: 'T1', Ip: '10.77.0.20', ServiceIp: '10.77.0.3', From: '1.8.3', Outcome: 'success' },
  { Time: '2026-12-01T09:00:10+01:00', Ended: '2026-12-01T09:01:00+01:00', Event: 'update', Serial: 'T1D0000202', Type: 'T1', Ip: '10.77.0.20', From: '1.8.3', To: '1.10.16', File: 'Tovi_Frmw_1.10.16.hex', Sha256: 'ab12', Outcome: 'success', Resent: 2,
    Switches: [{ Ip: '10.77.0.20', Model: 'T2500G-10TS 1.0', Result: 'done', SshAnswering: true }] },
  { Time: '2026-12-02T10:00:00+01:00', Ended: '2026-12-02T10:00:40+01:00', Event: 'update', Serial: 'Z2D0000101', Type: 'Z2', Ip: '10.77.0.30', From: '1.8.0', To: '1.10.16', Outcome: 'failed', FailedStep: 'switch', Reason: 'no prompt <after> "con"',
    Switches: [{ Ip: '10.77.0.30', Result: 'failed', Step: 'the line "con"', Reason: 'no prompt' }, { Ip: '10.77.0.31', Model: 'T2500G-10TS 2.0', Result: 'left' }] },
  { Time: '2026-12-02T11:00:00+01:00', Event: 'update', Serial: 'W1D0000303', Type: 'W1', Ip: '10.77.0.40', From: '1.7.5', To: '1.10.16', Outcome: 'interrupted', Switches: [{ Ip: '10.77.0.40', Result: 'no-model' }] },
  { Time: '2026-12-03T08:00:00+01:00', Event: 'address', Serial: 'not programmed', Type: 'not programmed', Ip: '10.77.0.50', NewIp: '10.77.0.51', NewMask: '255.255.255.0', Outcome: 'success' },
  { Time: '2026-12-03T08:30:00+01:00', Ended: '2026-12-03T08:31:00+01:00', Event: 'update', Serial: 'Z2D0000101', Type: 'Z2', Ip: '10.77.0.30', From: '1.10.16', To: '1.10.16', Outcome: 'success' },
  { Time: '2026-12-03T09:00:00+01:00', Event: 'service-off', Serial: 'T1D0000202', Type: 'T1', Ip: '10.77.0.20', Outcome: 'success' },
];

test('a serial never programmed is written in words', () => {
  const cases = [['\ufffd'.repeat(10), 'not programmed', 'not programmed'], ['T1D0000202', 'T1D0000202', 'T1'], ['\ufffd'.repeat(9), '\ufffd'.repeat(9), '\ufffd\ufffd']];
  assert.deepEqual(cases.map(([s]) => [s, J.serialText(s), J.typeText(s)]), cases);
});

test('the history shown: newest first, the list\'s filter words, the dates', () => {
  const entries = history(E);
  const cases = [
    // filter, from, to, the times shown (their hh:mm)
    ['', '', '', ['09:00', '08:30', '08:00', '11:00', '10:00', '09:00', '09:00']],
    ['T1D0000202', '', '', ['09:00', '09:00', '09:00']],
    ['zuro', '', '', ['08:30', '10:00']],
    ['tovi 1.10.16', '', '', ['09:00']],
    ['W1', '', '', ['11:00']],
    ['10.77.0.51', '', '', ['08:00']],
    ['not programmed', '', '', ['08:00']],
    ['unknown', '', '', ['08:00']],
    ['below 1.10.16', '', '', ['09:00']], // service mode on, at 1.8.3 (no version after it)
    ['>=1.10.16 z2', '', '', ['08:30', '10:00']],
    ['', '2026-12-02', '2026-12-02', ['11:00', '10:00']],
    ['', '2026-12-03', '', ['09:00', '08:30', '08:00']],
    ['', '', '2026-12-01', ['09:00', '09:00']],
    ['z2', '2026-12-03', '', ['08:30']],
    ['nobody', '', '', []],
  ];
  const got = cases.map(([f, from, to]) => [f, from, to, J.shownEntries(entries, f, from, to).map((e) => e.time.slice(11, 16))]);
  assert.deepEqual(got, cases);
  assert.equal(entries[0].time, '2026-12-01T09:00:00+01:00', 'the entries themselves stay in their order');
});

test('each command and its outcome in words', () => {
  const entries = history(E);
  assert.deepEqual(entries.map((e) => [J.eventText(e), J.outcomeText(e), J.switchesText(e)]), [
    ['Service mode on', 'success', ''],
    ['Update 1.8.3 \u2192 1.10.16', 'success', '10.77.0.20 reconfigured (T2500G-10TS 1.0), its SSH server answers'],
    ['Update 1.8.0 \u2192 1.10.16', 'failed at the switch: no prompt <after> "con"',
      '10.77.0.30 failed at the line "con": no prompt; 10.77.0.31 left as it was (T2500G-10TS 2.0)'],
    ['Update 1.7.5 \u2192 1.10.16', 'interrupted', '10.77.0.40 left alone: the serial has no model letter'],
    ['Address 10.77.0.50 \u2192 10.77.0.51 / 255.255.255.0', 'success', ''],
    ['Update 1.10.16 \u2192 1.10.16', 'success', ''],
    ['Service mode off', 'success', ''],
  ]);
});

test('the CSV report reads back to the entries\' fields', () => {
  const entries = history(E);
  const rows = parse(J.reportCsv(entries), { columns: true, bom: true });
  assert.deepEqual(Object.keys(rows[0]), J.REPORT_HEAD);
  assert.equal(rows.length, entries.length);
  assert.deepEqual(rows[1], {
    Time: '2026-12-01T09:00:10+01:00', Ended: '2026-12-01T09:01:00+01:00', Event: 'update', Interface: '', Network: '',
    Serial: 'T1D0000202', Type: 'T1', Address: '10.77.0.20', 'Service address': '', From: '1.8.3', To: '1.10.16',
    Image: 'Tovi_Frmw_1.10.16.hex', 'SHA-256': 'ab12', Outcome: 'success', 'Failed step': '', Reason: '',
    Switches: '10.77.0.20 reconfigured (T2500G-10TS 1.0), its SSH server answers', 'Blocks sent again': '2', 'New address': '', 'New mask': '',
  });
  assert.equal(rows[2].Reason, 'no prompt <after> "con"');
  assert.equal(rows[4].Serial, 'not programmed');
});

test('the printable report: one row per device, failures first, texts as text', () => {
  const entries = history(E);
  const rows = J.deviceRows(entries);
  assert.deepEqual(rows.map((d) => [d.serial, d.ip, d.before, d.after, d.outcome, d.ok, d.notes]), [
    ['W1D0000303', '10.77.0.40', '1.7.5', '1.7.5', 'interrupted', false, []],
    ['T1D0000202', '10.77.0.20', '1.8.3', '1.10.16', 'success', true, ['2 blocks sent again']],
    ['Z2D0000101', '10.77.0.30', '1.8.0', '1.10.16', 'success', true, ['2 updates']],
    ['not programmed', '10.77.0.51', '', '', 'no update', true, ['address changed to 10.77.0.51']],
  ].sort((a, b) => (a[5] === b[5] ? (a[0] < b[0] ? -1 : 1) : a[5] ? 1 : -1)));

  const html = J.reportHtml({ site: 'Plant <3> & "Co"', from: '2026-12-01', to: '2026-12-03', made: '2026-12-03 10:00:00', entries: entries });
  assert.ok(html.includes('<td id="site">Plant &lt;3&gt; &amp; &quot;Co&quot;</td>'), html);
  assert.ok(html.includes('2026-12-01 to 2026-12-03'));
  assert.ok(html.includes('no prompt &lt;after&gt; &quot;con&quot;'));
  assert.ok(!html.includes('<after>') && !/<script/i.test(html));
  // the devices' table in its order, the first row the failed one
  const deviceTable = html.slice(html.indexOf('id="devices"'), html.indexOf('</table>', html.indexOf('id="devices"')));
  const serials = [...deviceTable.matchAll(/<tr(?: class="failed")?><td>[^<]*<\/td><td>([^<]*)<\/td>/g)].map((m) => m[1]);
  assert.deepEqual(serials, rows.map((d) => d.serial));
  assert.ok(deviceTable.includes('<tr class="failed"><td>W1</td><td>W1D0000303</td>'));
  assert.ok(deviceTable.includes('<td>1.8.3 \u2192 1.10.16</td>'));
});

test('a device\'s last update as the list shows it', () => {
  const m = J.lastUpdateMap([{ serial: 'T1A', time: '2026-12-02T09:01:30+01:00', to: '1.10.16' }]);
  assert.deepEqual([J.lastUpdateText(m.get('T1A')), J.lastUpdateText(m.get('T1B'))], ['2026-12-02 09:01 \u2192 1.10.16', '']);
});
