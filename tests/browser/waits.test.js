'use strict';
// Two pages in Chromium's view: while another page's firmware update waits for a device that
// never answers its reboot request (twelve attempts of 2 s), a page that opens gets its interface
// list at once, says in its banner why its scan waits, and lists the devices once the update is
// over.
const { netnsSuite, connectPage } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { AxeBuilder } = require('@axe-core/playwright');
const { scanFor, startSilentUpdate } = require('../lib/frmw');
const { setUp } = require('../lib/setup');
const { openPage, deviceRows } = require('./browser');

const SILENT = { serial: 'T1P0000001', version: '1.10.16', ip: '10.77.0.31', hostname: 'tovi-silent', faults: { silentReboot: true } };
const OTHER = { serial: 'W1P0000002', version: '1.10.16', ip: '10.77.0.32', hostname: 'wrenx-other' };
const WAITS = 'A firmware update is running on another page; scanning resumes when it ends';

const bed = setUp(net, { devices: [SILENT, OTHER], browser: true });
let sim;
let browser;
before(async () => ({ sim, browser } = await bed.ready));

test('a page opened during another page\'s update: interfaces at once, the waiting line, the devices after the update', async () => {
  const a = await connectPage();
  try {
    await scanFor(a, net, [SILENT.serial, OTHER.serial]);
    const { over: updateOver, started } = await startSilentUpdate(a, net, sim, SILENT);

    const t0 = Date.now();
    const p = await openPage(browser);
    await p.page.waitForFunction((name) => document.getElementById('NetIf').textContent.includes(name), net.iface, { timeout: 10000 });
    const listedAfter = Date.now() - t0;
    assert.equal(updateOver(), false, 'the interface list came while the update ran');

    await p.page.waitForFunction((text) => {
      const b = document.getElementById('connBanner');
      return !b.classList.contains('hide') && b.textContent === text;
    }, WAITS, { timeout: 20000 });
    assert.equal(updateOver(), false, 'the waiting line came while the update ran');
    assert.equal(await p.page.isVisible('#connBanner'), true);
    assert.deepEqual(await deviceRows(p.page), [], 'no device listed while the scan waits');
    const axe = await new AxeBuilder({ page: p.page }).include('#connBanner').analyze();
    assert.deepEqual(axe.violations.map((v) => v.id), []);

    // After the update: the line goes, the devices come.
    await a.next((m) => m.Cmd === 'FrmwUpdate' && m.Final === true, 120000);
    await p.page.waitForFunction(() => document.getElementById('connBanner').classList.contains('hide'), null, { timeout: 30000 });
    await p.page.waitForFunction((s) => [...document.querySelectorAll('#data .col8')].some((c) => c.textContent === s), OTHER.serial, { timeout: 30000 });
    const journal = sim.journal().slice(started);
    const lastReboot = journal.findLastIndex((e) => e.device === SILENT.serial && e.cmd === 'reboot');
    const firstQuery = journal.findIndex((e) => e.kind === 'udp' && e.cmd === 'getserial');
    assert.ok(firstQuery > lastReboot, 'the page\'s scan reached the devices only after the update');
    console.log(`# the interface list was shown ${listedAfter} ms after the page was opened`);
    await p.page.close();
  } finally {
    await a.close();
  }
});
