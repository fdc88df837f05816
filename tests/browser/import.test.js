'use strict';
// Firmware images brought in from the page in Chromium: a file dropped onto the firmware dialog
// of a simulated Tovi becomes its chosen version, and Update sends exactly those bytes; a
// foreign file is refused with its reason in the dialog; an image of the same name asks before
// it replaces; "Add image…" in "Update several…" makes the new image a group's target.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { hexImage } = require('../lib/frmw');
const { setUp } = require('../lib/setup');
const { withFrmwButtons } = require('./browser');

const NBSP = '\u00a0';
const TOVI = { serial: 'T1I0000001', ip: '10.77.0.21', version: '1.10.16', hostname: 'tovi-i' };
const WRENX = { serial: 'W1I0000002', ip: '10.77.0.31', version: '1.10.16', hostname: 'wrenx-i' };
const V17 = hexImage({ model: 'Tovi', version: '1.10.17', size: 3000 });
const V17_OTHER = hexImage({ model: 'Tovi', version: '1.10.17', size: 3000, seed: 'other' });
const WRENX_18 = hexImage({ model: 'Wrenx', version: '1.10.18', size: 2000 });
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

const bed = setUp(net, { devices: [TOVI, WRENX], open: true });
let sim;
let prog;
let p;
before(async () => {
  ({ sim, prog, p } = await bed.ready);
  await withFrmwButtons(p.page, [TOVI.serial, WRENX.serial]);
});

const rowSel = (serial) => `#data .handledDevice:has(.col8:text-is("${serial}"))`;
const note = () => p.page.textContent('#frmwNote');
const trigger = () => p.page.textContent('.modalFrmw .select__trigger span');

// Drops a file of `bytes` named `name` onto `selector`, as a file manager would.
async function drop(selector, name, bytes) {
  const transfer = await p.page.evaluateHandle(([n, b64]) => {
    const dt = new DataTransfer();
    dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], n, { type: 'application/octet-stream' }));
    return dt;
  }, [name, Buffer.from(bytes).toString('base64')]);
  await p.page.dispatchEvent(selector, 'dragover', { dataTransfer: transfer });
  await p.page.dispatchEvent(selector, 'drop', { dataTransfer: transfer });
}

