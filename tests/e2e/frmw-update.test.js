'use strict';
// Firmware updates of every model against the simulated devices: the catalogue, service mode,
// the reboot request and where it goes, the TFTP transfer with its progress messages (and the
// blocks it sends again over a link that loses some), and the image the boot loader received.
const { netnsSuite, msg } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setUp } = require('../lib/setup');
const { hexImage, progressOf, listFiles, serviceMode, update } = require('../lib/frmw');
const { ROOT } = require('../lib/testbed');

const BUILTIN = path.join(ROOT, 'src', 'embed', 'firmware');
const TOVI = { serial: 'T1F0000001', version: '1.8.3', ip: '10.77.0.20' };
// Its boot loader loses block 4 on the way and the acknowledgement of block 7.
const ZURO = { serial: 'Z2F0000001', version: '1.8.0', ip: '10.77.0.30', faults: { dropDataBlock: 4, dropAckBlock: 7 } };
const WRENX = { serial: 'W1F0000001', version: '1.7.5', ip: '10.77.0.40' };
const ZURO_NEW = { serial: 'Z3F0000002', version: '1.10.16', ip: '10.77.0.50' };
const SMALL = hexImage({ model: 'Tovi', version: '1.8.4', size: 1300 });

describe('firmware update', () => {
  const bed = setUp(net, { devices: [TOVI, ZURO, WRENX, ZURO_NEW], frmw: { 'Tovi_Frmw_1.8.4.hex': SMALL }, pages: 1, scan: true });
  let sim;
  let prog;
  let page;
  before(async () => ({ sim, prog, page } = await bed.ready));

  // The switch addresses that got a telnet connection.
  const switchesReached = (entries) => [...new Set(entries.filter((e) => e.kind === 'telnet' && e.event === 'connect').map((e) => e.switchIp))];

  // Runs one update and checks what every party saw; `lostBlocks` and `lostAcks`: the blocks
  // whose first sending or first acknowledgement the boot loader loses, each sent twice; `ssh`:
  // the TP-Link switches an upgrade brings up, whose SSH servers the last message names. Returns
  // the journal entries it caused.
  async function checkedUpdate(dev, { serviceIp, file, fileVer, image, rebootTo, type, lostBlocks = [], lostAcks = [], ssh = [] }) {
    const again = [...lostBlocks, ...lostAcks];
    const from = sim.journal().length;
    const logFrom = prog.lines().length;
    const imagesBefore = (await sim.state(dev.serial)).images.length;
    const received = page.received.length;
    const progress = await update(page, { ip: serviceIp, file, fileVer, type });
    assert.deepEqual(progress, progressOf(image.length), `progress of ${file}`);
    // The block messages and the command's last one share their percentage (100); only the last
    // says it is the last, in a third member.
    const msgs = page.received.slice(received).filter((m) => m.Cmd === 'FrmwUpdate');
    // The last one also names the SSH servers an upgrade brought up, and says how many blocks
    // went again, when any did.
    const lastKeys = ['Cmd', 'Progress', 'Final', ...(ssh.length ? ['SshAnswering'] : []), ...(again.length ? ['Resent'] : [])];
    assert.deepEqual(msgs.map((m) => Object.keys(m).join()), [...msgs.slice(1).map(() => 'Cmd,Progress'), lastKeys.join()]);
    assert.equal(msgs[msgs.length - 1].Final, true);
    if (ssh.length) assert.deepEqual(msgs[msgs.length - 1].SshAnswering, ssh);
    if (again.length) assert.equal(msgs[msgs.length - 1].Resent, again.length);

    // The boot loader hands over the image when it starts the new firmware, after its last block.
    await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === dev.serial, 10000, from);
    const entries = sim.journal().slice(from).filter((e) => e.device === dev.serial);
    const reboots = entries.filter((e) => e.kind === 'udp' && e.cmd === 'reboot');
    assert.equal(reboots.length, 1, 'one reboot request, answered');
    assert.equal(reboots[0].to, rebootTo, 'the reboot request\'s address');
    assert.deepEqual(reboots[0].args, [serviceIp], 'the reboot request carries the service address');

    const tftp = entries.filter((e) => e.kind === 'tftp' && e.op);
    assert.equal(tftp.filter((e) => e.op === 'wrq').length, 1);
    const data = tftp.filter((e) => e.op === 'data');
    const blocks = progressOf(image.length).slice(0, -1).map((_, i) => i + 1);
    assert.deepEqual(data.map((e) => e.block), blocks.flatMap((b) => (again.includes(b) ? [b, b] : [b])), 'each block once, or twice where it was lost');
    assert.deepEqual(data.filter((e) => e.ignored === 'dropDataBlock').map((e) => e.block), lostBlocks);
    assert.deepEqual(data.filter((e) => e.duplicate).map((e) => e.block), lostAcks, 'acknowledged again, not written again');
    assert.ok(data.every((e) => e.to === serviceIp && e.port === 69));
    assert.equal(new Set(tftp.map((e) => e.fromPort)).size, 1, 'one client socket');

    const state = await sim.state(dev.serial);
    assert.equal(state.images.length, imagesBefore + 1, 'one image received');
    assert.ok(Buffer.from(state.image.base64, 'base64').equals(image), 'the image received equals the file');

    const lines = await prog.settled(page, logFrom);
    assert.ok(lines.includes('reboot answer: Rebooting...'), lines.join('\n'));
    const success = again.length ? `Frmw Update: Success (${again.length} blocks sent again)` : 'Frmw Update: Success';
    assert.ok(lines.includes(success), lines.join('\n'));
    assert.ok(!prog.log().includes('Rebooting...\n\n'), 'the answer\'s own line feed ends its entry');
    return { entries, lines };
  }

  test('a 1300-byte image from ./Frmw/: progress 39, 78, 100 and 100 again', async () => {
    const files = await listFiles(page, 'T1');
    assert.deepEqual(files, { 'Tovi_Frmw_1.10.16.hex': '1.10.16', 'Tovi_Frmw_1.8.3.hex': '1.8.3', 'Tovi_Frmw_1.8.4.hex': '1.8.4' });
    const serviceIp = await serviceMode(page, TOVI.serial, 'on');
    assert.match(serviceIp, /^10\.77\.0\.\d+$/);
    assert.deepEqual(progressOf(1300), [39, 78, 100, 100]);
    const { entries, lines } = await checkedUpdate(TOVI, {
      serviceIp, file: 'Tovi_Frmw_1.8.4.hex', fileVer: '1.8.4', image: SMALL, rebootTo: serviceIp, type: 'T1',
    });
    assert.deepEqual(entries.filter((e) => e.op === 'data').map((e) => e.dataSize), [512, 512, 276]);
    assert.equal(lines[0], `Frmw Update: ${TOVI.ip} v1.8.3`);
    // 1.8.3 to 1.8.4 stays below 1.8.5: no switch is touched.
    assert.deepEqual(switchesReached(entries), []);
  });

  test('a second update in the same service mode starts from the version the first one left', async () => {
    const files = await listFiles(page, 'T1');
    const serviceIp = await serviceMode(page, TOVI.serial, 'on');
    // Service mode reads the device table again, without a scan since: the table holds the
    // version the first update wrote, not the 1.8.3 the scan saw.
    const image = fs.readFileSync(path.join(BUILTIN, 'Tovi_Frmw_1.10.16.hex'));
    const { entries, lines } = await checkedUpdate(TOVI, {
      serviceIp, file: 'Tovi_Frmw_1.10.16.hex', fileVer: files['Tovi_Frmw_1.10.16.hex'], image, rebootTo: serviceIp, type: 'T1', ssh: [TOVI.ip],
    });
    assert.equal(lines[0], `Frmw Update: ${TOVI.ip} v1.8.4`);
    // Across 1.8.5: the switch work follows the transfer.
    assert.deepEqual(switchesReached(entries), [TOVI.ip]);
    assert.equal((await sim.state(TOVI.serial)).version, '1.10.16');
  });

  test('Zuro 1.8.0 to 1.10.16: reboot request at the service address', async () => {
    const files = await listFiles(page, 'Z2');
    assert.deepEqual(files, { 'Zuro_Frmw_1.10.16.hex': '1.10.16', 'Zuro_Frmw_1.8.0.hex': '1.8.0' });
    const serviceIp = await serviceMode(page, ZURO.serial, 'on');
    const image = fs.readFileSync(path.join(BUILTIN, 'Zuro_Frmw_1.10.16.hex'));
    const { entries } = await checkedUpdate(ZURO, {
      serviceIp, file: 'Zuro_Frmw_1.10.16.hex', fileVer: '1.10.16', image, rebootTo: serviceIp, type: 'Z2', lostBlocks: [4], lostAcks: [7],
      ssh: [ZURO.ip, '10.77.0.31'],
    });
    assert.deepEqual(switchesReached(entries), [ZURO.ip, '10.77.0.31']);
    assert.equal((await sim.state(ZURO.serial)).version, '1.10.16');
  });

  test('Wrenx 1.7.5 to 1.10.16 at the device address, then back at the service address', async () => {
    const files = await listFiles(page, 'W1');
    assert.deepEqual(files, { 'Wrenx_Frmw_1.10.16.hex': '1.10.16', 'Wrenx_Frmw_1.7.5.hex': '1.7.5' });
    const serviceIp = await serviceMode(page, WRENX.serial, 'on');
    const up = fs.readFileSync(path.join(BUILTIN, 'Wrenx_Frmw_1.10.16.hex'));
    await checkedUpdate(WRENX, { serviceIp, file: 'Wrenx_Frmw_1.10.16.hex', fileVer: '1.10.16', image: up, rebootTo: WRENX.ip, type: 'W1' });
    // The new firmware holds the service address; the program now counts the device as 1.10.16.
    await sim.update(WRENX.serial, { serviceIp });
    const down = fs.readFileSync(path.join(BUILTIN, 'Wrenx_Frmw_1.7.5.hex'));
    const { lines } = await checkedUpdate(WRENX, { serviceIp, file: 'Wrenx_Frmw_1.7.5.hex', fileVer: '1.7.5', image: down, rebootTo: serviceIp, type: 'W1' });
    assert.equal(lines[0], `Frmw Update: ${WRENX.ip} v1.10.16`);
    assert.equal((await sim.state(WRENX.serial)).version, '1.7.5');
  });

  test('Zuro 1.10.16: service mode by the service command, then down to 1.8.0', async () => {
    const serviceIp = await serviceMode(page, ZURO_NEW.serial, 'on');
    const service = await sim.waitJournal((e) => e.kind === 'udp' && e.cmd === 'service' && e.device === ZURO_NEW.serial);
    assert.equal(service.to, '239.192.0.94');
    assert.deepEqual(service.args, [serviceIp]);
    await sim.waitJournal((e) => e.device === ZURO_NEW.serial && e.event === 'service' && e.serviceIp === serviceIp);
    const image = fs.readFileSync(path.join(BUILTIN, 'Zuro_Frmw_1.8.0.hex'));
    await listFiles(page, 'Z3');
    await checkedUpdate(ZURO_NEW, { serviceIp, file: 'Zuro_Frmw_1.8.0.hex', fileVer: '1.8.0', image, rebootTo: serviceIp, type: 'Z3' });
    assert.equal((await sim.state(ZURO_NEW.serial)).version, '1.8.0');
  });

  test('service mode off keeps the address; the page\'s next message is served', async () => {
    const on = await serviceMode(page, ZURO_NEW.serial, 'on');
    assert.equal(await serviceMode(page, ZURO_NEW.serial, 'off'), on);
    page.sendJson(msg.frmw('getFrmwFiles', { Type: 'Z3' }));
    await page.next((m) => m.Cmd === 'FrmwFiles');
  });
});
