'use strict';
// The page's connection against hostile or broken peers: messages that no page sends, bytes cut
// and joined in every way TCP allows, and a page that stops reading. Nothing of it may end the
// process, stall another page or hold a lock.
const { netnsSuite, connectPage, msg, smallTcpBuffers } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { hexImage } = require('../lib/frmw');
const { setUp } = require('../lib/setup');
const { frame, closeFrame, rawWebSocket, isText, json, closeCode } = require('../lib/rawws');

const GET_ADDRESS_LIST = JSON.stringify(msg.discovery('getAddressList'));
const isUnmarshall = (l) => l.startsWith('unmarshall: ');
const sessionEnded = (port) => new RegExp(`^websocket 127\\.0\\.0\\.1:${port}: session ended: `);

// Files in ./Frmw/ whose listing is far longer than 4096 bytes.
const LONG_NAMES = Array.from({ length: 40 }, (_, i) => `Tovi_Frmw_1.8.4_${'x'.repeat(150)}_${String(i).padStart(2, '0')}.hex`);

const IMAGE = hexImage({ model: 'Tovi', version: '1.8.4', size: 1300 });
// a page open for the whole file: the program does not end between the tests
const bed = setUp(net, { frmw: Object.fromEntries(LONG_NAMES.map((name) => [name, IMAGE])), pages: 1 });
let prog;
before(async () => ({ prog } = await bed.ready));

// The program still answers a new page.
async function stillServes() {
  assert.equal(prog.proc.exitCode, null, prog.log());
  const page = await connectPage();
  page.sendJson(msg.discovery('getAddressList'));
  assert.equal((await page.next((m) => m.Cmd === 'addressList')).Cmd, 'addressList');
  page.ws.terminate();
}

// The log lines since line `from`, once everything the session of `page` logged for what it was
// sent so far is in. An unterminated JSON text naming the barrier makes the session log one
// "unmarshall: " line that quotes it, after all the others; that line is left out. Unlike a
// plain text that is not JSON, it cannot be mistaken for the lines of a message under test.
let barriers = 0;
async function settled(page, from) {
  const name = `barrier-${++barriers}`;
  const mark = `last read: '"${name}'`;
  page.send(`"${name}`);
  await prog.logged(0, (ls) => ls.some((l) => l.includes(mark)), 60000);
  return prog.lines().slice(from).filter((l) => !l.includes(mark));
}

// A raw client as `settled` needs it.
const barrierOf = (raw) => ({ send: (text) => raw.send(frame(text)) });

