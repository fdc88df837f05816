'use strict';
// A console that takes no output (on Windows, a selection in the console window holds every
// write; here the test bed stops reading the program's standard error): the pages are served and
// the deadlines kept meanwhile, a page's log misses nothing, and once the console takes output
// again the lines it did not get are counted in one line of their own.
const { netnsSuite, connectPage, msg } = require('../lib/testbed');
const net = netnsSuite();

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setUp } = require('../lib/setup');
const { scanFor } = require('../lib/frmw');

const DEVICE = { serial: 'W1K0000001', version: '1.10.16', ip: '10.77.0.20' };
const DROPPED = /\((\d+) log lines? not written here: the console took no output for a while\)/g;

let sim;
let prog;
// Given ahead of setUp, so it runs before the program is stopped: a program whose standard error
// nobody reads would not end.
after(() => { if (prog) prog.proc.stderr.resume(); });
const bed = setUp(net, { devices: [DEVICE] });
before(async () => ({ sim, prog } = await bed.ready));

// A text that is not JSON: the session logs one "unmarshall: " line quoting it, after the lines
// of the messages before it.
const barrier = (page, name) => {
  page.send(`"${name}`);
  return `last read: '"${name}'`;
};

test('a console that takes nothing holds up no page and no deadline; what it missed is counted', async () => {
  const page = await connectPage();
  try {
    page.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: net.wsCidr }));
    await page.next((m) => m.Cmd === 'discoveryClear');
    page.sendJson(msg.discovery('logSubscribe'));
    const start = barrier(page, 'start');
    await page.next((m) => m.Cmd === 'log' && m.Line.includes(start), 20000);
    const from = page.received.length;
    await prog.waitLog(new RegExp(start.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 20000);

    // The console stops taking output: far more lines than the pipe and the program's queue hold.
    prog.proc.stderr.pause();
    const N = 8000;
    for (let i = 0; i < N; i++) page.send(`"held-${i}`);
    const end = barrier(page, 'end');
    const seen = [];
    for (;;) {
      const m = await page.next((x) => x.Cmd === 'log', 60000);
      seen.push(m.Line);
      if (m.Line.includes(end)) break;
    }
    assert.equal(seen.filter((l) => l.includes(`'"held-`)).length, N, 'the page got every line from the loop');
    // Deadlines still run: a scan is over only after two quiet seconds at each destination.
    const found = await scanFor(page, net, [DEVICE.serial]);
    assert.ok(found.has(DEVICE.serial));
    page.sendJson(msg.discovery('identify', { Serial: DEVICE.serial, On: 'on' }));
    const mark = sim.mark();
    await sim.waitJournal((e) => e.device === DEVICE.serial && e.cmd === 'identify', 20000, mark);

    // The console takes output again: the lines it missed are counted, and every line the page
    // got is either on the console or among them.
    prog.proc.stderr.resume();
    // The count comes after the lines the queue held; a line logged after it reaches the console.
    await prog.waitLog(/\(\d+ log lines? not written here: the console took no output for a while\)/, 60000);
    const after = barrier(page, 'after');
    await prog.waitLog(new RegExp(after.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 60000);
    await page.next((m) => m.Cmd === 'log' && m.Line.includes(after), 20000);
    const text = prog.log();
    const dropped = [...text.matchAll(DROPPED)].reduce((n, m) => n + Number(m[1]), 0);
    assert.ok(dropped > 0, 'lines were dropped from the console');
    // Lines may repeat (a scan's selection, twice in one second): counted as many times as they came.
    const onConsole = new Map();
    const since = text.slice(text.indexOf(start)).split('\n').slice(1);  // the console after "start"
    for (const l of since) onConsole.set(l, (onConsole.get(l) || 0) + 1);
    const paged = page.received.slice(from).filter((m) => m.Cmd === 'log').map((m) => m.Line);
    assert.ok(!paged.some((l) => /^\(\d+ lines dropped\)$/.test(l)), 'the page itself lost nothing');
    let missing = 0;
    for (const l of paged) {
      if (onConsole.get(l) > 0) onConsole.set(l, onConsole.get(l) - 1);
      else missing++;
    }
    assert.equal(missing, dropped, 'each line the console missed is counted');
  } finally {
    await page.close();
  }
});
