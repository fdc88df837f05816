'use strict';
// The simulated microcontrollers: every byte of each answer form, the requests they take and the
// ones they do not, and the addressed commands acting on the device.
const { netnsSuite } = require('../lib/testbed');

const net = netnsSuite();
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSim } = require('./control');
const { udpClient } = require('./testkit');

const B = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : typeof p === 'number' ? Buffer.from([p]) : Buffer.from(p, 'latin1'))));
const FF10 = Buffer.alloc(10, 0xff);
const DISCOVERY = B(Buffer.alloc(10), 'MCU_discovery');

const DEVICES = [
  { serial: 'Z2A0000001', version: '1.8.3', ip: '10.77.0.20', hostname: 'zuro-1', macs: ['00:1a:2b:3c:4d:5e', '00:1a:2b:3c:4d:5f'], form: 'text' },
  { serial: 'T1B0000002', version: '1.10.16', ip: '10.77.0.30', mask: '255.255.0.0', hostname: 'tovi-2', macs: ['02:00:00:00:00:02'], form: 'raw', identify: 1 },
  { serial: 'W3C0000003', version: '1.7.5', ip: '10.77.0.40', hostname: 'wrenx-3', macs: ['02:00:00:00:00:03'], form: 'short' },
  { serial: 'W1D0000004', version: '1.8.5', ip: '10.77.0.41', form: 'short', shortZero: false },
  { serialHex: 'ffffffffffffffffffff', version: '1.10.16', ip: '10.77.0.50', hostname: '', macs: ['02:00:00:00:00:05'], form: 'text' },
];

// The record each device gives, written out byte by byte.
const RECORDS = {
  '10.77.0.20': B('Z2A0000001@1.8.3@10.77.0.20@255.255.255.0@zuro-1@', 0, '@00:1a:2b:3c:4d:5e;00:1a:2b:3c:4d:5f'),
  '10.77.0.30': B('T1B0000002#1.10.16#', 10, 77, 0, 30, '#', 255, 255, 0, 0, '#tovi-2#', 1, '#', 2, 0, 0, 0, 0, 2),
  '10.77.0.40': B('W3C0000003', 0),
  '10.77.0.41': B('W1D0000004'),
  '10.77.0.50': B(FF10, '@1.10.16@10.77.0.50@255.255.255.0@@', 0, '@02:00:00:00:00:05'),
};
const VERSIONS = {
  '10.77.0.20': 'KELVA_Zuro_1.8.3',
  '10.77.0.30': 'KELVA_Tovi_1.10.16',
  '10.77.0.40': 'KELVA_Wrenx_1.7.5',
  '10.77.0.41': 'KELVA_Wrenx_1.8.5',
  '10.77.0.50': 'KELVA_Unknown_1.10.16',
};

let sim;
let udp;
before(async () => {
  sim = await startSim(net, { devices: DEVICES });
  udp = await udpClient();
});
after(async () => {
  await udp.close();
  await sim.stop();
});

// Collects one answer from each of the given addresses; anything else arriving first fails.
async function answersFrom(ips) {
  const got = {};
  while (Object.keys(got).length < ips.length) {
    const a = await udp.next();
    assert.ok(ips.includes(a.from), `unexpected answer from ${a.from}`);
    assert.equal(a.port, 5055);
    assert.ok(!(a.from in got), `second answer from ${a.from}`);
    got[a.from] = a.data;
  }
  return got;
}

const ALL = Object.keys(RECORDS);
// 10.77.0.30 has a /16: its broadcast is 10.77.255.255, not the /24's.
const IN_24 = ALL.filter((ip) => ip !== '10.77.0.30');

test('each answer form, byte for byte, by unicast serial query', async () => {
  for (const ip of ALL) {
    await udp.send(B('MCU_getserial'), ip);
    const a = await udp.next();
    assert.equal(a.from, ip);
    assert.equal(a.port, 5055);
    assert.equal(a.data.toString('hex'), RECORDS[ip].toString('hex'), `record of ${ip}`);
  }
});

test('the discovery request to the group is answered by every device, each from its own address', async () => {
  await udp.send(DISCOVERY, '239.192.0.94');
  const got = await answersFrom(ALL);
  for (const ip of ALL) assert.equal(got[ip].toString('hex'), RECORDS[ip].toString('hex'), ip);
});

