'use strict';
// A device's boot loader: after "MCU_reboot" it takes one firmware image by TFTP write on port 69
// of the address the request named, answering from port 69 itself (no transfer port of its own),
// and then starts the firmware it received. As RFC 1350 has it, a data block that comes again
// (its acknowledgement was lost, or the client did not wait long enough) is acknowledged again
// and not written twice, the last one included until the new firmware starts.
const crypto = require('node:crypto');
const dgram = require('node:dgram');
const { imageMarker } = require('./hexmarker');

const OP = { 1: 'rrq', 2: 'wrq', 3: 'data', 4: 'ack', 5: 'error' };

// A repeatable stream of numbers in [0, 1) from a 32-bit seed (mulberry32).
function stream(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A fault aimed at one block: N, or { block: N, times: K } (K of them, 'all': every one).
function aimed(fault) {
  if (fault === undefined || fault === null || fault === false) return null;
  if (typeof fault === 'number') return { block: fault, times: 1 };
  return { block: fault.block, times: fault.times === 'all' ? Infinity : (fault.times ?? 1) };
}

function ack(block) { return Buffer.from([0, 4, (block >> 8) & 255, block & 255]); }
function errorPacket(code, message) {
  return Buffer.concat([Buffer.from([0, 5, (code >> 8) & 255, code & 255]), Buffer.from(String(message), 'latin1'), Buffer.from([0])]);
}

class BootLoader {
  constructor(dev, ip) {
    this.dev = dev;
    this.ip = ip;
    this.sock = null;
    this.xfer = null;   // { peer, port, name, mode, next, chunks, lostData, lostAcks }
    this.timer = null;
    this.done = false;
    this.loss = null;   // { key, toDevice, fromDevice }: the tftpLoss streams
  }

  // Whether the next datagram that way ('toDevice', 'fromDevice') goes missing, by the tftpLoss
  // fault. Each boot loader starts both streams from the seed, so every transfer with the same
  // fault loses the same datagrams (by their order each way).
  lose(way) {
    const f = this.dev.faults.tftpLoss;
    if (!f) return false;
    const key = JSON.stringify(f);
    if (!this.loss || this.loss.key !== key) {
      const seed = Number.isInteger(f.seed) ? f.seed : 1;
      this.loss = { key, toDevice: stream(seed), fromDevice: stream(seed ^ 0x5bd1e995) };
    }
    const share = Number(f[way]) || 0;
    return share > 0 && this.loss[way]() < share;
  }

  // The image received so far, while a transfer is under way or done.
  received() {
    if (!this.xfer) return null;
    const image = Buffer.concat(this.xfer.chunks);
    return { length: image.length, blocks: this.xfer.chunks.length, base64: image.toString('base64') };
  }

  async start() {
    const dev = this.dev;
    await dev.sim.addrs.acquire([{ ip: this.ip, prefix: dev.prefix }]);
    this.sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    this.sock.on('message', (msg, rinfo) => this.onPacket(msg, rinfo));
    this.sock.on('error', (e) => dev.sim.note({ device: dev.id, error: `tftp socket: ${e.message}` }));
    await new Promise((resolve, reject) => {
      this.sock.once('error', reject);
      this.sock.bind(69, this.ip, () => { this.sock.off('error', reject); resolve(); });
    });
    this.arm();
  }

  // Without a transfer the boot loader gives up after a while and starts the old firmware again.
  arm() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.dev.leaveBoot(null), this.dev.bootWaitMs);
  }

  async stop() {
    clearTimeout(this.timer);
    if (this.sock) { try { this.sock.close(); } catch { /* closed */ } this.sock = null; }
    await this.dev.sim.addrs.release([this.ip]);
  }

  send(buf, rinfo, entry) {
    if (!this.sock) return;
    if (this.lose('fromDevice')) {
      (entry.lost_hex = entry.lost_hex || []).push(buf.toString('hex'));
      return;
    }
    this.sock.send(buf, rinfo.port, rinfo.address);
    (entry.reply_hex = entry.reply_hex || []).push(buf.toString('hex'));
  }

  // The acknowledgement of data block `block`, unless dropAckBlock takes it; twice for repeatAck.
  ackData(block, rinfo, entry) {
    const f = this.dev.faults;
    const x = this.xfer;
    const drop = aimed(f.dropAckBlock);
    if (drop && drop.block === block && x.lostAcks < drop.times) {
      x.lostAcks++;
      entry.ignored = 'dropAckBlock';
      return;
    }
    this.send(ack(block), rinfo, entry);
    if (f.repeatAck === block && !entry.duplicate) this.send(ack(block), rinfo, entry);
  }

  onPacket(msg, rinfo) {
    const dev = this.dev;
    const f = dev.faults;
    const op = msg.length >= 2 ? (OP[msg.readUInt16BE(0)] || 'other') : 'other';
    const entry = {
      kind: 'tftp', device: dev.id, from: rinfo.address, fromPort: rinfo.port, to: this.ip, port: 69, op,
      size: msg.length, data_b64: msg.toString('base64'),
    };
    if (op === 'data' || op === 'ack') entry.block = msg.length >= 4 ? msg.readUInt16BE(2) : null;
    if (op === 'data') entry.dataSize = Math.max(0, msg.length - 4);
    if (this.lose('toDevice')) { entry.lost = 'toDevice'; dev.sim.journal(entry); return; }
    const x = this.xfer;
    const again = op === 'data' && x && x.peer === rinfo.address && x.port === rinfo.port && msg.length >= 4 &&
      entry.block === ((x.next - 1) & 0xffff) && x.chunks.length > 0;
    if (this.done) {
      // the last block again: its acknowledgement went missing
      if (again) { entry.duplicate = true; this.ackData(entry.block, rinfo, entry); } else entry.ignored = 'image already received';
      dev.sim.journal(entry);
      return;
    }
    this.arm();

    if (op === 'wrq') {
      const parts = msg.subarray(2).toString('latin1').split('\0');
      entry.filename = parts[0];
      entry.mode = parts[1];
      if (parts.length < 3 || (parts[1] || '').toLowerCase() !== 'octet') {
        this.send(errorPacket(4, 'octet mode only'), rinfo, entry);
      } else if (f.tftpError && (f.tftpError.block === undefined || f.tftpError.block === 0)) {
        this.send(errorPacket(f.tftpError.code ?? 0, f.tftpError.message ?? ''), rinfo, entry);
      } else {
        this.xfer = { peer: rinfo.address, port: rinfo.port, name: parts[0], mode: parts[1], next: 1, chunks: [], lostData: 0, lostAcks: 0 };
        if (f.noWrqAck) entry.ignored = 'noWrqAck';
        else this.send(ack(0), rinfo, entry);
      }
    } else if (op === 'data') {
      const block = entry.block;
      const lost = aimed(f.dropDataBlock);
      if (!x || x.peer !== rinfo.address || x.port !== rinfo.port) {
        this.send(errorPacket(5, 'Unknown transfer ID'), rinfo, entry);
      } else if (msg.length < 4) {
        this.send(errorPacket(4, 'Illegal TFTP operation'), rinfo, entry);
      } else if (lost && lost.block === block && x.lostData < lost.times) {
        // lost on the way: the boot loader never sees it
        x.lostData++;
        entry.ignored = 'dropDataBlock';
      } else if (block === x.next) {
        if (f.tftpError && f.tftpError.block === block) {
          this.send(errorPacket(f.tftpError.code ?? 0, f.tftpError.message ?? ''), rinfo, entry);
          this.xfer = null;
        } else {
          const data = msg.subarray(4);
          x.chunks.push(Buffer.from(data));
          x.next = (x.next + 1) & 0xffff;
          this.ackData(block, rinfo, entry);
          if (data.length < 512) this.complete(x, rinfo);
        }
      } else if (again) {
        // a block sent again: acknowledged again, not written again
        entry.duplicate = true;
        this.ackData(block, rinfo, entry);
      } else {
        entry.ignored = `expected block ${x.next}`;
      }
    } else if (op === 'rrq') {
      this.send(errorPacket(2, 'Access violation'), rinfo, entry);
    } else {
      entry.ignored = 'not a write';
    }
    dev.sim.journal(entry);
  }

  complete(x, rinfo) {
    this.done = true;
    clearTimeout(this.timer);
    const image = Buffer.concat(x.chunks);
    const rec = {
      name: x.name, mode: x.mode, from: rinfo.address, fromPort: rinfo.port, to: this.ip,
      length: image.length, blocks: x.chunks.length,
      sha256: crypto.createHash('sha256').update(image).digest('hex'),
      base64: image.toString('base64'),
      t: Date.now(),
    };
    const marker = imageMarker(image);
    rec.version = marker ? marker.version : null;
    this.dev.sim.journal({ kind: 'tftp', device: this.dev.id, event: 'complete', to: this.ip, name: x.name, length: rec.length, blocks: rec.blocks, sha256: rec.sha256 });
    setTimeout(() => this.dev.leaveBoot(rec), this.dev.bootMs);
  }
}

module.exports = { BootLoader, ack, errorPacket, stream };
