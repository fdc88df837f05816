'use strict';
// Starting and steering the simulated device network from a test (see README.md here).
//
//   const sim = await startSim(net, { devices: [...] });
//   sim.journal(); sim.mark(); await sim.waitJournal(pred, ms[, since]); await sim.addDevice(desc);
//   await sim.update(key, patch); await sim.state(key); await sim.states(); await sim.stop();
//
// `net` is what netnsSuite() returned: the simulator runs in its device namespace.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SIM = path.join(__dirname, 'sim.js');

async function startSim(net, { devices = [], env = {}, journalFile = null, log = false } = {}) {
  const argv = [...net.devArgv([process.execPath, SIM, '--iface', net.devIface])];
  const proc = spawn(argv[0], argv[1], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const entries = [];
  const waiters = new Set();
  const pending = new Map();
  let nextId = 1;
  let stderr = '';
  let exited = false;
  let readyResolve;
  let readyReject;
  const ready = new Promise((resolve, reject) => { readyResolve = resolve; readyReject = reject; });
  const jf = journalFile ? fs.openSync(journalFile, 'a') : null;

  proc.stderr.on('data', (d) => { stderr += d; if (log) process.stderr.write(d); });
  const exit = new Promise((resolve) => proc.on('exit', (code, signal) => {
    exited = true;
    const err = new Error(`simulator exited (${code ?? signal}): ${stderr}`);
    readyReject(err);
    for (const p of pending.values()) p.reject(err);
    pending.clear();
    for (const w of [...waiters]) w.fail(err);
    if (jf !== null) fs.closeSync(jf);
    resolve({ code, signal });
  }));

  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d.toString('utf8');
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      let msg;
      try { msg = JSON.parse(line); } catch { continue; }
      if (msg.type === 'journal') {
        entries.push(msg.entry);
        if (jf !== null) fs.writeSync(jf, `${JSON.stringify(msg.entry)}\n`);
        for (const w of [...waiters]) w.check(msg.entry);
      } else if (msg.type === 'reply') {
        const p = pending.get(msg.id);
        pending.delete(msg.id);
        if (!p) continue;
        if (msg.ok) p.resolve(msg.result); else p.reject(new Error(`simulator: ${msg.error}`));
      } else if (msg.type === 'ready') {
        readyResolve();
      }
    }
  });

  const call = (op, args) => {
    if (exited) return Promise.reject(new Error('simulator is not running'));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      proc.stdin.write(`${JSON.stringify({ id, op, args })}\n`);
    });
  };

  await ready;
  if (devices.length) {
    try { await call('addDevices', { devices }); } catch (e) { proc.stdin.end(); await exit; throw e; }
  }

  return {
    proc,
    journal: () => entries.slice(),
    // The journal's length now: waitJournal(pred, ms, sim.mark()) then looks only at later entries.
    mark: () => entries.length,
    waitJournal(pred, ms = 10000, since = 0) {
      const found = entries.slice(since).find(pred);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = {
          check: (e) => { if (pred(e)) { done(); resolve(e); } },
          fail: (err) => { done(); reject(err); },
        };
        const timer = setTimeout(() => { done(); reject(new Error(`no matching journal entry within ${ms} ms (pred: ${pred})`)); }, ms);
        const done = () => { clearTimeout(timer); waiters.delete(w); };
        waiters.add(w);
      });
    },
    addDevice: (desc) => call('addDevices', { devices: [desc] }).then((ids) => ids[0]),
    addDevices: (descs) => call('addDevices', { devices: descs }),
    removeDevice: (key) => call('removeDevice', { key }),
    update: (key, patch) => call('update', { key, patch }),
    state: (key) => call('state', { key }),
    states: () => call('states', {}),
    async stop() {
      if (exited) return;
      proc.stdin.end();
      const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exit;
      clearTimeout(t);
    },
  };
}

module.exports = { startSim };
