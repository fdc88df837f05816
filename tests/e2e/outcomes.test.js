'use strict';
// What a page is told is what happened to the device it meant: an update acts only on the device
// its own page put in service mode; a device in service mode is held by that page until it is
// taken out or the page has gone; "off" after an update takes the method of the firmware just
// written, whatever a scan put in the table meanwhile; a damaged image, or one that changed after
// it was listed, is neither listed nor sent.
const { netnsSuite, connectPage, msg } = require('../lib/testbed');

const net = netnsSuite();
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { setUp } = require('../lib/setup');
const { hexImage, progressOf, scanFor, listFiles, serviceMode, updateMessages } = require('../lib/frmw');
const { ROOT } = require('../lib/testbed');

const X = { serial: 'T1P0000001', version: '1.10.16', ip: '10.77.0.20' };
const Y = { serial: 'T1P0000002', version: '1.10.16', ip: '10.77.0.30' };
const DOWN = { serial: 'T1P0000003', version: '1.10.16', ip: '10.77.0.40' };
const UP = { serial: 'T1P0000004', version: '1.8.3', ip: '10.77.0.50' };
const VICTIM = { serial: 'T1P0000005', version: '1.10.16', ip: '10.77.0.60' };
// One device two pages ask for: its service address goes by the name of VLAN 255.
const SHARED = { serial: 'T1P0000006', version: '1.8.3', ip: '10.77.0.70' };
// Answers scans in the short form, which takes its version from the version answer.
const STALE = { serial: 'T1P0000007', version: '1.10.16', ip: '10.77.0.80', form: 'short' };
const DEVICES = [X, Y, DOWN, UP, VICTIM, SHARED, STALE];

const FILE = 'Tovi_Frmw_1.10.17.hex';
const SOUND = hexImage({ model: 'Tovi', version: '1.10.17', size: 1300 }).toString('latin1');
const LINES = SOUND.split('\r\n');
const EOF = ':00000001FF\r\n';
const withLines = (edit) => {
  const l = [...LINES];
  edit(l);
  return l.join('\r\n');
};
// Each a whole Tovi image but for its fault, the marker intact: only the record check finds it.
// `srecord`: whether Debian's srec_info, an independent reader, refuses it too (it takes a
// missing end record with a warning, and stops at the first of two).
const DAMAGED = [
  { name: 'checksum.hex', image: withLines((l) => { l[3] = l[3].slice(0, -2) + (l[3].endsWith('00') ? '01' : '00'); }), fault: /^line 4: checksum /, srecord: true },
  { name: 'cut.hex', image: SOUND.slice(0, SOUND.length - 200), fault: /^line \d+: /, srecord: true },
  { name: 'no-end.hex', image: SOUND.replace(EOF, ''), fault: /^no end-of-file record$/, srecord: false },
  { name: 'two-ends.hex', image: SOUND + EOF, fault: /^line \d+: a second end-of-file record$/, srecord: false },
  { name: 'type-06.hex', image: withLines((l) => l.splice(2, 0, ':00000006FA')), fault: /^line 3: unknown record type 06$/, srecord: true },
];
const BUILTIN = path.join(ROOT, 'src', 'embed', 'firmware');

const bed = setUp(net, {
  devices: DEVICES,
  frmw: { [FILE]: SOUND, ...Object.fromEntries(DAMAGED.map((d) => [d.name, d.image])) },
  pages: 2,
  scan: true,
});
let sim;
let prog;
let a;
let b;
before(async () => ({ sim, prog, pages: [a, b] } = await bed.ready));

const serviceEvent = (dev, ip, mark = 0) =>
  sim.waitJournal((e) => e.device === dev.serial && e.event === 'service' && e.serviceIp === ip, 20000, mark);
// What reached a device's microcontroller or boot loader that could change it.
const touching = (from) => sim.journal().slice(from).filter((e) => (e.kind === 'udp' && e.cmd === 'reboot') || e.kind === 'tftp');

