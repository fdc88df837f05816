'use strict';
// One switch of a device: its configuration, its telnet CLI on port 23 and, for the TP-Link
// family, its web interface on port 80.
const http = require('node:http');
const net = require('node:net');
const { TelnetConn } = require('./telnet');
const { TpLinkCli } = require('./cli-tplink');
const { ArubaCli } = require('./cli-aruba');

function listen(server, ip, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: ip, port, exclusive: true }, () => { server.off('error', reject); resolve(); });
  });
}

// Stops listening. With `drop` the open connections end too (the switch goes away); without,
// they go on and the listener is gone at once (a fault that refuses new connections).
function closeServer(server, conns, drop) {
  if (!drop) { server.close(); return Promise.resolve(); }
  return new Promise((resolve) => {
    for (const c of conns) c.destroy();
    if (server.closeAllConnections) server.closeAllConnections();
    server.close(() => resolve());
  });
}

// The parts of a multipart/form-data body: [{ name, filename, type, content (Buffer) }].
function multipart(body, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType || '');
  if (!m) return [];
  const delim = Buffer.from(`--${m[1] || m[2]}`);
  const parts = [];
  let at = body.indexOf(delim);
  while (at >= 0) {
    let start = at + delim.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    if (body.subarray(start, start + 2).toString() === '\r\n') start += 2;
    const next = body.indexOf(delim, start);
    if (next < 0) break;
    let part = body.subarray(start, next);
    if (part.subarray(part.length - 2).toString() === '\r\n') part = part.subarray(0, part.length - 2);
    const sep = part.indexOf('\r\n\r\n');
    if (sep >= 0) {
      const head = part.subarray(0, sep).toString('latin1');
      const disp = /content-disposition:([^\r\n]*)/i.exec(head);
      const type = /content-type:\s*([^\r\n]*)/i.exec(head);
      const name = disp && /\bname="([^"]*)"/i.exec(disp[1]);
      const filename = disp && /\bfilename="([^"]*)"/i.exec(disp[1]);
      parts.push({ name: name ? name[1] : null, filename: filename ? filename[1] : null, type: type ? type[1].trim() : null, content: part.subarray(sep + 4) });
    }
    at = next;
  }
  return parts;
}

class Switch {
  constructor(dev, index, ip) {
    this.dev = dev;
    this.index = index;
    this.ip = ip;
    this.family = dev.switchFamily;
    this.vlans = new Map([[1, this.family === 'aruba' ? 'DEFAULT_VLAN' : 'System-VLAN'], [255, dev.vlan255]]);
    this.users = new Map();
    const pw = dev.sim.settings.switchPassword;
    if (this.family === 'tplink' && typeof pw === 'string') {
      for (const u of dev.switchUsers) this.users.set(u, { password: pw, privilege: 'admin' });
    }
    this.ssh = false;
    this.sshOnAt = 0;  // when its SSH server was switched on (it may first make its host key)
    this.http = this.family === 'tplink';
    this.snmp = { enabled: false, views: {}, groups: {}, users: {} };
    this.saved = null;
    this.save();
    this.webSessions = new Map(); // client address -> user
    this.sshKey = null;
    this.telnetServer = null;
    this.webServer = null;
    this.sshServer = null;
    this.sshTimer = null;
    this.started = false;
    this.sessions = 0;
    this.conns = new Set(); // open telnet and web connections
  }

  checkLogin(user, password) {
    const u = this.users.get(user);
    return !!u && u.password === password;
  }

  // The CLI's SSH server line: port 22 follows once the server is up.
  setSsh(on) {
    if (on && !this.ssh) this.sshOnAt = Date.now();
    this.ssh = on;
    return this.sync();
  }

  // When port 22 answers once the server is on.
  sshFrom() { return this.sshOnAt + (this.dev.faults.sshDelayMs || 0); }

  // Whether port 22 answers now: as the configuration says, unless a fault decides.
  sshListening() {
    const f = this.dev.faults;
    if (f.sshPort === 'on') return true;
    if (f.sshPort === 'off') return false;
    return this.ssh && Date.now() >= this.sshFrom();
  }

  setVlanName(id, name, fromCli) {
    this.vlans.set(id, name);
    if (id === 255 && fromCli) this.dev.onVlan255(this, name);
  }

  save() {
    this.saved = {
      vlans: Object.fromEntries(this.vlans),
      users: [...this.users.keys()],
      ssh: this.ssh,
      http: this.http,
      snmp: JSON.parse(JSON.stringify(this.snmp)),
    };
    if (this.started) this.dev.sim.note({ device: this.dev.id, switchIp: this.ip, event: 'saved' });
  }

  async start() {
    await this.dev.sim.addrs.acquire([{ ip: this.ip, prefix: this.dev.prefix }]);
    this.started = true;
    await this.sync();
  }

  async stop() {
    this.started = false;
    await this.sync();
    await this.dev.sim.addrs.release([this.ip]);
  }

