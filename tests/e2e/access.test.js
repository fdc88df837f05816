'use strict';
// Who may reach the program: the loopback addresses by default, every address with the setting
// "listen" "all"; in both, a "Host" header that only this machine can have written (DNS
// rebinding gets 403).
const { netnsSuite, startProgram, connectPage, msg, ROOT } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const nodeNet = require('node:net');
const { spawn } = require('node:child_process');
const { frame, rawWebSocket, json } = require('../lib/rawws');
const { setUp } = require('../lib/setup');

const SETTINGS = JSON.parse(fs.readFileSync(path.join(ROOT, 'config', 'KelvaWebSrv.json'), 'utf8'));
const hasIPv6Loopback = () => fs.existsSync('/proc/net/if_inet6') && /\blo$/m.test(fs.readFileSync('/proc/net/if_inet6', 'utf8'));

function get(pathName, hostHeader, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port: 11102, path: pathName, headers: { Host: hostHeader }, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

// Whether a TCP connection to ip:11102 from this namespace is accepted.
function connects(ip) {
  return new Promise((resolve) => {
    const s = nodeNet.connect(11102, ip);
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', (e) => resolve(e.code));
  });
}

// Another host of the site: an address of its own in the device namespace.
const SITE_HOST = '10.77.0.250';
before(() => net.execDev(['ip', 'addr', 'add', `${SITE_HOST}/24`, 'dev', net.devIface]));
after(() => net.execDev(['ip', 'addr', 'del', `${SITE_HOST}/24`, 'dev', net.devIface]));

// A page on that host at ws://10.77.0.1:11102/: what it got, as text ("error ECONNREFUSED", or
// the first message).
function pageFromDeviceNamespace() {
  const ws = path.join(ROOT, 'node_modules', 'ws');
  const script = `
    const WebSocket = require(${JSON.stringify(ws)});
    const ws = new WebSocket('ws://10.77.0.1:11102/', { origin: 'http://10.77.0.1:11102', handshakeTimeout: 20000 });
    ws.on('open', () => ws.send(${JSON.stringify(JSON.stringify(msg.discovery('getAddressList')))}));
    ws.on('message', (d) => { console.log(d.toString()); ws.terminate(); process.exit(0); });
    ws.on('error', (e) => { console.log('error ' + (e.code || e.message)); process.exit(0); });
    ws.on('unexpected-response', (req, res) => { console.log('status ' + res.statusCode); process.exit(0); });`;
  const [cmd, args] = net.devArgv([process.execPath, '-e', script]);
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('error', reject);
    p.on('close', () => resolve(out.trim()));
  });
}

