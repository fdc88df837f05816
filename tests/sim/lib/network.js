'use strict';
// The device network: every device, the group and broadcast listeners they share, and the journal.
const dgram = require('node:dgram');
const ipv4 = require('./ipv4');
const mcu = require('./mcu');
const { Addrs } = require('./addrs');
const { Device } = require('./device');
const { readSettings } = require('./settings');

const GROUP = '239.192.0.94';
const PORT = 5055;

class Network {
  constructor({ iface, journal }) {
    this.iface = iface;
    this.sink = journal;
    this.addrs = new Addrs(iface);
    this.settings = readSettings();
    this.devices = new Map();
    this.group = null;
    this.bcast = new Map(); // broadcast address -> socket
  }

  journal(entry) { this.sink({ t: Date.now(), device: null, ...entry }); }
  note(e) { this.journal({ kind: 'sim', ...e }); }

  async init() {
    const s = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    await new Promise((resolve, reject) => {
      s.once('error', reject);
      s.bind(PORT, GROUP, () => { s.off('error', reject); resolve(); });
    });
    // Joined without naming an interface: the device namespace routes the group to its veth.
    s.addMembership(GROUP);
    s.on('message', (m, r) => this.fanOut(m, r, GROUP, 'multicast', () => true));
    s.on('error', (e) => this.note({ error: `group socket: ${e.message}` }));
    this.group = s;
    await this.syncBroadcasts();
  }

  // A datagram for many devices: an addressed command reaches only the device it names; anything
  // else reaches every device the predicate admits.
  fanOut(msg, rinfo, to, cast, admits) {
    const c = mcu.classify(msg);
    const via = { to, cast, sock: null };
    if (c.cmd === 'addressed') {
      const targets = [...this.devices.values()].filter((d) => admits(d) && d.serial.equals(c.serial));
      if (targets.length === 0) {
        this.journal({ kind: 'udp', device: null, from: rinfo.address, fromPort: rinfo.port, to, port: PORT, cast, data_hex: msg.toString('hex'), cmd: c.name, serialHex: c.serial.toString('hex'), args: c.args, ignored: 'no device has this serial' });
      }
      for (const d of targets) d.onUdp(msg, rinfo, via, c);
      return;
    }
    for (const d of this.devices.values()) if (admits(d)) d.onUdp(msg, rinfo, via, c);
  }

  // One listener per broadcast address in use, and one for the limited broadcast.
  async syncBroadcasts() {
    const want = new Set(['255.255.255.255']);
    for (const d of this.devices.values()) want.add(d.broadcast);
    for (const [addr, s] of this.bcast) if (!want.has(addr)) { s.close(); this.bcast.delete(addr); }
    for (const addr of want) {
      if (this.bcast.has(addr)) continue;
      const s = dgram.createSocket({ type: 'udp4', reuseAddr: true });
      try {
        await new Promise((resolve, reject) => {
          s.once('error', reject);
          s.bind(PORT, addr, () => { s.off('error', reject); resolve(); });
        });
      } catch (e) {
        this.note({ error: `broadcast ${addr}: ${e.message}` });
        continue;
      }
      const all = addr === '255.255.255.255';
      s.on('message', (m, r) => this.fanOut(m, r, addr, 'broadcast', (d) => all || d.broadcast === addr));
      s.on('error', (e) => this.note({ error: `broadcast socket ${addr}: ${e.message}` }));
      this.bcast.set(addr, s);
    }
  }

  find(key) {
    if (this.devices.has(key)) return this.devices.get(key);
    for (const d of this.devices.values()) {
      if (d.ip === key || d.serial.toString('latin1') === key || d.serial.toString('hex') === String(key).toLowerCase()) return d;
    }
    for (const d of this.devices.values()) if (d.mcuServiceIp === key || d.switches.some((s) => s.ip === key)) return d;
    throw new Error(`no device ${key}`);
  }

  taken() {
    const ips = new Map();
    for (const d of this.devices.values()) {
      ips.set(d.ip, d.id);
      for (const s of d.switches) ips.set(s.ip, d.id);
    }
    return ips;
  }

  async addDevices(descs) {
    const out = [];
    const devs = descs.map((desc) => new Device(this, desc));
    const taken = this.taken();
    for (const d of devs) {
      if (this.devices.has(d.id)) throw new Error(`device ${d.id} exists`);
      for (const ip of new Set([d.ip, ...d.switchIps()])) {
        if (taken.has(ip)) throw new Error(`device ${d.id}: address ${ip} is taken by ${taken.get(ip)}`);
        taken.set(ip, d.id);
      }
    }
    // all addresses in one go, then the listeners
    await this.addrs.acquire(devs.map((d) => ({ ip: d.ip, prefix: d.prefix })));
    for (const d of devs) {
      this.devices.set(d.id, d);
      await d.start();
      out.push(d.id);
    }
    await this.addrs.release(devs.map((d) => d.ip));
    await this.syncBroadcasts();
    return out;
  }

  async update(key, patch) {
    const d = this.find(key);
    await d.enqueue(() => d.applyPatch(patch));
    await this.syncBroadcasts();
    return d.state();
  }

  async removeDevice(key) {
    const d = this.find(key);
    this.devices.delete(d.id);
    await d.enqueue(() => d.stop());
    await this.syncBroadcasts();
  }

  async stop() {
    for (const d of this.devices.values()) { try { await d.stop(); } catch { /* going */ } }
    this.devices.clear();
    for (const s of this.bcast.values()) s.close();
    this.bcast.clear();
    if (this.group) { this.group.close(); this.group = null; }
    await this.addrs.releaseAll();
  }
}

module.exports = { Network, GROUP, PORT, ipv4 };
