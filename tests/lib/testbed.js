'use strict';
// Shared pieces of the Node suites: the namespaces of one run, the program inside them, and a
// WebSocket client that speaks to it. Every target is inside the run's own namespaces.
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');

const ROOT = path.resolve(__dirname, '..', '..');
const NETNS = path.join(ROOT, 'scripts', 'netns');
const BIN = path.resolve(process.env.KELVA_BIN || path.join(ROOT, 'build', 'default', 'KelvaWebSrv'));
const SKIP = 77;
// What a crashing program writes (the C++ runtime, Wine, the sanitizers).
const CRASH_TEXT = /^(terminate called|wine: Unhandled|Unhandled exception:|==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer)/m;
// The Windows executable runs under Wine: KELVA_WINE names the launcher ("wine"); a KELVA_BIN
// ending in .exe implies it.
const WINE = process.env.KELVA_WINE || (BIN.toLowerCase().endsWith('.exe') ? 'wine' : '');

// Exits with CTest's skip code when namespaces cannot be made here; under CI that is a failure.
function requireNetns() {
  try {
    execFileSync(NETNS, ['check'], { stdio: 'ignore' });
  } catch {
    const why = 'needs root and ip netns';
    if (process.env.CI) {
      console.error(`FAIL: ${why} (CI is set)`);
      process.exit(1);
    }
    console.error(`SKIP: ${why}`);
    process.exit(SKIP);
  }
}

// Runs the calling test file inside the workstation namespace of a fresh namespace pair, so
// that its HTTP, WebSocket and browser traffic reaches the program directly. The first call
// (outside) makes the pair, runs this same file again inside it, removes the pair and exits
// with the file's status; inside, it returns the pair's description:
//   { id, wsNs, devNs, iface, devIface, wsIp, wsCidr, execDev(argv, opts), devArgv(argv) }
function netnsSuite() {
  const id = process.env.KELVA_NETNS_ID;
  if (!id) {
    requireNetns();
    const fresh = crypto.randomBytes(4).toString('hex');
    execFileSync(NETNS, ['up', fresh], { stdio: 'inherit' });
    const prefix = WINE ? fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-wine-')) : null;
    let isDown = false;
    const down = () => {
      if (isDown) return;
      isDown = true;
      if (prefix) wineDown(prefix, `kws-${fresh}`);
      try { execFileSync(NETNS, ['down', fresh], { stdio: 'ignore' }); } catch { /* gone */ }
    };
    process.on('exit', down);
    for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { down(); process.exit(130); });
    const r = spawnSync('ip', ['netns', 'exec', `kws-${fresh}`, process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
      stdio: 'inherit',
      env: { ...process.env, KELVA_NETNS_ID: fresh, ...(prefix ? { KELVA_WINEPREFIX: prefix } : {}) },
    });
    down();
    process.exit(r.status === null ? 1 : r.status);
  }
  if (WINE) wineUp(process.env.KELVA_WINEPREFIX);
  return describeNetns(id);
}

