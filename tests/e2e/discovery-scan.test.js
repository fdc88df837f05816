'use strict';
// The device scan against the simulated devices: every answer form (raw answers whose address
// or MAC bytes equal a separator included), one "discoveryAdd" per answer, the version table
// across scans, manual addresses inside and outside the network, answers no device would give
// (empty, separators only, longer than the buffer), a selected interface that does not exist,
// and a device that never stops answering.
const { netnsSuite, msg } = require('../lib/testbed');

const net = netnsSuite();
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { setUp } = require('../lib/setup');
const { udpClient } = require('../sim/testkit');

const MAC1 = '00:1a:2b:3c:4d:5e';
const MAC2 = '00:1a:2b:3c:4d:5f';
const MAC40 = '00:1a:2b:3c:40:5e'; // holds the byte 0x40
const b64 = (hex) => Buffer.from(hex.replace(/[:.-]/g, ''), 'hex').toString('base64');
const FFFD10 = '\uFFFD'.repeat(10);

const DEVICES = [
  { serial: 'Z2D0000001', version: '1.10.16', ip: '10.77.0.20', hostname: 'zuro-a', macs: [MAC1, MAC2], identify: 1 },
  { serial: 'T1D0000002', version: '1.8.3', ip: '10.77.0.30', form: 'raw', macs: [MAC1, MAC2] },
  { serial: 'W1D0000003', version: '1.9.2', ip: '10.77.0.40', form: 'short' },
  { serial: 'W2D0000004', version: '1.9.2', ip: '10.77.0.50', form: 'short', shortZero: false },
  { serialHex: 'ff'.repeat(10), version: '1.10.16', ip: '10.77.0.60', hostname: 'blank', macs: [MAC2] },
  { serial: 'W3D0000006', ip: '10.77.0.70', form: 'short', versionText: 'KELVA' },
  // Raw answers that come apart at their separator bytes and are read by position instead:
  // 10.77.0.35 holds the byte 0x23 ("#"), which splits the address;
  { serial: 'T2D0000007', ip: '10.77.0.35', form: 'raw', macs: [MAC1] },
  // 10.77.0.64 holds the byte 0x40 ("@"), which makes the answer read as the text form;
  { serial: 'T3D0000008', ip: '10.77.0.64', form: 'raw', macs: [MAC1] },
  // and so does a MAC byte 0x40.
  { serial: 'T1D0000010', ip: '10.77.0.90', form: 'raw', macs: [MAC40, MAC1] },
].map((d) => ({ switch: null, ...d }));

// What the page must get for each device, by the serial as the page sees it.
const EXPECTED = {
  Z2D0000001: { Serial: 'Z2D0000001', Ip: '10.77.0.20', Mask: '////AA==', Version: '1.10.16', Hostname: 'zuro-a', Identify: 1, Macs: [b64(MAC1), b64(MAC2)] },
  T1D0000002: { Serial: 'T1D0000002', Ip: '10.77.0.30', Mask: '////AA==', Version: '1.8.3', Hostname: 'tovi-30', Identify: 0, Macs: [b64(MAC1), b64(MAC2)] },
  W1D0000003: { Serial: 'W1D0000003', Ip: '10.77.0.40', Mask: '/////w==', Version: '1.9.2', Hostname: '', Identify: 0, Macs: [] },
  W2D0000004: { Serial: 'W2D0000004', Ip: '10.77.0.50', Mask: '/////w==', Version: '1.9.2', Hostname: '', Identify: 0, Macs: [] },
  [FFFD10]: { Serial: FFFD10, Ip: '10.77.0.60', Mask: '////AA==', Version: '1.10.16', Hostname: 'blank', Identify: 0, Macs: [b64(MAC2)] },
  W3D0000006: { Serial: 'W3D0000006', Ip: '10.77.0.70', Mask: '/////w==', Version: '', Hostname: '', Identify: 0, Macs: [] },
  T2D0000007: { Serial: 'T2D0000007', Ip: '10.77.0.35', Mask: '////AA==', Version: '1.10.16', Hostname: 'tovi-35', Identify: 0, Macs: [b64(MAC1)] },
  T3D0000008: { Serial: 'T3D0000008', Ip: '10.77.0.64', Mask: '////AA==', Version: '1.10.16', Hostname: 'tovi-64', Identify: 0, Macs: [b64(MAC1)] },
  T1D0000010: { Serial: 'T1D0000010', Ip: '10.77.0.90', Mask: '////AA==', Version: '1.10.16', Hostname: 'tovi-90', Identify: 0, Macs: [b64(MAC40), b64(MAC1)] },
};

const bed = setUp(net, { devices: DEVICES, pages: 1 });
let sim;
let prog;
let page;
const raw = []; // every message text as it came
before(async () => {
  ({ sim, prog, page } = await bed.ready);
  page.ws.on('message', (d) => raw.push(d.toString('utf8')));
  await select(net.iface, net.wsCidr);
});

