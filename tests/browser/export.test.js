'use strict';
// "Export CSV" in Chromium: the device list of the demo devices (an unprogrammed serial, answers
// without a mask among them) written as CSV, which a standard CSV parser reads back to the rows
// the page shows (a serial never programmed in words); the interface and the date in the file
// name.
const { netnsSuite, ROOT } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parse } = require('csv-parse/sync');
const { setUp } = require('../lib/setup');
const { openPage, deviceRows } = require('./browser');

const DEMO = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'sim', 'devices', 'demo.json'), 'utf8')).devices;
// Names that need quoting in CSV, beside the demo's own.
const ODD = [
  { serial: 'T1X0000001', version: '1.10.16', ip: '10.77.0.60', hostname: 'quote"comma,x', macs: ['02:4b:54:00:09:01', '02:4b:54:00:09:02'] },
  { serial: 'T1X0000002', version: '1.10.16', ip: '10.77.0.61', hostname: ' lead', mask: '255.255.0.0' },
];
const UNSET = '\ufffd'.repeat(10);

const bed = setUp(net, { devices: [...DEMO, ...ODD], browser: true });
let browser;
before(async () => ({ browser } = await bed.ready));

const dotted = (n) => (n === null ? '' : [0, 1, 2, 3].map((i) => ((((0xffffffff << (32 - n)) >>> 0) >>> (24 - 8 * i)) & 255)).join('.'));

test('the exported CSV parses back to the rows shown', async () => {
  const p = await openPage(browser);
  const serials = [...DEMO.map((d) => d.serial || UNSET), ...ODD.map((d) => d.serial)];
  // every device, the short answers with their version from the version pass
  await p.page.waitForFunction((want) => {
    const rows = [...document.querySelectorAll('#data .handledDevice')];
    return want.every((s) => rows.some((r) => r.querySelector('.col8').textContent === s && r.querySelector('.col7').textContent !== ''));
  }, serials, { timeout: 30000 });
  const shown = await deviceRows(p.page);
  const [download] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#btn-export')]);
  assert.match(download.suggestedFilename(), new RegExp(`^kelva-devices_${net.iface}_\\d{4}-\\d\\d-\\d\\d_\\d{4}\\.csv$`));
  const text = fs.readFileSync(await download.path(), 'utf8');
  const rows = parse(text, { columns: true, bom: true });
  assert.deepEqual(Object.keys(rows[0]), ['Type', 'Name', 'Address', 'Mask', 'Version', 'Serial', 'MACs']);

  // The rows shown, in their order: the mask from the length the address cell shows; a serial
  // never programmed in words.
  const words = (serial) => (serial === UNSET ? 'not programmed' : null);
  assert.deepEqual(rows.map((r) => [r.Type, r.Name, r.Address, r.Mask, r.Version, r.Serial]), shown.map((s) => {
    const [address, len] = s.address.split(' /');
    return [words(s.serial) || s.serial.slice(0, 2), s.name, address, dotted(len === undefined ? null : Number(len)), s.version, words(s.serial) || s.serial];
  }));
  // The MACs as the devices gave them (a short answer gives none).
  const macsOf = (serial) => {
    const d = [...DEMO, ...ODD].find((x) => (x.serial || 'not programmed') === serial);
    return d.form === 'short' ? '' : d.macs ? d.macs.join(' ') : null;
  };
  for (const r of rows) if (macsOf(r.Serial) !== null) assert.equal(r.MACs, macsOf(r.Serial), r.Serial);
  // The cases that matter spelled out.
  const bySerial = (s) => rows.find((r) => r.Serial === s);
  assert.deepEqual(bySerial('not programmed'), { Type: 'not programmed', Name: 'unprogrammed', Address: '10.77.0.50', Mask: '255.255.255.0', Version: '1.10.16', Serial: 'not programmed', MACs: '02:4b:ff:00:00:01' });
  assert.ok(!text.includes('\ufffd'), 'no replacement character in the file');
  assert.equal(bySerial('T1D0000202').Mask, '', 'a short answer carries no mask');
  assert.equal(bySerial('WXD0000304').Mask, '');
  assert.equal(bySerial('T1X0000001').Name, 'quote"comma,x');
  assert.equal(bySerial('T1X0000002').Name, ' lead');
  assert.equal(bySerial('T1X0000002').Mask, '255.255.0.0');
  // Quoted where needed, and only there; CRLF line ends.
  assert.ok(text.includes('"quote""comma,x"'), text);
  assert.ok(text.includes(',02:4b:54:00:09:01 02:4b:54:00:09:02\r\n'), text);
  assert.equal(text.split('\r\n').length, shown.length + 2);
});