test('two pages, two devices in service mode: each update acts on its own page\'s device only', async () => {
  await listFiles(a, 'T1');
  await listFiles(b, 'T1');
  const ipX = await serviceMode(a, X.serial, 'on');
  const ipY = await serviceMode(b, Y.serial, 'on');
  assert.notEqual(ipX, ipY);
  await serviceEvent(X, ipX);
  await serviceEvent(Y, ipY);
  const mark = sim.mark();

  // Page A naming page B's device, and a page that put nothing in service mode: refused, with
  // nothing sent to any device.
  const refused = [{ Cmd: 'FrmwUpdate', Progress: 0, Final: true, Failed: 'service' }];
  assert.deepEqual(await updateMessages(a, { ip: ipY, file: FILE, fileVer: '1.10.17', type: 'T1' }), refused);
  const c = await connectPage();
  await listFiles(c, 'T1');
  assert.deepEqual(await updateMessages(c, { ip: ipX, file: FILE, fileVer: '1.10.17', type: 'T1' }), refused);
  await c.close();

  // Page A's own device, while page B still holds its own in service mode.
  const msgs = await updateMessages(a, { ip: ipX, file: FILE, fileVer: '1.10.17', type: 'T1' });
  assert.deepEqual(msgs.map((m) => m.Progress), progressOf(SOUND.length));
  assert.deepEqual(msgs[msgs.length - 1], { Cmd: 'FrmwUpdate', Progress: 100, Final: true });
  await sim.waitJournal((e) => e.device === X.serial && e.event === 'started', 20000, mark);
  assert.deepEqual([...new Set(touching(mark).map((e) => e.device))], [X.serial]);
  const [x, y] = [await sim.state(X.serial), await sim.state(Y.serial)];
  assert.equal(x.version, '1.10.17');
  assert.deepEqual([y.version, y.mcu, y.reboots, y.serviceIp], ['1.10.16', 'app', 0, ipY]);

  assert.equal(await serviceMode(a, X.serial, 'off'), ipX);
  assert.equal(await serviceMode(b, Y.serial, 'off'), ipY);
});

test('two pages, one device: while one page holds it in service mode, the other\'s "on", "off" and update change nothing; once the holder has gone, the other takes it out', async () => {
  const [pa, pb] = [await connectPage(), await connectPage()];
  const refusal = { Cmd: 'ServiceMode', IP: '', Refused: 'in service mode from another page' };
  const refusedLine = `Service Mode: device ${SHARED.serial} is in service mode from another page: nothing changed`;
  // The other page's "on" and "off" while `holder` holds the device at `ip`: refused in words,
  // nothing reaches the device or its switch, no address is taken from the pool.
  const refusedBoth = async (other, ip) => {
    const mark = sim.mark();
    const from = prog.lines().length;
    for (const on of ['on', 'off']) {
      other.sendJson(msg.frmw('ServiceMode', { Serial: SHARED.serial, On: on }));
      assert.deepEqual(await other.next((m) => m.Cmd === 'ServiceMode'), refusal);
    }
    assert.deepEqual(await prog.settled(other, from), [refusedLine, refusedLine]);
    assert.deepEqual(sim.journal().slice(mark).filter((e) => e.device === SHARED.serial), []);
    assert.equal((await sim.state(SHARED.serial)).serviceIp, ip);
  };
  // Page `p` switches it on; resolves with the address once the switch dialogue is over.
  const on = async (p) => {
    const before = sim.mark();
    const ip = await serviceMode(p, SHARED.serial, 'on');
    await serviceEvent(SHARED, ip, before);
    // The dialogue is over once the switch has closed after its logout.
    const conns = sim.journal().filter((e) => e.switchIp === SHARED.ip && e.kind === 'telnet' && e.event === 'connect').length;
    await sim.waitJournal((e) => e.switchIp === SHARED.ip && e.kind === 'telnet' && e.event === 'close' && e.conn === conns);
    return ip;
  };
  try {
    await listFiles(pa, 'T1');
    const ipA = await on(pa);
    await refusedBoth(pb, ipA);

    // Page A's update goes to the device at its service address, and is done.
    let mark = sim.mark();
    const msgs = await updateMessages(pa, { ip: ipA, file: 'Tovi_Frmw_1.8.3.hex', fileVer: '1.8.3', type: 'T1' });
    assert.deepEqual(msgs[msgs.length - 1], { Cmd: 'FrmwUpdate', Progress: 100, Final: true });
    await sim.waitJournal((e) => e.device === SHARED.serial && e.event === 'started', 20000, mark);
    assert.deepEqual(touching(mark).filter((e) => e.kind === 'udp').map((e) => [e.device, e.to]), [[SHARED.serial, ipA]]);

    // Page A lets it go; page B takes it; page A's next update is refused before anything is sent.
    assert.equal(await serviceMode(pa, SHARED.serial, 'off'), ipA);
    await serviceEvent(SHARED, null, mark);
    const ipB = await on(pb);
    await refusedBoth(pa, ipB);
    mark = sim.mark();
    assert.deepEqual(await updateMessages(pa, { ip: ipA, file: 'Tovi_Frmw_1.8.3.hex', fileVer: '1.8.3', type: 'T1' }),
      [{ Cmd: 'FrmwUpdate', Progress: 0, Final: true, Failed: 'service' }]);
    assert.deepEqual(touching(mark), []);

    // Page B goes without switching it off: the device stays in service mode, held by no page,
    // and page A takes it out.
    await pb.close();
    await prog.waitLog(new RegExp(`Service Mode: device ${SHARED.serial} stays in service mode; its page has gone`));
    const off = sim.mark();
    assert.equal(await serviceMode(pa, SHARED.serial, 'off'), ipA);
    await serviceEvent(SHARED, null, off);
    assert.ok(sim.journal().slice(off).some((e) => e.kind === 'telnet' && e.switchIp === SHARED.ip && e.event === 'line' && e.line === 'n 0'));
  } finally {
    await Promise.all([pa, pb].map((p) => p.close().catch(() => {})));
  }
});