describe('hostile page messages', () => {
  // expect: { unmarshall: n } the session goes on after n "unmarshall: " lines (and nothing
  // that ends it); 'fault' the session ends with one line naming the peer and a close frame of
  // 1000; 'handler' the command's handler decides: it goes on or ends as on a fault, never more.
  const deep = '['.repeat(100000);
  const padded = GET_ADDRESS_LIST.padEnd(1024, ' ');
  const cases = [
    ['a number too large for a double', '1e400', { unmarshall: 1 }],
    ['its negative', '-1e400', { unmarshall: 1 }],
    ['a huge number deep in a command', '{"Type":"discovery","Payload":{"Cmd":"x","Data":{"n":1e999}}}', { unmarshall: 1 }],
    ['a huge number in the second 1024-byte piece', `${'x'.repeat(1024)}[1e400]`, { unmarshall: 2 }],
    ['a huge number in the second piece after a good first one', `${padded}{"n":-1e400}`, { unmarshall: 1, answers: 2 }],
    ['100000 opening brackets', deep, { unmarshall: Math.ceil(deep.length / 1024) }],
    ['a huge second piece', `${padded}${'y'.repeat(64 * 1024)}`, { unmarshall: 64, answers: 2 }],
    ['nesting 500 deep, complete', `${'['.repeat(500)}${']'.repeat(500)}`, 'fault'],
    ['an object nested 150 deep as "Payload"', `{"Type":"discovery","Payload":${'{"a":'.repeat(150)}1${'}'.repeat(150)}}`, { unmarshall: 0 }],
    ['invalid UTF-8 in a binary message', Buffer.from('{"Type":"discovery","Payload":{"Cmd":"\xff\xfe"}}', 'latin1'), { unmarshall: 1 }],
    ['a lone surrogate escape', '{"Type":"discovery","Payload":{"Cmd":"\\ud800"}}', { unmarshall: 1 }],
    ['an empty message', '', { unmarshall: 1 }],
    ['"Payload" an array', '{"Type":"discovery","Payload":[]}', 'fault'],
    ['"Payload" a text', '{"Type":"frmw","Payload":"x"}', 'fault'],
    ['"Type" an array', '{"Type":["discovery"],"Payload":{"Cmd":"getAddressList"}}', { unmarshall: 0 }],
    ['"Cmd" a number (discovery)', '{"Type":"discovery","Payload":{"Cmd":5}}', 'handler'],
    ['"Cmd" a number (frmw)', '{"Type":"frmw","Payload":{"Cmd":5}}', 'handler'],
    ['"Cmd" null (frmw)', '{"Type":"frmw","Payload":{"Cmd":null}}', 'handler'],
    ['no "Cmd" (frmw)', '{"Type":"frmw","Payload":{}}', 'handler'],
    ['"Data" an array', '{"Type":"discovery","Payload":{"Cmd":"selectAddress","Data":["eth0","10.0.0.1/8"]}}', 'handler'],
    ['"Data" members of the wrong types', '{"Type":"discovery","Payload":{"Cmd":"selectAddress","Data":{"Name":5,"IpNet":[]}}}', 'handler'],
    ['"Serial" a number', '{"Type":"discovery","Payload":{"Cmd":"identify","Data":{"Serial":5,"On":"on"}}}', 'handler'],
    ['"Data" a text', '{"Type":"discovery","Payload":{"Cmd":"changeip","Data":"10.0.0.1"}}', 'handler'],
    ['"Ip" an object', '{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":{}}}}', 'handler'],
    ['firmware "Data" an array', '{"Type":"frmw","Payload":{"Cmd":"getFrmwFiles","Data":[1,2]}}', 'handler'],
    ['service mode with a number and a truth value', '{"Type":"frmw","Payload":{"Cmd":"ServiceMode","Data":{"Serial":5,"On":true}}}', 'handler'],
    ['an update with a number for a file', '{"Type":"frmw","Payload":{"Cmd":"frmwUpdate","Data":{"File":5,"FileVer":[]}}}', 'handler'],
  ];

  for (const [name, text, expect] of cases) {
    test(name, async () => {
      const page = await connectPage();
      const port = page.ws._socket.localPort;
      const from = prog.lines().length;
      page.send(text);
      page.sendJson(msg.discovery('getAddressList'));
      let served = true;
      try {
        await page.next((m) => m.Cmd === 'addressList', 60000);
      } catch (e) {
        if (!/connection closed/.test(e.message)) throw e;
        served = false;
      }
      if (expect === 'fault' || (expect === 'handler' && !served)) {
        assert.ok(!served, 'the session ends');
        assert.equal((await page.closed).code, 1000);
        await prog.waitLog(new RegExp(`websocket 127\\.0\\.0\\.1:${port}: session ended: `, 'm'));
        const mine = prog.lines().slice(from).filter((l) => l.includes(`127.0.0.1:${port}`));
        assert.equal(mine.length, 1, mine.join('\n'));
      } else {
        assert.ok(served, 'the session goes on');
        const lines = await settled(page, from);
        assert.ok(!lines.some((l) => sessionEnded(port).test(l)), lines.join('\n'));
        if (expect.unmarshall !== undefined) assert.equal(lines.filter(isUnmarshall).length, expect.unmarshall, lines.join('\n'));
        // The request after the message under test is answered too.
        for (let i = 1; i < (expect.answers || 1); i++) await page.next((m) => m.Cmd === 'addressList');
        page.ws.terminate();
      }
      await stillServes();
    });
  }

  test('invalid UTF-8 in a text message ends that connection with 1007, and only that one', async () => {
    const raw = await rawWebSocket();
    assert.equal(raw.status, 101);
    const from = prog.lines().length;
    await raw.send(frame(Buffer.from('{"Type":"discovery","Payload":{"Cmd":"\xff"}}', 'latin1')));
    const close = await raw.next((f) => f.opcode === 8);
    assert.equal(closeCode(close), 1007);
    await raw.closed;
    await prog.waitLog(/The WebSocket frame payload was not valid utf8/);
    assert.ok(!prog.lines().slice(from).some(isUnmarshall));
    await stillServes();
  });
});

