'use strict';
// The discovery commands against the simulated devices: nothing goes out before a selection,
// the device commands' exact datagrams to the group, malformed commands, an interface name the
// system does not know, a selection on another network that keeps the device table, and the
// limit of the manual address set.
const { netnsSuite, msg } = require('../lib/testbed');

const net = netnsSuite();
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { setUp } = require('../lib/setup');

const B = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p, 'latin1'))).toString('hex');
const DEVICES = [
  { serial: 'Z2E0000001', version: '1.10.16', ip: '10.77.0.2', switch: null },
  { serial: 'T1E0000002', version: '1.10.16', ip: '10.77.0.4', switch: null },
];

const bed = setUp(net, { devices: DEVICES, pages: 1 });
let sim;
let prog;
let page;
before(async () => ({ sim, prog, page } = await bed.ready));

const discovery = (Cmd, Data) => page.sendJson(msg.discovery(Cmd, Data));

// Sends the commands, then one the program always answers: when that answer comes, the commands
// are over. Returns every message before it.
async function run(...cmds) {
  for (const [Cmd, Data] of cmds) discovery(Cmd, Data);
  discovery('getAddressList');
  const before = [];
  for (;;) {
    const m = await page.next(() => true, 15000);
    if (m.Cmd === 'addressList') return before;
    before.push(m);
  }
}

async function select(Name, IpNet) {
  assert.deepEqual(await run(['selectAddress', { Name, IpNet }]), [{ Cmd: 'discoveryClear', Data: null }]);
}