// Wine for one suite, inside its workstation namespace: a prefix of its own (made by the outer
// process, which removes it), the Wine server and Wine's system processes started here once, so
// that every program start finds them running, in this namespace (Wine reads the interface list
// in one of them). The program's own starts then take well under a second instead of 15-20 s.
function wineEnv(prefix) {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

function wineUp(prefix) {
  if (!prefix) throw new Error('Wine needs the prefix that netnsSuite makes (KELVA_WINEPREFIX)');
  Object.assign(process.env, wineEnv(prefix));
  // Both leave processes behind, which must not hold a pipe of this process open (a wait for
  // its end would last as long as they do): their output goes to a file.
  const logFile = path.join(prefix, 'wine-start.log');
  const out = fs.openSync(logFile, 'a');
  try {
    execFileSync('wineserver', ['-p'], { stdio: ['ignore', out, out] });
    // The first program in a new prefix makes it and starts Wine's services (an explicit
    // "wineboot --init" as that first program would start a second set of them).
    const r = spawnSync(WINE, ['cmd', '/c', 'exit'], { stdio: ['ignore', out, out] });
    if (r.status !== 0) throw new Error(`Wine did not start (${r.status ?? r.signal}):\n${fs.readFileSync(logFile, 'utf8')}`);
  } finally {
    fs.closeSync(out);
  }
}

// Ends the suite's Wine server and whatever of this run still lives in its namespace (a Wine
// process that hangs outlives its server), then removes the prefix.
function wineDown(prefix, wsNs) {
  try { execFileSync('wineserver', ['-k'], { stdio: 'ignore', env: wineEnv(prefix) }); } catch { /* not running */ }
  let pids = [];
  try { pids = execFileSync('ip', ['netns', 'pids', wsNs]).toString().split(/\s+/).filter(Boolean).map(Number); } catch { /* gone */ }
  for (const pid of pids) if (pid !== process.pid) { try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ } }
  fs.rmSync(prefix, { recursive: true, force: true });
}

function describeNetns(id) {
  return {
    id,
    wsNs: `kws-${id}`,
    devNs: `kdev-${id}`,
    iface: `kw-${id}`,
    devIface: `kd-${id}`,
    wsIp: '10.77.0.1',
    wsCidr: '10.77.0.1/24',
    devArgv: (argv) => ['ip', ['netns', 'exec', `kdev-${id}`, ...argv]],
    execDev: (argv, opts = {}) => execFileSync('ip', ['netns', 'exec', `kdev-${id}`, ...argv], opts),
  };
}

