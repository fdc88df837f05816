'use strict';
// Two pages at work on one program at the same time, as two technicians (or two browser tabs)
// would be: every command of each page gets its whole answer while the other page's commands
// run. Page A scans again and again while page B takes a device through service mode and a
// firmware update with the switch work after it; two pages scan the same network at once.
const { netnsSuite, connectPage, msg } = require('../lib/testbed');

const net = netnsSuite();
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setUp } = require('../lib/setup');
const { progressOf, scanFor, listFiles, serviceMode, update, startSilentUpdate } = require('../lib/frmw');
const { ROOT } = require('../lib/testbed');

// Page B updates this one: Tovi 1.8.3 to 1.10.16 crosses 1.8.5, so its TP-Link switch is
// reconfigured and gets the SSH key after the transfer.
const TOVI = { serial: 'T1W0000001', version: '1.8.3', ip: '10.77.0.20' };
// The devices every scan of page A must list, in each answer form.
const STEADY = [
  { serial: 'Z2W0000002', version: '1.10.16', ip: '10.77.0.30', hostname: 'zuro-w', macs: ['00:1a:2b:3c:4d:01'], switch: null },
  { serial: 'W1W0000003', version: '1.9.2', ip: '10.77.0.40', hostname: 'wrenx-w', macs: ['00:1a:2b:3c:4d:02'], form: 'raw', switch: null },
  { serial: 'W2W0000004', version: '1.8.5', ip: '10.77.0.50', form: 'short', switch: null },
];
const IMAGE = fs.readFileSync(path.join(ROOT, 'src', 'embed', 'firmware', 'Tovi_Frmw_1.10.16.hex'));

const b64 = (mac) => Buffer.from(mac.replace(/:/g, ''), 'hex').toString('base64');
// What the page must get for a steady device (each answers the serial query and the group's
// discovery request: two announcements a scan).
const expected = (d) => (d.form === 'short'
  ? { Serial: d.serial, Ip: d.ip, Mask: '/////w==', Version: d.version, Hostname: '', Identify: 0, Macs: [] }
  : { Serial: d.serial, Ip: d.ip, Mask: '////AA==', Version: d.version, Hostname: d.hostname, Identify: 0, Macs: d.macs.map(b64) });

const bed = setUp(net, { devices: [TOVI, ...STEADY] });
let sim;
let prog;
before(async () => ({ sim, prog } = await bed.ready));

async function openPage() {
  const page = await connectPage();
  page.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: net.wsCidr }));
  await page.next((m) => m.Cmd === 'discoveryClear');
  return page;
}

// One whole scan on `page`: its announcements, up to the answer of the command sent after it. A
// scan asked for while the other page's firmware command runs is first told to wait; that answer
// then comes at once, and the scan's announcements later, up to "discoveryDone".
async function scan(page) {
  page.sendJson(msg.discovery('discoverAll'));
  page.sendJson(msg.discovery('getAddressList'));
  let first = await page.next(() => true, 60000);
  let end = 'addressList';
  if (first.Cmd === 'discoveryWait') {
    assert.deepEqual(first, { Cmd: 'discoveryWait', Data: null });
    assert.equal((await page.next(() => true, 60000)).Cmd, 'addressList', 'answered while the scan waits');
    end = 'discoveryDone';
    first = await page.next(() => true, 120000);
  }
  assert.deepEqual(first, { Cmd: 'discoveryClear', Data: null });
  const adds = [];
  for (;;) {
    const m = await page.next(() => true, 60000);
    if (m.Cmd === end) return adds;
    assert.equal(m.Cmd, 'discoveryAdd', JSON.stringify(m));
    adds.push(m.Data);
  }
}

// Every steady device announced twice with exactly its record; `also` lists the serials that may
// be announced besides them.
function checkScan(adds, also, what) {
  for (const d of STEADY) {
    const got = adds.filter((a) => a.Serial === d.serial);
    assert.deepEqual(got, [expected(d), expected(d)], `${what}: ${d.serial}`);
  }
  const known = new Set([...STEADY.map((d) => d.serial), ...also]);
  assert.deepEqual(adds.filter((a) => !known.has(a.Serial)), [], `${what}: nothing else`);
}

