'use strict';
// Firmware updates that go wrong: a lost acknowledgement, error packets from the boot loader,
// a file that was never listed; and the command names of the firmware handler.
const { netnsSuite, connectPage, msg, sleep } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setUp } = require('../lib/setup');
const { hexImage, listFiles, serviceMode, updateMessages } = require('../lib/frmw');

// Firmware 1.10.16 takes its service address by the service command; 1.10.17 crosses nothing.
const dev = (n) => ({ serial: `T1E000000${n}`, version: '1.10.16', ip: `10.77.0.${60 + n}` });
const LOST_ACK = dev(1);
const WRQ_ERROR = dev(2);
const DATA_ERROR = dev(3);
const UNLISTED = dev(4);
const FILE = 'Tovi_Frmw_1.10.17.hex';
const IMAGE = hexImage({ model: 'Tovi', version: '1.10.17', size: 1300 });

describe('firmware update faults', () => {
  const bed = setUp(net, {
    devices: [
      { ...LOST_ACK, faults: { dropAckBlock: 2 } },
      { ...WRQ_ERROR, faults: { tftpError: { code: 2, message: 'Access violation' } } },
      { ...DATA_ERROR, faults: { tftpError: { block: 2, code: 1, message: 'File not found' } } },
      UNLISTED,
    ],
    frmw: { [FILE]: IMAGE },
    pages: 1,
    scan: true,
  });
  let sim;
  let prog;
  let page;
  before(async () => ({ sim, prog, page } = await bed.ready));

  // Service mode on for `d`, then the update of the 1300-byte image: progress and new log lines.
  async function failedUpdate(d) {
    assert.equal((await listFiles(page, 'T1'))[FILE], '1.10.17');
    const serviceIp = await serviceMode(page, d.serial, 'on');
    await sim.waitJournal((e) => e.device === d.serial && e.event === 'service' && e.serviceIp === serviceIp);
    const from = sim.journal().length;
    const logFrom = prog.lines().length;
    const msgs = await updateMessages(page, { ip: serviceIp, file: FILE, fileVer: '1.10.17', type: 'T1' });
    const progress = msgs.map((m) => m.Progress);
    const lines = await prog.settled(page, logFrom);
    // The device answered the reboot: the transfer is the step that failed.
    const last = msgs[msgs.length - 1];
    assert.equal(last.Final, true);
    assert.equal(last.Failed, 'transfer');
    assert.equal(lines[0], `Frmw Update: ${d.ip} v1.10.16`);
    assert.ok(lines.includes('reboot answer: Rebooting...'), lines.join('\n'));
    assert.ok(!lines.includes('Frmw Update: Success'), lines.join('\n'));
    const tftp = sim.journal().slice(from).filter((e) => e.device === d.serial && e.kind === 'tftp' && e.op);
    return { progress, lines, tftp, serviceIp };
  }

  test('a lost acknowledgement: 5 s later the transfer ends, nothing is sent again', async () => {
    const { progress, lines, tftp } = await failedUpdate(LOST_ACK);
    // Block 1 acknowledged (39 %), then 0 for the failure, then the percentage reached.
    assert.deepEqual(progress, [39, 0, 39]);
    assert.deepEqual(tftp.filter((e) => e.op === 'data').map((e) => e.block), [1, 2], 'block 2 sent once, no block 3');
    assert.equal(tftp.filter((e) => e.op === 'wrq').length, 1);
    // The expiry is logged as the error's text alone.
    assert.equal(lines[lines.length - 1], 'Connection timed out');
  });

  test('an error packet answering the write request', async () => {
    const { progress, lines, tftp } = await failedUpdate(WRQ_ERROR);
    assert.deepEqual(progress, [0, 0]);
    assert.equal(lines[lines.length - 1], 'TFTP Error 2: Access violation');
    assert.deepEqual(tftp.map((e) => e.op), ['wrq']);
  });

  test('an error packet answering a data block', async () => {
    const { progress, lines, tftp } = await failedUpdate(DATA_ERROR);
    assert.deepEqual(progress, [39, 0, 39]);
    assert.equal(lines[lines.length - 1], 'TFTP Error 1: File not found');
    assert.deepEqual(tftp.map((e) => e.op), ['wrq', 'data', 'data']);
  });

  test('a file that the last listing did not hold is never opened, and the device is not rebooted for it', async () => {
    fs.writeFileSync(path.join(prog.dir, 'Frmw', 'Tovi_Frmw_1.10.18.hex'), hexImage({ model: 'Tovi', version: '1.10.18', size: 2000 }));
    const serviceIp = await serviceMode(page, UNLISTED.serial, 'on');
    await sim.waitJournal((e) => e.device === UNLISTED.serial && e.event === 'service' && e.serviceIp === serviceIp);
    const from = sim.journal().length;
    for (const file of ['Tovi_Frmw_1.10.18.hex', '../Frmw/Tovi_Frmw_1.10.17.hex']) {
      const logFrom = prog.lines().length;
      const msgs = await updateMessages(page, { ip: serviceIp, file, fileVer: '1.10.18', type: 'Z9' });
      assert.deepEqual(msgs, [{ Cmd: 'FrmwUpdate', Progress: 0, Final: true, Failed: 'image' }]);
      const lines = await prog.settled(page, logFrom);
      assert.deepEqual(lines, [`Frmw Update: ${file} is not in the last firmware listing, nothing sent to the device`]);
    }
    assert.deepEqual(sim.journal().slice(from).filter((e) => e.device === UNLISTED.serial && (e.kind === 'udp' || e.kind === 'tftp')), []);
  });

  test('command names are exact; others get no answer and no log line', async () => {
    const logFrom = prog.lines().length;
    for (const Cmd of ['frmwupdate', 'FrmwUpdate', 'getfrmwfiles', 'servicemode', 'frmwUpdate ', '']) {
      page.sendJson(msg.frmw(Cmd, { Type: 'T1', File: FILE, FileVer: '1.10.17', Serial: UNLISTED.serial, On: 'on' }));
    }
    page.sendJson(msg.discovery('getAddressList'));
    const next = await page.next(() => true);
    assert.equal(next.Cmd, 'addressList', 'nothing answered the wrong names');
    assert.deepEqual(await prog.settled(page, logFrom), []);
  });

  test('a payload whose "Cmd" is not a text ends the session only', async () => {
    for (const payload of [{ Cmd: 5 }, { Data: {} }, { Cmd: null }]) {
      const p = await connectPage();
      p.send(JSON.stringify({ Type: 'frmw', Payload: payload }));
      await p.closed;
      await sleep(10);
    }
    // The first page is still served.
    assert.ok(prog.proc.exitCode === null);
    assert.deepEqual(Object.keys(await listFiles(page, 'T1')),
      ['Tovi_Frmw_1.10.16.hex', 'Tovi_Frmw_1.10.17.hex', 'Tovi_Frmw_1.10.18.hex', 'Tovi_Frmw_1.8.3.hex']);
  });
});