// Starts the program (the caller runs inside the workstation namespace, see netnsSuite), in a
// working folder of its own (its ./Frmw/ lives there). Returns { proc, log(), lines(), waitLog(re, ms), startup(), exited, browserUrl(), dir, stop(), kill() }.
function startProgram({ cwd, env = {}, waitReady = true } = {}) {
  const dir = cwd || fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-run-'));
  const urlFile = path.join(dir, 'browser-url.txt');
  const opener = path.join(dir, 'record-url.sh');
  fs.writeFileSync(opener, `#!/bin/sh\necho "$1" >> '${urlFile}'\n`, { mode: 0o755 });
  const [file, args] = WINE ? [WINE, [BIN]] : [BIN, []];
  const proc = spawn(file, args, {
    cwd: dir,
    env: { ...process.env, BROWSER: opener, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let text = '';
  const waiters = [];
  const onData = (d) => {
    text += d.toString('utf8');
    for (const w of [...waiters]) w();
  };
  proc.stdout.on('data', onData);
  proc.stderr.on('data', onData);
  // 'close' comes after the exit and after the last of its output has been read.
  const exited = new Promise((resolve) => proc.on('close', (code, signal) => {
    for (const w of [...waiters]) w();
    resolve({ code, signal });
  }));
  let done = false;
  let stopping = false;
  let killed = false;
  proc.on('close', (code, signal) => {
    done = true;
    // The program ends with 0 or 1, on its own and on the Ctrl+C of stop(); anything else is a
    // crash, which fails the suite, whatever its tests saw, and shows the program's log. Wine
    // reports a crash on the program's standard error and then ends it with 0.
    // A program that the test bed's own Ctrl+C ended before it could handle it (still starting,
    // under Wine) did not crash.
    const stoppedEarly = (stopping && signal === 'SIGINT') || (killed && signal === 'SIGKILL');
    // Under Wine the program's own faults come as Wine's report (CRASH_TEXT); a signal that ends
    // the process after the program logged that it ends is Wine's end of it, noted but not
    // counted as a crash.
    const wineEnd = WINE && signal && /the program ends|Good by$/m.test(text);
    if (wineEnd) process.stderr.write(`# Wine ended the program with ${signal} after it logged its end\n`);
    const crashed = (code !== 0 && code !== 1 && !stoppedEarly && !wineEnd) || CRASH_TEXT.test(text);
    if (crashed) {
      process.stderr.write(`# the program crashed (${signal || `code ${code}`}); its log:\n${text.replace(/^/gm, '#   ')}\n`);
      process.exitCode = 1;
    }
  });
  const prog = {
    proc,
    dir,
    exited,
    log: () => text,
    // log lines without their time stamp
    lines: () => text.split('\n').filter(Boolean).map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '')),
    waitLog(re, ms = 10000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const m = text.match(re);
          if (m) { cleanup(); resolve(m); return true; }
          if (done) { cleanup(); reject(new Error(`program exited before ${re}; log:\n${text}`)); return true; }
          return false;
        };
        const timer = setTimeout(() => { cleanup(); reject(new Error(`timed out waiting for ${re}; log:\n${text}`)); }, ms);
        const cleanup = () => { clearTimeout(timer); const i = waiters.indexOf(check); if (i >= 0) waiters.splice(i, 1); };
        if (!check()) waiters.push(check);
      });
    },
    // The log lines since line `from`, once ok(lines) holds. The log comes through a pipe of
    // its own and may trail the page's messages.
    async logged(from, ok, ms = 10000) {
      const end = Date.now() + ms;
      for (;;) {
        const lines = prog.lines().slice(from);
        if (ok(lines)) return lines;
        if (Date.now() > end) throw new Error(`log since line ${from} not as expected:\n${lines.join('\n')}`);
        await sleep(20);
      }
    },
    // The log lines since line `from`, once everything the program logged for the messages that
    // `page` sent so far has been read: a text that is not JSON makes the session log one
    // "unmarshall: " line after them, in order. That line itself is left out.
    async settled(page, from) {
      const barrier = (l) => l.startsWith('unmarshall: ');
      const count = () => prog.lines().filter(barrier).length;
      const before = count();
      page.send('log barrier');
      await prog.logged(0, () => count() > before);
      const lines = prog.lines().slice(from);
      lines.splice(lines.findLastIndex(barrier), 1);
      return lines;
    },
    // The start-up lines, all of them: a page connects and waits for its barrier, which the
    // program logs after everything it logged before it listened (under Wine the console's
    // output trails the program, so the lines are not all there when the port answers).
    async startup() {
      const page = await connectPage();
      try {
        const lines = await prog.settled(page, 0);
        return lines.slice(0, lines.indexOf('Discovery websocket connected'));
      } finally {
        await page.close();
      }
    },
    browserUrl: () => (fs.existsSync(urlFile) ? fs.readFileSync(urlFile, 'utf8').trim() : null),
    // SIGKILL: the program ended where it stands, as a power cut or the task manager would end
    // it, which is no crash of its own.
    async kill() {
      if (done) return;
      killed = true;
      proc.kill('SIGKILL');
      await exited;
    },
    async stop(ms = 20000) {
      // Ctrl+C (SIGINT; under Wine the console's Ctrl+C): an idle program ends at once, one in
      // the middle of a firmware command when the command is over, or at once on a second Ctrl+C,
      // which follows after a few seconds. SIGTERM would end the Unix process under Wine's feet,
      // and Wine 8's server then keeps a blocked accept of it that breaks the first connections
      // of the next program.
      if (done) return;
      stopping = true;
      proc.kill('SIGINT');
      if (await within(exited, 3000) === LATE) proc.kill('SIGINT');
      if (await within(exited, ms) === LATE) {
        proc.kill('SIGKILL');
        await exited;
        throw new Error(`the program did not end within ${ms} ms of being stopped; log:\n${text}`);
      }
    },
  };
  // A program that never answers is stopped before the failure goes up: nothing else would.
  prog.ready = !waitReady ? Promise.resolve(prog) : waitListening().then(() => prog, async (e) => {
    await prog.stop().catch(() => {});
    throw new Error(`${e.message}; its log:\n${text}`);
  });
  return prog;
}

