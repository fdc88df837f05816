'use strict';
// The activity log over the page's connection: "logSubscribe" gives the kept lines, then every
// new line as the console has it, in order and while a command runs; a page that does not ask
// gets none; a subscriber that stops reading loses the oldest lines and holds up nobody.
const { netnsSuite, connectPage, msg, ROOT, smallTcpBuffers } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setUp } = require('../lib/setup');
const { scanFor, listFiles, serviceMode } = require('../lib/frmw');
const { frame, rawWebSocket, isText, json } = require('../lib/rawws');

const SUBSCRIBE = msg.discovery('logSubscribe');
const SETTINGS = JSON.parse(fs.readFileSync(path.join(ROOT, 'config', 'KelvaWebSrv.json'), 'utf8'));
// Tovi 1.8.3 to the built-in 1.10.16: service mode through the switch, and the switch scripts
// with every setting afterwards.
const TOVI = { serial: 'T1L0000001', version: '1.8.3', ip: '10.77.0.20' };
const FILE = 'Tovi_Frmw_1.10.16.hex';

const isLog = (m) => m.Cmd === 'log';
// Console lines as written, time stamp included.
const consoleLines = (prog) => prog.log().split('\n').filter(Boolean);
// Waits until the console has the line with `text`: the console comes through a pipe of its own
// and may trail the page's messages.
const escapeRe = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const inConsole = (text) => prog.waitLog(new RegExp(escapeRe(text)), 60000);

const bed = setUp(net, { devices: [TOVI] });
let prog;
before(async () => ({ prog } = await bed.ready));

const isMarker = (l) => /^\(\d+ lines dropped\)$/.test(l);
// What a subscriber is promised: `got`, its lines up to the console's line `end`, are runs of the
// console's lines in order with a marker "(n lines dropped)" between two runs wherever n lines
// were dropped, never first or last. Walking back from the newest run, every run ends exactly as
// many lines before the next one as the marker between them says; a run can be empty (the lane
// can overflow again while its marker is being written). Returns where the first run starts in
// the console, how many markers there were and the length of the last run.
function consoleRuns(got, all, end) {
  assert.ok(got.length > 0 && !isMarker(got[0]) && !isMarker(got[got.length - 1]), 'a marker stands between kept lines');
  let next = end + 1; // where the run after the current one starts in the console
  let i = got.length; // the end of the current run in `got`
  let markers = 0;
  let last = null;
  for (;;) {
    let j = i - 1;
    while (j >= 0 && !isMarker(got[j])) j--;
    const run = got.slice(j + 1, i);
    const dropped = i === got.length ? 0 : Number(/\d+/.exec(got[i])[0]);
    const start = next - dropped - run.length;
    if (last === null) last = run.length;
    assert.ok(start >= 0, `${run.length} lines, then ${dropped} dropped`);
    assert.deepEqual(run, all.slice(start, start + run.length), i === got.length ? 'the newest run' : `the run before "${got[i]}"`);
    next = start;
    if (j < 0) return { start, markers, last };
    markers++;
    i = j;
  }
}

// Makes the session of `send`'s page log one "unmarshall: " line that names a fresh barrier, after
// everything it logged for earlier messages. Returns the text that line holds.
let barriers = 0;
function barrier(send) {
  const name = `barrier-${++barriers}`;
  send(`"${name}`);
  return `last read: '"${name}'`;
}

