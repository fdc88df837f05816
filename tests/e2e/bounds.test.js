'use strict';
// Bounds on the way in: a request must arrive whole within 10 s of its first byte, an idle
// connection is closed after 30 s, 64 connections are served at once (pages included): the next
// one takes the place of the oldest that has not sent a whole request yet, or gets a short 503;
// the device table holds 4,096 devices.
const { netnsSuite, startProgram, connectPage, msg, within, LATE, smallTcpBuffers } = require('../lib/testbed');
const { setUp } = require('../lib/setup');
const net = netnsSuite();

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const nodeNet = require('node:net');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const REQUEST = 'GET /version.js HTTP/1.1\r\nHost: 127.0.0.1:11102\r\n\r\n';

// A raw TCP connection to the program: every byte it sent, and when it ended the connection.
function rawConnection() {
  return new Promise((resolve, reject) => {
    const s = nodeNet.connect(11102, '127.0.0.1');
    let got = Buffer.alloc(0);
    const waiters = new Set();
    const conn = {
      sock: s,
      text: () => got.toString('latin1'),
      endedAt: null,
      ended: new Promise((r) => s.on('close', () => { conn.endedAt = Date.now(); r(); })),
      // Waits until what arrived matches `re`.
      until(re, ms = 10000) {
        return new Promise((res, rej) => {
          const check = () => {
            if (re.test(conn.text())) { done(); res(conn.text()); return true; }
            return false;
          };
          const timer = setTimeout(() => { done(); rej(new Error(`no ${re} within ${ms} ms; got ${JSON.stringify(conn.text())}`)); }, ms);
          const done = () => { clearTimeout(timer); waiters.delete(check); };
          if (!check()) waiters.add(check);
        });
      },
    };
    s.on('data', (d) => { got = Buffer.concat([got, d]); for (const w of [...waiters]) w(); });
    s.on('error', () => {});
    s.once('connect', () => resolve(conn));
    s.once('error', reject);
  });
}

// The end of `conn` within `ms`, or a failure.
async function endOf(conn, ms, what) {
  assert.notEqual(await within(conn.ended, ms), LATE, `${what}: still open after ${ms} ms`);
}

