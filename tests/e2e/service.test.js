'use strict';
// "ServiceMode" against the simulated devices: the service command over UDP for firmware 1.8.5
// and newer, the VLAN 255 dialogue over telnet for older firmware (TP-Link and Aruba), the
// factory-test device, the failures that leave the page without an answer (a stalled switch,
// one that takes no data, one that refuses the connection), and a service address inside a
// network smaller than a /24.
const { netnsSuite, msg } = require('../lib/testbed');

const net = netnsSuite();
const { test } = require('node:test');
const { setUp } = require('../lib/setup');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { B, telnetConnections, until, streamEndingWith, noAnswerTo, settledLines } = require('./switchkit');

const FFFD10 = '\uFFFD'.repeat(10);
const DEVICES = [
  { serial: 'T1S0000001', version: '1.8.3', ip: '10.77.0.30' },
  { serial: 'W3S0000002', version: '1.7.5', ip: '10.77.0.40' },
  { serial: 'Z2S0000003', version: '1.10.16', ip: '10.77.0.20' },
  { serial: 'Z3S0000004', version: '1.8.3', ip: '10.77.0.50' },
  { serial: 'W1S0000005', version: '1.8.5', ip: '10.77.0.60' },
  { serialHex: 'ffffffffffffffffffff', version: '1.10.16', ip: '192.168.1.200' },
  { serial: 'T1S0000007', version: '1.8.3', ip: '10.77.0.70', faults: { switchStall: 'prompt' } },
  { serial: 'T1S0000008', version: '1.8.3', ip: '10.77.0.80', faults: { refuseTelnet: true } },
  { serial: 'T1S0000009', version: '1.8.3', ip: '10.77.0.90', faults: { floodOptions: true } },
  { serial: 'T1S0000010', version: '1.8.3', ip: '10.77.0.100', faults: { errorLine: 'vl 255' } },
];

// the program and the devices, and a page that has scanned them all
const env = setUp(net, { devices: DEVICES, pages: 1, scan: true });

const serviceMode = (Serial, On) => env.page.sendJson(msg.frmw('ServiceMode', { Serial, On }));
const reply = () => env.page.next((m) => m.Cmd === 'ServiceMode', 20000);
const vlan255 = async (key, i = 0) => (await env.sim.state(key)).switches[i].vlan255;
const serviceDatagrams = (id) => env.sim.journal().filter((e) => e.kind === 'udp' && e.device === id && e.cmd === 'service');

test('Tovi 1.8.3: on and off through VLAN 255 on its TP-Link switch', async () => {
  const from = env.prog.lines().length;
  serviceMode('T1S0000001', 'on');
  assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '10.77.0.2' });
  const lines = await settledLines(env.prog, env.page, from);
  assert.ok(lines.includes('Service Mode: device T1S0000001 has 10.77.0.2'), lines.join('\n'));
  assert.ok(lines.includes('telnet logged in'), lines.join('\n'));
  // After the login's "\r": each line after a prompt, exactly these bytes.
  await streamEndingWith(env.sim, '10.77.0.30', B('enable\r', '\r', 'con\r', 'vl 255\r', 'n S10.77.0.2\r', 'end\r', 'logout\r'));
  assert.ok(env.sim.journal().some((e) => e.kind === 'telnet' && e.switchIp === '10.77.0.30' && e.event === 'login' && e.user === 'TManager'));
  assert.equal(await vlan255('T1S0000001'), 'S10.77.0.2');

  serviceMode('T1S0000001', 'off');
  assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '10.77.0.2' });
  await streamEndingWith(env.sim, '10.77.0.30', B('\r', 'con\r', 'vl 255\r', 'n 0\r', 'end\r', 'logout\r'), 1);
  assert.equal(await vlan255('T1S0000001'), '0');
  assert.equal(serviceDatagrams('T1S0000001').length, 0);
});

test('Wrenx 1.7.5: the Aruba dialogue, with "y" and "n" after the logout', async () => {
  serviceMode('W3S0000002', 'on');
  assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '10.77.0.3' });
  await streamEndingWith(env.sim, '10.77.0.40',
    B('\n', 'con\r', 'cons l n\r', 'end\r', 'ter l 1000 w 1920\r', 'con\r', 'vl 255 na S10.77.0.3\r', 'end\r', 'logout\r', 'y', 'n'));
  assert.equal(await vlan255('W3S0000002'), 'S10.77.0.3');
});