describe('log subscription', () => {
  test('the last 200 lines first, then the lines of an update as they are written, in order; a page that does not ask gets none', async () => {
    const quiet = await connectPage();  // never subscribes
    const page = await connectPage();
    // More lines than are kept: 250 unfinished JSON texts, one "unmarshall: " line each that
    // quotes it.
    for (let i = 0; i < 250; i++) page.send(`"early-${i}`);
    page.sendJson(SUBSCRIBE);
    const mark1 = barrier((t) => page.send(t));
    const backlog = [];
    for (;;) {
      const m = await page.next(isLog, 60000);
      backlog.push(m.Line);
      if (m.Line.includes(mark1)) break;
    }
    // Nothing else logged meanwhile: the 200 lines before the subscription, then the barrier.
    await inConsole(mark1);
    let all = consoleLines(prog);
    const at1 = all.findIndex((l) => l.includes(mark1));
    assert.equal(backlog.length, 201);
    assert.deepEqual(backlog, all.slice(at1 - 200, at1 + 1));
    assert.match(backlog[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d unmarshall: .*'"early-50'$/);

    // An update, its switch scripts included.
    await scanFor(page, net, [TOVI.serial]);
    assert.equal((await listFiles(page, 'T1'))[FILE], '1.10.16');
    const serviceIp = await serviceMode(page, TOVI.serial, 'on', 60000);
    const from = page.received.length;
    page.sendJson(msg.frmw('frmwUpdate', { Ip: serviceIp, File: FILE, FileVer: '1.10.16' }));
    const final = await page.next((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, 180000);
    assert.equal(final.Progress, 100);
    const mark2 = barrier((t) => page.send(t));
    await page.next((m) => isLog(m) && m.Line.includes(mark2), 60000);
    await inConsole(mark2);

    // Every console line since the first barrier, in the console's order, and nothing else.
    all = consoleLines(prog);
    const at2 = all.findIndex((l) => l.includes(mark2));
    const lines = page.received.filter(isLog).map((m) => m.Line);
    const after1 = lines.slice(lines.findIndex((l) => l.includes(mark1)) + 1);
    assert.deepEqual(after1, all.slice(at1 + 1, at2 + 1));

    // Pushed as they are written: the reboot's answer before the first progress message, the
    // transfer's success before the command's last message.
    const seq = page.received.slice(from);
    const where = (pred) => seq.findIndex(pred);
    const rebootAt = where((m) => isLog(m) && / reboot answer: Rebooting\.\.\.$/.test(m.Line));
    const successAt = where((m) => isLog(m) && / Frmw Update: Success$/.test(m.Line));
    const firstProgress = where((m) => m.Cmd === 'FrmwUpdate');
    const finalAt = where((m) => m.Cmd === 'FrmwUpdate' && m.Final === true);
    assert.ok(rebootAt >= 0 && successAt >= 0, after1.join('\n'));
    assert.ok(rebootAt < firstProgress, 'the reboot line before the first progress');
    assert.ok(successAt < finalAt, 'the success line before the last message');
    assert.ok(after1.some((l) => / Zuro\/T1 config /.test(l)), 'the switch work is logged');

    // Never a setting's value.
    const secrets = [SETTINGS.switchPassword, SETTINGS.webUserPassword, SETTINGS.snmpPassPhrase, SETTINGS.sshPublicKey.split(' ')[1].slice(0, 40)];
    for (const s of secrets) assert.ok(!lines.some((l) => l.includes(s)), `a line holds a setting's value ${s}`);

    // The page that did not ask got no "log" message: only the answer it asked for.
    quiet.sendJson(msg.discovery('getAddressList'));
    await quiet.next((m) => m.Cmd === 'addressList');
    assert.deepEqual(quiet.received.map((m) => m.Cmd), ['addressList']);

    // Asking again changes nothing: no second backlog.
    page.sendJson(SUBSCRIBE);
    const mark3 = barrier((t) => page.send(t));
    const next = await page.next(isLog, 60000);
    assert.ok(next.Line.includes(mark3), next.Line);
    quiet.ws.terminate();
    page.ws.terminate();
  });
});

describe('a subscriber that stops reading', () => {
  // Small TCP buffers in this namespace: the kernel holds only a few tens of KiB for a page that
  // does not read, far less than the lines below.
  smallTcpBuffers(before, after);

  test('holds up neither another page nor the console, and gets a marker wherever it lost lines', async () => {
    const stalled = await rawWebSocket({ paused: true });
    const port = stalled.sock.localPort;
    await stalled.send(frame(JSON.stringify(SUBSCRIBE)));
    const other = await connectPage();
    other.sendJson(SUBSCRIBE);
    // 3000 unfinished JSON texts, sent at once: 3000 log lines of about 120 bytes that quote
    // them, far more than the kernel's buffers and the 1000 lines kept for a page that does not
    // read.
    const N = 3000;
    for (let i = 0; i < N; i++) other.send(`"flood-${i}`);
    const mark = barrier((t) => other.send(t));
    // The console has every line, and the other page is served, before the stalled page's writes
    // ran out of time.
    await inConsole(mark);
    other.sendJson(msg.discovery('getAddressList'));
    await other.next((m) => isLog(m) && m.Line.includes(mark), 60000); // before the answer, in order
    await other.next((m) => m.Cmd === 'addressList', 60000);
    const ended = new RegExp(`websocket 127\\.0\\.0\\.1:${port}: session ended`);
    assert.ok(!ended.test(prog.log()), 'served before the write limit ran out');
    const all = consoleLines(prog);
    const end = all.findIndex((l) => l.includes(mark));
    const firstFlood = all.findIndex((l) => l.endsWith(`'"flood-0'`));

    // The reading page has every line up to the barrier: each as the console has it, or counted
    // in a marker where it fell more than the lane's 1000 lines behind (a busy machine can make it).
    const otherLines = other.received.filter(isLog).map((m) => m.Line);
    const otherRuns = consoleRuns(otherLines.slice(0, otherLines.findIndex((l) => l.includes(mark)) + 1), all, end);
    assert.ok(otherRuns.start <= firstFlood, 'from before the flood on');

    // The stalled page reads again. Its lines are runs of the console's in the same way, with at
    // least one marker; the last run is the newest 1000 lines, up to the barrier. (How many times
    // the lane overflowed depends on how far the writer got before the kernel's buffers were full:
    // a busy machine can make it fall behind more than once.)
    stalled.sock.resume();
    const got = [];
    for (;;) {
      const f = await stalled.next((x) => isText(x), 60000);
      const m = json(f);
      if (!isLog(m)) continue;
      got.push(m.Line);
      if (m.Line.includes(mark)) break;
    }
    const runs = consoleRuns(got, all, end);
    assert.ok(runs.markers >= 1, 'a marker for the lines it lost');
    assert.ok(runs.start <= firstFlood, 'from before the flood on');
    assert.equal(runs.last, 1000, 'the lines kept for it');
    other.ws.terminate();
    await stalled.end();
  });
});