describe('by default', () => {
  const bed = setUp(net, { pages: 1 });
  let prog;
  before(async () => ({ prog } = await bed.ready));

  test('the WebSocket handshake needs a Host that only this machine writes', async () => {
    const cases = [
      // [connect to, Host, Origin, status]
      ['127.0.0.1', 'rebind.evil.example:11102', 'http://rebind.evil.example:11102', 403],
      ['127.0.0.1', 'rebind.evil.example:11102', 'http://localhost:11102', 403],
      ['127.0.0.1', 'localhost.evil.example:11102', 'http://localhost.evil.example:11102', 403],
      ['127.0.0.1', 'localhost', 'http://localhost', 403],
      ['127.0.0.1', 'localhost:11102', 'http://localhost:11102', 101],
      ['127.0.0.1', 'LOCALHOST:11102', 'http://localhost:11102', 101],
      ['127.0.0.1', '127.0.0.1:11102', 'http://127.0.0.1:11102', 101],
      ['127.0.0.1', '10.77.0.1:11102', 'http://10.77.0.1:11102', 101],
      ['127.0.0.1', '[::1]:11102', 'http://[::1]:11102', 101],
      ['127.0.0.1', '[::1]:11102', 'http://127.0.0.1:11102', 403],  // the Origin rule still holds
    ];
    if (hasIPv6Loopback()) cases.push(['::1', '[::1]:11102', 'http://[::1]:11102', 101]);
    for (const [host, hostHeader, origin, want] of cases) {
      const raw = await rawWebSocket({ host, hostHeader, origin });
      assert.equal(raw.status, want, `${host} Host ${hostHeader} Origin ${origin}`);
      if (want === 101) {
        await raw.send(frame(JSON.stringify(msg.discovery('getAddressList'))));
        assert.equal(json(await raw.next()).Cmd, 'addressList');
      } else {
        await raw.closed;
      }
      await raw.end();
    }
  });

  test('so do the page files and the version script', async () => {
    for (const p of ['/', '/embed/frontPage.js', '/version.js', '/anything']) {
      assert.equal(await get(p, 'rebind.evil.example:11102'), 403, p);
      assert.equal(await get(p, 'localhost:11102'), 200, p);
      assert.equal(await get(p, '10.77.0.1:11102'), 200, p);
    }
  });

  test('only the loopback addresses listen', async () => {
    assert.equal(await connects('127.0.0.1'), true);
    if (hasIPv6Loopback()) assert.equal(await connects('::1'), true);
    // The site address of this very machine, and another host of the site.
    assert.equal(await connects(net.wsIp), 'ECONNREFUSED');
    assert.equal(await pageFromDeviceNamespace(), 'error ECONNREFUSED');
    assert.ok(!(await prog.startup()).some((l) => /every address/.test(l)), prog.log());
  });
});

describe('with "listen" "all"', () => {
  // Starts the program with `env` and checks it serves every address.
  async function checkEveryAddress(env) {
    const prog = await startProgram({ env }).ready;
    const keeper = await connectPage();
    try {
      await servesEveryAddress(prog);
    } finally {
      keeper.ws.terminate();
      await prog.stop();
    }
  }

  async function servesEveryAddress(prog) {
    const lines = await prog.startup();
    assert.equal(lines[1], 'Starting server at port 11102');
    assert.equal(lines[2], 'Listening on every address (setting "listen")');
    assert.equal(lines.filter((l) => /every address/.test(l)).length, 1);
    const answer = await pageFromDeviceNamespace();
    assert.deepEqual(JSON.parse(answer), { Cmd: 'addressList', Data: [{ Name: net.iface, IpNet: net.wsCidr }] });
    // A name is still refused from anywhere.
    assert.equal(await get('/', 'kelva-workstation:11102', net.wsIp), 403);
    assert.equal(await get('/', '10.77.0.1:11102', net.wsIp), 200);
    // No secret setting's value is in the log.
    for (const name of ['switchPassword', 'webUserPassword', 'snmpPassPhrase', 'sshPublicKey']) assert.ok(!prog.log().includes(SETTINGS[name]), `${name} was logged`);
  }

  test('from the environment: another host of the site is served, and the start-up log says so', async () => {
    await checkEveryAddress({ KELVA_LISTEN: 'all' });
  });

  test('from the settings file, unless the environment says otherwise', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-listen-'));
    const file = path.join(dir, 'settings.json');
    fs.writeFileSync(file, JSON.stringify({ ...SETTINGS, listen: 'all' }));
    await checkEveryAddress({ KELVA_SETTINGS: file });

    // [value, the start-up line after "Starting server at port 11102", if any]
    const others = [
      ['loopback', undefined],
      ['ALL', 'Setting listen is neither "all" nor "loopback": listening on the loopback addresses'],
    ];
    for (const [value, line] of others) {
      const loopback = await startProgram({ env: { KELVA_SETTINGS: file, KELVA_LISTEN: value } }).ready;
      try {
        assert.equal(await connects(net.wsIp), 'ECONNREFUSED', value);
        assert.equal(await connects('127.0.0.1'), true, value);
        assert.equal((await loopback.startup())[2], line, value);
        assert.ok(!loopback.log().includes(value), 'the value is not logged');
      } finally {
        await loopback.stop();
      }
    }
  });
});
