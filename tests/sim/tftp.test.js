'use strict';
// The simulated boot loader: the reboot answer, the TFTP write server on port 69 of the address
// the reboot request names (answering from port 69 itself), its acknowledgements, the image it
// keeps, and the firmware it starts; datagrams lost each way, by a seeded share or aimed at a
// block; also with Debian's standard tftp client (tftp-hpa).
const { netnsSuite } = require('../lib/testbed');

const net = netnsSuite();
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startSim } = require('./control');
const { udpClient } = require('./testkit');

const B = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : typeof p === 'number' ? Buffer.from([p]) : Buffer.from(p, 'latin1'))));
const u16 = (n) => Buffer.from([n >> 8, n & 255]);
const WRQ = B(0, 2, 'firmware', 0, 'octet', 0);
const data = (block, bytes) => B(0, 3, u16(block), bytes);
const ack = (block) => B(0, 4, u16(block)).toString('hex');

// An Intel HEX image of 16-byte data records whose data holds the marker of `version`, padded to
// at least `size` bytes of text.
function hexImage(model, version, size) {
  const payload = B(crypto.randomBytes(40), `KELVA_${model}_${version}`, 0, crypto.randomBytes(40));
  const lines = [];
  for (let at = 0; at < payload.length; at += 16) {
    const chunk = payload.subarray(at, at + 16);
    const rec = B(chunk.length, u16(at), 0, chunk);
    const sum = (256 - (rec.reduce((a, b) => a + b, 0) & 255)) & 255;
    lines.push(`:${B(rec, sum).toString('hex').toUpperCase()}\r\n`);
  }
  let text = lines.join('');
  while (text.length < size) text += `:00000001FF\r\n`;
  return Buffer.from(text, 'latin1');
}

const DEVICES = [
  { serial: 'T1A0000001', version: '1.8.3', ip: '10.77.0.20' },
  { serial: 'Z2A0000002', version: '1.8.0', ip: '10.77.0.22' },
  { serial: 'W1A0000003', version: '1.7.5', ip: '10.77.0.30', faults: { noWrqAck: true } },
  { serial: 'W2A0000004', version: '1.10.16', ip: '10.77.0.31', faults: { dropAckBlock: 2 } },
  { serial: 'W3A0000005', version: '1.10.16', ip: '10.77.0.32', faults: { tftpError: { code: 1, message: 'File not found' } } },
  { serial: 'T1A0000006', version: '1.10.16', ip: '10.77.0.33', faults: { tftpError: { code: 3, message: 'Disk full or allocation exceeded', block: 2 } } },
  { serial: 'T1A0000007', version: '1.10.16', ip: '10.77.0.34', faults: { rebootAnswer: 'Rebooting...' } },
  { serial: 'T1A0000008', version: '1.8.3', ip: '10.77.0.35' },
  { serial: 'T1A0000009', version: '1.10.16', ip: '10.77.0.36', faults: { silentReboot: true } },
  { serial: 'T1A0000010', version: '1.10.16', ip: '10.77.0.37', faults: { tftpLoss: { toDevice: 0.3, fromDevice: 0.3, seed: 7 } } },
  { serial: 'T1A0000011', version: '1.10.16', ip: '10.77.0.38', bootMs: 60000,
    faults: { dropDataBlock: { block: 2, times: 2 }, dropAckBlock: { block: 3, times: 2 }, repeatAck: 1 } },
];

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

// Reboots the device at ip into its boot loader at bootIp; resolves with the answer.
async function reboot(ip, bootIp, id) {
  const mark = sim.mark();
  await udp.send(B('MCU_reboot', bootIp, 0), ip);
  const a = await udp.next((x) => x.from === ip);
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'bootloader' && e.device === id, 10000, mark);
  return a;
}

// One TFTP exchange: sends the packet to port 69 and takes the next datagram from there.
async function exchange(c, ip, packet) {
  await c.send(packet, ip, 69);
  const a = await c.next();
  assert.equal(a.from, ip);
  assert.equal(a.port, 69, 'the boot loader answers from port 69');
  return a.data.toString('hex');
}