describe('framing', () => {
  test('twenty requests in one TCP write: twenty answers, each one text frame', async () => {
    const raw = await rawWebSocket();
    const from = prog.lines().length;
    // 6.6 KB in all: more than the endpoint's read buffer, so that requests straddle its refills.
    const request = JSON.stringify(msg.discovery('getAddressList', { Pad: 'p'.repeat(270) }));
    await raw.send(Buffer.concat(Array.from({ length: 20 }, () => frame(request))));
    for (let i = 0; i < 20; i++) {
      const f = await raw.next();
      assert.ok(f.fin && isText(f), `answer ${i} is one text frame`);
      assert.equal(json(f).Cmd, 'addressList');
    }
    const lines = await settled(barrierOf(raw), from);
    assert.deepEqual(lines.filter(isUnmarshall), []);
    await raw.end();
  });

  // One frame written a few bytes at a time: [what, text, bytes per write, "unmarshall: " lines].
  // A read still gives the whole message, or 1024 bytes of a longer one; either way the request
  // at its start is answered.
  const trickles = [
    ['a request in 3-byte writes is read whole', GET_ADDRESS_LIST, 3, 0],
    ['1500 bytes in 7-byte writes are still read as 1024 and 476', `${GET_ADDRESS_LIST.padEnd(1024, ' ')}${'z'.repeat(476)}`, 7, 1],
  ];
  for (const [name, text, size, unmarshall] of trickles) {
    test(name, async () => {
      const raw = await rawWebSocket();
      const from = prog.lines().length;
      const bytes = frame(text);
      for (let i = 0; i < bytes.length; i += size) {
        await raw.send(bytes.subarray(i, i + size));
        await new Promise((r) => setImmediate(r));
      }
      assert.equal(json(await raw.next()).Cmd, 'addressList');
      const lines = await settled(barrierOf(raw), from);
      assert.equal(lines.filter(isUnmarshall).length, unmarshall, lines.join('\n'));
      await raw.end();
    });
  }

  test('a reply of more than 4096 bytes is one frame', async () => {
    const raw = await rawWebSocket();
    await raw.send(frame(JSON.stringify(msg.frmw('getFrmwFiles', { Type: 'T1' }))));
    const f = await raw.next();
    assert.ok(f.fin && isText(f), 'one text frame');
    assert.ok(f.payload.length > 4096, `${f.payload.length} bytes`);
    const m = json(f);
    assert.equal(m.Cmd, 'FrmwFiles');
    for (const name of LONG_NAMES) assert.equal(m.Data[name], '1.8.4');
    await raw.end();
  });

  test('close frames: 1000 when the program ends a session, and in answer to the page\'s 1000', async () => {
    const faulty = await rawWebSocket();
    await faulty.send(frame('[]'));
    const mine = await faulty.next((f) => f.opcode === 8);
    assert.equal(closeCode(mine), 1000);
    await faulty.closed;

    const leaving = await rawWebSocket();
    await leaving.send(closeFrame(1000));
    const answer = await leaving.next((f) => f.opcode === 8);
    assert.equal(closeCode(answer), 1000);
    await leaving.closed;
  });
});

describe('a page that stops reading', () => {
  // Small TCP buffers in this namespace, so that the kernel can hold only a few tens of KiB of
  // answers for a page that does not read: the answers to the requests below are far more.
  smallTcpBuffers(before, after);

  test('does not hold up another page, and its session ends after 10 s with one line', async () => {
    const stalled = await rawWebSocket({ paused: true });
    const port = stalled.sock.localPort;
    const from = prog.lines().length;
    // 3000 selections, each logged and answered with a 38-byte frame: 114 KB of answers, which
    // the kernel cannot take while nobody reads. Once the last one is logged, the program has
    // run every command and its writes to this page are waiting.
    const N = 3000;
    const requests = Array.from({ length: N }, (_, i) => frame(JSON.stringify(msg.discovery('selectAddress', { Name: `stall${i}`, IpNet: '10.77.0.1/24' }))));
    stalled.sock.write(Buffer.concat(requests));
    await prog.waitLog(new RegExp(`&\\{stall${N - 1} `), 60000);

    // Another page is served meanwhile, through the same lock of the discovery object.
    const other = await connectPage();
    other.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: net.wsCidr }));
    assert.deepEqual(await other.next(), { Cmd: 'discoveryClear', Data: null });
    assert.ok(!sessionEnded(port).test(prog.lines().slice(from).join('\n')), 'served before the limit ran out');

    const [line] = await prog.waitLog(new RegExp(`websocket 127\\.0\\.0\\.1:${port}: session ended: [^\\n]*`), 30000);
    assert.match(line, /did not complete within 10 s/);
    // The connection is shut: the client sees its end once it reads again.
    stalled.sock.resume();
    await stalled.closed;
    const lines = await settled(other, from);
    assert.deepEqual(lines.filter((l) => l.includes(`127.0.0.1:${port}`)), [line]);
    other.ws.terminate();
    await stillServes();
  });
});