// The datagrams from the workstation in the journal since entry `from` (one per datagram: a
// datagram to the group is journaled by every device that hears it).
function datagrams(from) {
  const seen = new Set();
  const out = [];
  for (const e of sim.journal().slice(from)) {
    if (e.kind !== 'udp') continue;
    const key = `${e.fromPort}/${e.data_hex}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(e);
  }
  return out;
}

// Waits for the datagram `hex` to reach the devices; returns the datagrams since `from`.
async function sentUntil(from, hex) {
  await sim.waitJournal((e) => e.kind === 'udp' && e.data_hex === hex && sim.journal().indexOf(e) >= from);
  return datagrams(from);
}

test('before any selection: a scan logs "No address selected" twice and sends nothing, nor do device commands', async () => {
  const j0 = sim.journal().length;
  const l0 = prog.lines().length;
  assert.deepEqual(await run(['discoverAll', {}], ['identify', { Serial: 'Z2E0000001', On: 'on' }], ['blink', { Serial: 'Z2E0000001' }]),
    [{ Cmd: 'discoveryClear', Data: null }]);

  // The first datagram that reaches the devices is the one sent after the selection.
  await select(net.iface, net.wsCidr);
  const lines = await prog.logged(l0, (ls) => ls.some((l) => l.startsWith('Discovery Selected')));
  assert.deepEqual(lines.filter((l) => l === 'No address selected'), ['No address selected', 'No address selected']);
  const after = B('Z2E0000001MCU_identify\0', '\0');
  discovery('identify', { Serial: 'Z2E0000001', On: '' });
  assert.deepEqual((await sentUntil(j0, after)).map((e) => e.data_hex), [after]);
});

test('identify, changeip and any other name: one datagram each to the group, byte for byte, no answer', async () => {
  const cases = [
    [['identify', { Serial: 'Z2E0000001', On: 'on' }], B('Z2E0000001MCU_identify\0', 'on\0')],
    [['identify', { Serial: 'Z2E0000001', On: '' }], B('Z2E0000001MCU_identify\0', '\0')],
    [['blink', { Serial: 'Z2E0000001', On: 'on' }], B('Z2E0000001MCU_blink\0')],
    [['changeip', { Serial: 'T1E0000002', Ip: '10.77.0.40', Mask: '255.255.255.0' }], B('T1E0000002MCU_changeip\0', '10.77.0.40 255.255.255.0\0')],
  ];
  const identifyState = [1, 0];
  for (const [i, [cmd, hex]] of cases.entries()) {
    const j0 = sim.journal().length;
    assert.deepEqual(await run(cmd), [], `${cmd[0]}: no answer`);
    const sent = await sentUntil(j0, hex);
    assert.deepEqual(sent.map((e) => [e.to, e.cast, e.data_hex]), [['239.192.0.94', 'multicast', hex]], cmd[0]);
    if (i < 2) assert.equal((await sim.state('Z2E0000001')).identify, identifyState[i]);
  }
  // The device has moved; the page learns of it from the next scan.
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'moved' && e.ip === '10.77.0.40');
  const found = (await run(['discoverAll', {}])).filter((m) => m.Cmd === 'discoveryAdd' && m.Data.Serial === 'T1E0000002');
  assert.deepEqual([...new Set(found.map((m) => m.Data.Ip))], ['10.77.0.40']);
});

test('a device command without its texts sends nothing; the connection stays open', async () => {
  const j0 = sim.journal().length;
  const l0 = prog.lines().length;
  assert.deepEqual(await run(
    ['identify', { Serial: 7, On: 'on' }],
    ['identify', { Serial: 'Z2E0000001' }],
    ['changeip', { Serial: 'T1E0000002', Ip: '10.77.0.41' }],
    ['blink', []],
  ), []);
  const marker = B('Z2E0000001MCU_blink\0');
  discovery('blink', { Serial: 'Z2E0000001' });
  assert.deepEqual((await sentUntil(j0, marker)).map((e) => e.data_hex), [marker]);
  assert.deepEqual((await prog.logged(l0, (ls) => ls.some((l) => l.startsWith('blink:')))).filter((l) => l.includes('nothing sent')), [
    'identify: no text "Serial", nothing sent',
    'identify: no text "On", nothing sent',
    'changeip: no text "Mask", nothing sent',
    'blink: no text "Serial", nothing sent',
  ]);
});

test('an interface name the system does not know: the device command goes out on the default interface', async () => {
  await select('nosuch0', net.wsCidr);
  const j0 = sim.journal().length;
  const hex = B('Z2E0000001MCU_identify\0', 'on\0');
  assert.deepEqual(await run(['identify', { Serial: 'Z2E0000001', On: 'on' }]), []);
  assert.deepEqual((await sentUntil(j0, hex)).map((e) => [e.to, e.data_hex]), [['239.192.0.94', hex]]);
  await select(net.iface, net.wsCidr);
});

test('a selection on another network keeps the device table', async () => {
  const found = (await run(['discoverAll', {}])).filter((m) => m.Cmd === 'discoveryAdd').map((m) => m.Data.Serial);
  assert.deepEqual([...new Set(found)].sort(), ['T1E0000002', 'Z2E0000001']);
  const l0 = prog.lines().length;
  await select(net.iface, '10.99.0.1/24');
  await prog.logged(l0, (ls) => ls.includes(`Discovery Selected Address is now: &{${net.iface} 10.99.0.1/24}`));
  // The free address search still counts the devices found on the old network: .2 and .3 (the
  // Zuro device and its second switch) and .40 are taken.
  page.sendJson(msg.frmw('ServiceMode', { Serial: 'T1E0000002', On: 'on' }));
  assert.deepEqual(await page.next((m) => m.Cmd === 'ServiceMode'), { Cmd: 'ServiceMode', IP: '10.99.0.4' });
  page.sendJson(msg.frmw('ServiceMode', { Serial: 'T1E0000002', On: 'off' }));
  await page.next((m) => m.Cmd === 'ServiceMode');
});

test('at most 256 manual addresses: one more is refused with a log line and not queried; removing one makes room', async () => {
  await select(net.iface, net.wsCidr);
  // 256 addresses outside the selected network: stored, never queried.
  const outside = Array.from({ length: 256 }, (_, i) => `192.0.2.${i}`);
  const device = '10.77.0.2'; // Z2E0000001
  // One command at a time: a burst of messages is not what this test is about.
  const each = async (cmd, ips) => { for (const Ip of ips) assert.deepEqual(await run([cmd, { Ip }]), []); };
  const l0 = prog.lines().length;
  await each('addManualIp', [...outside, device, outside[7]]);
  assert.deepEqual((await prog.settled(page, l0)).filter((l) => l.startsWith('addManualIp')),
    [`addManualIp: the manual address list is full (256 addresses), ${device} not added`]);

  // The unicast queries of one scan, read once a later datagram has reached the devices.
  const unicastTo = async (ip) => {
    const j0 = sim.journal().length;
    await run(['discoverAll', {}]);
    const marker = B('Z2E0000001MCU_blink\0');
    discovery('blink', { Serial: 'Z2E0000001' });
    await sentUntil(j0, marker);
    return sim.journal().slice(j0).filter((e) => e.kind === 'udp' && e.to === ip && e.cast === 'unicast').map((e) => e.cmd).sort();
  };
  assert.deepEqual(await unicastTo(device), []);

  const l1 = prog.lines().length;
  await each('delManualIp', [outside[0]]);
  await each('addManualIp', [device]);
  assert.deepEqual((await prog.settled(page, l1)).filter((l) => l.startsWith('addManualIp')), []);
  assert.deepEqual(await unicastTo(device), ['getserial', 'version']);

  await each('delManualIp', [...outside, device]);
});
