'use strict';
// The CLI of the Aruba switch in the Wrenx devices, as reached by telnet: no login, a
// "continue" banner, prompts of "#" and one blank, questions answered with single keys.
const { matchCommand, lineFault } = require('./telnet');

// WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO NAWS.
const OPENING = Buffer.from([0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03, 0xff, 0xfd, 0x1f]);

class ArubaCli {
  constructor(conn, sw) {
    this.conn = conn;
    this.sw = sw;
    this.mode = 'banner'; // banner, manager, config, vlan, question
    this.vlan = null;
    conn.cli = this;
  }

  where() { return this.mode; }
  host() { return 'Wrenx-Switch'; }

  prompt() {
    const suffix = { manager: '# ', config: '(config)# ', vlan: `(vlan-${this.vlan})# ` }[this.mode];
    this.conn.readLine((l) => this.onLine(l));
    return this.conn.write(`\r\n${this.host()}${suffix}`);
  }

  start() {
    this.conn.write(OPENING);
    this.conn.write('\r\nWrenx integrated switch\r\nSoftware 16.10\r\n\r\n'
      + 'Press any key to continue\r\n', 100);
    this.conn.readKey(() => {
      this.conn.journal({ event: 'login' });
      this.mode = 'manager';
      const shown = this.prompt();
      if (this.sw.dev.faults.switchStall) shown.then(() => { this.conn.stalled = true; });
    });
  }

  // A question answered with one key: y or n (upper or lower case); other keys are passed over.
  ask(text, then) {
    const back = this.mode;
    this.mode = 'question';
    this.conn.write(text);
    const wait = () => this.conn.readKey((k) => {
      const a = k.toLowerCase();
      if (a !== 'y' && a !== 'n') { wait(); return; }
      this.conn.write(k);
      this.mode = back;
      then(a === 'y');
    });
    wait();
  }

  // A question answered with a line (a password, a name); not echoed.
  askLine(text, then) {
    const back = this.mode;
    this.mode = 'question';
    this.conn.write(text);
    this.conn.readLine((l) => { this.mode = back; then(l); }, { hidden: true });
  }

  error(line) { this.conn.write(`\r\nInvalid input: ${line.trim().split(/\s+/)[0] || ''}\r\n`); this.prompt(); }

  onLine(line) {
    if (lineFault(this, line)) return;
    const table = { manager: this.managerTable(), config: this.configTable(), vlan: this.vlanTable() }[this.mode];
    const m = matchCommand(line, table);
    if (!m) { this.error(line); return; }
    m.handler(...m.args);
  }

  common() {
    const ok = () => this.prompt();
    return [
      [[], ok],
      [['end'], () => { this.mode = 'manager'; ok(); }],
      [['save'], () => {
        if (this.sw.dev.faults.refuseSave) { this.error('save'); return; }
        this.sw.save();
        ok();
      }],
      [['write', 'memory'], () => { this.sw.save(); ok(); }],
      [['logout'], () => this.logout()],
      [['show', 'running-config'], () => this.runningConfig()],
      [['show', 'vlans'], () => this.showVlans()],
    ];
  }

  managerTable() {
    const ok = () => this.prompt();
    return [
      [['configure'], () => { this.mode = 'config'; ok(); }],
      [['terminal', 'length', '<x>', 'width', '<x>'], () => ok()],
      [['terminal', 'length', '<x>'], () => ok()],
      [['terminal', 'width', '<x>'], () => ok()],
      [['exit'], () => this.logout()],
      ...this.common(),
    ];
  }

