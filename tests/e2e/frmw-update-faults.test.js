'use strict';
// Firmware updates that go wrong: datagrams lost on the way (the block in flight sent again,
// or with tftpResend "off" sent once), error packets from the boot loader, a file that was
// never listed; and the command names of the firmware handler. Every transfer is checked
// against the bytes the boot loader kept.
const { netnsSuite, connectPage, msg, sleep } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setUp } = require('../lib/setup');
const { hexImage, listFiles, serviceMode, updateMessages } = require('../lib/frmw');

// Firmware 1.10.16 takes its service address by the service command; 1.10.17 crosses nothing.
const dev = (n, faults = {}) => ({ serial: `T1E000000${n}`, version: '1.10.16', ip: `10.77.0.${60 + n}`, faults });
const WRQ_ERROR = dev(2, { tftpError: { code: 2, message: 'Access violation' } });
const DATA_ERROR = dev(3, { tftpError: { block: 2, code: 1, message: 'File not found' } });
const UNLISTED = dev(4);
const RESEND_OFF = dev(9, { dropAckBlock: 2 });
const FILE = 'Tovi_Frmw_1.10.17.hex';
const IMAGE = hexImage({ model: 'Tovi', version: '1.10.17', size: 1300 });

// Datagrams lost on the way to and from the boot loader, each case on a device of its own. The
// image is three blocks (512, 512, 276 bytes). `blocks`: the data blocks as the boot loader
// heard them; `resent`: the "Resent" of the last message (absent when 0); `kept`: the blocks
// the boot loader holds when the transfer fails. Block 1 is never aimed at: before its round
// trip the program waits 1 s; later blocks go again after 100 ms, then 200, 400...
const LOSSES = [
  { what: 'a lost block', d: dev(5, { dropDataBlock: 2 }), blocks: [1, 2, 2, 3], resent: 1 },
  { what: 'a lost acknowledgement', d: dev(1, { dropAckBlock: 2 }), blocks: [1, 2, 2, 3], resent: 1 },
  { what: 'the same block lost three times', d: dev(6, { dropDataBlock: { block: 2, times: 3 } }), blocks: [1, 2, 2, 2, 2, 3], resent: 3 },
  { what: 'a repeated acknowledgement of the previous block: no block more', d: dev(7, { repeatAck: 1 }), blocks: [1, 2, 3], resent: 0 },
  // 5 s after block 2 was first sent the transfer ends, however often it went again.
  { what: 'an acknowledgement that never comes', d: dev(8, { dropAckBlock: { block: 2, times: 'all' } }), kept: 2 },
];
const sha = (b) => require('node:crypto').createHash('sha256').update(b).digest('hex');

const simBed = setUp(net, { devices: [WRQ_ERROR, DATA_ERROR, UNLISTED, RESEND_OFF, ...LOSSES.map((c) => c.d)], program: false });
let sim;
before(async () => ({ sim } = await simBed.ready));

// For the calling describe: a program with the 1300-byte image in ./Frmw/, its environment
// `env`, and a page that has found `devices`.
const programFor = (found, env = {}) => setUp(net, { program: { env }, frmw: { [FILE]: IMAGE }, scan: found });

// Service mode on for `d`, then the update of the 1300-byte image. Returns its "FrmwUpdate"
// messages, the new log lines, the boot loader's journal of data blocks and the state the
// device is in once the transfer's last block has been heard (with the image it started, after
// a success).
async function updateOf(prog, page, d) {
  assert.equal((await listFiles(page, 'T1'))[FILE], '1.10.17');
  const serviceIp = await serviceMode(page, d.serial, 'on');
  await sim.waitJournal((e) => e.device === d.serial && e.event === 'service' && e.serviceIp === serviceIp);
  const from = sim.mark();
  const logFrom = prog.lines().length;
  const msgs = await updateMessages(page, { ip: serviceIp, file: FILE, fileVer: '1.10.17', type: 'T1' });
  const lines = await prog.settled(page, logFrom);
  assert.equal(lines[0], `Frmw Update: ${d.ip} v1.10.16`);
  assert.ok(lines.includes('reboot answer: Rebooting...'), lines.join('\n'));
  const last = msgs[msgs.length - 1];
  assert.equal(last.Final, true);
  if (last.Failed === undefined) await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === d.serial, 10000, from);
  // Every sending of a data block is heard (the veth itself loses nothing): the three blocks
  // and those sent again after a success; block 1 and each sending of block 2 after a failure
  // at block 2; after an error packet, the datagram it answered.
  const tftp = (e) => e.device === d.serial && e.kind === 'tftp' && e.op;
  const isData = (e) => tftp(e) && e.op === 'data';
  if (lines[lines.length - 1].startsWith('TFTP Error ')) {
    await sim.waitJournal((e) => tftp(e) && (e.reply_hex || []).some((h) => h.startsWith('0005')), 10000, from);
  } else {
    const sendings = last.Failed === undefined ? 3 + (last.Resent || 0) : 2 + (last.Resent || 0);
    let k = 0;
    await sim.waitJournal((e) => isData(e) && ++k === sendings, 10000, from);
  }
  const entries = sim.journal().slice(from);
  return { msgs, lines, data: entries.filter(isData), tftp: entries.filter(tftp), state: await sim.state(d.serial) };
}

