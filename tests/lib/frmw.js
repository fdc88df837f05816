'use strict';
// Pieces for the firmware suites: Intel HEX images of an exact size, and the page's road
// through a firmware update (scan, catalogue, service mode, update) over the WebSocket.
const crypto = require('node:crypto');
const { msg } = require('./testbed');

function record(address, type, data) {
  const body = Buffer.concat([Buffer.from([data.length, (address >> 8) & 255, address & 255, type]), data]);
  let sum = 0;
  for (const b of body) sum += b;
  return `:${Buffer.concat([body, Buffer.from([(-sum) & 255])]).toString('hex').toUpperCase()}`;
}

// An Intel HEX image of exactly `size` bytes (CR LF line ends, 16 data bytes a record but for
// the last) whose data hold the marker "KELVA_" + model + "_" + version + 0x00 (or `marker`).
function hexImage({ model, version, size, marker, seed = 'image' }) {
  const mark = marker !== undefined ? Buffer.from(marker, 'latin1') : Buffer.from(`KELVA_${model}_${version}\0`, 'latin1');
  const eof = ':00000001FF\r\n';
  // 45 bytes per full record, 13 + 2k for a last one of k bytes, an optional address record.
  for (const ela of [0, 17]) {
    for (let k = 1; k <= 16; k++) {
      const rest = size - eof.length - ela - (13 + 2 * k);
      if (rest < 0 || rest % 45 !== 0) continue;
      const n = (rest / 45) * 16 + k;
      if (n < mark.length) continue;
      let data = Buffer.alloc(0);
      for (let i = 0; data.length < n; i++) data = Buffer.concat([data, crypto.createHash('sha256').update(`${seed}:${i}`).digest()]);
      data = Buffer.from(data.subarray(0, n).map((b) => (b === 0x0a || b === 0x4b ? 0x20 : b)));  // no stray newline or "K"
      mark.copy(data, Math.floor((n - mark.length) / 2));
      const lines = ela ? [record(0, 4, Buffer.from([0x08, 0x00]))] : [];
      for (let off = 0; off < n; off += 16) lines.push(record(off, 0, data.subarray(off, off + 16)));
      const out = Buffer.from(lines.map((l) => `${l}\r\n`).join('') + eof, 'latin1');
      if (out.length !== size) throw new Error(`hexImage: ${out.length} != ${size}`);
      return out;
    }
  }
  throw new Error(`hexImage: no layout for ${size} bytes`);
}

// The progress messages of a complete transfer of `size` bytes: one per block, then 100 again.
function progressOf(size) {
  const out = [];
  let sent = 0;
  for (;;) {
    const n = Math.min(512, size - sent);
    sent += n;
    out.push(Math.floor((sent * 100) / size));
    if (n < 512) break;
  }
  out.push(100);
  return out;
}

// Selects the namespace's interface and scans until every serial is in the device table.
async function scanFor(page, net, serials, ms = 20000) {
  page.sendJson(msg.discovery('selectAddress', { Name: net.iface, IpNet: net.wsCidr }));
  await page.next((m) => m.Cmd === 'discoveryClear');
  const until = Date.now() + ms;
  const found = new Map();
  while (Date.now() < until) {
    page.sendJson(msg.discovery('discoverAll'));
    await page.next((m) => m.Cmd === 'discoveryClear');
    // The scan's last "discoveryAdd" comes before the answer to the next command.
    page.sendJson(msg.discovery('getAddressList'));
    for (;;) {
      const m = await page.next((x) => x.Cmd === 'discoveryAdd' || x.Cmd === 'addressList', 10000);
      if (m.Cmd === 'addressList') break;
      found.set(m.Data.Serial, m.Data);
    }
    if (serials.every((s) => found.has(s))) return found;
  }
  throw new Error(`scan did not find ${serials.filter((s) => !found.has(s))}`);
}

// "getFrmwFiles" with the type code: the listing.
async function listFiles(page, type) {
  page.sendJson(msg.frmw('getFrmwFiles', { Type: type }));
  return (await page.next((m) => m.Cmd === 'FrmwFiles')).Data;
}

// "ServiceMode" on or off: the address of the reply.
async function serviceMode(page, serial, on, ms = 30000) {
  page.sendJson(msg.frmw('ServiceMode', { Serial: serial, On: on }));
  return (await page.next((m) => m.Cmd === 'ServiceMode', ms)).IP;
}

// "frmwUpdate" to its end: every "FrmwUpdate" message in order. The command has ended (and sent
// its last message) when the answer to the catalogue request that follows it arrives.
async function updateMessages(page, { ip, file, fileVer, type = 'Z2', ms = 120000 }) {
  page.sendJson(msg.frmw('frmwUpdate', { Ip: ip, File: file, FileVer: fileVer }));
  page.sendJson(msg.frmw('getFrmwFiles', { Type: type }));
  const msgs = [];
  for (;;) {
    const m = await page.next((x) => x.Cmd === 'FrmwUpdate' || x.Cmd === 'FrmwFiles', ms);
    if (m.Cmd === 'FrmwFiles') return msgs;
    msgs.push(m);
  }
}

// The same, every "Progress" in order.
async function update(page, opts) {
  return (await updateMessages(page, opts)).map((m) => m.Progress);
}

// On `page`: the Tovi device `silent` (whose reboot request is never answered) found, put in
// service mode and its update to 1.10.16 started, once the simulator has heard the first reboot
// request. Returns { over(): whether the update's last message has arrived, started: the
// simulator's journal mark taken just before the update was sent }.
async function startSilentUpdate(page, net, sim, silent) {
  await scanFor(page, net, [silent.serial]);
  await listFiles(page, 'T1');
  const serviceIp = await serviceMode(page, silent.serial, 'on');
  await sim.waitJournal((e) => e.device === silent.serial && e.event === 'service' && e.serviceIp === serviceIp);
  const started = sim.mark();
  page.sendJson(msg.frmw('frmwUpdate', { Ip: serviceIp, File: 'Tovi_Frmw_1.10.16.hex', FileVer: '1.10.16' }));
  await sim.waitJournal((e) => e.device === silent.serial && e.cmd === 'reboot', 20000, started);
  return { over: () => page.received.some((m) => m.Cmd === 'FrmwUpdate' && m.Final === true), started };
}

module.exports = { hexImage, progressOf, scanFor, listFiles, serviceMode, update, updateMessages, startSilentUpdate };
