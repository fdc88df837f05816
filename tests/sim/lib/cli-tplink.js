'use strict';
// The CLI of the TP-Link switch in the Zuro and Tovi devices, as reached by telnet.
const { matchCommand, lineFault } = require('./telnet');

// DO NAWS, the terminal-type question (SB TERMINAL-TYPE SEND), DO ECHO, WILL ECHO.
const OPENING = Buffer.from([0xff, 0xfd, 0x1f, 0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0, 0xff, 0xfd, 0x01, 0xff, 0xfb, 0x01]);
const BANNERS = {
  cli: '\r\n\r\nThis is the CLI by the switch firmware 2.0.0. Press any key to log in.\r\n',
  stars: '\r\n\r\n****************************************\r\n       Press any key to log in\r\n****************************************\r\n',
};

function infoLine(label, value) { return ` ${label.padEnd(21)}- ${value}\r\n`; }

class TpLinkCli {
  constructor(conn, sw) {
    this.conn = conn;
    this.sw = sw;
    this.mode = 'login';   // login, user, priv, config, vlan
    this.vlan = null;
    this.failures = 0;
    this.user = null;
    conn.cli = this;
  }

  where() { return this.mode; }
  host() { return (this.sw.dev.tplinkModel || 'T2500G-10TS').split(' ')[0] || 'Switch'; }

  prompt() {
    const suffix = { user: '>', priv: '#', config: '(config)#', vlan: '(config-vlan)#' }[this.mode];
    this.conn.readLine((l) => this.onLine(l));
    return this.conn.write(`\r\n${this.host()}${suffix}`);
  }

  start() {
    this.conn.write(OPENING);
    this.conn.write(BANNERS[this.sw.dev.tplinkBanner] || BANNERS.cli, 100);
    this.conn.readKey(() => this.askUser());
  }

  askUser() {
    this.conn.write('\r\nUser:');
    this.conn.readLine((u) => { this.user = u; this.askPassword(); });
  }

  askPassword() {
    this.conn.write('\r\nPassword:');
    this.conn.readLine((p) => this.login(p), { hidden: true });
  }

  login(password) {
    if (this.sw.checkLogin(this.user, password)) {
      this.conn.journal({ event: 'login', user: this.user });
      if (this.sw.dev.faults.switchStall === 'password') { this.conn.stalled = true; return; }
      this.mode = 'user';
      this.prompt();
      return;
    }
    this.conn.journal({ event: 'login-failed', user: this.user });
    if (++this.failures >= 3) {
      this.conn.write('\r\nLogin invalid.\r\nToo many failed logins, bye.\r\n');
      this.conn.end();
      return;
    }
    this.conn.write('\r\nLogin invalid.\r\n');
    this.askUser();
  }

  priv() {
    this.mode = 'priv';
    const shown = this.prompt();
    // a stalled switch shows its prompt once and then nothing more
    const stall = this.sw.dev.faults.switchStall;
    if (stall === true || stall === 'prompt') shown.then(() => { this.conn.stalled = true; });
  }

  error() { this.conn.write('\r\nError: Bad command\r\n'); this.prompt(); }

  onLine(line) {
    if (lineFault(this, line)) return;
    const table = {
      user: [
        [[], () => this.prompt()],
        [['enable'], () => {
          if (!this.sw.dev.tplinkEnablePassword) { this.priv(); return; }
          this.conn.write('\r\nPassword:');
          this.conn.readLine((p) => {
            if (this.sw.checkLogin(this.user, p)) this.priv();
            else { this.conn.write('\r\nError: Bad password\r\n'); this.prompt(); }
          }, { hidden: true });
        }],
        [['logout'], () => this.bye()],
        [['exit'], () => this.bye()],
      ],
      priv: [
        [[], () => this.prompt()],
        [['enable'], () => this.prompt()],
        [['configure'], () => { this.mode = 'config'; this.prompt(); }],
        [['show', 'system-info'], () => this.systemInfo()],
        [['show', 'running-config'], () => this.runningConfig()],
        [['copy', 'running-config', 'startup-config'], () => {
          if (this.sw.dev.faults.refuseSave) {
            this.conn.write('\r\nStart to save user config......\r\n');
            this.conn.write('Error: Failed to save the user config.\r\n', 30);
            this.prompt();
            return;
          }
          this.sw.save();
          this.conn.write('\r\nStart to save user config......\r\n');
          this.conn.write('Saving user config OK!\r\n', 30);
          this.prompt();
        }],
        [['logout'], () => this.bye()],
        [['exit'], () => { this.mode = 'user'; this.prompt(); }],
      ],
      config: this.configTable(),
      vlan: [
        [['name', '<rest>'], (name) => { this.sw.setVlanName(this.vlan, name, true); this.prompt(); }],
        [['no', 'name'], () => { this.sw.setVlanName(this.vlan, `VLAN${String(this.vlan).padStart(4, '0')}`, true); this.prompt(); }],
        [['exit'], () => { this.mode = 'config'; this.prompt(); }],
        ...this.configTable(),
      ],
    }[this.mode];
    const m = matchCommand(line, table);
    if (!m) { this.error(); return; }
    m.handler(...m.args);
  }

