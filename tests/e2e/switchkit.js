'use strict';
// Shared steps of the service-mode and switch suites: the bytes each simulated switch received,
// and waits on them.
const assert = require('node:assert/strict');
const { msg, sleep } = require('../lib/testbed');

const B = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p, 'latin1'))));

// The seven offers the program makes on every telnet connection.
const OFFERS = Buffer.from('fffb18fffb1ffffc20fffc27fffc23fffb01fffe01', 'hex');

// The bytes each telnet connection to `switchIp` carried from the program, in connection order.
function telnetStreams(sim, switchIp) {
  const conns = [];
  for (const e of sim.journal()) {
    if (e.kind !== 'telnet' || e.switchIp !== switchIp) continue;
    if (e.event === 'connect') conns.push([]);
    else if (e.event === 'data' && conns.length) conns[conns.length - 1].push(Buffer.from(e.data_hex, 'hex'));
  }
  return conns.map((c) => Buffer.concat(c));
}

function telnetConnections(sim, switchIp) {
  return sim.journal().filter((e) => e.kind === 'telnet' && e.switchIp === switchIp && e.event === 'connect').length;
}

// Waits until `check()` holds; fails with `what` after `ms`.
async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`not reached within ${ms} ms: ${what}`);
    await sleep(50);
  }
}

// Waits until connection `index` to `switchIp` ends with `tail`, then checks it began with the
// offers; returns the whole stream.
async function streamEndingWith(sim, switchIp, tail, index = 0) {
  const get = () => telnetStreams(sim, switchIp)[index] || Buffer.alloc(0);
  await until(() => get().subarray(-tail.length).equals(tail), `${switchIp} ends with ${JSON.stringify(tail.toString('latin1'))}; got ${JSON.stringify(get().toString('latin1'))}`);
  const s = get();
  assert.deepEqual(s.subarray(0, OFFERS.length), OFFERS, 'the connection opens with the seven offers');
  return s;
}

// After a command that must not be answered: the page's next message is served, and nothing of
// `cmd` came before its answer.
async function noAnswerTo(page, cmd) {
  page.sendJson(msg.frmw('getFrmwFiles', { Type: 'T1' }));
  const next = await page.next((m) => m.Cmd === 'FrmwFiles' || m.Cmd === cmd, 20000);
  assert.equal(next.Cmd, 'FrmwFiles', `no "${cmd}" answer`);
}

// Program log lines after the first `from` lines (time stamps removed).
const linesSince = (prog, from) => prog.lines().slice(from);

// The log lines after the first `from`, once everything logged so far has been read.
const settledLines = (prog, page, from) => prog.settled(page, from);

module.exports = { B, OFFERS, telnetStreams, telnetConnections, until, streamEndingWith, noAnswerTo, linesSince, settledLines };
