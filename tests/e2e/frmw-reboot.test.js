'use strict';
// The reboot step of a firmware update: where the request goes with service mode off, a device
// that never answers, and one whose answer lacks its line feed. Twelve attempts of 2 s each.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const { setUp } = require('../lib/setup');
const { hexImage, listFiles, serviceMode, updateMessages } = require('../lib/frmw');

const dev = (n) => ({ serial: `T1D000000${n}`, version: '1.10.16', ip: `10.77.0.${80 + n}` });
const OFF = dev(1);
const SILENT = dev(2);
const NO_LF = dev(3);
const FILE = 'Tovi_Frmw_1.10.17.hex';
const IMAGE = hexImage({ model: 'Tovi', version: '1.10.17', size: 1300 });
const TIMED_OUT = 'reboot: Read:  Connection timed out';

describe('reboot before the transfer', () => {
  const bed = setUp(net, {
    devices: [OFF, SILENT, { ...NO_LF, faults: { rebootAnswer: 'Rebooting...' } }],
    frmw: { [FILE]: IMAGE },
    pages: 1,
    scan: true,
  });
  let sim;
  let prog;
  let page;
  before(async () => ({ sim, prog, page } = await bed.ready));

  async function run(d) {
    const from = sim.journal().length;
    const logFrom = prog.lines().length;
    const msgs = await updateMessages(page, { ip: '', file: FILE, fileVer: '1.10.17', type: 'T1' });
    return {
      progress: msgs.map((m) => m.Progress),
      last: msgs[msgs.length - 1],
      lines: await prog.settled(page, logFrom),
      reboots: sim.journal().slice(from).filter((e) => e.device === d.serial && e.kind === 'udp' && e.cmd === 'reboot'),
    };
  }

  test('with service mode off the request goes to the device address, carrying the service address', async () => {
    await listFiles(page, 'T1');
    const serviceIp = await serviceMode(page, OFF.serial, 'on');
    assert.equal(await serviceMode(page, OFF.serial, 'off'), serviceIp);
    const { progress, reboots, lines } = await run(OFF);
    assert.deepEqual(progress, [39, 78, 100, 100]);
    assert.equal(reboots.length, 1);
    assert.equal(reboots[0].to, OFF.ip);
    assert.deepEqual(reboots[0].args, [serviceIp]);
    assert.ok(lines.includes('Frmw Update: Success'));
  });

  test('a device that never answers: twelve attempts, Progress 0, and the transfer tried all the same', async () => {
    const serviceIp = await serviceMode(page, SILENT.serial, 'on');
    await sim.waitJournal((e) => e.device === SILENT.serial && e.event === 'service' && e.serviceIp === serviceIp);
    await sim.update(SILENT.serial, { faults: { silent: true } });
    const { progress, reboots, lines, last } = await run(SILENT);
    assert.equal(reboots.length, 12);
    assert.ok(reboots.every((e) => e.to === serviceIp && e.ignored === 'silent'));
    assert.deepEqual(lines.slice(0, 14), [
      `Frmw Update: ${SILENT.ip} v1.10.16`,
      ...Array(12).fill(TIMED_OUT),
      'Reboot fail, try to start tftp transfer',
    ]);
    // Nobody takes the image at port 69: three write requests, one block, then the end.
    const refused = 'Connection refused';
    assert.deepEqual(lines.slice(14), [...Array(3).fill(`tftpPut: Read:  ${refused}`), refused]);
    // 0 after the reboot attempts, 0 for the failed transfer, and the 0 % reached.
    assert.deepEqual(progress, [0, 0, 0]);
    // The last message says the reboot is where it failed.
    assert.deepEqual(last, { Cmd: 'FrmwUpdate', Progress: 0, Final: true, Failed: 'reboot' });
  });

  test('"Rebooting..." without its line feed is a bad answer', async () => {
    const serviceIp = await serviceMode(page, NO_LF.serial, 'on');
    await sim.waitJournal((e) => e.device === NO_LF.serial && e.event === 'service' && e.serviceIp === serviceIp);
    const { progress, reboots, lines, last } = await run(NO_LF);
    assert.equal(reboots.length, 12);
    // The device went to its boot loader after the first request and hears no more of them.
    assert.deepEqual(lines.slice(0, 14), [
      `Frmw Update: ${NO_LF.ip} v1.10.16`,
      'reboot: bad answer',
      ...Array(11).fill(TIMED_OUT),
      'Reboot fail, try to start tftp transfer',
    ]);
    assert.deepEqual(progress, [0, 39, 78, 100, 100]);
    // No answer to the reboot, but the image got through: no failure.
    assert.deepEqual(last, { Cmd: 'FrmwUpdate', Progress: 100, Final: true });
    assert.equal(lines[lines.length - 1], 'Frmw Update: Success');
    const state = await sim.state(NO_LF.serial);
    assert.equal(state.bootIp, serviceIp);
  });
});