  configTable() {
    const sw = this.sw;
    const ok = () => this.prompt();
    const vlanId = (id) => { const n = Number(id); return Number.isInteger(n) && n >= 1 && n <= 4094 ? n : null; };
    return [
      [['console', 'local-terminal', '<x>'], () => ok()],
      [['vlan', '<x>', 'name', '<rest>'], (id, name) => {
        const n = vlanId(id);
        if (n === null) { this.error(`vlan ${id}`); return; }
        sw.setVlanName(n, name, true);
        ok();
      }],
      [['vlan', '<x>'], (id) => {
        const n = vlanId(id);
        if (n === null) { this.error(`vlan ${id}`); return; }
        if (!sw.vlans.has(n)) sw.setVlanName(n, `VLAN${n}`, true);
        this.vlan = n;
        this.mode = 'vlan';
        ok();
      }],
      [['ip', 'ssh'], () => { sw.setSsh(true).then(ok); }],
      [['no', 'ip', 'ssh'], () => { sw.setSsh(false).then(ok); }],
      [['snmpv3', 'enable'], () => this.snmpv3Enable()],
      [['no', 'snmpv3', 'enable'], () => this.ask('\r\nSNMPv3 goes off. Go on [y/n]? ', (yes) => {
        if (yes) { sw.snmp.enabled = false; }
        ok();
      })],
      [['snmpv3', 'group', '<x>', 'user', '<x>', 'sec-model', '<x>'], (group, user, model) => {
        sw.snmp.groups[user] = `${group} ${model}`;
        ok();
      }],
      [['no', 'snmpv3', 'user', '<x>'], (name) => { delete sw.snmp.users[name]; ok(); }],
      [['exit'], () => { this.mode = 'manager'; ok(); }],
      ...this.common(),
    ];
  }

  vlanTable() {
    const ok = () => this.prompt();
    return [
      [['name', '<rest>'], (name) => { this.sw.setVlanName(this.vlan, name, true); ok(); }],
      [['exit'], () => { this.mode = 'config'; ok(); }],
      ...this.configTable(),
    ];
  }

  // SNMPv3 on: the initial user's two passwords, then an optional second user with its own.
  snmpv3Enable() {
    const sw = this.sw;
    this.askLine('\r\nSNMPv3 set-up: first user \'initial\'.\r\nAuthentication password: ', (a1) => {
      this.askLine('\r\nPrivacy password: ', (p1) => {
        sw.snmp.enabled = true;
        sw.snmp.users.initial = { auth: a1, priv: p1 };
        this.ask('\r\nUser \'initial\' made.\r\nAdd a user with SHA authentication? [y/n] ', (yes) => {
          if (!yes) { this.restrict(); return; }
          this.askLine('\r\nUser name: ', (name) => {
            this.askLine('\r\nAuthentication password: ', (a2) => {
              this.askLine('\r\nPrivacy password: ', (p2) => {
                sw.snmp.users[name] = { auth: a2, priv: p2 };
                this.restrict();
              });
            });
          });
        });
      });
    });
  }

  restrict() {
    this.ask('\r\nSNMPv3 is on.\r\n'
      + 'Restrict SNMPv1 and SNMPv2c to read only access? [y/n] ', (yes) => {
      this.sw.snmp.restricted = yes;
      this.prompt();
    });
  }

  logout() {
    this.ask('\r\nDo you want to log out [y/n]? ', (yes) => {
      if (!yes) { this.prompt(); return; }
      this.ask('\r\nDo you want to save current configuration [y/n/^C]? ', (save) => {
        if (save) this.sw.save();
        this.conn.write('\r\n');
        this.conn.end(20);
      });
    });
  }

  runningConfig() {
    const sw = this.sw;
    const lines = ['Running configuration:', ''];
    for (const [id, name] of [...sw.vlans].sort((a, b) => a[0] - b[0])) lines.push(`vlan ${id}`, `   name "${name}"`, '   exit');
    if (sw.ssh) lines.push('ip ssh'); else lines.push('no ip ssh');
    if (sw.snmp.enabled) lines.push('snmpv3 enable');
    for (const [u, g] of Object.entries(sw.snmp.groups)) lines.push(`snmpv3 group ${g.split(' ')[0]} user ${u} sec-model ${g.split(' ')[1]}`);
    this.conn.write(`\r\n${lines.join('\r\n')}\r\n`);
    this.prompt();
  }

  showVlans() {
    const rows = [...this.sw.vlans].sort((a, b) => a[0] - b[0]).map(([id, name]) => `  ${String(id).padEnd(8)}${name}`);
    this.conn.write(`\r\n Status and Counters - VLAN Information\r\n\r\n  VLAN ID Name\r\n  ------- ----\r\n${rows.join('\r\n')}\r\n`);
    this.prompt();
  }
}

module.exports = { ArubaCli, OPENING };