test('page A scans again and again while page B runs service mode and a firmware update', async () => {
  const a = await openPage();
  const b = await openPage();
  try {
    let bDone = false;
    const scansOfA = [];
    const pageA = (async () => {
      while (!bDone) scansOfA.push(await scan(a));
    })();
    const pageB = (async () => {
      try {
        await scanFor(b, net, [TOVI.serial, ...STEADY.map((d) => d.serial)]);
        assert.equal((await listFiles(b, 'T1'))['Tovi_Frmw_1.10.16.hex'], '1.10.16');
        const serviceIp = await serviceMode(b, TOVI.serial, 'on', 60000);
        assert.match(serviceIp, /^10\.77\.0\.\d+$/);
        const started = sim.mark();
        const progress = await update(b, { ip: serviceIp, file: 'Tovi_Frmw_1.10.16.hex', fileVer: '1.10.16', type: 'T1', ms: 300000 });
        return { progress, started };
      } finally {
        bDone = true;
      }
    })();
    const [, { progress, started }] = await Promise.all([pageA, pageB]);

    // Page B: every block reported in order, the image the boot loader took, the switch work.
    assert.deepEqual(progress, progressOf(IMAGE.length));
    await sim.waitJournal((e) => e.device === TOVI.serial && e.event === 'started', 20000, started);
    const state = await sim.state(TOVI.serial);
    assert.equal(state.version, '1.10.16');
    assert.ok(Buffer.from(state.image.base64, 'base64').equals(IMAGE), 'the image received equals the file');
    assert.ok(state.switches[0].sshKey, 'the switch got the SSH key');
    const lines = await prog.settled(b, 0);
    assert.equal(lines.filter((l) => l === 'Frmw Update: Success').length, 1, lines.join('\n'));

    // Page A: each scan whole, whatever page B was doing meanwhile (the device under update may
    // be missing from a scan while it restarts).
    assert.ok(scansOfA.length > 0);
    scansOfA.forEach((adds, i) => checkScan(adds, [TOVI.serial], `scan ${i + 1} of page A`));
    // Once it runs the new firmware, page A finds the device with it.
    const last = await scan(a);
    checkScan(last, [TOVI.serial], 'the scan after the update');
    assert.deepEqual([...new Set(last.filter((x) => x.Serial === TOVI.serial).map((x) => x.Version))], ['1.10.16']);
  } finally {
    await Promise.all([a.close(), b.close()]);
  }
});

test('two pages scan the same network at once: each gets every device in each of its scans', async () => {
  const a = await openPage();
  const b = await openPage();
  try {
    const rounds = async (page) => {
      const out = [];
      for (let i = 0; i < 3; i++) out.push(await scan(page));
      return out;
    };
    const [ofA, ofB] = await Promise.all([rounds(a), rounds(b)]);
    for (const [name, scans] of [['A', ofA], ['B', ofB]]) {
      scans.forEach((adds, i) => {
        checkScan(adds, [TOVI.serial], `scan ${i + 1} of page ${name}`);
        assert.equal(adds.filter((x) => x.Serial === TOVI.serial).length, 2, `scan ${i + 1} of page ${name}: ${TOVI.serial}`);
      });
    }
    // Both pages are still served.
    for (const page of [a, b]) {
      page.sendJson(msg.discovery('getAddressList'));
      await page.next((m) => m.Cmd === 'addressList');
    }
  } finally {
    await Promise.all([a.close(), b.close()]);
  }
});