test('reboot: only a unicast request with its zero byte, answered with exactly "Rebooting...\\n" from port 5055', async () => {
  for (const [req, to] of [[B('MCU_reboot10.77.0.70', 0), '10.77.0.255'], [B('MCU_reboot10.77.0.70', 0), '239.192.0.94'], [B('MCU_reboot10.77.0.70'), '10.77.0.20']]) {
    await udp.send(req, to);
    const e = await sim.waitJournal((x) => x.device === 'T1A0000001' && x.data_hex === req.toString('hex') && x.to === to);
    assert.ok(e.ignored, `${to}: ${e.ignored}`);
    assert.equal(e.reply_hex, undefined);
  }
  const a = await reboot('10.77.0.20', '10.77.0.70', 'T1A0000001');
  assert.equal(a.port, 5055);
  assert.equal(a.data.toString('hex'), B('Rebooting...\n').toString('hex'));
  const st = await sim.state('T1A0000001');
  assert.equal(st.mcu, 'boot');
  assert.equal(st.bootIp, '10.77.0.70');
  // the microcontroller is quiet in the boot loader
  await udp.send(B('MCU_version'), '10.77.0.20');
  const quiet = await sim.waitJournal((x) => x.device === 'T1A0000001' && x.cmd === 'version');
  assert.equal(quiet.ignored, 'in the boot loader');
});

test('an image of 1300 bytes: blocks of 512, 512 and 276, each acknowledged from port 69; the device starts it', async () => {
  const image = hexImage('Tovi', '1.10.16', 1300).subarray(0, 1300);
  const c = await udpClient();
  assert.equal(await exchange(c, '10.77.0.70', WRQ), ack(0));
  for (let b = 1; b <= 3; b++) {
    const piece = image.subarray((b - 1) * 512, b * 512);
    assert.equal(await exchange(c, '10.77.0.70', data(b, piece)), ack(b));
  }
  await c.close();
  const done = await sim.waitJournal((e) => e.kind === 'tftp' && e.event === 'complete' && e.device === 'T1A0000001');
  assert.equal(done.length, 1300);
  assert.equal(done.blocks, 3);
  const blocks = sim.journal().filter((e) => e.kind === 'tftp' && e.device === 'T1A0000001' && e.op === 'data').map((e) => e.dataSize);
  assert.deepEqual(blocks, [512, 512, 276]);
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === 'T1A0000001');
  const st = await sim.state('T1A0000001');
  assert.equal(st.mcu, 'app');
  assert.equal(st.image.sha256, crypto.createHash('sha256').update(image).digest('hex'));
  assert.equal(Buffer.from(st.image.base64, 'base64').toString('hex'), image.toString('hex'));
  assert.equal(st.image.name, 'firmware');
  assert.equal(st.image.mode, 'octet');
  assert.equal(st.version, '1.10.16', 'the new firmware reports the version of its marker');
  await udp.send(B('MCU_version'), '10.77.0.20');
  assert.equal((await udp.next((x) => x.from === '10.77.0.20')).data.toString('latin1'), 'KELVA_Tovi_1.10.16');
});

test('an image of exactly 1024 bytes ends with an empty block 3', async () => {
  const image = crypto.randomBytes(1024);
  await reboot('10.77.0.22', '10.77.0.71', 'Z2A0000002');
  const c = await udpClient();
  assert.equal(await exchange(c, '10.77.0.71', WRQ), ack(0));
  assert.equal(await exchange(c, '10.77.0.71', data(1, image.subarray(0, 512))), ack(1));
  assert.equal(await exchange(c, '10.77.0.71', data(2, image.subarray(512))), ack(2));
  assert.equal((await sim.state('Z2A0000002')).mcu, 'boot', 'not done after two full blocks');
  assert.equal(await exchange(c, '10.77.0.71', data(3, Buffer.alloc(0))), ack(3));
  await c.close();
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === 'Z2A0000002');
  const st = await sim.state('Z2A0000002');
  assert.equal(st.image.length, 1024);
  assert.equal(st.image.version, null);
  assert.equal(st.version, '1.8.0', 'an image without a marker leaves the version');
});

test('an empty reboot address: the boot loader takes the device address', async () => {
  await reboot('10.77.0.35', '', 'T1A0000008');
  assert.equal((await sim.state('T1A0000008')).bootIp, '10.77.0.35');
  const c = await udpClient();
  assert.equal(await exchange(c, '10.77.0.35', WRQ), ack(0));
  assert.equal(await exchange(c, '10.77.0.35', data(1, B('x'))), ack(1));
  await c.close();
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === 'T1A0000008');
});

