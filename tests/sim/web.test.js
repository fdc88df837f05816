'use strict';
// The simulated TP-Link web interface: every request recorded, the key installation through it
// (log on as a user the CLI made, multipart upload), the 404 mode, and the server off.
const { netnsSuite } = require('../lib/testbed');

const net = netnsSuite();
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startSim } = require('./control');
const { tcpClient, connectError } = require('./testkit');

const settings = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'KelvaWebSrv.json'), 'utf8'));
const PASSWORD = process.env.KELVA_SWITCH_PASSWORD ?? settings.switchPassword;
const WEB = settings.webUserPassword;
const KEY = settings.sshPublicKey;

const DEVICES = [
  { serial: 'T1A0000001', version: '1.8.3', ip: '10.77.0.20' },
  { serial: 'Z2A0000002', version: '1.8.0', ip: '10.77.0.30', faults: { web404: true } },
  { serial: 'T1A0000003', version: '1.8.3', ip: '10.77.0.40', faults: { webOff: true } },
  { serial: 'W1A0000004', version: '1.8.3', ip: '10.77.0.50' },
];

let sim;
before(async () => { sim = await startSim(net, { devices: DEVICES }); });
after(async () => { await sim.stop(); });

function request(ip, method, urlPath, { headers = {}, body = null } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: ip, port: 80, method, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function cli(ip, commands) {
  const c = await tcpClient(ip, 23);
  await c.until(/Press any key/);
  c.write('\r');
  await c.until(/User:$/);
  c.write('TManager\r');
  await c.until(/Password:$/);
  c.write(`${PASSWORD}\r`);
  await c.until(/>$/);
  c.write('enable\r');
  await c.until(/#$/);
  for (const line of commands) { c.write(`${line}\r`); await c.until(/#$/); }
  c.write('logout\r');
  await c.closed;
}

const logonBody = (user, pw) => `logon=Login&password=${encodeURIComponent(pw)}&username=${user}`;
function keyBody(key) {
  const boundary = 'b0undary7e3a';
  return {
    type: `multipart/form-data; boundary=${boundary}`,
    body: `--${boundary}\r\nContent-Disposition: form-data; name="filename"; filename="key.pub"\r\nContent-Type: application/octet-stream\r\n\r\n${key}\r\n--${boundary}--\r\n`,
  };
}

test('the key installation: log on as the user the CLI made, upload, key page, log off; every request recorded', async () => {
  await cli('10.77.0.20', ['con', `u n kelva pr a p ${WEB}`, 'ip ssh server', 'ip http server', 'end']);
  const form = logonBody('kelva', WEB);
  const r1 = await request('10.77.0.20', 'POST', '/logon/LogonRpm.htm', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(form) }, body: form,
  });
  assert.equal(r1.status, 200);
  const k = keyBody(KEY);
  await request('10.77.0.20', 'POST', '/userRpm/Sshv2KeyDownloadAdRpm', { headers: { 'Content-Type': k.type }, body: k.body });
  await request('10.77.0.20', 'GET', '/userRpm/Sshv2KeyTempRpm.htm');
  await request('10.77.0.20', 'GET', '/userRpm/Logout.htm');
  await sim.waitJournal((e) => e.kind === 'http' && e.path === '/userRpm/Logout.htm');
  const reqs = sim.journal().filter((e) => e.kind === 'http' && e.switchIp === '10.77.0.20');
  assert.deepEqual(reqs.map((e) => [e.method, e.path, e.status]), [
    ['POST', '/logon/LogonRpm.htm', 200],
    ['POST', '/userRpm/Sshv2KeyDownloadAdRpm', 200],
    ['GET', '/userRpm/Sshv2KeyTempRpm.htm', 200],
    ['GET', '/userRpm/Logout.htm', 200],
  ]);
  assert.equal(reqs[0].body, form);
  assert.equal(reqs[0].headers['content-type'], 'application/x-www-form-urlencoded');
  assert.equal(reqs[0].loggedOn, 'kelva');
  assert.equal(reqs[1].body, k.body);
  assert.deepEqual(reqs[1].parts, [{ name: 'filename', filename: 'key.pub', type: 'application/octet-stream', content: KEY }]);
  const sw = (await sim.state('T1A0000001')).switches[0];
  assert.equal(sw.sshKey, KEY);
  assert.equal(sw.kelvaPassword, WEB);
  assert.equal(sw.ssh, true);
});

test('an upload without a good log-on installs nothing', async () => {
  await sim.update('T1A0000001', { faults: {} });
  const form = logonBody('kelva', `${WEB}x`);
  await request('10.77.0.20', 'POST', '/logon/LogonRpm.htm', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form });
  const k = keyBody('ssh-rsa AAAA other');
  await request('10.77.0.20', 'POST', '/userRpm/Sshv2KeyDownloadAdRpm', { headers: { 'Content-Type': k.type }, body: k.body });
  const e = await sim.waitJournal((x) => x.kind === 'http' && x.body === k.body);
  assert.equal(e.keyInstalled, undefined);
  assert.equal((await sim.state('T1A0000001')).switches[0].sshKey, KEY, 'the earlier key stays');
});

test('a refused log-on is answered with the log-on page again; so is every log-on with webLogonRefused', async () => {
  for (const [faults, pw] of [[{}, `${WEB}x`], [{ webLogonRefused: true }, WEB]]) {
    await sim.update('T1A0000001', { faults });
    const r = await request('10.77.0.20', 'POST', '/logon/LogonRpm.htm', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: logonBody('kelva', pw) });
    assert.equal(r.status, 200);
    assert.match(r.body, /<input type="password" name="password">/);
  }
  await sim.update('T1A0000001', { faults: { webLogonRefused: null } });
});

test('404 mode, and a status of choice, answer every request so and still record it', async () => {
  for (const [status, faults] of [[404, null], [500, { web404: null, webStatus: 500 }]]) {
    if (faults) await sim.update('Z2A0000002', { faults });
    for (const ip of ['10.77.0.30', '10.77.0.31']) {
      const mark = sim.mark();
      const r = await request(ip, 'POST', '/logon/LogonRpm.htm', { body: 'logon=Login' });
      assert.equal(r.status, status);
      const e = await sim.waitJournal((x) => x.kind === 'http' && x.switchIp === ip, 5000, mark);
      assert.equal(e.body, 'logon=Login');
      assert.equal(e.status, status);
    }
  }
});

test('a web server that is off refuses connections; the CLI switches it off and on; Aruba switches have none', async () => {
  assert.equal(await connectError('10.77.0.40', 80), 'ECONNREFUSED');
  assert.equal(await connectError('10.77.0.50', 80), 'ECONNREFUSED');
  await cli('10.77.0.20', ['con', 'no ip http server', 'end']);
  assert.equal(await connectError('10.77.0.20', 80), 'ECONNREFUSED');
  assert.equal((await sim.state('T1A0000001')).switches[0].http, false);
  await cli('10.77.0.20', ['con', 'ip http server', 'end']);
  assert.equal((await request('10.77.0.20', 'GET', '/nothing')).status, 404);
  await sim.update('T1A0000003', { faults: { webOff: false } });
  assert.equal((await request('10.77.0.40', 'GET', '/')).status, 200);
});