test('a file dropped onto the firmware dialog: chosen at once, and Update sends exactly its bytes', async () => {
  await p.page.click(`${rowSel(TOVI.serial)} .col6 .setting`);
  await p.page.waitForFunction(() => !document.getElementById('btn-getFrmwSub').disabled, null, { timeout: 30000 });
  // Only the device's own version is there: nothing newer to choose.
  assert.equal(await trigger(), '1.10.16');

  // A file that is no image: refused in words, nothing changes.
  await drop('.modalFrmw', 'notes.txt', Buffer.from('meeting at ten'));
  await p.page.waitForFunction(() => document.getElementById('frmwNote').textContent.startsWith('Not added'), null, { timeout: 10000 });
  assert.equal(await note(), 'Not added: not an Intel HEX file.');
  // Another model's image, under a harmless name.
  await drop('.modalFrmw', 'Tovi_Frmw_9.hex', WRENX_18);
  await p.page.waitForFunction(() => document.getElementById('frmwNote').textContent.includes('another model'), null, { timeout: 10000 });
  assert.equal(await note(), 'Not added: image of another model: Wrenx.');
  assert.deepEqual(fs.existsSync(path.join(prog.dir, 'Frmw')) ? fs.readdirSync(path.join(prog.dir, 'Frmw')) : [], []);

  // The image, under whatever name the technician saved it: named from its marker, chosen.
  await drop('.modalFrmw', 'attachment (2).hex', V17);
  await p.page.waitForFunction(() => document.querySelector('.modalFrmw .select__trigger span').textContent === '1.10.17', null, { timeout: 10000 });
  assert.equal(await note(), 'Added Tovi_Frmw_1.10.17.hex (Tovi 1.10.17).');
  assert.ok(fs.readFileSync(path.join(prog.dir, 'Frmw', 'Tovi_Frmw_1.10.17.hex')).equals(V17));
  await p.screenshot('frmw-dialog-image-added');

  const mark = sim.mark();
  await p.page.click('#btn-getFrmwSub');
  await p.page.waitForFunction(() => document.getElementById('frmwProgress').textContent.endsWith('Success'), null, { timeout: 60000 });
  const done = await sim.waitJournal((e) => e.kind === 'tftp' && e.event === 'complete' && e.device === TOVI.serial, 20000, mark);
  assert.equal(done.sha256, sha256(V17), 'the boot loader took exactly the dropped bytes');
  assert.equal(done.length, V17.length);

  // The same name with other bytes: the page asks first; declined, the file stays.
  await p.page.waitForFunction(() => !document.getElementById('btn-frmwAdd').disabled, null, { timeout: 30000 });
  const asked = [];
  p.page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
  await p.page.setInputFiles('#frmwAddFile', { name: 'Tovi_Frmw_1.10.17.hex', mimeType: 'application/octet-stream', buffer: V17_OTHER });
  await p.page.waitForFunction(() => document.getElementById('frmwNote').textContent.includes('kept as it was'), null, { timeout: 10000 });
  assert.deepEqual(asked, ['Replace Tovi_Frmw_1.10.17.hex?']);
  assert.ok(fs.readFileSync(path.join(prog.dir, 'Frmw', 'Tovi_Frmw_1.10.17.hex')).equals(V17));
  // Confirmed: replaced.
  p.page.once('dialog', (dialog) => dialog.accept());
  await p.page.setInputFiles('#frmwAddFile', { name: 'x.hex', mimeType: 'application/octet-stream', buffer: V17_OTHER });
  await p.page.waitForFunction(() => document.getElementById('frmwNote').textContent.startsWith('Replaced'), null, { timeout: 10000 });
  assert.ok(fs.readFileSync(path.join(prog.dir, 'Frmw', 'Tovi_Frmw_1.10.17.hex')).equals(V17_OTHER));
  await p.page.click('#close-frmw');
  assert.deepEqual(fs.readdirSync(path.join(prog.dir, 'Frmw')), ['Tovi_Frmw_1.10.17.hex'], 'no temporary file left');
});

test('"Add image…" in "Update several…": the new image becomes the target of its model\'s group', async () => {
  await p.page.click('#btn-fleet');
  await p.page.waitForFunction(() => getComputedStyle(document.querySelector('.modalFleet')).visibility === 'visible'
    && !document.getElementById('btn-fleetAdd').disabled, null, { timeout: 30000 });
  const target = (type) => p.page.evaluate((t) => document.querySelector(`.fleet-group[data-type="${t}"] .fleet-target`).selectedOptions[0]?.textContent, type);
  assert.equal(await target('W1'), '1.10.16 (Wrenx_Frmw_1.10.16.hex)');
  await p.page.setInputFiles('#fleetAddFile', { name: 'wrenx.hex', mimeType: 'application/octet-stream', buffer: WRENX_18 });
  await p.page.waitForFunction(() => document.getElementById('fleetImport').textContent.startsWith('Added'), null, { timeout: 10000 });
  assert.equal(await p.page.textContent('#fleetImport'), 'Added Wrenx_Frmw_1.10.18.hex (Wrenx 1.10.18).');
  await p.page.waitForFunction(() => document.querySelector('.fleet-group[data-type="W1"] .fleet-target').selectedOptions[0]?.textContent.startsWith('1.10.18'));
  assert.equal(await target('W1'), '1.10.18 (Wrenx_Frmw_1.10.18.hex)');
  const wrenx = await p.page.textContent(`.modalFleet tr.fleet-dev[data-serial="${WRENX.serial}"] .fleet-state`);
  assert.equal(wrenx, 'queued');
  await p.page.click('#close-fleet');
});
