'use strict';
// The addresses the devices hold on the device-side veth. Several holders may share one address
// (a device and its boot loader, say); it stays on the interface while anyone holds it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');

class Addrs {
  constructor(iface) {
    this.iface = iface;
    this.held = new Map(); // ip -> { count, prefix }
    this.queue = Promise.resolve();
    // Removing the first address of a subnet must not take the other devices' addresses with it.
    for (const p of ['all', 'default', iface]) {
      try { fs.writeFileSync(`/proc/sys/net/ipv4/conf/${p}/promote_secondaries`, '1'); } catch { /* not there */ }
    }
  }

  // Runs `ip -force -batch -` with the given lines, one after another (never two at once).
  batch(lines) {
    if (lines.length === 0) return this.queue;
    const run = () => new Promise((resolve) => {
      const p = spawn('ip', ['-force', '-batch', '-'], { stdio: ['pipe', 'ignore', 'pipe'] });
      let err = '';
      p.stderr.on('data', (d) => { err += d; });
      p.on('close', () => resolve(err));
      p.stdin.end(lines.join('\n') + '\n');
    });
    this.queue = this.queue.then(run).then((err) => {
      // An address that is already there (left by an earlier run) or already gone is fine.
      const real = err.split('\n').filter((l) => l && !/File exists|Cannot assign requested address|Command failed|^Error: ipv4: Address not found/.test(l));
      if (real.length) throw new Error(`ip: ${real.join('; ')}`);
    });
    return this.queue;
  }

  async acquire(list) {
    const lines = [];
    for (const { ip, prefix } of list) {
      const h = this.held.get(ip);
      if (h) { h.count++; continue; }
      this.held.set(ip, { count: 1, prefix });
      lines.push(`address add ${ip}/${prefix} brd + dev ${this.iface}`);
    }
    await this.batch(lines);
  }

  async release(list) {
    const lines = [];
    for (const ip of list) {
      const h = this.held.get(ip);
      if (!h) continue;
      if (--h.count > 0) continue;
      this.held.delete(ip);
      lines.push(`address del ${ip}/${h.prefix} dev ${this.iface}`);
    }
    await this.batch(lines);
  }

  async releaseAll() {
    const lines = [...this.held].map(([ip, h]) => `address del ${ip}/${h.prefix} dev ${this.iface}`);
    this.held.clear();
    await this.batch(lines);
  }
}

module.exports = { Addrs };
