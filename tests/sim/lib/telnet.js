'use strict';
// The server side of a telnet connection to a switch: takes the command sequences out of what
// the client sends, reads lines or single keys for the CLI, records everything in the journal,
// and writes the CLI's output in order.

const IAC = 255;
const NAMES = { 251: 'WILL', 252: 'WONT', 253: 'DO', 254: 'DONT' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class TelnetConn {
  constructor(sw, sock) {
    this.sw = sw;
    this.sock = sock;
    this.number = sw.sessions;  // the switch's connections counted from 1
    this.state = 'data';
    this.cmd = 0;
    this.sb = [];
    this.line = [];
    this.afterCR = false;
    this.mode = 'none';       // 'line', 'key' or 'none'
    this.handler = null;
    this.hidden = false;      // a password: not echoed
    this.echo = false;        // only once the client asked for it (IAC DO ECHO)
    this.stalled = false;
    this.closed = false;
    this.out = Promise.resolve();
    this.client = { naws: null, ttype: null, options: [] };
    this.cli = null;
    sock.on('data', (d) => this.onData(d));
    sock.on('error', () => {});
    sock.on('end', () => {
      this.peerEnded = true;
      this.journal({ event: 'end' });
    });
    sock.on('close', () => {
      this.closed = true;
      this.journal({ event: 'close' });
    });
  }

  journal(e) {
    this.sw.dev.sim.journal({ kind: 'telnet', device: this.sw.dev.id, switchIp: this.sw.ip, family: this.sw.family, conn: this.number, ...e });
  }

  // Output, in order; `delay` waits before this piece goes out.
  write(data, delay = 0) {
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(data, 'latin1');
    this.out = this.out.then(async () => {
      if (delay) await sleep(delay);
      if (this.stalled || this.closed || this.sock.destroyed) return;
      this.sock.write(buf);
    });
    return this.out;
  }

  // Prints `n` lines, one every `everyMs`, after the output written so far, and then leaves the
  // connection open. Each line is journaled once the system has taken it ('output', with its
  // number `n`), or as 'output-failed' when the client had ended the connection before it.
  printLines(n, everyMs = 100) {
    for (let i = 1; i <= n; i++) {
      this.out = this.out.then(async () => {
        await sleep(everyMs);
        if (this.closed || this.peerEnded || this.sock.destroyed) { this.journal({ event: 'output-failed', n: i }); return; }
        await new Promise((resolve) => this.sock.write(`Saving the configuration, step ${i} of ${n}\r\n`, (err) => {
          this.journal({ event: err ? 'output-failed' : 'output', n: i });
          resolve();
        }));
      });
    }
  }

  // Sends option requests (DO NAWS) as fast as the connection takes them and reads nothing more,
  // until the client ends the connection.
  flood() {
    this.sock.pause();
    this.mode = 'none';
    this.journal({ event: 'flood' });
    const chunk = Buffer.alloc(3 * 4096);
    for (let i = 0; i < chunk.length; i += 3) chunk.set([0xff, 0xfd, 0x1f], i);
    const more = () => {
      while (!this.closed && !this.sock.destroyed) {
        if (!this.sock.write(chunk)) { this.sock.once('drain', more); return; }
      }
    };
    more();
  }

  // Ends the connection once the output written so far has gone out.
  end(delay = 0) {
    this.out = this.out.then(async () => {
      if (delay) await sleep(delay);
      this.mode = 'none';
      if (!this.sock.destroyed) this.sock.end();
    });
  }

  readLine(fn, { hidden = false } = {}) { this.mode = 'line'; this.handler = fn; this.hidden = hidden; this.line = []; }
  readKey(fn) { this.mode = 'key'; this.handler = fn; this.hidden = false; }

  onData(chunk) {
    const iac = [];
    const data = [];
    for (const b of chunk) {
      switch (this.state) {
        case 'data':
          if (b === IAC) this.state = 'iac'; else data.push(b);
          break;
        case 'iac':
          if (b === IAC) { data.push(IAC); this.state = 'data'; } else if (b >= 251) { this.cmd = b; this.state = 'opt'; } else if (b === 250) { this.sb = []; this.state = 'sb'; } else { iac.push({ cmd: b }); this.state = 'data'; }
          break;
        case 'opt':
          iac.push({ cmd: NAMES[this.cmd], option: b });
          this.client.options.push(`${NAMES[this.cmd]} ${b}`);
          if (b === 1 && this.cmd === 253) this.echo = true;
          if (b === 1 && this.cmd === 254) this.echo = false;
          this.state = 'data';
          break;
        case 'sb':
          if (b === IAC) this.state = 'sb-iac'; else this.sb.push(b);
          break;
        case 'sb-iac':
          if (b === 240) { iac.push(this.subneg(Buffer.from(this.sb))); this.state = 'data'; } else { this.sb.push(b); this.state = 'sb'; }
          break;
        default:
          this.state = 'data';
      }
    }
    this.journal({ event: 'data', data_hex: chunk.toString('hex'), ...(iac.length ? { iac } : {}) });
    for (const b of data) this.dataByte(b);
  }

  subneg(sb) {
    const e = { sb: sb[0], data_hex: sb.subarray(1).toString('hex') };
    if (sb[0] === 31 && sb.length === 5) { this.client.naws = { width: sb.readUInt16BE(1), height: sb.readUInt16BE(3) }; e.naws = this.client.naws; }
    if (sb[0] === 24 && sb[1] === 0) { this.client.ttype = sb.subarray(2).toString('latin1'); e.ttype = this.client.ttype; }
    return e;
  }

  dataByte(b) {
    if (this.afterCR) {
      this.afterCR = false;
      if (b === 10 || b === 0) return; // the rest of a CR LF or CR NUL line end
    }
    if (this.mode === 'key') {
      const key = String.fromCharCode(b);
      if (b === 13) this.afterCR = true;
      this.mode = 'none';
      this.journal({ event: 'key', key, ...(this.stalled ? { ignored: 'stalled' } : {}) });
      if (!this.stalled) this.handler(key);
      return;
    }
    if (this.mode !== 'line') {
      this.journal({ event: 'unread', byte: b });
      return;
    }
    if (b === 13 || b === 10) {
      if (b === 13) this.afterCR = true;
      const line = Buffer.from(this.line).toString('latin1');
      this.line = [];
      if (this.echo && !this.hidden) this.write('\r\n');
      this.journal({ event: 'line', line, eol: b === 13 ? '\r' : '\n', cli: this.cli ? this.cli.where() : null, ...(this.stalled ? { ignored: 'stalled' } : {}) });
      if (!this.stalled) this.handler(line);
      return;
    }
    if (b === 8 || b === 127) { this.line.pop(); return; }
    this.line.push(b);
    if (this.echo && !this.hidden) this.write(Buffer.from([b]));
  }
}

// Splits a command line into words and matches it against a table of
// [pattern, handler] rows. A pattern is a list of keywords (a word matches a keyword it begins),
// '<x>' (any one word, passed to the handler) or '<rest>' (the rest of the line as typed).
function matchCommand(line, table) {
  const words = [];
  const re = /\S+/g;
  let m;
  while ((m = re.exec(line))) words.push({ text: m[0], at: m.index });
  for (const [pattern, handler] of table) {
    const args = [];
    let i = 0;
    let ok = true;
    for (const p of pattern) {
      if (p === '<rest>') {
        args.push(i < words.length ? line.slice(words[i].at).replace(/\s+$/, '') : '');
        i = words.length;
        continue;
      }
      if (i >= words.length) { ok = false; break; }
      const w = words[i++].text;
      if (p.startsWith('<')) args.push(w);
      else if (!p.toLowerCase().startsWith(w.toLowerCase())) { ok = false; break; }
    }
    if (ok && i === words.length) return { handler, args };
  }
  return null;
}

// The faults that choose a CLI line by its text (`errorLine`, `hangUpAfter`): true when one
// took the line, which the CLI then does not carry out.
function lineFault(cli, line) {
  const f = cli.sw.dev.faults;
  if (f.hangUpAfter !== undefined && line.trim() === f.hangUpAfter) {
    cli.conn.journal({ event: 'hang-up', line });
    cli.conn.end();
    return true;
  }
  if (f.errorLine !== undefined && line.trim() === f.errorLine) {
    cli.error(line);
    return true;
  }
  return false;
}

module.exports = { TelnetConn, matchCommand, lineFault, sleep };
