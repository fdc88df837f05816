'use strict';
// One simulated device: its microcontroller on UDP 5055, its boot loader, and its switches.
const dgram = require('node:dgram');
const ipv4 = require('./ipv4');
const mcu = require('./mcu');
const { BootLoader } = require('./bootloader');
const { Switch } = require('./switch');

const MODEL = { Z: 'Zuro', T: 'Tovi', W: 'Wrenx' };
const SWITCH = { Z: 'tplink', T: 'tplink', W: 'aruba' };
const MANAGER = { Z: ['ZuroManager'], T: ['TManager'] };

// Compares dotted versions as the firmware does: number by number, missing numbers count as 0.
function verAtLeast(v, min) {
  const a = String(v).split('.').map((x) => parseInt(x, 10) || 0);
  const b = String(min).split('.').map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] || 0; const y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return true;
}

function isPrintable(buf) { return buf.every((c) => c >= 0x21 && c <= 0x7e); }

function serialOf(desc) {
  if (desc.serialHex !== undefined) {
    if (!/^([0-9a-fA-F]{2})+$/.test(desc.serialHex)) throw new Error(`bad serialHex ${desc.serialHex}`);
    return Buffer.from(desc.serialHex, 'hex');
  }
  if (typeof desc.serial === 'string') return Buffer.from(desc.serial, 'latin1');
  throw new Error('a device needs serial or serialHex');
}

function bindUdp(ip, port, onMessage, onError) {
  const s = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  s.on('message', onMessage);
  return new Promise((resolve, reject) => {
    s.once('error', reject);
    s.bind(port, ip, () => {
      s.off('error', reject);
      s.on('error', onError);
      resolve(s);
    });
  });
}

class Device {
  constructor(sim, desc) {
    this.sim = sim;
    this.serial = serialOf(desc);
    this.id = isPrintable(this.serial) ? this.serial.toString('latin1') : this.serial.toString('hex');
    this.letter = String.fromCharCode(this.serial[0]);
    this.modelName = MODEL[this.letter] || 'Unknown';
    if (!ipv4.isValid(desc.ip)) throw new Error(`device ${this.id}: bad ip ${desc.ip}`);
    this.ip = desc.ip;
    this.mask = desc.mask || '255.255.255.0';
    if (ipv4.prefixOf(this.mask) === null) throw new Error(`device ${this.id}: bad mask ${this.mask}`);
    this.version = desc.version || '1.10.16';
    this.hostname = desc.hostname !== undefined ? desc.hostname : `${this.modelName.toLowerCase()}-${this.ip.split('.')[3]}`;
    this.macs = desc.macs || [this.defaultMac()];
    this.identify = desc.identify || 0;
    this.form = desc.form || 'text';
    if (!['text', 'raw', 'short'].includes(this.form)) throw new Error(`device ${this.id}: bad form ${this.form}`);
    this.shortZero = desc.shortZero !== false;
    this.switchFamily = desc.switch !== undefined ? desc.switch : (SWITCH[this.letter] || null);
    this.tplinkModel = desc.tplinkModel !== undefined ? desc.tplinkModel : 'T2500G-10TS 1.0';
    this.switchUsers = desc.switchUser ? [desc.switchUser] : (MANAGER[this.letter] || ['ZuroManager', 'TManager']);
    this.tplinkEnablePassword = !!desc.tplinkEnablePassword;
    this.tplinkBanner = desc.tplinkBanner || 'cli';
    this.vlan255 = desc.vlan255 !== undefined ? String(desc.vlan255) : '0';
    this.versionText = desc.versionText;
    this.answerDelayMs = desc.answerDelayMs || 0;
    this.bootWaitMs = desc.bootWaitMs || 60000;
    this.bootMs = desc.bootMs !== undefined ? desc.bootMs : 300;
    this.faults = { ...(desc.faults || {}) };

    this.mcu = 'app';            // 'app' or 'boot'
    this.mcuServiceIp = null;    // the service address the firmware holds (answers on)
    this.serviceSock = null;
    this.mainSock = null;
    this.boot = null;
    this.bootIp = null;
    this.images = [];
    this.reboots = 0;
    this.switches = [];
    this.chain = Promise.resolve();
  }

  get prefix() { return ipv4.prefixOf(this.mask); }
  get broadcast() { return ipv4.broadcastOf(this.ip, this.mask); }