// The bytes of the first `n` blocks of the image.
const blocksOf = (n) => IMAGE.subarray(0, 512 * n);

describe('datagrams lost on the way, blocks sent again', () => {
  const bed = programFor([WRQ_ERROR, DATA_ERROR, UNLISTED, ...LOSSES.map((c) => c.d)]);
  let prog;
  let page;
  before(async () => ({ prog, page } = await bed.ready));

  for (const c of LOSSES) {
    test(c.what, async () => {
      const { msgs, lines, data, state } = await updateOf(prog, page, c.d);
      const last = msgs[msgs.length - 1];
      const heard = data.map((e) => e.block);
      // every sending of a block carries its number and its bytes
      for (const e of data) assert.ok(Buffer.from(e.data_b64, 'base64').subarray(4).equals(IMAGE.subarray((e.block - 1) * 512, e.block * 512)), `block ${e.block}`);
      if (!c.kept) {
        // Progress counts acknowledged blocks, each once.
        assert.deepEqual(msgs.map((m) => m.Progress), [39, 78, 100, 100]);
        assert.deepEqual(heard, c.blocks);
        assert.deepEqual(last, { Cmd: 'FrmwUpdate', Progress: 100, Final: true, ...(c.resent ? { Resent: c.resent } : {}) });
        const success = c.resent ? `Frmw Update: Success (${c.resent} ${c.resent === 1 ? 'block' : 'blocks'} sent again)` : 'Frmw Update: Success';
        assert.ok(lines.includes(success), lines.join('\n'));
        assert.equal(state.image.sha256, sha(IMAGE), 'the image the boot loader kept is the image sent');
        assert.equal(state.image.blocks, 3);
        return;
      }
      // Given up: the error text alone, the percentage reached, the same block sent again and
      // again meanwhile (100 ms after the first sending, then 200, 400, 800, 1600: at most 5).
      assert.deepEqual(msgs.map((m) => m.Progress), [39, 0, 39]);
      assert.equal(last.Failed, 'transfer');
      assert.ok(last.Resent >= 1 && last.Resent <= 5, JSON.stringify(last));
      assert.deepEqual(heard, [1, ...Array(last.Resent + 1).fill(c.kept)]);
      assert.equal(lines[lines.length - 1], 'Connection timed out');
      assert.ok(!lines.some((l) => l.startsWith('Frmw Update: Success')), lines.join('\n'));
      assert.equal(state.mcu, 'boot');
      assert.equal(state.bootReceived.base64, blocksOf(c.kept).toString('base64'), 'each block written once');
    });
  }

  test('an error packet answering the write request', async () => {
    const { msgs, lines, tftp } = await updateOf(prog, page, WRQ_ERROR);
    assert.deepEqual(msgs.map((m) => m.Progress), [0, 0]);
    assert.equal(msgs[msgs.length - 1].Failed, 'transfer');
    assert.equal(lines[lines.length - 1], 'TFTP Error 2: Access violation');
    assert.deepEqual(tftp.map((e) => e.op), ['wrq']);
  });

  test('an error packet answering a data block', async () => {
    const { msgs, lines, tftp, state } = await updateOf(prog, page, DATA_ERROR);
    assert.deepEqual(msgs.map((m) => m.Progress), [39, 0, 39]);
    assert.equal(msgs[msgs.length - 1].Failed, 'transfer');
    assert.equal(state.bootReceived, null, 'the boot loader ended the transfer');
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

describe('tftpResend "off": each block sent once', () => {
  const bed = programFor([RESEND_OFF], { KELVA_TFTP_RESEND: 'off' });
  let prog;
  let page;
  before(async () => ({ prog, page } = await bed.ready));

  test('the first lost acknowledgement ends the transfer 5 s after its block was sent', async () => {
    assert.ok((await prog.startup()).includes('Firmware uploads send each block once (setting "tftpResend")'));
    const { msgs, lines, tftp, state } = await updateOf(prog, page, RESEND_OFF);
    // Block 1 acknowledged (39 %), then 0 for the failure, then the percentage reached.
    assert.deepEqual(msgs, [{ Cmd: 'FrmwUpdate', Progress: 39 }, { Cmd: 'FrmwUpdate', Progress: 0 },
      { Cmd: 'FrmwUpdate', Progress: 39, Final: true, Failed: 'transfer' }]);
    assert.deepEqual(tftp.filter((e) => e.op === 'data').map((e) => e.block), [1, 2], 'block 2 sent once, no block 3');
    assert.equal(tftp.filter((e) => e.op === 'wrq').length, 1);
    // The expiry is logged as the error's text alone.
    assert.equal(lines[lines.length - 1], 'Connection timed out');
    assert.equal(state.bootReceived.base64, blocksOf(2).toString('base64'));
  });
});