// Without a scan between the update and "off": the program knows the device now runs what it
// was sent, so "off" takes that firmware's method, and the device leaves service mode.
for (const [dev, to, method] of [[DOWN, '1.8.3', 'telnet'], [UP, '1.10.16', 'udp']]) {
  test(`Tovi ${dev.version} to ${to}, then "off": by ${method === 'udp' ? 'the service command' : 'the name of VLAN 255'}`, async () => {
    await listFiles(a, 'T1');
    const ip = await serviceMode(a, dev.serial, 'on');
    await serviceEvent(dev, ip);
    const mark = sim.mark();
    const msgs = await updateMessages(a, { ip, file: `Tovi_Frmw_${to}.hex`, fileVer: to, type: 'T1' });
    // After an upgrade the switch's SSH server answers; after a downgrade it no longer does.
    const ssh = method === 'udp' ? { SshAnswering: [dev.ip] } : {};
    assert.deepEqual(msgs[msgs.length - 1], { Cmd: 'FrmwUpdate', Progress: 100, Final: true, ...ssh });
    await sim.waitJournal((e) => e.device === dev.serial && e.event === 'started', 20000, mark);
    assert.equal((await sim.state(dev.serial)).serviceIp, ip, 'still in service mode');

    const off = sim.mark();
    assert.equal(await serviceMode(a, dev.serial, 'off'), ip);
    await serviceEvent(dev, null, off);
    const after = sim.journal().slice(off);
    const serviceCmds = after.filter((e) => e.kind === 'udp' && e.cmd === 'service' && e.device === dev.serial);
    const vlanLines = after.filter((e) => e.kind === 'telnet' && e.switchIp === dev.ip && e.event === 'line').map((e) => e.line);
    if (method === 'udp') {
      assert.deepEqual(serviceCmds.map((e) => e.args), [['off']]);
      assert.deepEqual(vlanLines, []);
    } else {
      assert.deepEqual(serviceCmds, []);
      assert.ok(vlanLines.includes('n 0'), vlanLines.join(' | '));
    }
    assert.equal((await sim.state(dev.serial)).serviceIp, null);
  });
}

