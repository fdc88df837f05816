'use strict';
// The common start of a suite: the simulated devices, the program, pages over the WebSocket,
// Chromium and a page in it, started once before the suite's cases and stopped after them,
// whatever failed. What a case starts for itself it hands to bed.own(), which stops it when that
// case ends, passed or failed. So no program, simulator or browser outlives a failed case or a
// start that went wrong (the suite would otherwise wait for it until ctest's limit).
//
//   const { netnsSuite, startProgram } = require('../lib/testbed');
//   const net = netnsSuite();
//   const { test } = require('node:test');
//   const { setUp } = require('../lib/setup');
//   const bed = setUp(net, { devices: [TOVI], pages: 1, open: true });
//   test('…', async () => {
//     bed.sim.journal(); bed.prog.lines(); bed.page.sendJson(…); await bed.p.page.click(…);
//     const other = await bed.own(startProgram({ env })).ready; // stopped when this case ends
//   });
//   await bed.prog.stop(); await bed.program(); // a new program for the suite's later cases
//
// Call it at the top of a file or inside a describe: the suite is that file or that block.
// bed.ready resolves to bed once everything is started. A `before` of the suite's own that needs
// the parts waits for it: at the top of a file node:test starts every `before` at once, not one
// after the other (so only a synchronous one given ahead of setUp is over before anything
// starts). So does a suite that keeps names of its own for the parts:
//   let sim; let prog;
//   before(async () => ({ sim, prog } = await bed.ready));
// The `after` hooks run one after the other in the order they were given: one given ahead of
// setUp runs while everything still runs.
//
// Options, each part left out unless asked for (but the program, which is there unless false):
//   devices  the simulated devices (tests/sim), started first                 -> bed.sim
//   program  startProgram's options ({ env, cwd }), or false                  -> bed.prog
//   frmw     { name: bytes }: files in ./Frmw/ of a working folder of its own (a Buffer, or a
//            string of latin1 bytes each)
//   pages    how many pages connect over the WebSocket (connectPage)          -> bed.pages, bed.page (the first)
//   scan     the first page (one at least) selects the namespace's interface and scans until
//            every device is in the table (scanFor): true for `devices`, or a list of device
//            descriptions (a simulator started elsewhere)                      -> bed.found
//   browser  Chromium: true, or launchBrowser's options                       -> bed.browser
//   open     a page opened in Chromium on the program: true, or its URL       -> bed.p (openPage's)
// SHOWLOG=1 in the environment prints the program's log at the end of the suite.
// pageSerial(device), also exported: a simulated device's serial as the page shows it.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after, beforeEach, afterEach } = require('node:test');
const { startProgram, connectPage } = require('./testbed');

// A serial as the page sees it: a never-programmed one (bytes 255) as U+FFFD characters.
const pageSerial = (d) => d.serial || '\uFFFD'.repeat(d.serialHex.length / 2);

// Ends one part, whatever it is: a page over the WebSocket at once, anything else by its own
// stop() or close() (Playwright's page of openPage's helpers by closing it).
async function end(x) {
  if (x.ws && x.closed) { x.ws.terminate(); await x.closed; return; }
  if (typeof x.stop === 'function') { await x.stop(); return; }
  if (typeof x.close === 'function') { await x.close(); return; }
  if (x.page && typeof x.page.close === 'function') await x.page.close();
}

// Ends every part, the last started first, even when one of them fails to end; then throws the
// first failure.
async function endAll(parts) {
  let failure = null;
  while (parts.length) {
    try { await end(parts.pop()); } catch (e) { failure = failure || e; }
  }
  if (failure) throw failure;
}

function setUp(net, opts = {}) {
  const suiteParts = [];
  let caseParts = null; // while a case of this suite runs
  const bed = {
    sim: null, prog: null, pages: [], page: null, found: null, browser: null, p: null,
    // Ends `x` when the running case ends (outside a case: with the suite); returns `x`.
    own(x) {
      (caseParts || suiteParts).push(x);
      return x;
    },
    // A program in the place of bed.prog (after that one was stopped), stopped with the suite:
    // resolves when it answers.
    async program(options = programOptions) {
      const prog = startProgram(options);
      suiteParts.push(prog); // before it is ready: one that never answers is stopped too
      bed.prog = await prog.ready;
      return bed.prog;
    },
  };
  let programOptions = {};
  let started;
  let failed;
  bed.ready = new Promise((resolve, reject) => { started = resolve; failed = reject; });
  bed.ready.catch(() => {}); // the before's own failure is the one reported

  before(async () => {
    try {
      await start();
      started(bed);
    } catch (e) {
      failed(e);
      throw e;
    }
  });
  async function start() {
    if (opts.devices) {
      const { startSim } = require('../sim/control');
      bed.sim = await startSim(net, { devices: opts.devices });
      suiteParts.push(bed.sim);
    }
    if (opts.program !== false) {
      programOptions = { ...(opts.program || {}) };
      if (opts.frmw && !programOptions.cwd) {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelva-run-'));
        fs.mkdirSync(path.join(dir, 'Frmw'));
        for (const [name, bytes] of Object.entries(opts.frmw)) {
          fs.writeFileSync(path.join(dir, 'Frmw', name), typeof bytes === 'string' ? Buffer.from(bytes, 'latin1') : bytes);
        }
        programOptions.cwd = dir;
      }
      await bed.program();
    }
    const pages = opts.pages || (opts.scan ? 1 : 0);
    for (let i = 0; i < pages; i++) bed.pages.push(bed.own(await connectPage()));
    bed.page = bed.pages[0] || null;
    if (opts.scan) {
      const { scanFor } = require('./frmw');
      bed.found = await scanFor(bed.page, net, (opts.scan === true ? opts.devices : opts.scan).map(pageSerial));
    }
    if (opts.browser || opts.open) {
      const { launchBrowser, openPage } = require('../browser/browser');
      bed.browser = bed.own(await launchBrowser(opts.browser === true ? {} : opts.browser));
      if (opts.open) bed.p = await (opts.open === true ? openPage(bed.browser) : openPage(bed.browser, opts.open));
    }
  }
  beforeEach(() => { caseParts = []; });
  afterEach(async () => {
    const parts = caseParts || [];
    caseParts = null;
    await endAll(parts);
  });
  after(async () => {
    if (process.env.SHOWLOG && bed.prog) console.error(bed.prog.log());
    await endAll(suiteParts);
  });
  return bed;
}

module.exports = { setUp, pageSerial };