async function select(Name, IpNet) {
  page.sendJson(msg.discovery('selectAddress', { Name, IpNet }));
  await page.next((m) => m.Cmd === 'discoveryClear');
}

// One scan: its "discoveryAdd" records, the journal entries it caused and the log lines it
// wrote. The scan is over when the answer to the command after it arrives.
async function scan() {
  const j0 = sim.journal().length;
  const l0 = prog.lines().length;
  page.sendJson(msg.discovery('discoverAll'));
  page.sendJson(msg.discovery('getAddressList'));
  assert.deepEqual(await page.next(), { Cmd: 'discoveryClear', Data: null });
  const adds = [];
  for (;;) {
    const m = await page.next(() => true, 15000);
    if (m.Cmd === 'addressList') break;
    assert.equal(m.Cmd, 'discoveryAdd');
    adds.push(m.Data);
  }
  return { adds, udp: sim.journal().slice(j0).filter((e) => e.kind === 'udp'), l0 };
}

const answered = (e) => (e.cmd === 'getserial' || e.cmd === 'discovery') && e.reply_hex !== undefined;
const bySerial = (adds, serial) => adds.filter((a) => a.Serial === serial);

test('every answer form: one "discoveryAdd" per answer, fields in order and encoded for the page', async () => {
  const { adds, udp } = await scan();
  // Each device answers the broadcast serial query and the group's discovery request.
  for (const [serial, want] of Object.entries(EXPECTED)) {
    const got = bySerial(adds, serial);
    assert.equal(got.length, 2, `${serial}: ${JSON.stringify(got)}`);
    for (const g of got) {
      assert.deepEqual(Object.keys(g), ['Serial', 'Ip', 'Mask', 'Version', 'Hostname', 'Identify', 'Macs']);
      assert.deepEqual(g, want, serial);
    }
  }
  // Every answer is announced.
  assert.equal(adds.length, udp.filter(answered).length);

  // The requests, byte for byte: the queries to the subnet broadcast, the discovery request to the group.
  const sent = (cmd) => udp.filter((e) => e.cmd === cmd && e.device === 'Z2D0000001');
  assert.deepEqual(sent('version').map((e) => [e.to, e.cast, e.data_hex]), [['10.77.0.255', 'broadcast', Buffer.from('MCU_version').toString('hex')]]);
  assert.deepEqual(sent('getserial').map((e) => [e.to, e.cast, e.data_hex]), [['10.77.0.255', 'broadcast', Buffer.from('MCU_getserial').toString('hex')]]);
  assert.deepEqual(sent('discovery').map((e) => [e.to, e.cast, e.data_hex]),
    [['239.192.0.94', 'multicast', Buffer.concat([Buffer.alloc(10), Buffer.from('MCU_discovery')]).toString('hex')]]);
  // The version pass starts first; the two serial-pass requests come from two sockets.
  const first = (cmd) => sent(cmd)[0];
  assert.ok(first('version').t <= first('getserial').t);
  assert.notEqual(first('getserial').fromPort, first('discovery').fromPort);

  // Indented by two spaces a level, as one message.
  const text = raw.find((r) => r.includes('"W1D0000003"'));
  assert.equal(text, JSON.stringify({ Cmd: 'discoveryAdd', Data: EXPECTED.W1D0000003 }, null, 2));
});

test('a short answer carries the version its address reported, in this scan or an earlier one', async () => {
  // The version answer stops giving a version: the table keeps the earlier one.
  await sim.update('W1D0000003', { versionText: 'KELVA' });
  let { adds } = await scan();
  assert.deepEqual(bySerial(adds, 'W1D0000003').map((a) => a.Version), ['1.9.2', '1.9.2']);
  // A new version answer replaces the entry.
  await sim.update('W1D0000003', { versionText: 'KELVA_Wrenx_1.9.7' });
  ({ adds } = await scan());
  assert.deepEqual(bySerial(adds, 'W1D0000003').map((a) => a.Version), ['1.9.7', '1.9.7']);
  assert.deepEqual(bySerial(adds, 'W3D0000006').map((a) => a.Version), ['', '']);
});

