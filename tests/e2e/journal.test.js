'use strict';
// The service journal over the page's connection: a program started on a journal folder that
// holds two months' files (a record damaged in the middle of one, the last line of the newest
// cut short by a lost write, an update whose end never came) answers "getJournal" with every
// record it can read, the damaged ones left out and each logged once, the update shown as
// interrupted, within the dates asked for.
const { netnsSuite, startProgram, connectPage, msg } = require('../lib/testbed');
netnsSuite();

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const WHERE = { Iface: 'kw-x', IpNet: '10.77.0.1/24' };
const T1 = { Serial: 'T1J0000001', Type: 'T1', Ip: '10.77.0.21' };
const Z2 = { Serial: 'Z2J0000001', Type: 'Z2', Ip: '10.77.0.31' };
const NOVEMBER = [
  { Time: '2026-11-30T23:59:00+01:00', Event: 'update-start', Id: 'a-1', ...WHERE, ...T1, From: '1.8.3', To: '1.10.16', File: 'Tovi_Frmw_1.10.16.hex', Sha256: 'e'.repeat(64) },
];
const DECEMBER = [
  // the update that began on the last day of November ended in December
  { Time: '2026-12-01T00:00:40+01:00', Event: 'update-end', Id: 'a-1', ...WHERE, ...T1, Outcome: 'success', Resent: 1 },
  { Time: '2026-12-01T00:01:00+01:00', Event: 'service-off', ...WHERE, ...T1, Outcome: 'success' },
  'DAMAGED',
  { Time: '2026-12-02T08:00:00+01:00', Event: 'update-start', Id: 'b-1', ...WHERE, ...Z2, From: '1.8.0', To: '1.10.16' },
  { Time: '2026-12-02T09:00:00+01:00', Event: 'address', ...WHERE, ...Z2, NewIp: '10.77.0.32', NewMask: '255.255.255.0', Outcome: 'success' },
];
const CUT = '{"Time":"2026-12-02T09:00:05+01:00","Event":"update-st';

let prog;
let page;
before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-journal-'));
  fs.mkdirSync(path.join(dir, 'journal'));
  const lines = (rs) => rs.map((r) => (r === 'DAMAGED' ? '{"Time":"2026-12-01T07:00:00+01:00","Event":' : JSON.stringify(r))).join('\n') + '\n';
  fs.writeFileSync(path.join(dir, 'journal', '2026-11.jsonl'), lines(NOVEMBER));
  fs.writeFileSync(path.join(dir, 'journal', '2026-12.jsonl'), lines(DECEMBER) + CUT);
  fs.writeFileSync(path.join(dir, 'journal', 'notes.txt'), 'not a month\n');
  prog = await startProgram({ cwd: dir }).ready;
  page = await connectPage();
});
after(async () => {
  if (page) await page.close();
  if (prog) await prog.stop();
});

async function history(data) {
  page.sendJson(msg.discovery('getJournal', data));
  return (await page.next((m) => m.Cmd === 'journal', 20000)).Data;
}

test('every record that can be read, an update joined across two months, the one never ended as interrupted', async () => {
  const from = prog.lines().length;
  const h = await history({});
  assert.deepEqual(h.Entries, [
    { Time: '2026-11-30T23:59:00+01:00', Event: 'update', Id: 'a-1', ...WHERE, ...T1, From: '1.8.3', To: '1.10.16', File: 'Tovi_Frmw_1.10.16.hex', Sha256: 'e'.repeat(64),
      Outcome: 'success', Resent: 1, Ended: '2026-12-01T00:00:40+01:00' },
    { ...DECEMBER[1] },
    { Time: '2026-12-02T08:00:00+01:00', Event: 'update', Id: 'b-1', ...WHERE, ...Z2, From: '1.8.0', To: '1.10.16', Outcome: 'interrupted' },
    { ...DECEMBER[4] },
  ]);
  assert.deepEqual(h.LastUpdates, [{ Serial: T1.Serial, Time: '2026-12-01T00:00:40+01:00', To: '1.10.16' }]);
  assert.equal(h.More, 0);
  // each damaged line once, by file and line; a second reading logs nothing more (the barrier
  // after it shows that everything it logged is in)
  await history({});
  const lines = (await prog.settled(page, from)).filter((l) => l.startsWith('Journal: '));
  assert.deepEqual(lines, [
    'Journal: journal/2026-12.jsonl line 3 is damaged, skipped',
    'Journal: journal/2026-12.jsonl line 6 was cut short (a write that did not end), skipped',
  ]);
});

test('within the dates asked for; a bound of another form is no bound', async () => {
  // ["From", "To"], the times of the entries
  const cases = [
    [{ From: '2026-12-01', To: '2026-12-01' }, ['2026-12-01T00:01:00+01:00']],
    [{ From: '2026-12-02' }, ['2026-12-02T08:00:00+01:00', '2026-12-02T09:00:00+01:00']],
    [{ To: '2026-11-30' }, ['2026-11-30T23:59:00+01:00']],
    [{ From: '2027-01-01', To: '' }, []],
    [{ From: 'yesterday', To: 5 }, ['2026-11-30T23:59:00+01:00', '2026-12-01T00:01:00+01:00', '2026-12-02T08:00:00+01:00', '2026-12-02T09:00:00+01:00']],
  ];
  for (const [data, times] of cases) {
    const h = await history(data);
    assert.deepEqual(h.Entries.map((e) => e.Time), times, JSON.stringify(data));
    // each device's last update comes from every record, whatever the dates
    assert.equal(h.LastUpdates.length, 1);
  }
});