test('faults: no acknowledgement of the write request, a lost acknowledgement, error packets', async () => {
  // noWrqAck: the write request goes unanswered, the data still counts
  await reboot('10.77.0.30', '10.77.0.72', 'W1A0000003');
  let c = await udpClient();
  await c.send(WRQ, '10.77.0.72', 69);
  assert.equal(await exchange(c, '10.77.0.72', data(1, B('abc'))), ack(1), 'the first answer is the acknowledgement of block 1');
  assert.equal((await sim.waitJournal((e) => e.device === 'W1A0000003' && e.op === 'wrq')).ignored, 'noWrqAck');
  await c.close();

  // dropAckBlock 2: the first acknowledgement of block 2 is missing; block 2 sent again is acknowledged
  await reboot('10.77.0.31', '10.77.0.73', 'W2A0000004');
  c = await udpClient();
  assert.equal(await exchange(c, '10.77.0.73', WRQ), ack(0));
  assert.equal(await exchange(c, '10.77.0.73', data(1, Buffer.alloc(512, 1))), ack(1));
  await c.send(data(2, Buffer.alloc(512, 2)), '10.77.0.73', 69);
  assert.equal(await exchange(c, '10.77.0.73', data(2, Buffer.alloc(512, 2))), ack(2));
  await sim.waitJournal((e) => e.device === 'W2A0000004' && e.op === 'data' && e.block === 2 && e.duplicate);
  const b2 = sim.journal().filter((e) => e.device === 'W2A0000004' && e.op === 'data' && e.block === 2);
  assert.deepEqual(b2.map((e) => [e.ignored, e.duplicate]), [['dropAckBlock', undefined], [undefined, true]]);
  assert.equal(await exchange(c, '10.77.0.73', data(3, B('end'))), ack(3));
  await c.close();
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === 'W2A0000004');
  assert.equal((await sim.state('W2A0000004')).image.length, 1027);

  // tftpError: the write request is answered with the error packet
  await reboot('10.77.0.32', '10.77.0.74', 'W3A0000005');
  c = await udpClient();
  assert.equal(await exchange(c, '10.77.0.74', WRQ), B(0, 5, 0, 1, 'File not found', 0).toString('hex'));
  await c.close();

  // tftpError at block 2
  await reboot('10.77.0.33', '10.77.0.75', 'T1A0000006');
  c = await udpClient();
  assert.equal(await exchange(c, '10.77.0.75', WRQ), ack(0));
  assert.equal(await exchange(c, '10.77.0.75', data(1, Buffer.alloc(512))), ack(1));
  assert.equal(await exchange(c, '10.77.0.75', data(2, Buffer.alloc(512))), B(0, 5, 0, 3, 'Disk full or allocation exceeded', 0).toString('hex'));
  await c.close();
});

test('rebootAnswer: the answer without its line feed', async () => {
  await udp.send(B('MCU_reboot10.77.0.76', 0), '10.77.0.34');
  const a = await udp.next((x) => x.from === '10.77.0.34');
  assert.equal(a.data.toString('hex'), B('Rebooting...').toString('hex'));
});

test('silentReboot: the request is heard, not answered, and the firmware keeps running', async () => {
  const mark = sim.mark();
  await udp.send(B('MCU_reboot10.77.0.79', 0), '10.77.0.36');
  const heard = await sim.waitJournal((e) => e.kind === 'udp' && e.device === 'T1A0000009' && e.cmd === 'reboot', 10000, mark);
  assert.equal(heard.ignored, 'silentReboot');
  assert.equal(heard.reply_hex, undefined);
  // The next request is still answered by the firmware, and only it arrives.
  await udp.send(B('MCU_version'), '10.77.0.36');
  const a = await udp.next((x) => x.from === '10.77.0.36');
  assert.equal(a.data.toString('latin1'), 'KELVA_Tovi_1.10.16');
  const st = await sim.state('T1A0000009');
  assert.equal(st.mcu, 'app');
  assert.equal(st.reboots, 0);
});

// Sends `packet` from `c` to port 69 of `ip` and waits for the boot loader's journal entry of
// it; then for its answers, when the boot loader sent any. Returns { entry, answers (hex) }.
async function heard(c, ip, packet) {
  const mark = sim.mark();
  await c.send(packet, ip, 69);
  const entry = await sim.waitJournal((e) => e.kind === 'tftp' && e.fromPort === c.port && e.to === ip, 10000, mark);
  const answers = [];
  for (let i = 0; i < (entry.reply_hex || []).length; i++) answers.push((await c.next()).data.toString('hex'));
  return { entry, answers };
}