test('another page\'s scan that reports the old version between the update and "off": "off" takes the method of the firmware written', async () => {
  await listFiles(a, 'T1');
  const ip = await serviceMode(a, STALE.serial, 'on');
  await serviceEvent(STALE, ip);
  const mark = sim.mark();
  const msgs = await updateMessages(a, { ip, file: 'Tovi_Frmw_1.8.3.hex', fileVer: '1.8.3', type: 'T1' });
  assert.deepEqual(msgs[msgs.length - 1], { Cmd: 'FrmwUpdate', Progress: 100, Final: true });
  await sim.waitJournal((e) => e.device === STALE.serial && e.event === 'started', 20000, mark);
  // The device runs 1.8.3 now, but its version answer still names 1.10.16: page B's scan puts
  // that into the device table.
  await sim.update(STALE.serial, { versionText: 'KELVA_Tovi_1.10.16' });
  const found = await scanFor(b, net, [STALE.serial]);
  assert.equal(found.get(STALE.serial).Version, '1.10.16');

  const off = sim.mark();
  assert.equal(await serviceMode(a, STALE.serial, 'off'), ip);
  await serviceEvent(STALE, null, off);
  const after = sim.journal().slice(off);
  assert.deepEqual(after.filter((e) => e.kind === 'udp' && e.cmd === 'service'), []);
  assert.ok(after.some((e) => e.kind === 'telnet' && e.switchIp === STALE.ip && e.event === 'line' && e.line === 'n 0'));
});

test('damaged images are not listed, each logged with its first fault; the built-in images are', async () => {
  const from = prog.lines().length;
  const files = await listFiles(a, 'T1');
  assert.deepEqual(files, { 'Tovi_Frmw_1.10.16.hex': '1.10.16', [FILE]: '1.10.17', 'Tovi_Frmw_1.8.3.hex': '1.8.3' });
  const lines = await prog.settled(a, from);
  for (const d of DAMAGED) {
    const prefix = `getFrmwFiles: ./Frmw/${d.name} is damaged, not listed: `;
    const line = lines.find((l) => l.startsWith(prefix));
    assert.ok(line, `${d.name}:\n${lines.join('\n')}`);
    assert.match(line.slice(prefix.length), d.fault, d.name);
  }
  // An independent reader agrees where it has a rule of its own, and reads the built-in images.
  const srecOk = (file) => {
    try {
      execFileSync('srec_info', [file, '-Intel'], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  for (const d of DAMAGED) if (d.srecord) assert.equal(srecOk(path.join(prog.dir, 'Frmw', d.name)), false, d.name);
  assert.equal(srecOk(path.join(prog.dir, 'Frmw', FILE)), true);
  for (const f of fs.readdirSync(BUILTIN)) assert.equal(srecOk(path.join(BUILTIN, f)), true, f);
});

test('an image that changes after it was listed is refused before the reboot, the device untouched', async () => {
  const name = 'Tovi_Frmw_1.10.18.hex';
  const file = path.join(prog.dir, 'Frmw', name);
  const listed = hexImage({ model: 'Tovi', version: '1.10.18', size: 1400 });
  const ip = await serviceMode(a, VICTIM.serial, 'on');
  await serviceEvent(VICTIM, ip);
  const mark = sim.mark();
  const replacements = [
    ['damaged', DAMAGED[0].image, /^Frmw Update: Tovi_Frmw_1\.10\.18\.hex is damaged: line 4: checksum /],
    ['another sound image', hexImage({ model: 'Tovi', version: '1.10.18', size: 1400, seed: 'other' }),
      /^Frmw Update: Tovi_Frmw_1\.10\.18\.hex has changed since it was listed/],
    ['gone', null, /^Frmw Update: \.\/Frmw\/Tovi_Frmw_1\.10\.18\.hex cannot be read: /],
  ];
  for (const [what, replacement, line] of replacements) {
    fs.writeFileSync(file, listed);
    assert.equal((await listFiles(a, 'T1'))[name], '1.10.18');
    if (replacement === null) fs.rmSync(file);
    else fs.writeFileSync(file, replacement);
    const from = prog.lines().length;
    const msgs = await updateMessages(a, { ip, file: name, fileVer: '1.10.18', type: 'T1' });
    assert.deepEqual(msgs, [{ Cmd: 'FrmwUpdate', Progress: 0, Final: true, Failed: 'image' }], what);
    // (The catalogue request that marks the command's end logs the damaged images again.)
    const lines = (await prog.settled(a, from)).filter((l) => !l.startsWith('getFrmwFiles: '));
    assert.equal(lines.length, 1, `${what}:\n${lines.join('\n')}`);
    assert.match(lines[0], line, what);
    assert.match(lines[0], /, nothing sent to the device$/, what);
  }
  assert.deepEqual(touching(mark), []);
  assert.equal((await sim.state(VICTIM.serial)).reboots, 0);
  assert.equal(await serviceMode(a, VICTIM.serial, 'off'), ip);
});