// Page A updates a device that never answers the reboot request (twelve attempts of 2 s), holding
// the device table for the whole command. Page B, connecting meanwhile, is served everything that
// needs no device state at once; its scan is told to wait, and runs once the update is over.
test('while one page\'s update waits for a silent reboot, another page is served, also while its own scan waits, told why', async () => {
  const SILENT = { serial: 'T1W0000009', version: '1.10.16', ip: '10.77.0.60', faults: { silentReboot: true } };
  await sim.addDevice(SILENT);
  const a = await openPage();
  let b;
  try {
    const { over: aFinished, started } = await startSilentUpdate(a, net, sim, SILENT);

    b = await connectPage();
    // What needs no device state: answered while the update still runs.
    b.sendJson(msg.discovery('getAddressList'));
    assert.deepEqual(await b.next(), { Cmd: 'addressList', Data: [{ Name: net.iface, IpNet: net.wsCidr }] });
    b.sendJson(msg.discovery('addManualIp', { Ip: '10.77.0.99' }));
    b.sendJson(msg.discovery('logSubscribe'));
    b.sendJson(msg.frmw('getFrmwFiles', { Type: 'T1' }));
    assert.equal((await b.next((m) => m.Cmd === 'FrmwFiles')).Data['Tovi_Frmw_1.10.16.hex'], '1.10.16');
    b.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: net.wsCidr }));
    await b.next((m) => m.Cmd === 'discoveryClear');
    b.sendJson(msg.discovery('identify', { Serial: STEADY[0].serial, On: 'on' }));
    await sim.waitJournal((e) => e.device === STEADY[0].serial && e.cmd === 'identify', 10000, started);
    assert.equal(aFinished(), false, 'page B was served before the update ended');

    // The scan: told to wait, set aside; the page's other commands are served while it waits,
    // and it runs after the update.
    const fromB = b.received.length;
    b.sendJson(msg.discovery('discoverAll'));
    b.sendJson(msg.discovery('getAddressList'));
    assert.deepEqual(await b.next((m) => m.Cmd !== 'log'), { Cmd: 'discoveryWait', Data: null });
    assert.equal((await b.next((m) => m.Cmd !== 'log')).Cmd, 'addressList');
    const waiting = sim.mark();
    b.sendJson(msg.discovery('identify', { Serial: STEADY[1].serial, On: 'on' }));
    await sim.waitJournal((e) => e.device === STEADY[1].serial && e.cmd === 'identify', 10000, waiting);
    b.sendJson(msg.discovery('addManualIp', { Ip: '10.77.0.98' }));
    b.sendJson(msg.frmw('getFrmwFiles', { Type: 'T1' }));
    assert.equal((await b.next((m) => m.Cmd !== 'log')).Cmd, 'FrmwFiles');
    assert.equal(aFinished(), false, 'the wait was told, and the page served, while the update ran');
    assert.deepEqual(await b.next((m) => m.Cmd !== 'log', 120000), { Cmd: 'discoveryClear', Data: null });
    const adds = [];
    for (;;) {
      const m = await b.next((x) => x.Cmd !== 'log', 60000);
      if (m.Cmd === 'discoveryDone') break;
      assert.equal(m.Cmd, 'discoveryAdd', JSON.stringify(m));
      adds.push(m.Data.Serial);
    }
    assert.ok(STEADY.every((d) => adds.includes(d.serial)), adds.join(' '));
    assert.equal(b.received.slice(fromB).filter((m) => m.Cmd === 'discoveryWait').length, 1);
    // No query of B's scan reached a device before the update's last reboot request.
    await a.next((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, 120000);
    const journal = sim.journal().slice(started);
    const lastReboot = journal.findLastIndex((e) => e.device === SILENT.serial && e.cmd === 'reboot');
    const firstQuery = journal.findIndex((e) => e.kind === 'udp' && e.cmd === 'getserial');
    assert.equal(journal.filter((e) => e.device === SILENT.serial && e.cmd === 'reboot').length, 12);
    assert.ok(firstQuery > lastReboot, `a scan query (${firstQuery}) before the last reboot request (${lastReboot})`);
  } finally {
    await Promise.all([a.close(), b && b.close()]);
    await sim.removeDevice(SILENT.serial);
  }
});