test('Zuro 1.10.16: one service command to the group, no telnet', async () => {
  serviceMode('Z2S0000003', 'on');
  assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '10.77.0.4' });
  await until(() => serviceDatagrams('Z2S0000003').length === 1, 'the service command');
  const d = serviceDatagrams('Z2S0000003')[0];
  assert.equal(d.data_hex, B('Z2S0000003MCU_service\0', '10.77.0.4\0').toString('hex'));
  assert.equal(d.to, '239.192.0.94');
  await until(async () => (await env.sim.state('Z2S0000003')).serviceIp === '10.77.0.4', 'the device takes the address');
  assert.equal(telnetConnections(env.sim, '10.77.0.20') + telnetConnections(env.sim, '10.77.0.21'), 0);
});

test('"ON" in capitals switches a 1.8.5 device off, by a service command with "off"', async () => {
  serviceMode('W1S0000005', 'ON');
  // This page never gave the device a service address: the answer carries none (not the address
  // of the device this page did put in service mode).
  assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '' });
  await until(() => serviceDatagrams('W1S0000005').length === 1, 'the service command');
  assert.equal(serviceDatagrams('W1S0000005')[0].data_hex, B('W1S0000005MCU_service\0', 'off\0').toString('hex'));
  assert.equal(telnetConnections(env.sim, '10.77.0.60'), 0);
});

test('Zuro 1.8.3: the VLAN name only on the switch at the device\'s own address', async () => {
  serviceMode('Z3S0000004', 'on');
  assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '10.77.0.5' });
  await streamEndingWith(env.sim, '10.77.0.50', B('con\r', 'vl 255\r', 'n S10.77.0.5\r', 'end\r', 'logout\r'));
  assert.ok(env.sim.journal().some((e) => e.kind === 'telnet' && e.switchIp === '10.77.0.50' && e.event === 'login' && e.user === 'ZuroManager'));
  assert.equal(telnetConnections(env.sim, '10.77.0.51'), 0);
  assert.equal(await vlan255('Z3S0000004', 1), '0');
});

test('factory-test device: answered with its own address, nothing sent to it; off gets no answer', async () => {
  const from = env.prog.lines().length;
  serviceMode(FFFD10, 'on');
  assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '192.168.1.200' });
  assert.ok((await settledLines(env.prog, env.page, from)).includes('Factory test firmware detected'));
  serviceMode(FFFD10, 'off');
  await noAnswerTo(env.page, 'ServiceMode');
  assert.equal(serviceDatagrams('ffffffffffffffffffff').length, 0);
  assert.equal(telnetConnections(env.sim, '192.168.1.200'), 0);
});

test('a switch that stalls after the login: the time limit ends the command, the next message is served', async () => {
  const from = env.prog.lines().length;
  serviceMode('T1S0000007', 'on');
  await noAnswerTo(env.page, 'ServiceMode');
  const lines = await settledLines(env.prog, env.page, from);
  assert.ok(lines.includes('telnet logged in'), lines.join('\n'));
  assert.ok(lines.includes('telnet 10.77.0.70: no answer from the switch within 10 s while waiting for the prompt before "con"'), lines.join('\n'));
  assert.equal(lines.filter((l) => l.startsWith('telnet 10.77.0.70')).length, 1);
});

test('a switch that answers a line of the dialogue with its error: logged with the line, no answer, the address free again', async () => {
  const from = env.prog.lines().length;
  serviceMode('T1S0000010', 'on');
  await noAnswerTo(env.page, 'ServiceMode');
  const lines = await settledLines(env.prog, env.page, from);
  const ip = /^Service Mode: device T1S0000010 has (\S+)$/.exec(lines.find((l) => l.startsWith('Service Mode: device T1S0000010 has ')))[1];
  assert.deepEqual(lines.slice(-2), [
    'Switch 10.77.0.100: service mode on failed at the line "vl 255": the switch answered "Error: Bad command\\r\\n\\r\\nT2500G-10TS(config)#"',
    `Service Mode: device T1S0000010 did not take ${ip}: the address is free again`,
  ]);
  // Nothing after the refused line, and VLAN 255 kept its name.
  await env.sim.waitJournal((e) => e.switchIp === '10.77.0.100' && e.kind === 'telnet' && e.event === 'close');
  const heard = env.sim.journal().filter((e) => e.switchIp === '10.77.0.100' && e.event === 'line').map((e) => e.line);
  assert.deepEqual(heard.slice(-2), ['con', 'vl 255']);
  assert.equal(await vlan255('T1S0000010'), '0');
});