// Waits until a program answers HTTP on port 11102. A connection alone proves nothing under
// Wine: its server closes an ended program's sockets only after the process is gone, so for a
// moment after one program's end its listener still takes connections (and then resets them)
// while the next program is starting.
async function waitListening(ms = 10000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(11102, '127.0.0.1');
      const end = (v) => { clearTimeout(timer); s.destroy(); resolve(v); };
      const timer = setTimeout(() => end(false), 1000);
      s.on('connect', () => s.write('GET /version.js HTTP/1.1\r\nHost: 127.0.0.1:11102\r\nConnection: close\r\n\r\n'));
      s.on('data', (d) => end(d.toString('latin1').startsWith('HTTP/1.1 ')));
      s.on('error', () => end(false));
      s.on('close', () => end(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error('program did not listen on 11102');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `promise`'s value, or LATE when it has not settled within `ms`.
const LATE = Symbol('late');
async function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, ms, LATE); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// A page as the program sees it: a WebSocket client at ws://127.0.0.1:11102/ with an Origin of
// the same host. Messages arrive in `received` (parsed JSON, or { raw } when not JSON).
//   await page.next(pred, ms)  the first message not yet taken that satisfies pred
//   page.sendJson(obj), page.send(text), await page.close()
async function connectPage({ origin = 'http://127.0.0.1:11102', headers = {} } = {}) {
  const WebSocket = require('ws');
  const ws = new WebSocket('ws://127.0.0.1:11102/', { origin, headers, handshakeTimeout: 20000 });
  const received = [];
  const waiters = [];
  let taken = 0;
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    let msg;
    try { msg = JSON.parse(text); } catch { msg = { raw: text }; }
    received.push(msg);
    for (const w of [...waiters]) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => {
    for (const w of [...waiters]) w();
    resolve({ code, reason: reason.toString() });
  }));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return {
    ws,
    received,
    closed,
    send: (text) => ws.send(text),
    sendJson: (obj) => ws.send(JSON.stringify(obj)),
    // Takes messages in order; those before the match are passed over for good.
    next(pred = () => true, ms = 10000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          while (taken < received.length) {
            const m = received[taken++];
            if (pred(m)) { cleanup(); resolve(m); return true; }
          }
          if (ws.readyState === WebSocket.CLOSED) { cleanup(); reject(new Error('connection closed')); return true; }
          return false;
        };
        const timer = setTimeout(() => { cleanup(); reject(new Error(`no matching message within ${ms} ms; got ${JSON.stringify(received)}`)); }, ms);
        const cleanup = () => { clearTimeout(timer); const i = waiters.indexOf(check); if (i >= 0) waiters.splice(i, 1); };
        if (!check()) waiters.push(check);
      });
    },
    async close() {
      if (ws.readyState === WebSocket.OPEN) ws.close(1000);
      await closed;
    },
  };
}

// Small TCP buffers in the calling (workstation) namespace while the tests of the calling
// describe block run, given its before and after: the kernel then holds only a few tens of KiB
// for a page that does not read, far less than the tests send it.
function smallTcpBuffers(before, after) {
  const sysctl = (k, v) => execFileSync('sysctl', ['-q', '-w', `${k}=${v}`]);
  const saved = {};
  before(() => {
    for (const k of ['net.ipv4.tcp_rmem', 'net.ipv4.tcp_wmem']) {
      saved[k] = execFileSync('sysctl', ['-n', k]).toString().trim().replace(/\s+/g, ' ');
      sysctl(k, '4096 16384 16384');
    }
  });
  after(() => { for (const [k, v] of Object.entries(saved)) sysctl(k, v); });
}

// The messages the page sends, by name.
const msg = {
  discovery: (Cmd, Data = {}) => ({ Type: 'discovery', Payload: { Cmd, Data } }),
  frmw: (Cmd, Data = {}) => ({ Type: 'frmw', Payload: { Cmd, Data } }),
};

module.exports = { ROOT, BIN, WINE, NETNS, SKIP, requireNetns, netnsSuite, startProgram, waitListening, sleep, within, LATE, connectPage, msg, smallTcpBuffers };