test('tftpLoss: a seeded share of the datagrams lost each way, the same ones in every transfer', async () => {
  const image = crypto.randomBytes(2600);
  const packets = [WRQ];
  for (let at = 0, b = 1; at <= image.length; at += 512, b++) packets.push(data(b, image.subarray(at, at + 512)));
  // One transfer whose client sends each packet again until it is answered; what happened to
  // each sending: 'in' (lost on the way to the boot loader), 'out' (its answer lost) or the answer.
  const transfer = async (bootIp) => {
    await reboot('10.77.0.37', bootIp, 'T1A0000010');
    const mark = sim.mark();
    const c = await udpClient();
    const fates = [];
    for (const p of packets) {
      for (;;) {
        const { entry, answers } = await heard(c, bootIp, p);
        if (entry.lost) { assert.equal(entry.lost, 'toDevice'); fates.push('in'); continue; }
        if (entry.lost_hex) { assert.deepEqual(answers, []); fates.push('out'); continue; }
        assert.equal(answers.length, 1);
        fates.push(answers[0]);
        break;
      }
    }
    await c.close();
    await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === 'T1A0000010', 10000, mark);
    assert.equal((await sim.state('T1A0000010')).image.sha256, crypto.createHash('sha256').update(image).digest('hex'));
    return fates;
  };
  const first = await transfer('10.77.0.80');
  assert.ok(first.includes('in') && first.includes('out'), first.join());
  assert.deepEqual(first.filter((f) => f !== 'in' && f !== 'out'), packets.map((_, b) => ack(b)), 'every packet answered in the end');
  assert.deepEqual(await transfer('10.77.0.81'), first, 'the same seed, the same datagrams lost');
  await sim.update('T1A0000010', { faults: { tftpLoss: { toDevice: 0.3, fromDevice: 0.3, seed: 8 } } });
  assert.notDeepEqual(await transfer('10.77.0.82'), first, 'another seed, other datagrams');
  await sim.update('T1A0000010', { faults: { tftpLoss: null } });
});

test('aimed faults: a block lost twice, acknowledgements lost twice, one sent twice; each block written once', async () => {
  const image = crypto.randomBytes(1800);
  const piece = (b) => image.subarray((b - 1) * 512, b * 512);
  const bootIp = '10.77.0.83';
  await reboot('10.77.0.38', bootIp, 'T1A0000011');
  const c = await udpClient();
  const steps = [
    [WRQ, { answers: [ack(0)] }],
    [data(1, piece(1)), { answers: [ack(1), ack(1)] }],            // repeatAck 1
    [data(2, piece(2)), { answers: [], ignored: 'dropDataBlock' }],
    [data(2, piece(2)), { answers: [], ignored: 'dropDataBlock' }],
    [data(2, piece(2)), { answers: [ack(2)] }],
    [data(3, piece(3)), { answers: [], ignored: 'dropAckBlock' }],
    [data(3, piece(3)), { answers: [], ignored: 'dropAckBlock', duplicate: true }],
    [data(3, piece(3)), { answers: [ack(3)], duplicate: true }],
    [data(4, piece(4)), { answers: [ack(4)] }],                    // the last block: the image is whole
    [data(4, piece(4)), { answers: [ack(4)], duplicate: true }],   // its acknowledgement lost: answered again
  ];
  for (const [packet, want] of steps) {
    const { entry, answers } = await heard(c, bootIp, packet);
    assert.deepEqual({ answers, ignored: entry.ignored, duplicate: entry.duplicate },
      { ignored: undefined, duplicate: undefined, ...want }, `${entry.op} ${entry.block}`);
  }
  await c.close();
  const st = await sim.state('T1A0000011');
  assert.equal(st.mcu, 'boot');
  assert.deepEqual(st.bootReceived, { length: image.length, blocks: 4, base64: image.toString('base64') });
});

test('Debian\'s tftp client uploads an image to the boot loader', async () => {
  const image = hexImage('Tovi', '1.10.17', 5000);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-tftp-'));
  const file = path.join(dir, 'image.hex');
  fs.writeFileSync(file, image);
  await reboot('10.77.0.20', '10.77.0.77', 'T1A0000001');
  const out = await new Promise((resolve, reject) => {
    execFile('tftp', ['-m', 'binary', '10.77.0.77', '-c', 'put', file, 'firmware'], { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`tftp: ${err.message} ${stdout} ${stderr}`)); else resolve(stdout + stderr);
    });
  });
  await sim.waitJournal((e) => e.kind === 'sim' && e.event === 'started' && e.device === 'T1A0000001' && e.version === '1.10.17');
  const st = await sim.state('T1A0000001');
  assert.equal(st.image.sha256, crypto.createHash('sha256').update(image).digest('hex'), out);
  assert.equal(st.image.length, image.length);
  assert.equal(st.version, '1.10.17');
  // every answer came from port 69: the client never saw a transfer port
  const packets = sim.journal().filter((e) => e.kind === 'tftp' && e.to === '10.77.0.77' && e.op);
  assert.equal(packets[0].op, 'wrq');
  assert.equal(packets.filter((e) => e.op === 'data').length, Math.ceil((image.length + 1) / 512));
  fs.rmSync(dir, { recursive: true });
});

test('the boot loader takes octet mode only', async () => {
  await reboot('10.77.0.35', '10.77.0.78', 'T1A0000008');
  const c = await udpClient();
  assert.equal(await exchange(c, '10.77.0.78', B(0, 2, 'firmware', 0, 'netascii', 0)), B(0, 5, 0, 4, 'octet mode only', 0).toString('hex'));
  await c.close();
});