test('a switch that floods option requests and reads nothing: a time limit ends the command with one line', async () => {
  const from = env.prog.lines().length;
  serviceMode('T1S0000009', 'on');
  await noAnswerTo(env.page, 'ServiceMode');
  const lines = await settledLines(env.prog, env.page, from);
  // The login's wait and the reader's stuck answer run out at about the same moment: whichever
  // is first ends the dialogue and is the one line.
  const mine = lines.filter((l) => l.startsWith('telnet 10.77.0.90'));
  assert.equal(mine.length, 1, lines.join('\n'));
  assert.ok(['telnet 10.77.0.90: the switch took no data for 10 s, connection closed',
    'telnet 10.77.0.90: no answer from the switch within 10 s while waiting for the privileged prompt of the login'].includes(mine[0]), mine[0]);
  await env.sim.waitJournal((e) => e.switchIp === '10.77.0.90' && e.event === 'close');
});

test('a switch that refuses the connection, and a serial missing from the table: logged, no answer', async () => {
  let from = env.prog.lines().length;
  serviceMode('T1S0000008', 'on');
  await noAnswerTo(env.page, 'ServiceMode');
  assert.ok((await settledLines(env.prog, env.page, from)).includes('telnet connection failed: Connection refused'));

  from = env.prog.lines().length;
  serviceMode('T1NOTKNOWN', 'on');
  await noAnswerTo(env.page, 'ServiceMode');
  assert.ok((await settledLines(env.prog, env.page, from)).some((l) => l.startsWith('telnet connection failed: ')));
});

test('no free service address in the selected network: logged, no answer, nothing sent', async () => {
  env.page.sendJson(msg.discovery('selectAddress', { Name: 'lo', IpNet: '::1/128' }));
  await env.page.next((m) => m.Cmd === 'discoveryClear');
  const from = env.prog.lines().length;
  const before = env.sim.journal().length;
  serviceMode('Z2S0000003', 'on');
  await noAnswerTo(env.page, 'ServiceMode');
  assert.ok((await settledLines(env.prog, env.page, from)).includes('Service Mode: no free service address in the selected network'));
  assert.equal(env.sim.journal().slice(before).filter((e) => e.cmd === 'service').length, 0);
});

test('a /28 network: the service address lies inside it', async () => {
  // A second address on the workstation's interface, as a site with a small subnet would have.
  const cidr = '10.77.0.200/28';
  execFileSync('ip', ['addr', 'add', cidr, 'dev', net.iface]);
  try {
    env.page.sendJson(msg.discovery('getAddressList'));
    const list = await env.page.next((m) => m.Cmd === 'addressList');
    assert.ok(list.Data.some((a) => a.Name === net.iface && a.IpNet === cidr), JSON.stringify(list.Data));
    env.page.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: cidr }));
    await env.page.next((m) => m.Cmd === 'discoveryClear');
    // The rotation left off at a low last byte: the next one inside 10.77.0.192/28, after its
    // network address .192 and its first host address .193.
    serviceMode('Z2S0000003', 'on');
    assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '10.77.0.194' });
    await until(async () => (await env.sim.state('Z2S0000003')).serviceIp === '10.77.0.194', 'the device takes the address');
    serviceMode('Z2S0000003', 'on');
    assert.deepEqual(await reply(), { Cmd: 'ServiceMode', IP: '10.77.0.195' });
  } finally {
    execFileSync('ip', ['addr', 'del', cidr, 'dev', net.iface]);
  }
});

test('a failed "on" gives its service address back: six failures in a network of five, and a device still gets one', async () => {
  // 10.77.0.200/29: the service addresses .202 to .206 (the workstation is .201).
  const cidr = '10.77.0.201/29';
  execFileSync('ip', ['addr', 'add', cidr, 'dev', net.iface]);
  try {
    env.page.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: cidr }));
    await env.page.next((m) => m.Cmd === 'discoveryClear');
    const from = env.prog.lines().length;
    // Serials the table does not hold: each gets an address, and its dialogue fails at once.
    for (let i = 1; i <= 6; i++) {
      serviceMode(`T1NOTKNWN${i}`, 'on');
      await noAnswerTo(env.page, 'ServiceMode');
    }
    const lines = await settledLines(env.prog, env.page, from);
    const given = lines.map((l) => /^Service Mode: device T1NOTKNWN\d has (\S+)$/.exec(l)).filter(Boolean).map((m) => m[1]);
    assert.equal(given.length, 6, lines.join('\n'));
    given.forEach((ip, i) => assert.ok(lines.includes(`Service Mode: device T1NOTKNWN${i + 1} did not take ${ip}: the address is free again`), lines.join('\n')));
    serviceMode('Z2S0000003', 'on');
    const r = await reply();
    assert.match(r.IP, /^10\.77\.0\.20[2-6]$/);
    await until(async () => (await env.sim.state('Z2S0000003')).serviceIp === r.IP, 'the device takes the address');
  } finally {
    execFileSync('ip', ['addr', 'del', cidr, 'dev', net.iface]);
  }
});