test('answers no device gives: empty, separators only, longer than the buffer; the listening goes on', async () => {
  // A stand-in device on the workstation itself, reached as a manual address.
  const fake = await udpClient({ port: 5055 });
  const answers = [Buffer.alloc(0), Buffer.from('#@#'), Buffer.alloc(1025, 'A'), Buffer.alloc(1024, 'B'), Buffer.from('FAKE000001\0', 'latin1')];
  let served = false;
  fake.socket.on('message', (m, r) => {
    if (m.toString('latin1') !== 'MCU_getserial' || served) return;
    served = true;
    for (const a of answers) fake.socket.send(a, r.port, r.address);
  });
  page.sendJson(msg.discovery('addManualIp', { Ip: net.wsIp }));
  try {
    const { adds, l0 } = await scan();
    assert.ok(served, 'the manual address was queried');
    const mine = adds.filter((a) => a.Ip === net.wsIp);
    assert.deepEqual(mine.map((a) => a.Serial), ['B'.repeat(1024), 'FAKE000001']);
    assert.deepEqual(mine[1], { Serial: 'FAKE000001', Ip: net.wsIp, Mask: '/////w==', Version: '', Hostname: '', Identify: 0, Macs: [] });
    const lines = await prog.logged(l0, (ls) => ls.some((l) => l.includes('longer than 1024')));
    assert.deepEqual(lines.filter((l) => l.includes('longer than 1024')), [`Answer from ${net.wsIp} longer than 1024 bytes dropped`]);
    assert.equal(prog.proc.exitCode, null);
  } finally {
    page.sendJson(msg.discovery('delManualIp', { Ip: net.wsIp }));
    await fake.close();
  }
});

test('manual addresses: queried when inside the selected network, skipped outside it', async () => {
  // A device on the next /24, which the workstation can reach when it has to.
  execFileSync('ip', ['route', 'add', '10.77.0.0/16', 'dev', net.iface]);
  await sim.addDevice({ serial: 'T1D0000009', ip: '10.77.1.5', switch: null });
  for (const Ip of ['10.77.0.30', '10.77.0.30', '10.77.1.5', 'not an address']) page.sendJson(msg.discovery('addManualIp', { Ip }));

  const unicast = (udp, ip) => udp.filter((e) => e.to === ip && e.cast === 'unicast').map((e) => e.cmd).sort();
  let { adds, udp } = await scan();
  assert.deepEqual(unicast(udp, '10.77.0.30'), ['getserial', 'version']);
  assert.deepEqual(unicast(udp, '10.77.1.5'), []);
  // Broadcast, manual address and group: three answers, three announcements.
  assert.equal(bySerial(adds, 'T1D0000002').length, 3);

  // With a /16 selected the same address is inside and is queried.
  await select(net.iface, '10.77.0.1/16');
  ({ udp } = await scan());
  assert.deepEqual(unicast(udp, '10.77.1.5'), ['getserial', 'version']);
  assert.deepEqual(unicast(udp, '10.77.0.30'), ['getserial', 'version']);

  await select(net.iface, net.wsCidr);
  page.sendJson(msg.discovery('delManualIp', { Ip: '10.77.0.30' }));
  ({ adds, udp } = await scan());
  assert.deepEqual(unicast(udp, '10.77.0.30'), []);
  assert.equal(bySerial(adds, 'T1D0000002').length, 2);
});

test('a selected interface that does not exist: each pass logs the failure, nothing is sent', async () => {
  await select('nosuch0', net.wsCidr);
  const { adds, udp, l0 } = await scan();
  assert.deepEqual(adds, []);
  assert.deepEqual(udp, []);
  // The version pass logs on a task of its own, which may come after the serial pass's line.
  const failed = (ls) => ls.filter((l) => l === 'route ip+net: no such network interface').length;
  await prog.logged(l0, (ls) => failed(ls) >= 2);
  await select(net.iface, net.wsCidr);
  const lines = await prog.logged(l0, (ls) => ls.some((l) => l.startsWith('Discovery Selected')));
  assert.equal(failed(lines), 2);
  assert.ok((await scan()).adds.length > 0);
});

test('a device that answers without end cannot hold a scan past the limit: one log line, the next command is served', async () => {
  await sim.addDevice({ serial: 'T1D0000011', ip: '10.77.0.110', switch: null, faults: { chatty: true } });
  try {
    const l0 = prog.lines().length;
    page.sendJson(msg.discovery('discoverAll'));
    page.sendJson(msg.discovery('getAddressList'));
    assert.deepEqual(await page.next(), { Cmd: 'discoveryClear', Data: null });
    let chatty = 0;
    for (;;) {
      const m = await page.next(() => true, 60000);
      if (m.Cmd === 'addressList') break;
      assert.equal(m.Cmd, 'discoveryAdd');
      if (m.Data.Serial === 'T1D0000011') chatty++;
    }
    assert.ok(chatty > 2, `the device kept answering: ${chatty}`);
    const lines = await prog.settled(page, l0);
    assert.deepEqual(lines.filter((l) => l.startsWith('Scan ended')), ['Scan ended after 30 s: devices were still answering']);
  } finally {
    await sim.update('T1D0000011', { faults: { chatty: null } });
  }
  // Quiet again: the next scan ends without the limit.
  const { adds, l0 } = await scan();
  assert.equal(bySerial(adds, 'T1D0000011').length, 2);
  assert.equal((await prog.settled(page, l0)).filter((l) => l.startsWith('Scan ended')).length, 0);
  await sim.removeDevice('T1D0000011');
});