  // Opens or closes the listeners as the switch's state and the device's faults say.
  async sync() {
    const f = this.dev.faults;
    const telnet = this.started && !f.refuseTelnet;
    const web = this.started && this.family === 'tplink' && this.http && !f.webOff;
    const ssh = this.started && this.sshListening();
    const track = (sock) => { this.conns.add(sock); sock.on('close', () => this.conns.delete(sock)); };
    // The listener `name` on `port`: opened (made by `make`) when wanted, closed when not.
    const keep = async (name, want, port, make) => {
      if (want && !this[name]) {
        const s = make();
        await listen(s, this.ip, port);
        this[name] = s;
      } else if (!want && this[name]) {
        const s = this[name];
        this[name] = null;
        await closeServer(s, this.conns, !this.started);
      }
    };
    await keep('telnetServer', telnet, 23, () => net.createServer((sock) => { track(sock); this.onTelnet(sock); }));
    // An SSH server switched on a moment ago answers once it has made its host key.
    if (this.sshTimer) { clearTimeout(this.sshTimer); this.sshTimer = null; }
    if (this.started && this.ssh && !ssh && Date.now() < this.sshFrom()) {
      this.sshTimer = setTimeout(() => { this.sshTimer = null; this.sync(); }, this.sshFrom() - Date.now());
    }
    await keep('sshServer', ssh, 22, () => net.createServer((sock) => { track(sock); this.onSsh(sock); }));
    await keep('webServer', web, 80, () => {
      const s = http.createServer((req, res) => this.onHttp(req, res));
      s.on('connection', track);
      return s;
    });
    if (!this.started) for (const c of this.conns) c.destroy();
  }

  onTelnet(sock) {
    this.sessions++;
    const conn = new TelnetConn(this, sock);
    conn.journal({ event: 'connect', from: sock.remoteAddress, fromPort: sock.remotePort });
    if (this.dev.faults.floodOptions) { conn.flood(); return; }
    const cli = this.family === 'aruba' ? new ArubaCli(conn, this) : new TpLinkCli(conn, this);
    cli.start();
  }

  // Port 22: the identification line an SSH server sends first, and nothing more (no key
  // exchange); the connection stays until the client ends it.
  onSsh(sock) {
    this.dev.sim.journal({ kind: 'ssh', device: this.dev.id, switchIp: this.ip, event: 'connect', from: sock.remoteAddress });
    sock.on('error', () => {});
    sock.on('data', () => {});
    sock.on('end', () => sock.end());
    sock.write('SSH-2.0-KelvaSimSwitch_1.0\r\n');
  }

  onHttp(req, res) {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const from = req.socket.remoteAddress;
      const entry = {
        kind: 'http', device: this.dev.id, switchIp: this.ip, from, method: req.method, path: req.url,
        httpVersion: req.httpVersion, headers: req.headers, rawHeaders: req.rawHeaders,
        body: body.toString('utf8'), body_b64: body.toString('base64'),
      };
      const answer = (status, html) => {
        entry.status = status;
        res.writeHead(status, { 'Content-Type': 'text/html' });
        res.end(html);
      };
      if (this.dev.faults.web404) answer(404, '<html><body>404 Not Found</body></html>');
      else if (this.dev.faults.webStatus) answer(this.dev.faults.webStatus, '<html><body>Error</body></html>');
      else this.route(req, body, from, entry, answer);
      this.dev.sim.journal(entry);
    });
  }

  route(req, body, from, entry, answer) {
    const path = req.url.split('?')[0];
    const user = this.webSessions.get(from);
    if (req.method === 'POST' && path === '/logon/LogonRpm.htm') {
      const form = new URLSearchParams(body.toString('latin1'));
      const name = form.get('username');
      if (form.get('logon') === 'Login' && this.checkLogin(name, form.get('password')) && !this.dev.faults.webLogonRefused) {
        this.webSessions.set(from, name);
        entry.loggedOn = name;
        answer(200, '<html><body><script>location.href="/userRpm/SysInfoRpm.htm";</script></body></html>');
      } else {
        entry.loggedOn = false;
        // The log-on page again, with a word above its form.
        answer(200, '<html><body><p>The user name or the password is wrong.</p>'
          + '<form method="post" action="/logon/LogonRpm.htm"><input type="text" name="username">'
          + '<input type="password" name="password"><input type="submit" name="logon" value="Login"></form></body></html>');
      }
    } else if (req.method === 'POST' && path === '/userRpm/Sshv2KeyDownloadAdRpm') {
      const parts = multipart(body, req.headers['content-type']);
      entry.parts = parts.map((p) => ({ name: p.name, filename: p.filename, type: p.type, content: p.content.toString('latin1') }));
      const part = parts.find((p) => p.name === 'filename');
      if (user && part) {
        this.sshKey = part.content.toString('latin1');
        entry.keyInstalled = true;
        answer(200, '<html><body>The key was imported.</body></html>');
      } else {
        answer(200, '<html><body>Please log in first.</body></html>');
      }
    } else if (req.method === 'GET' && path === '/userRpm/Sshv2KeyTempRpm.htm') {
      answer(200, `<html><body>SSH key: ${user && this.sshKey ? 'imported' : 'none'}</body></html>`);
    } else if (req.method === 'GET' && path === '/userRpm/Logout.htm') {
      this.webSessions.delete(from);
      answer(200, '<html><body>Logged out.</body></html>');
    } else if (req.method === 'GET' && (path === '/' || path === '/userRpm/SysInfoRpm.htm')) {
      answer(200, '<html><body>Switch web interface</body></html>');
    } else {
      answer(404, '<html><body>404 Not Found</body></html>');
    }
  }

  state() {
    return {
      ip: this.ip,
      family: this.family,
      model: this.family === 'tplink' ? this.dev.tplinkModel : null,
      vlan255: this.vlans.get(255),
      vlans: Object.fromEntries(this.vlans),
      users: [...this.users.keys()],
      kelvaPassword: this.users.has('kelva') ? this.users.get('kelva').password : null,
      ssh: this.ssh,
      http: this.http,
      snmp: this.snmp,
      sshKey: this.sshKey,
      saved: this.saved,
      telnetSessions: this.sessions,
      listening: { telnet: !!this.telnetServer, web: !!this.webServer, ssh: !!this.sshServer },
    };
  }
}

module.exports = { Switch, multipart };
