'use strict';
// The simulated switch CLIs over telnet: the TP-Link and Aruba login dialogues byte by byte,
// their prompts, the VLAN 255 name per switch, the configuration lines of the scripts, and faults.
const { netnsSuite } = require('../lib/testbed');

const net = netnsSuite();
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startSim } = require('./control');
const { tcpClient, connectError, udpClient } = require('./testkit');

const settings = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'KelvaWebSrv.json'), 'utf8'));
const PASSWORD = process.env.KELVA_SWITCH_PASSWORD ?? settings.switchPassword;
const SNMP = settings.snmpPassPhrase;
const hex = (bytes) => Buffer.from(bytes).toString('hex');

const DEVICES = [
  { serial: 'Z2A0000001', version: '1.10.16', ip: '10.77.0.20' },
  { serial: 'T1A0000002', version: '1.8.3', ip: '10.77.0.30' },
  { serial: 'T1A0000003', version: '1.7.5', ip: '10.77.0.31', tplinkEnablePassword: true, tplinkBanner: 'stars', tplinkModel: 'T2500G-10TS 2.0' },
  { serial: 'W1A0000004', version: '1.7.5', ip: '10.77.0.40' },
  { serial: 'T1A0000005', version: '1.8.0', ip: '10.77.0.32', faults: { switchStall: true } },
  { serial: 'W2A0000006', version: '1.8.0', ip: '10.77.0.41', faults: { refuseTelnet: true } },
  { serial: 'T1A0000007', version: '1.8.3', ip: '10.77.0.34', faults: { printAfterLogout: 3 } },
  { serial: 'T1A0000008', version: '1.8.3', ip: '10.77.0.35', faults: { floodOptions: true } },
  { serial: 'T1A0000009', version: '1.8.3', ip: '10.77.0.36' },
  { serial: 'W1A0000010', version: '1.7.5', ip: '10.77.0.42' },
];

let sim;
before(async () => { sim = await startSim(net, { devices: DEVICES }); });
after(async () => { await sim.stop(); });

const lines = (ip) => sim.journal().filter((e) => e.kind === 'telnet' && e.switchIp === ip && e.event === 'line').map((e) => e.line);