  configTable() {
    const sw = this.sw;
    const ok = () => this.prompt();
    return [
      [[], ok],
      [['vlan', '<id>'], (id) => {
        const n = Number(id);
        if (!Number.isInteger(n) || n < 1 || n > 4094) { this.error(); return; }
        this.vlan = n;
        if (!sw.vlans.has(n)) sw.setVlanName(n, `VLAN${String(n).padStart(4, '0')}`, true);
        this.mode = 'vlan';
        ok();
      }],
      [['user', 'name', '<x>', 'privilege', '<x>', 'password', '<x>'], (name, privilege, password) => { sw.users.set(name, { password, privilege }); ok(); }],
      [['user', 'name', '<x>', 'password', '<x>'], (name, password) => { sw.users.set(name, { password, privilege: 'guest' }); ok(); }],
      [['no', 'user', 'name', '<x>'], (name) => { sw.users.delete(name); ok(); }],
      [['ip', 'ssh', 'server'], () => { sw.setSsh(true).then(ok); }],
      [['no', 'ip', 'ssh', 'server'], () => { sw.setSsh(false).then(ok); }],
      [['ip', 'http', 'server'], () => { sw.http = true; sw.sync().then(ok); }],
      [['no', 'ip', 'http', 'server'], () => { sw.http = false; sw.sync().then(ok); }],
      [['snmp-server'], () => { sw.snmp.enabled = true; ok(); }],
      [['no', 'snmp-server'], () => { sw.snmp.enabled = false; ok(); }],
      [['snmp-server', 'view', '<x>', '<rest>'], (name, rest) => { sw.snmp.views[name] = rest; ok(); }],
      [['no', 'snmp-server', 'view', '<x>', '<rest>'], (name) => { delete sw.snmp.views[name]; ok(); }],
      [['snmp-server', 'group', '<x>', '<rest>'], (name, rest) => { sw.snmp.groups[name] = rest; ok(); }],
      [['no', 'snmp-server', 'group', '<x>', '<rest>'], (name) => { delete sw.snmp.groups[name]; ok(); }],
      [['snmp-server', 'user', '<x>', '<rest>'], (name, rest) => { sw.snmp.users[name] = rest; ok(); }],
      [['no', 'snmp-server', 'user', '<x>', '<rest>'], (name) => { delete sw.snmp.users[name]; ok(); }],
      [['end'], () => { this.mode = 'priv'; ok(); }],
      [['exit'], () => { this.mode = 'priv'; ok(); }],
    ];
  }

  systemInfo() {
    const model = this.sw.dev.tplinkModel;
    const c = this.conn;
    c.write('\r\n');
    c.write(infoLine('System Description', 'Managed switch, 8 copper and 2 fibre ports')
      + infoLine('System Name', this.host())
      + infoLine('System Location', 'Kelva device')
      + infoLine('Contact Information', 'service'), 10);
    c.write((model !== null ? infoLine('Hardware Version', model) : '')
      + infoLine('Firmware Version', '2.0.0 Build 20200101')
      + infoLine('Boot Loader Version', '1.0.0')
      + infoLine('MAC Address', this.sw.dev.macs[0] || '')
      + infoLine('IP Address', this.sw.ip), 10);
    const shown = this.prompt();
    if (this.sw.dev.faults.switchStall === 'model') shown.then(() => { this.conn.stalled = true; });
  }

  runningConfig() {
    const sw = this.sw;
    const lines = ['!'];
    for (const [id, name] of [...sw.vlans].sort((a, b) => a[0] - b[0])) lines.push(`vlan ${id}`, ` name "${name}"`, '#');
    for (const [name, u] of sw.users) lines.push(`user name ${name} privilege ${u.privilege} secret 5 ********`);
    if (sw.ssh) lines.push('ip ssh server');
    if (!sw.http) lines.push('no ip http server');
    if (sw.snmp.enabled) lines.push('snmp-server');
    for (const [k, v] of Object.entries(sw.snmp.views)) lines.push(`snmp-server view ${k} ${v}`);
    for (const [k, v] of Object.entries(sw.snmp.groups)) lines.push(`snmp-server group ${k} ${v}`);
    for (const k of Object.keys(sw.snmp.users)) lines.push(`snmp-server user ${k} ...`);
    lines.push('end');
    this.conn.write(`\r\n${lines.join('\r\n')}\r\n`);
    this.prompt();
  }

  bye() {
    this.conn.mode = 'none';
    const n = this.sw.dev.faults.printAfterLogout;
    if (n) this.conn.printLines(n);
    else this.conn.end(20);
  }
}

module.exports = { TpLinkCli, OPENING };
