'use strict';
// A device's boot loader: after "MCU_reboot" it takes one firmware image by TFTP write on port 69
// of the address the request named, answering from port 69 itself (no transfer port of its own),
// and then starts the firmware it received.
const crypto = require('node:crypto');
const dgram = require('node:dgram');
const { imageMarker } = require('./hexmarker');

const OP = { 1: 'rrq', 2: 'wrq', 3: 'data', 4: 'ack', 5: 'error' };

function ack(block) { return Buffer.from([0, 4, (block >> 8) & 255, block & 255]); }
function errorPacket(code, message) {
  return Buffer.concat([Buffer.from([0, 5, (code >> 8) & 255, code & 255]), Buffer.from(String(message), 'latin1'), Buffer.from([0])]);
}

class BootLoader {
  constructor(dev, ip) {
    this.dev = dev;
    this.ip = ip;
    this.sock = null;
    this.xfer = null;   // { peer, port, name, mode, next, chunks, dropped }
    this.timer = null;
    this.done = false;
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
    this.sock.send(buf, rinfo.port, rinfo.address);
    (entry.reply_hex = entry.reply_hex || []).push(buf.toString('hex'));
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
    if (this.done) { entry.ignored = 'image already received'; dev.sim.journal(entry); return; }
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
        this.xfer = { peer: rinfo.address, port: rinfo.port, name: parts[0], mode: parts[1], next: 1, chunks: [], dropped: false };
        if (f.noWrqAck) entry.ignored = 'noWrqAck';
        else this.send(ack(0), rinfo, entry);
      }
    } else if (op === 'data') {
      const x = this.xfer;
      const block = entry.block;
      if (!x || x.peer !== rinfo.address || x.port !== rinfo.port) {
        this.send(errorPacket(5, 'Unknown transfer ID'), rinfo, entry);
      } else if (msg.length < 4) {
        this.send(errorPacket(4, 'Illegal TFTP operation'), rinfo, entry);
      } else if (block === x.next) {
        if (f.tftpError && f.tftpError.block === block) {
          this.send(errorPacket(f.tftpError.code ?? 0, f.tftpError.message ?? ''), rinfo, entry);
          this.xfer = null;
        } else {
          const data = msg.subarray(4);
          x.chunks.push(Buffer.from(data));
          x.next = (x.next + 1) & 0xffff;
          // a lost acknowledgement: only the first one of that block goes missing
          if (f.dropAckBlock === block && !x.dropped) { x.dropped = true; entry.ignored = 'dropAckBlock'; } else this.send(ack(block), rinfo, entry);
          if (data.length < 512) this.complete(x, rinfo);
        }
      } else if (block === ((x.next - 1) & 0xffff)) {
        // a block sent again: its acknowledgement was lost, so acknowledge it again
        entry.duplicate = true;
        this.send(ack(block), rinfo, entry);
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

module.exports = { BootLoader, ack, errorPacket };