// Logs in to a TP-Link switch as the program does; resolves with the client at the "#" prompt.
async function tplinkLogin(ip, user, { banner = / the CLI by /, enablePassword = false } = {}) {
  const c = await tcpClient(ip, 23);
  const first = await c.until(/Press any key/);
  assert.equal(hex(c.bytes().subarray(0, 15)), 'fffd1ffffa1801fff0fffd01fffb01', 'DO NAWS, SB TERMINAL-TYPE SEND, DO ECHO, WILL ECHO');
  assert.match(first, banner);
  c.write('\r');
  await c.until(/\r\nUser:$/);
  c.write(`${user}\r`);
  await c.until(/\r\nPassword:$/);
  c.write(`${PASSWORD}\r`);
  await c.until(/\r\nT2500G-10TS>$/);
  c.write('enable\r');
  if (enablePassword) {
    await c.until(/\r\nPassword:$/);
    c.write(`${PASSWORD}\r`);
  }
  await c.until(/\r\nT2500G-10TS#$/);
  return c;
}

test('TP-Link: the login dialogue, prompts, system information and the VLAN 255 name per switch', async () => {
  const cases = [
    { ip: '10.77.0.20', user: 'ZuroManager', id: 'Z2A0000001' },
    { ip: '10.77.0.21', user: 'ZuroManager', id: 'Z2A0000001' }, // the second switch of the Zuro device
    { ip: '10.77.0.30', user: 'TManager', id: 'T1A0000002' },
  ];
  for (const { ip, user, id } of cases) {
    const c = await tplinkLogin(ip, user);
    c.write('s system-i\r');
    const info = await c.until(/\r\nT2500G-10TS#$/);
    const hw = info.split('\n').filter((l) => l.includes('Hardware Version'));
    assert.equal(hw.length, 1);
    assert.equal(hw[0].slice(24), 'T2500G-10TS 1.0\r', 'the model from the 25th byte on');
    for (const [line, prompt] of [['con', /\(config\)#$/], ['vl 255', /\(config-vlan\)#$/], [`n S10.77.0.9${ip.slice(-1)}`, /\(config-vlan\)#$/], ['end', /T2500G-10TS#$/]]) {
      c.write(`${line}\r`);
      await c.until(prompt);
    }
    let sw = (await sim.state(id)).switches.find((s) => s.ip === ip);
    assert.equal(sw.vlan255, `S10.77.0.9${ip.slice(-1)}`);
    assert.equal(sw.saved.vlans[255], '0', 'not saved yet');
    c.write('copy r s\r');
    await c.until(/OK![\s\S]*T2500G-10TS#$/);
    sw = (await sim.state(id)).switches.find((s) => s.ip === ip);
    assert.equal(sw.saved.vlans[255], `S10.77.0.9${ip.slice(-1)}`);
    c.write('logout\r');
    await c.closed;
    assert.deepEqual(lines(ip), [user, PASSWORD, 'enable', 's system-i', 'con', 'vl 255', `n S10.77.0.9${ip.slice(-1)}`, 'end', 'copy r s', 'logout']);
  }
  const zuro = (await sim.state('Z2A0000001')).switches.map((s) => [s.ip, s.vlan255]);
  assert.deepEqual(zuro, [['10.77.0.20', 'S10.77.0.90'], ['10.77.0.21', 'S10.77.0.91']]);
});

test('TP-Link: firmware 1.8.x takes the service address from the VLAN 255 name, 1.7.5 does not', async () => {
  const udp = await udpClient();
  // 1.8.3 (T1A0000002) took S10.77.0.90 in the test before
  await udp.send(Buffer.from('MCU_version'), '10.77.0.90');
  const a = await udp.next();
  assert.equal(a.from, '10.77.0.90');
  assert.equal(a.data.toString(), 'KELVA_Tovi_1.8.3');
  assert.equal((await sim.state('T1A0000002')).serviceIp, '10.77.0.90');
  const c = await tplinkLogin('10.77.0.30', 'TManager');
  for (const line of ['con', 'vl 255', 'n 0', 'end']) { c.write(`${line}\r`); await c.until(/#$/); }
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'service' && e.device === 'T1A0000002' && e.serviceIp === null);
  c.write('logout\r');
  await c.closed;
  // 1.7.5 keeps no service address
  const d = await tplinkLogin('10.77.0.31', 'TManager', { banner: /\*{10}/, enablePassword: true });
  for (const line of ['con', 'vl 255', 'n S10.77.0.95', 'end']) { d.write(`${line}\r`); await d.until(/#$/); }
  d.write('s system-i\r');
  const info = await d.until(/T2500G-10TS#$/);
  assert.equal(info.split('\n').find((l) => l.includes('Hardware Version')).slice(24), 'T2500G-10TS 2.0\r');
  d.write('logout\r');
  await d.closed;
  const st = await sim.state('T1A0000003');
  assert.equal(st.switches[0].vlan255, 'S10.77.0.95');
  assert.equal(st.serviceIp, null);
  await udp.close();
});

test('TP-Link: wrong passwords are asked again, the third ends the connection', async () => {
  const c = await tcpClient('10.77.0.30', 23);
  await c.until(/Press any key/);
  c.write('\r');
  await c.until(/User:$/);
  for (let i = 0; i < 3; i++) {
    c.write('TManager\r');
    await c.until(/Password:$/);
    c.write(`${PASSWORD}x\r`);
    if (i < 2) await c.until(/Login invalid\.[\s\S]*User:$/);
  }
  await c.closed;
  const failed = sim.journal().filter((e) => e.event === 'login-failed' && e.switchIp === '10.77.0.30');
  assert.equal(failed.length, 3);
  // the wrong user with the right password fails too
  const d = await tcpClient('10.77.0.30', 23);
  await d.until(/Press any key/);
  d.write('\r');
  await d.until(/User:$/);
  d.write('ZuroManager\r');
  await d.until(/Password:$/);
  d.write(`${PASSWORD}\r`);
  await d.until(/Login invalid\.[\s\S]*User:$/);
  // unless the device is told to have that user
  await sim.update('T1A0000002', { switchUser: 'ZuroManager' });
  d.write('ZuroManager\r');
  await d.until(/Password:$/);
  d.write(`${PASSWORD}\r`);
  await d.until(/T2500G-10TS>$/);
  await d.close();
  await sim.update('T1A0000002', { switchUser: 'TManager' });
  assert.deepEqual((await sim.state('T1A0000002')).switches[0].users, ['TManager']);
});

test('TP-Link: the client\'s negotiation answers are read, and taken out of the lines', async () => {
  const c = await tcpClient('10.77.0.20', 23);
  await c.until(/Press any key/);
  c.write(Buffer.from('fffb18fffb1ffffc20fffc27fffc23fffb01fffe01', 'hex'));
  c.write(Buffer.from('fffa1f7f7f7f7ffff0', 'hex'));
  c.write(Buffer.concat([Buffer.from('fffa1800', 'hex'), Buffer.from('UNKNOWN'), Buffer.from('fff0', 'hex')]));
  c.write('\r');
  await c.until(/User:$/);
  c.write(Buffer.concat([Buffer.from('Zuro'), Buffer.from('fffd01', 'hex'), Buffer.from('Manager\r')]));
  await c.until(/Password:$/);
  await c.close();
  const iac = sim.journal().filter((e) => e.kind === 'telnet' && e.switchIp === '10.77.0.20' && e.iac).flatMap((e) => e.iac);
  assert.ok(iac.some((x) => x.naws && x.naws.width === 32639 && x.naws.height === 32639));
  assert.ok(iac.some((x) => x.ttype === 'UNKNOWN'));
  assert.ok(iac.some((x) => x.cmd === 'DONT' && x.option === 1));
  const last = sim.journal().filter((e) => e.kind === 'telnet' && e.switchIp === '10.77.0.20' && e.event === 'line').pop();
  assert.equal(last.line, 'ZuroManager');
  assert.equal(last.eol, '\r');
});

test('Aruba: the "continue" banner, prompts of "#" and one more byte, the scripts\' lines, the two questions at logout', async () => {
  const c = await tcpClient('10.77.0.40', 23);
  await c.until(/continue/);
  assert.equal(hex(c.bytes().subarray(0, 9)), 'fffb01fffb03fffd1f');
  c.write('\n');
  await c.until(/\r\nWrenx-Switch# $/);
  const steps = [
    ['con\r', /\(config\)# $/],
    ['cons l n\r', /\(config\)# $/],
    ['end\r', /Wrenx-Switch# $/],
    ['ter l 1000 w 1920\r', /Wrenx-Switch# $/],
    ['con\r', /\(config\)# $/],
    ['ip ssh\r', /\(config\)# $/],
    [`snmpv3 enable\r${SNMP}\r${SNMP}\rykelva\r${SNMP}\r${SNMP}\ryno snmpv3 user initial\r`, /read only access\? \[y\/n\] y[\s\S]*\(config\)# [\s\S]*\(config\)# $/],
    ['snmpv3 group managerpriv user kelva sec-model ver3\r', /\(config\)# $/],
    ['vl 255 na 0\r', /\(config\)# $/],
    ['save\r', /\(config\)# $/],
    ['vl 255 na S10.77.0.80\r', /\(config\)# $/],
    ['end\r', /Wrenx-Switch# $/],
    ['logout\r', /Do you want to log out \[y\/n\]\? $/],
    ['y', /save current configuration \[y\/n\/\^C\]\? $/],
  ];
  for (const [bytes, prompt] of steps) {
    c.write(bytes);
    await c.until(prompt);
  }
  c.write('n');
  await c.closed;
  const sw = (await sim.state('W1A0000004')).switches[0];
  assert.equal(sw.vlan255, 'S10.77.0.80');
  assert.equal(sw.saved.vlans[255], '0', 'the logout answer "n" did not save');
  assert.equal(sw.ssh, true);
  assert.equal(sw.snmp.enabled, true);
  assert.deepEqual(Object.keys(sw.snmp.users), ['kelva']);
  assert.deepEqual(sw.snmp.users.kelva, { auth: SNMP, priv: SNMP });
  assert.equal(sw.snmp.groups.kelva, 'managerpriv ver3');
  const keys = sim.journal().filter((e) => e.kind === 'telnet' && e.switchIp === '10.77.0.40' && e.event === 'key').map((e) => e.key);
  assert.deepEqual(keys, ['\n', 'y', 'y', 'y', 'n']);

  // the downgrade's "no snmpv3 enable" is confirmed with one "y"
  const d = await tcpClient('10.77.0.40', 23);
  await d.until(/continue/);
  d.write('\n');
  await d.until(/# $/);
  d.write('con\r');
  await d.until(/\(config\)# $/);
  d.write('no snmpv3 enable\ry');
  await d.until(/\[y\/n\]\? y[\s\S]*\(config\)# $/);
  assert.equal((await sim.state('W1A0000004')).switches[0].snmp.enabled, false);
  await d.close();
});

test('faults: a stalled switch shows the privileged prompt and then nothing; a refused one takes no connection', async () => {
  const c = await tplinkLogin('10.77.0.32', 'TManager');
  c.write('\r');
  c.write('con\r');
  const e = await sim.waitJournal((x) => x.switchIp === '10.77.0.32' && x.event === 'line' && x.line === 'con');
  assert.equal(e.ignored, 'stalled');
  assert.equal(c.since().length, 0, 'nothing after the prompt');
  await c.close();

  assert.equal(await connectError('10.77.0.41', 23), 'ECONNREFUSED');
  await sim.update('W2A0000006', { faults: { refuseTelnet: false } });
  const d = await tcpClient('10.77.0.41', 23);
  await d.until(/continue/);
  await d.close();
  await sim.update('W2A0000006', { faults: { refuseTelnet: true } });
  assert.equal(await connectError('10.77.0.41', 23), 'ECONNREFUSED');
});

test('a device that moves ends its open telnet sessions; its switch family can change at run time', async () => {
  const c = await tplinkLogin('10.77.0.30', 'TManager');
  await sim.update('T1A0000002', { ip: '10.77.0.33' });
  await c.closed;
  const st = await sim.state('T1A0000002');
  assert.deepEqual([st.ip, st.switches[0].ip], ['10.77.0.33', '10.77.0.33']);
  const addrs = net.execDev(['ip', '-o', '-4', 'addr', 'show', 'dev', net.devIface]).toString();
  assert.doesNotMatch(addrs, /inet 10\.77\.0\.30\//);
  const d = await tplinkLogin('10.77.0.33', 'TManager');
  await sim.update('T1A0000002', { switch: 'aruba' });
  await d.closed;
  const e = await tcpClient('10.77.0.33', 23);
  await e.until(/Press any key to continue/);
  await e.close();
  assert.equal((await sim.state('T1A0000002')).switches[0].family, 'aruba');
});

test('faults: a switch that prints on after logout and leaves the connection open; one that floods option requests', async () => {
  const c = await tplinkLogin('10.77.0.34', 'TManager');
  c.write('logout\r');
  await c.until(/step 1 of 3\r\n[\s\S]*step 2 of 3\r\n[\s\S]*step 3 of 3\r\n$/);
  await sim.waitJournal((x) => x.switchIp === '10.77.0.34' && x.event === 'output' && x.n === 3);
  await c.close();
  // The client's end comes after the last line, and no line failed.
  const j = sim.journal().filter((x) => x.switchIp === '10.77.0.34');
  const end = await sim.waitJournal((x) => x.switchIp === '10.77.0.34' && x.event === 'close');
  assert.ok(sim.journal().indexOf(end) > sim.journal().indexOf(j.find((x) => x.event === 'output' && x.n === 3)));
  assert.equal(j.filter((x) => x.event === 'output-failed').length, 0);

  const f = await tcpClient('10.77.0.35', 23);
  await sim.waitJournal((x) => x.switchIp === '10.77.0.35' && x.event === 'flood');
  await f.until(/^(\xff\xfd\x1f){4096}/);
  f.write('\xff\xfb\x1f');
  const got = f.bytes();
  assert.ok(got.every((b, i) => b === [0xff, 0xfd, 0x1f][i % 3]), 'nothing but DO NAWS');
  await f.close();
  assert.equal(sim.journal().filter((x) => x.switchIp === '10.77.0.35' && x.event === 'data').length, 0, 'nothing read');
});

// The faults the switch scripts are tried against, chosen by device and by line, and port 22
// following the SSH server line.
test('faults: an error answer to a chosen line, a refused save, a hang-up after a line, a hang after the model; port 22', async () => {
  const sw = async (id) => (await sim.state(id)).switches[0];
  // TP-Link: the chosen line gets the CLI's error and changes nothing; a refused save keeps the
  // start-up configuration as it was.
  await sim.update('T1A0000009', { faults: { errorLine: 'snmp-server', refuseSave: true, sshDelayMs: 600000 } });
  const t = await tplinkLogin('10.77.0.36', 'TManager');
  const tplink = [
    ['con\r', /\(config\)#$/],
    ['snmp-server\r', /\r\nError: Bad command\r\n\r\nT2500G-10TS\(config\)#$/],
    ['vl 255\r', /\(config-vlan\)#$/],
    ['n 7\r', /\(config-vlan\)#$/],
    ['end\r', /T2500G-10TS#$/],
    ['copy r s\r', /Error: Failed to save the user config\.\r\n\r\nT2500G-10TS#$/],
  ];
  for (const [bytes, answer] of tplink) {
    t.write(bytes);
    await t.until(answer);
  }
  let st = await sw('T1A0000009');
  assert.equal(st.snmp.enabled, false);
  assert.deepEqual([st.vlan255, st.saved.vlans[255]], ['7', '0']);
  assert.equal(sim.journal().filter((e) => e.switchIp === '10.77.0.36' && e.event === 'saved').length, 0);
  // Port 22 answers as the configuration says, once the server has come up.
  assert.equal(await connectError('10.77.0.36', 22), 'ECONNREFUSED');
  t.write('con\r');
  await t.until(/\(config\)#$/);
  t.write('ip ssh server\r');
  await t.until(/\(config\)#$/);
  assert.equal(await connectError('10.77.0.36', 22), 'ECONNREFUSED', 'the host key is made first');
  await sim.update('T1A0000009', { faults: { sshDelayMs: null } });
  const late = await tcpClient('10.77.0.36', 22);
  assert.match(await late.until(/\r\n$/), /^SSH-2\.0-KelvaSimSwitch_1\.0\r\n$/);
  await late.close();
  t.write('no ip ssh server\r');
  await t.until(/\(config\)#$/);
  assert.equal(await connectError('10.77.0.36', 22), 'ECONNREFUSED');
  await sim.update('T1A0000009', { faults: { sshPort: 'on' } });
  const on = await tcpClient('10.77.0.36', 22);
  await on.until(/^SSH-2\.0-/);
  await on.close();
  // A hang-up after the chosen line: the line is heard, nothing answers it.
  await sim.update('T1A0000009', { faults: { sshPort: null, hangUpAfter: 'n 0' } });
  t.write('vl 255\r');
  await t.until(/\(config-vlan\)#$/);
  t.write('n 0\r');
  await t.closed;
  assert.equal(t.since().toString('latin1'), '');
  assert.equal((await sw('T1A0000009')).vlan255, '7');
  // A hang once the model is told: the system information and its prompt, then nothing.
  await sim.update('T1A0000009', { faults: { hangUpAfter: null, switchStall: 'model' } });
  const m = await tplinkLogin('10.77.0.36', 'TManager');
  m.write('s system-i\r');
  await m.until(/Hardware Version +- T2500G-10TS 1\.0\r\n[\s\S]*T2500G-10TS#$/);
  m.write('con\r');
  const ignored = await sim.waitJournal((e) => e.switchIp === '10.77.0.36' && e.event === 'line' && e.line === 'con' && e.ignored);
  assert.equal(ignored.ignored, 'stalled');
  assert.equal(m.since().length, 0);
  await m.close();

  // Aruba: its error form for the chosen line and for a refused save.
  await sim.update('W1A0000010', { faults: { errorLine: 'ip ssh', refuseSave: true } });
  const a = await tcpClient('10.77.0.42', 23);
  await a.until(/continue/);
  a.write('\n');
  await a.until(/# $/);
  for (const [bytes, answer] of [['con\r', /\(config\)# $/], ['ip ssh\r', /\r\nInvalid input: ip\r\n\r\nWrenx-Switch\(config\)# $/],
    ['save\r', /\r\nInvalid input: save\r\n\r\nWrenx-Switch\(config\)# $/]]) {
    a.write(bytes);
    await a.until(answer);
  }
  assert.equal((await sw('W1A0000010')).ssh, false);
  await a.close();
});
