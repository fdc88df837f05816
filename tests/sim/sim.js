#!/usr/bin/env node
'use strict';
// The simulated device network, run inside the device namespace of the test bed.
//
//   node tests/sim/sim.js --iface kd-ID                 controlled by JSON lines on stdin (control.js)
//   node tests/sim/sim.js --iface kd-ID --devices F [--journal J] [--standalone]
//
// Controlled: each stdin line is { id, op, args }; each stdout line is { type: 'ready' },
// { type: 'reply', id, ok, result | error } or { type: 'journal', entry }. The simulator ends
// when stdin ends. Standalone: the devices of file F, the journal as JSON lines to J, until a
// SIGINT or SIGTERM.
const fs = require('node:fs');
const readline = require('node:readline');
const { Network } = require('./lib/network');

function args(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--standalone') o.standalone = true;
    else if (a.startsWith('--')) o[a.slice(2)] = argv[++i];
  }
  return o;
}

async function main() {
  const opt = args(process.argv.slice(2));
  if (!opt.iface) { console.error('sim: --iface is required'); process.exit(2); }
  const journalFile = opt.journal ? fs.openSync(opt.journal, 'a') : null;
  const controlled = !opt.standalone;
  const emit = (obj) => { if (controlled) process.stdout.write(`${JSON.stringify(obj)}\n`); };
  const network = new Network({
    iface: opt.iface,
    journal: (entry) => {
      if (journalFile !== null) fs.writeSync(journalFile, `${JSON.stringify(entry)}\n`);
      emit({ type: 'journal', entry });
    },
  });
  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    try { await network.stop(); } catch (e) { console.error(`sim: stop: ${e.message}`); }
    if (journalFile !== null) fs.closeSync(journalFile);
    process.exit(code);
  };
  process.on('SIGINT', () => stop(0));
  process.on('SIGTERM', () => stop(0));

  await network.init();
  if (opt.devices) {
    const list = JSON.parse(fs.readFileSync(opt.devices, 'utf8'));
    await network.addDevices(Array.isArray(list) ? list : list.devices);
  }
  if (!controlled) {
    console.error(`sim: ${network.devices.size} devices on ${opt.iface}`);
    return;
  }

  const ops = {
    addDevices: (a) => network.addDevices(a.devices),
    update: (a) => network.update(a.key, a.patch),
    state: (a) => network.find(a.key).state(),
    states: () => [...network.devices.values()].map((d) => d.state()),
    removeDevice: (a) => network.removeDevice(a.key),
    stop: async () => { await stop(0); },
  };
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    let req;
    try { req = JSON.parse(line); } catch { return; }
    try {
      const fn = ops[req.op];
      if (!fn) throw new Error(`unknown op ${req.op}`);
      const result = await fn(req.args || {});
      emit({ type: 'reply', id: req.id, ok: true, result: result === undefined ? null : result });
    } catch (e) {
      emit({ type: 'reply', id: req.id, ok: false, error: e.message });
    }
  });
  rl.on('close', () => stop(0));
  emit({ type: 'ready' });
}

main().catch((e) => { console.error(`sim: ${e.stack || e.message}`); process.exit(1); });