  defaultMac() {
    const h = require('node:crypto').createHash('sha256').update(this.serial).digest();
    return ['02', ...[...h.subarray(0, 5)].map((b) => b.toString(16).padStart(2, '0'))].join(':');
  }

  // Runs state changes of this device one after the other.
  enqueue(fn) {
    const p = this.chain.then(fn);
    this.chain = p.catch((e) => this.sim.note({ device: this.id, error: e.message }));
    return p;
  }

  switchIps() {
    if (!this.switchFamily) return [];
    return this.letter === 'Z' ? [this.ip, ipv4.nextInLastByte(this.ip)] : [this.ip];
  }

  async start() {
    await this.sim.addrs.acquire([{ ip: this.ip, prefix: this.prefix }]);
    this.mainSock = await bindUdp(this.ip, 5055, (m, r) => this.onUdp(m, r, { to: this.ip, cast: 'unicast', sock: this.mainSock }),
      (e) => this.sim.note({ device: this.id, error: `udp: ${e.message}` }));
    const ips = this.switchIps();
    for (let i = 0; i < ips.length; i++) {
      const sw = new Switch(this, i, ips[i]);
      this.switches.push(sw);
      await sw.start();
    }
  }

  async stop() {
    for (const sw of this.switches) await sw.stop();
    this.switches = [];
    if (this.boot) { await this.boot.stop(); this.boot = null; }
    await this.dropService();
    if (this.mainSock) { this.mainSock.close(); this.mainSock = null; }
    await this.sim.addrs.release([this.ip]);
  }

  // Takes a new address: the firmware and the switches move there.
  async moveTo(ip, mask) {
    const oldIp = this.ip;
    const oldMask = this.mask;
    for (const sw of this.switches) await sw.stop();
    if (this.mainSock) { this.mainSock.close(); this.mainSock = null; }
    await this.sim.addrs.release([oldIp]);
    this.ip = ip;
    this.mask = mask;
    const keep = this.switches;
    this.switches = [];
    try {
      await this.sim.addrs.acquire([{ ip: this.ip, prefix: this.prefix }]);
      this.mainSock = await bindUdp(this.ip, 5055, (m, r) => this.onUdp(m, r, { to: this.ip, cast: 'unicast', sock: this.mainSock }),
        (e) => this.sim.note({ device: this.id, error: `udp: ${e.message}` }));
    } catch (e) {
      this.sim.note({ device: this.id, error: `move to ${ip}: ${e.message}` });
    }
    const ips = this.switchIps();
    for (let i = 0; i < ips.length; i++) {
      const sw = keep[i] || new Switch(this, i, ips[i]);
      sw.ip = ips[i];
      this.switches.push(sw);
      await sw.start();
    }
    this.sim.syncBroadcasts();
    this.sim.note({ device: this.id, event: 'moved', from: oldIp, fromMask: oldMask, ip, mask });
  }

  async takeService(ip) {
    if (this.mcuServiceIp === ip) return;
    await this.dropService();
    await this.sim.addrs.acquire([{ ip, prefix: this.prefix }]);
    this.mcuServiceIp = ip;
    try {
      this.serviceSock = await bindUdp(ip, 5055, (m, r) => this.onUdp(m, r, { to: ip, cast: 'unicast', sock: this.serviceSock }),
        (e) => this.sim.note({ device: this.id, error: `udp: ${e.message}` }));
    } catch (e) {
      // the address is a device's own: the firmware answers there already
      this.serviceSock = null;
      this.sim.note({ device: this.id, note: `service address ${ip}: ${e.message}` });
    }
    this.sim.note({ device: this.id, event: 'service', serviceIp: ip });
  }

  async dropService() {
    if (!this.mcuServiceIp) return;
    const ip = this.mcuServiceIp;
    this.mcuServiceIp = null;
    if (this.serviceSock) { this.serviceSock.close(); this.serviceSock = null; }
    await this.sim.addrs.release([ip]);
    this.sim.note({ device: this.id, event: 'service', serviceIp: null });
  }

  // The switch at the device's own address renamed VLAN 255. Firmware from 1.8 to before 1.8.5
  // learns its service address that way ("S" + address; "0" ends service mode). Older firmware
  // does not answer at a service address at all; newer takes it by the service command only.
  onVlan255(sw, name) {
    if (sw.index !== 0) return;
    if (!verAtLeast(this.version, '1.8') || verAtLeast(this.version, '1.8.5')) return;
    const m = /^S(.*)$/.exec(name);
    if (m && ipv4.isValid(m[1])) this.enqueue(() => this.takeService(m[1]));
    else if (name === '0') this.enqueue(() => this.dropService());
  }

