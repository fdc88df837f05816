'use strict';
// One simulator process serves 254 devices on one /24 and every one of them answers a broadcast
// and the discovery request to the group.
const { netnsSuite } = require('../lib/testbed');

const net = netnsSuite();
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { startSim } = require('./control');
const { udpClient } = require('./testkit');

const N = 254;
const LETTERS = ['T1', 'W1', 'W2', 'W3', 'WX'];
const FORMS = ['text', 'raw', 'short'];
const devices = Array.from({ length: N }, (_, i) => ({
  serial: `${LETTERS[i % LETTERS.length]}S${String(i + 1).padStart(7, '0')}`,
  version: i % 2 ? '1.10.16' : '1.8.3',
  ip: `10.77.1.${i + 1}`,
  form: FORMS[i % FORMS.length],
  macs: [`02:00:00:00:01:${(i + 1).toString(16).padStart(2, '0')}`],
}));

let sim;
let udp;
before(async () => {
  // The workstation reaches the devices' /24 (10.77.1.0/24, all 254 host addresses taken) from
  // an address of its own outside it: 10.77.0.2/23, whose broadcast is 10.77.1.255.
  execFileSync('ip', ['addr', 'add', '10.77.0.2/23', 'brd', '+', 'dev', net.iface]);
  sim = await startSim(net, { devices });
  udp = await udpClient({ recvBuffer: 4 << 20 });
});
after(async () => {
  await udp.close();
  await sim.stop();
});

async function answersFromAll() {
  const from = new Set();
  while (from.size < N) {
    const a = await udp.next();
    assert.equal(a.port, 5055);
    assert.ok(!from.has(a.from), `second answer from ${a.from}`);
    from.add(a.from);
  }
  return from;
}

test('254 devices answer one version query to the subnet broadcast', async () => {
  await udp.send(Buffer.from('MCU_version'), '10.77.1.255');
  const from = await answersFromAll();
  assert.deepEqual([...from].sort(), devices.map((d) => d.ip).sort());
});

test('254 devices answer one discovery request to the group, each with its serial', async () => {
  await udp.send(Buffer.concat([Buffer.alloc(10), Buffer.from('MCU_discovery')]), '239.192.0.94');
  const got = new Map();
  while (got.size < N) {
    const a = await udp.next();
    got.set(a.from, a.data.subarray(0, 10).toString('latin1'));
  }
  for (const d of devices) assert.equal(got.get(d.ip), d.serial);
  const states = await sim.states();
  assert.equal(states.length, N);
});
