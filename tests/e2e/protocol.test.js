'use strict';
// The page protocol as one table: for each request the page can send, the kinds of message the
// program answers it with, against the simulated devices. A run of two or more messages of one
// kind is written "kind+"; the last message of a firmware update "FrmwUpdate (Final)".
const { netnsSuite, connectPage, msg } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { setUp } = require('../lib/setup');

const TOVI = { serial: 'T1R0000001', version: '1.8.5', ip: '10.77.0.41' };
const SILENT = { serial: 'T1R0000002', version: '1.10.16', ip: '10.77.0.42', faults: { silentReboot: true } };
const SELECT = { Name: net.iface, IpNet: net.wsCidr };

// [request, what the page sends, the kinds of the answers]. The rows run in this order on one
// page: service mode before the update, the log subscription last (the log comes unasked after
// it). "a" and "b" are two pages; "b" asks while "a"'s update waits for a silent reboot.
const TABLE = [
  ['getAddressList', msg.discovery('getAddressList'), ['addressList']],
  ['selectAddress', msg.discovery('selectAddress', SELECT), ['discoveryClear']],
  ['discoverAll', msg.discovery('discoverAll'), ['discoveryClear', 'discoveryAdd+']],
  ['addManualIp', msg.discovery('addManualIp', { Ip: '10.77.0.99' }), []],
  ['delManualIp', msg.discovery('delManualIp', { Ip: '10.77.0.99' }), []],
  ['changeip', msg.discovery('changeip', { Serial: 'Z2R0000009', Ip: '10.77.0.98', Mask: '255.255.255.0' }), []],
  ['identify', msg.discovery('identify', { Serial: TOVI.serial, On: 'on' }), []],
  ['a device command of another name', msg.discovery('blink', { Serial: TOVI.serial }), []],
  ['getFrmwFiles', msg.frmw('getFrmwFiles', { Type: 'T1' }), ['FrmwFiles']],
  ['ServiceMode "on"', msg.frmw('ServiceMode', { Serial: TOVI.serial, On: 'on' }), ['ServiceMode']],
  ['frmwUpdate', (ip) => msg.frmw('frmwUpdate', { Ip: ip, File: 'Tovi_Frmw_1.10.16.hex', FileVer: '1.10.16' }),
    ['FrmwUpdate+', 'FrmwUpdate (Final)']],
  ['ServiceMode "off"', msg.frmw('ServiceMode', { Serial: TOVI.serial, On: 'off' }), ['ServiceMode']],
  ['a firmware command of another name', msg.frmw('blink'), []],
  ['a message of another "Type"', { Type: 'other', Payload: { Cmd: 'getAddressList' } }, []],
  ['getJournal', msg.discovery('getJournal', { From: '', To: '' }), ['journal']],
  ['logSubscribe', msg.discovery('logSubscribe'), ['log+']],
];
// A scan that waits is set aside: the page's next request is answered at once, the scan runs after
// the other page's command and ends with "discoveryDone".
const WAITING = ['discoverAll while another page\'s firmware command runs', msg.discovery('discoverAll'),
  ['discoveryWait', 'addressList', 'discoveryClear', 'discoveryAdd+', 'discoveryDone']];

const bed = setUp(net, { devices: [TOVI, SILENT] });
let sim;
before(async () => ({ sim } = await bed.ready));

const kindOf = (m) => (m.Cmd === 'FrmwUpdate' && m.Final === true ? 'FrmwUpdate (Final)' : m.Cmd);

// Runs of one kind as "kind+".
function kinds(msgs) {
  const out = [];
  for (const k of msgs.map(kindOf)) {
    const last = out[out.length - 1];
    if (last === k) out[out.length - 1] = `${k}+`;
    else if (last !== `${k}+`) out.push(k);
  }
  return out;
}

// The answers to `request`: everything the page gets before the answer to a "getAddressList"
// sent right after it (the program answers one page's requests in order).
async function answersTo(page, request, own) {
  const from = page.received.length;
  page.sendJson(request);
  page.sendJson(msg.discovery('getAddressList'));
  let lists = 0;
  await page.next((m) => m.Cmd === 'addressList' && ++lists === own + 1, 120000);
  return page.received.slice(from, page.received.length - 1);
}

test('each request and the kinds of message it is answered with', async () => {
  const a = await connectPage();
  const b = await connectPage();
  try {
    let serviceIp = '';
    for (const [what, request, want] of TABLE) {
      const got = await answersTo(a, typeof request === 'function' ? request(serviceIp) : request,
        want.filter((k) => k === 'addressList').length);
      if (what === 'ServiceMode "on"') serviceIp = got[0].IP;
      if (what === 'discoverAll') assert.ok(got.some((m) => m.Cmd === 'discoveryAdd' && m.Data.Serial === TOVI.serial));
      assert.deepEqual(kinds(got), want, what);
    }

    // Page a's update of a device that never answers its reboot request holds the device table.
    a.sendJson(msg.frmw('getFrmwFiles', { Type: 'T1' }));
    await a.next((m) => m.Cmd === 'FrmwFiles');
    a.sendJson(msg.frmw('ServiceMode', { Serial: SILENT.serial, On: 'on' }));
    const ip = (await a.next((m) => m.Cmd === 'ServiceMode', 30000)).IP;
    await sim.waitJournal((e) => e.device === SILENT.serial && e.event === 'service' && e.serviceIp === ip);
    const mark = sim.mark();
    a.sendJson(msg.frmw('frmwUpdate', { Ip: ip, File: 'Tovi_Frmw_1.10.16.hex', FileVer: '1.10.16' }));
    await sim.waitJournal((e) => e.device === SILENT.serial && e.cmd === 'reboot', 20000, mark);
    const [what, request, want] = WAITING;
    b.sendJson(msg.discovery('selectAddress', SELECT));
    await b.next((m) => m.Cmd === 'discoveryClear');
    const from = b.received.length;
    b.sendJson(request);
    b.sendJson(msg.discovery('getAddressList'));
    await b.next((m) => m.Cmd === 'discoveryDone', 120000);
    assert.deepEqual(kinds(b.received.slice(from)), want, what);
    await a.next((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, 120000);
  } finally {
    await Promise.all([a.close(), b.close()]);
  }
});