test('the version query to the subnet broadcast is answered by the devices of that subnet', async () => {
  await udp.send(B('MCU_version'), '10.77.0.255');
  const got = await answersFrom(IN_24);
  for (const ip of IN_24) assert.equal(got[ip].toString('latin1'), VERSIONS[ip]);
  await udp.send(B('MCU_version'), '10.77.0.30');
  assert.equal((await udp.next()).data.toString('latin1'), VERSIONS['10.77.0.30']);
  const heard = sim.journal().filter((e) => e.kind === 'udp' && e.cast === 'broadcast' && e.to === '10.77.0.255');
  assert.ok(!heard.some((e) => e.device === 'T1B0000002'), 'the /16 device did not take the /24 broadcast');
});

test('requests that differ by a byte are not answered', async () => {
  const bad = [
    B('MCU_version', 0),
    B('MCU_getserial', 0),
    B('MCU_getseria'),
    B(Buffer.alloc(9), 'MCU_discovery'),
    B('mcu_version'),
  ];
  for (const req of bad) {
    await udp.send(req, '10.77.0.20');
    // The good request sent right after is the first one answered.
    await udp.send(B('MCU_version'), '10.77.0.20');
    assert.equal((await udp.next()).data.toString('latin1'), VERSIONS['10.77.0.20'], req.toString('hex'));
    const e = await sim.waitJournal((x) => x.kind === 'udp' && x.data_hex === req.toString('hex'));
    assert.equal(e.ignored, 'unknown request');
    assert.equal(e.reply_hex, undefined);
  }
});

test('identify on and off shows in later answers', async () => {
  const cases = [
    { arg: B('on', 0), byte: 1 },
    { arg: B(0), byte: 0 },
    { arg: B('on', 0), byte: 1 },
  ];
  for (const { arg, byte } of cases) {
    const mark = sim.mark();
    await udp.send(B('Z2A0000001MCU_identify', 0, arg), '239.192.0.94');
    await sim.waitJournal((e) => e.cmd === 'identify' && e.data_hex === B('Z2A0000001MCU_identify', 0, arg).toString('hex'), 10000, mark);
    await udp.send(B('MCU_getserial'), '10.77.0.20');
    const rec = (await udp.next()).data.toString('latin1').split('@');
    assert.equal(rec[5].charCodeAt(0), byte);
  }
  assert.equal((await sim.state('Z2A0000001')).identify, 1);
});

test('an addressed command names one device by its ten serial bytes', async () => {
  // The unprogrammed device answers only to its ten 0xFF bytes, not to their UTF-8 replacement.
  const fffd = B(Buffer.from('\ufffd'.repeat(10), 'utf8'), 'MCU_identify', 0, 'on', 0);
  await udp.send(fffd, '239.192.0.94');
  const missed = await sim.waitJournal((e) => e.device === 'ffffffffffffffffffff' && e.data_hex === fffd.toString('hex'));
  assert.equal(missed.ignored, 'unknown request');
  assert.equal((await sim.state('ffffffffffffffffffff')).identify, 0);
  // A well-formed command for a serial no device has reaches none of them.
  const nobody = B('Z9X9999999MCU_identify', 0, 'on', 0);
  await udp.send(nobody, '239.192.0.94');
  const lost = await sim.waitJournal((e) => e.data_hex === nobody.toString('hex'));
  assert.equal(lost.device, null);
  await udp.send(B(FF10, 'MCU_identify', 0, 'on', 0), '239.192.0.94');
  await sim.waitJournal((e) => e.cmd === 'identify' && e.device === 'ffffffffffffffffffff');
  assert.equal((await sim.state('ffffffffffffffffffff')).identify, 1);
  assert.equal((await sim.state('10.77.0.30')).identify, 1, 'untouched');
});

test('changeip moves the device and its switch to the new address', async () => {
  await udp.send(B('W3C0000003MCU_changeip', 0, '10.77.0.44 255.255.255.0', 0), '239.192.0.94');
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'moved' && e.device === 'W3C0000003');
  const st = await sim.state('W3C0000003');
  assert.equal(st.ip, '10.77.0.44');
  assert.equal(st.switches[0].ip, '10.77.0.44');
  const addrs = net.execDev(['ip', '-o', '-4', 'addr', 'show', 'dev', net.devIface]).toString();
  assert.match(addrs, /inet 10\.77\.0\.44\/24/);
  assert.doesNotMatch(addrs, /inet 10\.77\.0\.40\//);
  await udp.send(B('MCU_getserial'), '10.77.0.44');
  const a = await udp.next();
  assert.equal(a.from, '10.77.0.44');
  assert.equal(a.data.toString('hex'), RECORDS['10.77.0.40'].toString('hex'));
  // the other devices of the subnet kept their addresses
  for (const ip of ['10.77.0.20', '10.77.0.41', '10.77.0.50']) assert.match(addrs, new RegExp(`inet ${ip.replace(/\./g, '\\.')}/`));
});

