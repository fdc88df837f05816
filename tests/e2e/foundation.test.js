'use strict';
// The program's shell: start-up, HTTP rules, WebSocket handshake and session, exit timer,
// interface list. Runs inside a fresh workstation namespace.
const { netnsSuite, startProgram, connectPage, msg, sleep, WINE } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const nodeNet = require('node:net');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { frame, rawWebSocket, json } = require('../lib/rawws');
const { setUp } = require('../lib/setup');

// One raw HTTP/1.1 exchange, so that headers go out exactly as written.
function rawRequest(text) {
  return new Promise((resolve, reject) => {
    const s = nodeNet.connect(11102, '127.0.0.1');
    const chunks = [];
    s.on('connect', () => s.write(text));
    s.on('data', (d) => {
      chunks.push(d);
      // A switch of protocols never ends by itself: the head is all we want of it.
      const got = Buffer.concat(chunks);
      if (got.toString('latin1').startsWith('HTTP/1.1 101') && got.includes('\r\n\r\n')) { s.destroy(); resolve(got); }
    });
    s.on('end', () => resolve(Buffer.concat(chunks)));
    s.on('error', reject);
    s.setTimeout(5000, () => { s.destroy(); resolve(Buffer.concat(chunks)); });
  });
}

function get(path, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: 11102, path, method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The log comes through its own pipe and may trail the page's messages: a selection whose log
// line is awaited marks the point up to which everything the session did has been logged.
let markers = 0;
async function logMark(prog, page) {
  const name = `mark${++markers}`;
  page.sendJson(msg.discovery('selectAddress', { Name: name, IpNet: '1.2.3.4/8' }));
  await page.next((x) => x.Cmd === 'discoveryClear');
  await prog.waitLog(new RegExp(`&\\{${name} `));
}
const withoutMarks = (l) => !/^Discovery Selected Address is now: &\{mark\d+ /.test(l);

// The session's first line comes while the test goes on; the comparisons leave it out.
const notConnected = (l) => l !== 'Discovery websocket connected';
// So may the "EOF" of the page that the previous test dropped.
const notEarlierEnd = (l) => l !== 'EOF';

const upgradeHeaders = (extra = {}) => ({
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
  ...extra,
});

describe('HTTP rules', () => {
  const bed = setUp(net);
  let prog;
  before(async () => ({ prog } = await bed.ready));

  test('start-up lines and the browser opened on the program\'s own address', async () => {
    const lines = await prog.startup();
    assert.equal(lines[0], 'KelvaWebSrv v1.3.8.227-c12a3b1');
    assert.equal(lines[1], 'Starting server at port 11102');
    assert.match(prog.log(), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d KelvaWebSrv /);
    for (let i = 0; i < 100 && !prog.browserUrl(); i++) await sleep(50);
    assert.equal(prog.browserUrl(), 'http://localhost:11102');
  });

  test('"/" and "/embed/" give the page, which loads version.js', async () => {
    for (const p of ['/', '/embed/']) {
      const r = await get(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', p);
      assert.match(r.body.toString(), /<script src="version\.js"><\/script>/, p);
    }
  });

  test('a path ending in /index.html is sent to "./"', async () => {
    const r = await get('/embed/index.html');
    assert.equal(r.status, 301);
    assert.equal(r.headers.location, './');
  });

  test('content types by extension', async () => {
    const cases = [
      ['/embed/frontPage.css', 'text/css; charset=utf-8'],
      ['/embed/frontPage.js', 'text/javascript; charset=utf-8'],
    ];
    for (const [p, type] of cases) {
      const r = await get(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers['content-type'], type, p);
    }
  });

  // The page is an ES module that imports its parts from files beside it: every file of that
  // graph, found by following the imports from the page, comes as JavaScript and byte for byte
  // as in the source tree.
  test('the page\'s script and every module it imports are served as JavaScript', async () => {
    const page = (await get('/')).body.toString();
    const entry = page.match(/<script type="module" src="([^"]+)"><\/script>/);
    assert.ok(entry, 'the page loads its script as a module');
    const seen = new Set();
    const todo = [entry[1]];
    while (todo.length) {
      const p = todo.shift();
      if (seen.has(p)) continue;
      seen.add(p);
      const r = await get(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers['content-type'], 'text/javascript; charset=utf-8', p);
      const file = path.join(__dirname, '..', '..', 'src', 'embed', 'web', p.replace('/embed/', ''));
      assert.ok(r.body.equals(fs.readFileSync(file)), p);
      for (const m of r.body.toString().matchAll(/^import [^;]* from "\.\/([^"]+)";$/gm)) todo.push(`/embed/${m[1]}`);
    }
    assert.ok(seen.size > 5, [...seen].join(', '));
  });

  test('/version.js is exactly the 18 bytes, for any method and query', async () => {
    for (const [p, method] of [['/version.js', 'GET'], ['/version.js?x=1', 'GET'], ['/version.js', 'POST']]) {
      const r = await get(p, { method });
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(r.body.toString('latin1'), 'version = "v1.3.8"');
      assert.equal(r.body.length, 18);
    }
  });

  test('everything else is an empty 200', async () => {
    for (const p of ['/embed', '/favicon.ico', '/version', '/anything/else']) {
      const r = await get(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.body.length, 0, p);
    }
  });

  test('a missing page file is a 404, and the firmware images are not reachable', async () => {
    for (const p of ['/embed/nope.js', '/embed/Zuro_Frmw_1.10.16.hex', '/embed/../embed/missing']) {
      const r = await get(p);
      assert.equal(r.status, 404, p);
      assert.match(r.body.toString(), /^404 page not found/, p);
    }
  });

  test('byte ranges: one range, several ranges, and a range past the end', async () => {
    const whole = (await get('/embed/index.html'.replace('index.html', ''))).body;
    const one = await get('/embed/', { headers: { Range: 'bytes=2-9' } });
    assert.equal(one.status, 206);
    assert.equal(one.headers['content-range'], `bytes 2-9/${whole.length}`);
    assert.deepEqual(one.body, whole.subarray(2, 10));

    const suffix = await get('/embed/', { headers: { Range: 'bytes=-5' } });
    assert.equal(suffix.status, 206);
    assert.deepEqual(suffix.body, whole.subarray(whole.length - 5));

    const many = await get('/embed/', { headers: { Range: 'bytes=0-3,10-12' } });
    assert.equal(many.status, 206);
    const m = many.headers['content-type'].match(/^multipart\/byteranges; boundary=(\S+)$/);
    assert.ok(m, many.headers['content-type']);
    const parts = many.body.toString('latin1').split(`--${m[1]}`);
    assert.equal(parts.length, 4); // preamble, two parts, closing "--"
    assert.match(parts[1], new RegExp(`Content-Range: bytes 0-3/${whole.length}`));
    assert.ok(parts[1].endsWith(`\r\n\r\n${whole.subarray(0, 4).toString('latin1')}\r\n`));
    assert.ok(parts[2].endsWith(`\r\n\r\n${whole.subarray(10, 13).toString('latin1')}\r\n`));

    const past = await get('/embed/', { headers: { Range: `bytes=${whole.length + 10}-` } });
    assert.equal(past.status, 416);
    assert.equal(past.headers['content-range'], `bytes */${whole.length}`);
  });

  test('only the exact header value "websocket" is an upgrade', async () => {
    const elsewhere = await get('/embed/', { headers: upgradeHeaders({ Origin: 'http://127.0.0.1:11102' }) });
    assert.equal(elsewhere.status, 200);
    assert.equal(elsewhere.body.length, 0);

    const capital = await get('/', { headers: upgradeHeaders({ Upgrade: 'WebSocket', Origin: 'http://127.0.0.1:11102' }) });
    assert.equal(capital.status, 200);
    assert.match(capital.body.toString(), /Kelva Firmware Updater/);
  });

  test('a second copy logs the listen error and ends with status 1', async () => {
    const second = startProgram({ waitReady: false });
    const { code } = await second.exited;
    assert.equal(code, 1);
    // The description is the system's own. Windows' text for WSAEADDRINUSE (10048) starts "Only
    // one usage of each socket address"; Wine has no texts for the Winsock codes, so the library
    // falls back to the number.
    assert.match(second.log(), WINE
      ? /listen tcp 127\.0\.0\.1:11102: (Only one usage of each socket address|Unknown error \(10048\))/
      : /address already in use/i);
    // The browser was opened first; it is not waited for, so its record may come a little later.
    for (let i = 0; i < 100 && !second.browserUrl(); i++) await sleep(50);
    assert.equal(second.browserUrl(), 'http://localhost:11102');
  });

  // Last in this group: the accepted handshakes end without a close frame, which arms the exit timer.
  test('the handshake needs an Origin of this very host and port', async () => {
    const cases = [
      [undefined, 403],
      ['null', 403],
      ['not a url', 403],
      ['http://evil.example', 403],
      ['http://127.0.0.1:8080', 403],
      ['http://localhost:11102', 403], // Host says 127.0.0.1:11102
      ['http://127.0.0.1:11102', 101],
      ['HTTP://127.0.0.1:11102/some/page', 101],
    ];
    for (const [origin, want] of cases) {
      const headers = [
        'GET / HTTP/1.1', 'Host: 127.0.0.1:11102', 'Connection: Upgrade', 'Upgrade: websocket',
        'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
      ];
      if (origin !== undefined) headers.push(`Origin: ${origin}`);
      const answer = await rawRequest(`${headers.join('\r\n')}\r\n\r\n`);
      const status = Number(answer.toString('latin1').split(' ')[1]);
      assert.equal(status, want, `Origin ${origin}`);
    }
  });

});

describe('start-up failures', () => {
  test('a browser that cannot be started ends the program with status 1 before it listens', async () => {
    const p = startProgram({ waitReady: false, env: { BROWSER: '/nonexistent/browser' } });
    const { code } = await p.exited;
    assert.equal(code, 1);
    assert.match(p.log(), /nonexistent/);
    assert.doesNotMatch(p.log(), /websocket/);
  });
});

describe('WebSocket session', () => {
  const bed = setUp(net);
  let prog;
  before(async () => ({ prog } = await bed.ready));

  test('the interface list holds the veth address and never loopback', async () => {
    const page = await connectPage();
    page.sendJson(msg.discovery('getAddressList'));
    const m = await page.next((x) => x.Cmd === 'addressList');
    assert.deepEqual(m, { Cmd: 'addressList', Data: [{ Name: net.iface, IpNet: net.wsCidr }] });
    page.ws.terminate();
  });

  test('selectAddress logs the choice and answers discoveryClear, twice for twice', async () => {
    const page = await connectPage();
    for (let i = 0; i < 2; i++) page.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: net.wsCidr }));
    for (let i = 0; i < 2; i++) assert.deepEqual(await page.next(), { Cmd: 'discoveryClear', Data: null });
    const want = `Discovery Selected Address is now: &{${net.iface} ${net.wsCidr}}`;
    await logMark(prog, page);
    assert.equal(prog.lines().filter((l) => l === want).length, 2);
    page.ws.terminate();
  });

  test('text that is not JSON gives one "unmarshall: " line and the session goes on', async () => {
    const page = await connectPage();
    const before = prog.lines().filter((l) => l.startsWith('unmarshall: ')).length;
    page.send('this is not json');
    page.sendJson(msg.discovery('getAddressList'));
    await page.next((x) => x.Cmd === 'addressList');
    await logMark(prog, page);
    assert.equal(prog.lines().filter((l) => l.startsWith('unmarshall: ')).length, before + 1);
    page.ws.terminate();
  });

  test('a 1500-byte message is read as two pieces: two "unmarshall: " lines and nothing else', async () => {
    const page = await connectPage();
    const before = prog.lines().length;
    const big = JSON.stringify(msg.discovery('getAddressList', { Pad: 'x'.repeat(1500) })).slice(0, 1500);
    assert.equal(big.length, 1500);
    page.send(big);
    await logMark(prog, page);
    const added = prog.lines().slice(before).filter(notConnected).filter(notEarlierEnd).filter(withoutMarks);
    assert.equal(added.filter((l) => l.startsWith('unmarshall: ')).length, 2, added.join('\n'));
    assert.equal(added.length, 2, added.join('\n'));
    assert.equal(page.received.length, 1);
    page.ws.terminate();
  });

  test('messages for no handler are dropped without answer or log line', async () => {
    const page = await connectPage();
    const before = prog.lines().length;
    for (const m of [
      { Type: 'Discovery', Payload: {} },
      { Payload: {} },
      { Type: 5, Payload: { Cmd: 'getAddressList' } },
      msg.frmw('FrmwUpdate'),
      msg.frmw('nothing'),
    ]) page.sendJson(m);
    page.sendJson(msg.discovery('getAddressList'));
    const first = await page.next();
    assert.equal(first.Cmd, 'addressList');
    await logMark(prog, page);
    assert.deepEqual(prog.lines().slice(before).filter(notConnected).filter(notEarlierEnd).filter(withoutMarks), []);
    page.ws.terminate();
  });

  test('hundreds of pages that connect, ask and drop at once, four at a time, are each answered', async () => {
    // A page that stays keeps the exit timer away; the others end without a close frame.
    const stays = await connectPage();
    const N = 600;
    let started = 0;
    const worker = async () => {
      while (started < N) {
        started++;
        const raw = await rawWebSocket();
        assert.equal(raw.status, 101);
        await raw.send(frame(JSON.stringify(msg.discovery('getAddressList'))));
        assert.equal(json(await raw.next()).Cmd, 'addressList');
        await raw.end();
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    stays.sendJson(msg.discovery('getAddressList'));
    assert.equal((await stays.next((x) => x.Cmd === 'addressList')).Cmd, 'addressList');
    assert.equal(prog.proc.exitCode, null, prog.log());
    // Every session this program opened has logged its end before the next case reads the log
    // (under Wine the console trails the program by hundreds of lines). A session's first line
    // comes before its answer, so after the mark every session so far has its first line in.
    await logMark(prog, stays);
    const opened = prog.lines().filter((l) => l === 'Discovery websocket connected').length;
    stays.ws.terminate();
    const ended = () => prog.lines().filter((l) => l === 'EOF' || /^websocket \S+: session ended: /.test(l)).length;
    await prog.logged(0, () => ended() === opened, 60000);
  });

  test('a bad envelope ends only that session, with one log line naming the peer', async () => {
    const other = await connectPage();
    for (const bad of ['[]', 'null', '5', '{"Type":"discovery"}', '{"Type":"frmw","Payload":[]}', '{"Type":"frmw","Payload":{"Cmd":5}}']) {
      const page = await connectPage();
      const before = prog.lines().length;
      const port = page.ws._socket.localPort;
      page.send(bad);
      const { code } = await page.closed;
      assert.equal(code, 1000, bad);
      await prog.waitLog(new RegExp(`127\\.0\\.0\\.1:${port}`));
      const added = prog.lines().slice(before).filter(notConnected);
      assert.equal(added.length, 1, `${bad}: ${added.join('\n')}`);
      assert.match(added[0], new RegExp(`127\\.0\\.0\\.1:${port}`), bad);
    }
    // The process and the other session go on.
    other.sendJson(msg.discovery('getAddressList'));
    assert.equal((await other.next()).Cmd, 'addressList');
    other.ws.terminate();
  });
});

describe('exit timer', () => {
  const bed = setUp(net, { program: false }); // each case's program ends with the case
  test('closing the last page: "EOF", 5 s later "Disconnected! -> Good by" and status 0', async () => {
    const prog = await bed.own(startProgram()).ready;
    const page = await connectPage();
    page.sendJson(msg.discovery('getAddressList'));
    await page.next();
    const t0 = Date.now();
    await page.close();
    const { code } = await prog.exited;
    const waited = Date.now() - t0;
    assert.equal(code, 0);
    const lines = prog.lines();
    assert.ok(lines.includes('EOF'));
    assert.equal(lines.at(-1), 'Disconnected! -> Good by');
    assert.ok(waited >= 4500, `ended after ${waited} ms`);
  });

  test('a reload keeps the program alive, and so does a message on a third session', async () => {
    const prog = await bed.own(startProgram()).ready;
    const a = await connectPage();
    const b = await connectPage();
    await a.close();
    await sleep(3000);
    await b.close();
    // Within 5 s of the second end of stream, a new page speaks.
    const c = await connectPage();
    c.sendJson(msg.discovery('getAddressList'));
    await c.next();
    await sleep(6000);
    assert.equal(prog.proc.exitCode, null, prog.log());
    assert.ok(!prog.log().includes('Good by'));
    c.ws.terminate();
  });
});

describe('interface list without a usable interface', () => {
  test('"Data" is null when no interface is up and broadcast-capable', async () => {
    const prog = await startProgram().ready;
    execFileSync('ip', ['link', 'set', 'dev', net.iface, 'down']);
    try {
      const page = await connectPage();
      page.sendJson(msg.discovery('getAddressList'));
      assert.deepEqual(await page.next(), { Cmd: 'addressList', Data: null });
      page.ws.terminate();
    } finally {
      execFileSync('ip', ['link', 'set', 'dev', net.iface, 'up']);
      await prog.stop();
    }
  });
});