describe('HTTP connections', () => {
  const bed = setUp(net);
  let prog;
  before(async () => ({ prog } = await bed.ready));

  test('a request sent in part is closed unanswered 10 s after its first byte; others are served meanwhile', async () => {
    const half = await rawConnection();
    const t0 = Date.now();
    half.sock.write('GET /version.js HTTP/1.1\r\nHost: 127.0.0.1:11102\r\n');  // no blank line
    const other = await rawConnection();
    other.sock.write(REQUEST);
    await other.until(/^HTTP\/1\.1 200 [^]*version = "v1\.3\.8"$/);
    other.sock.destroy();
    await endOf(half, 40000, 'the half request');
    assert.equal(half.text(), '', 'no answer to a request that never arrived whole');
    assert.ok(half.endedAt - t0 >= 9500, `closed after ${half.endedAt - t0} ms`);
  });

  test('a keep-alive connection is kept while it is used and closed after 30 s without a request', async () => {
    const c = await rawConnection();
    c.sock.write(REQUEST);
    await c.until(/version = "v1\.3\.8"$/);
    // A second request 11 s later, beyond the request limit but within the idle limit.
    await new Promise((r) => setTimeout(r, 11000));
    c.sock.write(REQUEST);
    await c.until(/version = "v1\.3\.8"[^]*version = "v1\.3\.8"$/);
    const t0 = Date.now();
    await endOf(c, 60000, 'the idle connection');
    assert.ok(c.endedAt - t0 >= 29500, `closed after ${c.endedAt - t0} ms of idleness`);
  });

  test('at the limit, a new connection takes the place of the oldest that has not sent a whole request', async () => {
    const halves = [];
    for (let i = 0; i < 64; i++) {
      const c = await rawConnection();
      c.sock.write('GET /version.js HTTP/1.1\r\nHost: 127.0.0.1:11102\r\n');  // no blank line
      halves.push(c);
    }
    const whole = await rawConnection();
    whole.sock.write(REQUEST);
    await whole.until(/^HTTP\/1\.1 200 [^]*version = "v1\.3\.8"$/);
    await prog.waitLog(/connection limit: 64 connections are open, a new one takes the place of the oldest that has not sent a whole request/);
    await endOf(halves[0], 10000, 'the oldest half request');
    assert.equal(halves[0].text(), '', 'no answer to a request that never arrived whole');
    assert.equal(halves.at(-1).endedAt, null, 'the youngest half request is still open');
    for (const c of [...halves, whole]) c.sock.destroy();
  });

  test('64 connections are served at once, a page among them; the 65th gets a short 503', async () => {
    const page = await connectPage();
    page.sendJson(msg.discovery('getAddressList'));
    await page.next((m) => m.Cmd === 'addressList');
    const held = [];
    // Each holds its place after one answered request. A connection of an earlier test that
    // the program has not finished closing yet can still hold a place: a 503 then is tried
    // again once that connection has been refused.
    while (held.length < 63) {
      const c = await rawConnection();
      c.sock.write(REQUEST.replace('\r\n\r\n', '\r\nConnection: keep-alive\r\n\r\n'));
      const head = await c.until(/^HTTP\/1\.1 (200 [^]*version = "v1\.3\.8"|503 [^]*\n)$/);
      if (head.startsWith('HTTP/1.1 503')) {
        assert.equal(held.length, 62, 'only the last place can still be taken by an earlier connection');
        await c.ended;
        continue;
      }
      held.push(c);
    }
    const over = await rawConnection();
    over.sock.write(REQUEST);
    const answer = await over.until(/too many connections\n$/);
    assert.match(answer, /^HTTP\/1\.1 503 Service Unavailable\r\n/);
    assert.match(answer, /\r\nConnection: close\r\n/);
    await endOf(over, 10000, 'the refused connection');
    await prog.waitLog(/connection limit: 64 connections are open, further ones are answered 503 until one ends/);

    // The page is still served, and once one connection ends the next one is served.
    page.sendJson(msg.discovery('getAddressList'));
    await page.next((m) => m.Cmd === 'addressList');
    const leaving = held.pop();
    leaving.sock.write(REQUEST.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'));
    await endOf(leaving, 10000, 'the connection asking to close');
    const next = await rawConnection();
    next.sock.write(REQUEST);
    await next.until(/^HTTP\/1\.1 200 [^]*version = "v1\.3\.8"$/);
    assert.equal(prog.lines().filter((l) => l.startsWith('connection limit:') && l.includes('503')).length, 1, prog.log());
    for (const c of [...held, next]) c.sock.destroy();
    page.ws.terminate();
  });
});

describe('an answer the client does not take', () => {
  smallTcpBuffers(before, after);
  const bed = setUp(net);
  let prog;
  before(async () => ({ prog } = await bed.ready));

  test('an answer the client stops taking is cut off by the write limit: the rest is not sent, the connection ends', async () => {
    // Two answers of 37 KiB do not fit in the buffers between the two ends (16 KiB each side):
    // the client takes its first bytes, then nothing for 12 s, then all there is. The program's
    // write waits, its 10 s end it and the connection is closed: what the buffers held comes,
    // then the end, and not the rest of the answers.
    const size = fs.statSync(path.join(__dirname, '../../src/embed/web/KelvaLogo.png')).size;
    let got = 0;
    let taking = false;
    const s = nodeNet.connect({
      port: 11102,
      host: '127.0.0.1',
      onread: { buffer: Buffer.alloc(65536), callback: (n) => { got += n; return taking; } },
    });
    s.on('error', () => {});
    const ended = new Promise((r) => s.on('close', r));
    await new Promise((r) => s.once('connect', r));
    s.write('GET /embed/KelvaLogo.png HTTP/1.1\r\nHost: 127.0.0.1:11102\r\n\r\n'.repeat(2));
    await new Promise((r) => setTimeout(r, 12000));
    taking = true;
    s.resume();
    assert.notEqual(await within(ended, 10000), LATE, `still open 10 s after the client took again; ${got} bytes taken`);
    assert.ok(got > 0 && got < 2 * size, `${got} bytes of two answers of ${size} bytes each taken`);
    // Others are served meanwhile and after.
    const other = await rawConnection();
    other.sock.write(REQUEST);
    await other.until(/^HTTP\/1\.1 200 [^]*version = "v1\.3\.8"$/);
    other.sock.destroy();
  });
});

describe('device table', () => {
  // The forger's address: the broadcast of the scan reaches it.
  const FORGER = '10.77.0.77';
  before(() => net.execDev(['ip', 'addr', 'add', `${FORGER}/24`, 'dev', net.devIface]));
  after(() => net.execDev(['ip', 'addr', 'del', `${FORGER}/24`, 'dev', net.devIface]));

  // A forger in the device namespace: every "MCU_getserial" it hears is answered with `count`
  // short-form answers, each a serial of its own, a few at a time.
  function forger(count) {
    const script = `
      const dgram = require('node:dgram');
      const s = dgram.createSocket('udp4');
      s.on('message', async (m, r) => {
        if (m.toString('latin1') !== 'MCU_getserial') return;
        // In an order of its own each time: what the kernel drops of a burst is not always its end.
        const order = Array.from({ length: ${count} }, (_, i) => i);
        for (let i = order.length - 1; i > 0; i--) {
          const j = Math.floor(Math.random() * (i + 1));
          [order[i], order[j]] = [order[j], order[i]];
        }
        for (let k = 0; k < order.length; k++) {
          s.send(Buffer.from('F' + String(order[k]).padStart(9, '0'), 'latin1'), r.port, r.address);
          if (k % 50 === 49) await new Promise((res) => setTimeout(res, 5));
        }
      });
      s.bind(5055, '0.0.0.0', () => console.log('ready'));`;
    const [cmd, args] = net.devArgv([process.execPath, '-e', script]);
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const ready = new Promise((resolve) => p.stdout.once('data', resolve));
    return { ready, stop: () => p.kill('SIGKILL') };
  }

  test('holds 4,096 devices: answers from further ones are dropped with one line a scan', async () => {
    const f = forger(4400);
    await f.ready;
    const prog = await startProgram().ready;
    const page = await connectPage();
    try {
      page.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: net.wsCidr }));
      await page.next((m) => m.Cmd === 'discoveryClear');
      const scan = async () => {
        page.sendJson(msg.discovery('discoverAll'));
        page.sendJson(msg.discovery('getAddressList'));
        await page.next((m) => m.Cmd === 'discoveryClear');
        const serials = new Set();
        for (;;) {
          const m = await page.next(() => true, 60000);
          if (m.Cmd === 'addressList') return serials;
          serials.add(m.Data.Serial);
        }
      };
      const line = /^Scan: the device table is full \(4096 devices\); (\d+) answers? from further devices dropped$/;
      const fullLines = async () => (await prog.settled(page, 0)).filter((l) => line.test(l)).length;
      // The kernel drops some of each burst when the program reads slower than the forger sends
      // (a sanitizer's build): the scans go on until the table is full. Every device announced
      // is in the table, so no scan announces more than 4,096 different serials in all.
      const announced = new Set();
      for (let scans = 1; ; scans++) {
        for (const s of await scan()) announced.add(s);
        assert.ok(announced.size <= 4096, `${announced.size} devices announced`);
        if (await fullLines() > 0) break;
        assert.ok(scans < 20, `the table is not full after ${scans} scans: ${announced.size} devices announced`);
      }
      assert.equal(announced.size, 4096);
      // A scan on a full table: only devices already in it, and one line.
      const before = await fullLines();
      const next = await scan();
      assert.ok([...next].every((s) => announced.has(s)), 'a device announced on a full table was not in it');
      assert.equal(await fullLines(), before + 1);
      const lines = await prog.settled(page, 0);
      assert.deepEqual(lines.filter((l) => l.startsWith('Scan: ') && !line.test(l)), [], lines.join('\n'));
    } finally {
      page.ws.terminate();
      await prog.stop();
      f.stop();
    }
  });
});