  reply(via, rinfo, buf, entry) {
    entry.reply_hex = buf.toString('hex');
    const send = () => { if (via.sock) via.sock.send(buf, rinfo.port, rinfo.address); };
    if (this.answerDelayMs) setTimeout(send, this.answerDelayMs); else send();
    if (this.faults.chatty) this.chatter(send);
  }

  // The chatty fault: the answer again and again (every 100 ms, or every `chatty` ms when it is a
  // number) for as long as the fault lasts. The repeats are not journaled.
  chatter(send) {
    const every = typeof this.faults.chatty === 'number' ? this.faults.chatty : 100;
    const timer = setInterval(() => {
      if (!this.faults.chatty || !this.mainSock) { clearInterval(timer); return; }
      try { send(); } catch { clearInterval(timer); }
    }, every);
  }

  // A datagram to port 5055 that reached this device (its address, the broadcast or the group).
  onUdp(msg, rinfo, via, c = mcu.classify(msg)) {
    const entry = {
      kind: 'udp', device: this.id, from: rinfo.address, fromPort: rinfo.port, to: via.to, port: 5055,
      cast: via.cast, data_hex: msg.toString('hex'), cmd: c.cmd,
    };
    if (c.cmd === 'addressed') { entry.cmd = c.name; entry.serialHex = c.serial.toString('hex'); entry.args = c.args; }
    if (c.cmd === 'reboot') entry.args = [c.arg];
    const via2 = { ...via, sock: via.sock || this.mainSock };
    if (this.faults.silent) entry.ignored = 'silent';
    else if (this.mcu !== 'app') entry.ignored = 'in the boot loader';
    else this.act(c, rinfo, via2, entry);
    this.sim.journal(entry);
  }

  act(c, rinfo, via, entry) {
    switch (c.cmd) {
      case 'version':
        this.reply(via, rinfo, mcu.versionAnswer(this), entry);
        break;
      case 'getserial':
      case 'discovery':
        this.reply(via, rinfo, mcu.record(this), entry);
        break;
      case 'reboot': {
        if (via.cast !== 'unicast') { entry.ignored = 'reboot only by unicast'; break; }
        if (!c.terminated) { entry.ignored = 'reboot request without its zero byte'; break; }
        if (this.faults.silentReboot) { entry.ignored = 'silentReboot'; break; }
        const answer = this.faults.rebootAnswer !== undefined ? Buffer.from(this.faults.rebootAnswer, 'latin1') : mcu.REBOOTING;
        this.reply(via, rinfo, answer, entry);
        const bootIp = ipv4.isValid(c.arg) ? c.arg : (this.mcuServiceIp || this.ip);
        this.enqueue(() => this.enterBoot(bootIp));
        break;
      }
      case 'addressed':
        if (!c.serial.equals(this.serial)) { entry.ignored = 'another serial'; break; }
        this.command(c, entry);
        break;
      default:
        entry.ignored = 'unknown request';
    }
  }

  command(c, entry) {
    const arg = c.args[0];
    if (!c.terminated) { entry.ignored = 'no zero byte after the command name'; return; }
    switch (c.name) {
      case 'changeip': {
        const m = /^(\S+) (\S+)$/.exec(arg || '');
        if (!m || !ipv4.isValid(m[1]) || ipv4.prefixOf(m[2]) === null) { entry.ignored = 'bad changeip arguments'; return; }
        this.enqueue(() => this.moveTo(m[1], m[2]));
        break;
      }
      case 'identify':
        if (arg === undefined) { entry.ignored = 'identify without its argument'; return; }
        this.identify = arg === 'on' ? 1 : 0;
        break;
      case 'service':
        if (!verAtLeast(this.version, '1.8.5')) { entry.ignored = 'firmware older than 1.8.5 has no service command'; return; }
        if (arg === 'off') this.enqueue(() => this.dropService());
        else if (ipv4.isValid(arg)) this.enqueue(() => this.takeService(arg));
        else entry.ignored = 'bad service address';
        break;
      default:
        entry.ignored = 'unknown command';
    }
  }