test('the service command: firmware 1.8.5 and newer takes the address, older firmware ignores it', async () => {
  const cases = [
    { serial: 'W1D0000004', ip: '10.77.0.41', takes: true },
    { serial: 'T1B0000002', ip: '10.77.0.30', takes: true },
    { serial: 'Z2A0000001', ip: '10.77.0.20', takes: false },
  ];
  for (const c of cases) {
    const req = B(c.serial, 'MCU_service', 0, '10.77.0.99', 0);
    await udp.send(req, '239.192.0.94');
    const e = await sim.waitJournal((x) => x.data_hex === req.toString('hex') && x.device === c.serial);
    if (!c.takes) {
      assert.equal(e.ignored, 'firmware older than 1.8.5 has no service command');
      assert.equal((await sim.state(c.serial)).serviceIp, null);
      continue;
    }
    await sim.waitJournal((x) => x.kind === 'sim' && x.event === 'service' && x.device === c.serial && x.serviceIp === '10.77.0.99');
    await udp.send(B('MCU_getserial'), '10.77.0.99');
    const a = await udp.next();
    assert.equal(a.from, '10.77.0.99');
    assert.ok(a.data.subarray(0, 10).equals(Buffer.from(c.serial)));
    const off = B(c.serial, 'MCU_service', 0, 'off', 0);
    await udp.send(off, '239.192.0.94');
    await sim.waitJournal((x) => x.kind === 'sim' && x.event === 'service' && x.device === c.serial && x.serviceIp === null);
    assert.equal((await sim.state(c.serial)).serviceIp, null);
  }
  assert.doesNotMatch(net.execDev(['ip', '-o', '-4', 'addr', 'show', 'dev', net.devIface]).toString(), /10\.77\.0\.99\//);
});

test('a text-form device in service mode lists both addresses', async () => {
  await sim.update('ffffffffffffffffffff', { serviceIp: '10.77.0.98' });
  await udp.send(B('MCU_getserial'), '10.77.0.50');
  const fields = (await udp.next()).data.toString('latin1').split('@');
  assert.equal(fields[2], '10.77.0.50;10.77.0.98');
  await sim.update('ffffffffffffffffffff', { serviceIp: null });
});

test('a silent device hears but does not answer; devices added at run time answer', async () => {
  await sim.update('Z2A0000001', { faults: { silent: true } });
  await sim.addDevice({ serial: 'T1E0000006', version: '1.8.0', ip: '10.77.0.60', form: 'short' });
  await udp.send(B('MCU_getserial'), '10.77.0.20');
  await udp.send(B('MCU_getserial'), '10.77.0.60');
  const a = await udp.next();
  assert.equal(a.from, '10.77.0.60');
  assert.equal(a.data.toString('hex'), B('T1E0000006', 0).toString('hex'));
  const e = await sim.waitJournal((x) => x.device === 'Z2A0000001' && x.ignored === 'silent');
  assert.equal(e.cmd, 'getserial');
  await sim.update('Z2A0000001', { faults: { silent: false } });
  await udp.send(B('MCU_getserial'), '10.77.0.20');
  assert.equal((await udp.next()).from, '10.77.0.20');
});

test('a chatty device answers one request again and again while the fault lasts', async () => {
  await sim.update('W1D0000004', { faults: { chatty: 20 } });
  const before = sim.journal().length;
  const asker = await udpClient();
  try {
    await asker.send(B('MCU_getserial'), '10.77.0.41');
    for (let i = 0; i < 5; i++) {
      const a = await asker.next();
      assert.equal(a.from, '10.77.0.41');
      assert.equal(a.data.toString('hex'), RECORDS['10.77.0.41'].toString('hex'));
    }
    // One request, one journal entry, however many answers.
    await sim.waitJournal((x) => x.device === 'W1D0000004' && x.cmd === 'getserial', 5000, before);
    assert.equal(sim.journal().slice(before).filter((x) => x.device === 'W1D0000004').length, 1);
  } finally {
    await sim.update('W1D0000004', { faults: { chatty: null } });
    await asker.close();
  }
});