  async enterBoot(ip) {
    if (this.mcu !== 'app') return;
    this.mcu = 'boot';
    this.bootIp = ip;
    this.reboots++;
    this.boot = new BootLoader(this, ip);
    try {
      await this.boot.start();
      this.sim.note({ device: this.id, event: 'bootloader', ip });
    } catch (e) {
      // no boot loader could start there: the old firmware goes on
      this.sim.note({ device: this.id, error: `boot loader on ${ip}: ${e.message}` });
      const boot = this.boot;
      this.boot = null;
      this.mcu = 'app';
      await boot.stop().catch(() => {});
    }
  }

  // The boot loader ends: with an image it starts that firmware, without one the old firmware.
  leaveBoot(rec) {
    return this.enqueue(async () => {
      if (this.mcu !== 'boot') return;
      const boot = this.boot;
      this.boot = null;
      if (boot) await boot.stop();
      // the image and its version show together, when the new firmware answers
      if (rec) {
        this.images.push(rec);
        if (rec.version) this.version = rec.version;
      }
      this.mcu = 'app';
      this.sim.note({ device: this.id, event: 'started', version: this.version, image: !!rec });
    });
  }

  // Fields a test may change at run time.
  async applyPatch(patch) {
    for (const [k, v] of Object.entries(patch)) {
      switch (k) {
        case 'ip': case 'mask': break;
        case 'faults':
          for (const [fk, fv] of Object.entries(v || {})) {
            if (fv === null || fv === false) delete this.faults[fk]; else this.faults[fk] = fv;
          }
          for (const sw of this.switches) await sw.sync();
          break;
        case 'form':
          if (!['text', 'raw', 'short'].includes(v)) throw new Error(`bad form ${v}`);
          this.form = v; break;
        case 'version': case 'hostname': case 'macs': case 'identify': case 'shortZero':
        case 'versionText': case 'answerDelayMs': case 'bootWaitMs': case 'bootMs':
        case 'tplinkEnablePassword': case 'tplinkBanner':
          this[k] = v; break;
        case 'tplinkModel':
          this.tplinkModel = v; break;
        case 'switch':
          if (![null, 'tplink', 'aruba'].includes(v)) throw new Error(`bad switch ${v}`);
          for (const sw of this.switches) await sw.stop();
          this.switches = [];
          this.switchFamily = v;
          for (const [i, ip] of this.switchIps().entries()) {
            const sw = new Switch(this, i, ip);
            this.switches.push(sw);
            await sw.start();
          }
          break;
        case 'switchUser': {
          const pw = this.sim.settings.switchPassword;
          for (const sw of this.switches) {
            if (sw.family !== 'tplink') continue;
            for (const u of this.switchUsers) sw.users.delete(u);
            if (typeof pw === 'string') sw.users.set(v, { password: pw, privilege: 'admin' });
          }
          this.switchUsers = [v];
          break;
        }
        case 'vlan255':
          for (const sw of this.switches) sw.setVlanName(255, String(v), false);
          break;
        case 'serviceIp':
          if (v) await this.takeService(v); else await this.dropService();
          break;
        default:
          throw new Error(`cannot change ${k}`);
      }
    }
    if (patch.ip !== undefined || patch.mask !== undefined) {
      const ip = patch.ip !== undefined ? patch.ip : this.ip;
      const mask = patch.mask !== undefined ? patch.mask : this.mask;
      if (!ipv4.isValid(ip) || ipv4.prefixOf(mask) === null) throw new Error(`bad address ${ip}/${mask}`);
      await this.moveTo(ip, mask);
    }
  }

  state() {
    return {
      id: this.id,
      serial: this.serial.toString('latin1'),
      serialHex: this.serial.toString('hex'),
      model: this.modelName,
      version: this.version,
      ip: this.ip,
      mask: this.mask,
      hostname: this.hostname,
      macs: this.macs,
      identify: this.identify,
      form: this.form,
      switch: this.switchFamily,
      serviceIp: this.mcuServiceIp,
      mcu: this.mcu,
      bootIp: this.bootIp,
      bootReceived: this.boot ? this.boot.received() : null,
      reboots: this.reboots,
      image: this.images.length ? this.images[this.images.length - 1] : null,
      images: this.images,
      faults: this.faults,
      switches: this.switches.map((sw) => sw.state()),
    };
  }
}

module.exports = { Device, verAtLeast };
