'use strict';
// Without settings: each operation that needs one logs its name and ends before touching the
// switch; the operations that need none go on.
const { netnsSuite } = require('../lib/testbed');

const net = netnsSuite();
const { test, before } = require('node:test');
const { setUp } = require('../lib/setup');
const assert = require('node:assert/strict');
const { listFiles, serviceMode, updateMessages } = require('../lib/frmw');
const { telnetConnections, noAnswerTo, settledLines } = require('./switchkit');
const { msg } = require('../lib/testbed');

const TOVI_OLD = { serial: 'T1N0000001', version: '1.8.3', ip: '10.77.0.20' };
const TOVI_NEW = { serial: 'T1N0000002', version: '1.10.16', ip: '10.77.0.30' };
const WRENX_OLD = { serial: 'W2N0000003', version: '1.7.5', ip: '10.77.0.40' };

// No settings file, and none of the variables in the environment the program inherits.
const VARS = ['KELVA_SWITCH_PASSWORD', 'KELVA_WEB_USER_PASSWORD', 'KELVA_SNMP_PASSPHRASE', 'KELVA_SSH_PUBLIC_KEY'];

before(() => { for (const k of VARS) delete process.env[k]; });
const env = setUp(net, {
  devices: [TOVI_OLD, TOVI_NEW, WRENX_OLD],
  program: { env: { KELVA_SETTINGS: '/nonexistent/KelvaWebSrv.json' } },
  pages: 1,
  scan: true,
});

async function updateTo(dev, file, version, missing) {
  await listFiles(env.page, dev.serial.slice(0, 2));
  const ip = await serviceMode(env.page, dev.serial, 'on');
  const from = env.prog.lines().length;
  const msgs = await updateMessages(env.page, { ip, file, fileVer: version, type: dev.serial.slice(0, 2) });
  // The image got through; the switch work could not run: the last message says so, and why.
  assert.deepEqual(msgs[msgs.length - 1], {
    Cmd: 'FrmwUpdate', Progress: 100, Final: true, Failed: 'switch',
    SwitchFailed: [{ Ip: dev.ip, Step: 'the settings', Reason: `the setting ${missing} is missing` }],
  });
  return settledLines(env.prog, env.page, from);
}

test('service mode over telnet to a TP-Link switch needs switchPassword', async () => {
  const from = env.prog.lines().length;
  env.page.sendJson(msg.frmw('ServiceMode', { Serial: TOVI_OLD.serial, On: 'on' }));
  await noAnswerTo(env.page, 'ServiceMode');
  assert.ok((await settledLines(env.prog, env.page, from)).includes('Setting switchPassword is missing'));
  assert.equal(telnetConnections(env.sim, TOVI_OLD.ip), 0);
});

test('the TP-Link script needs switchPassword: logged, the switch untouched', async () => {
  const lines = await updateTo(TOVI_NEW, 'Tovi_Frmw_1.8.3.hex', '1.8.3', 'switchPassword');
  assert.deepEqual(lines.slice(-2), ['Setting switchPassword is missing',
    `Switch ${TOVI_NEW.ip}: the downgrade failed at the settings: the setting switchPassword is missing`]);
  assert.equal(telnetConnections(env.sim, TOVI_NEW.ip), 0);
});

test('the Aruba upgrade needs snmpPassPhrase; its service mode needs nothing', async () => {
  const lines = await updateTo(WRENX_OLD, 'Wrenx_Frmw_1.10.16.hex', '1.10.16', 'snmpPassPhrase');
  assert.deepEqual(lines.slice(-3), [`Wrenx config upgrade , IP: ${WRENX_OLD.ip}`, 'Setting snmpPassPhrase is missing',
    `Switch ${WRENX_OLD.ip}: the upgrade failed at the settings: the setting snmpPassPhrase is missing`]);
  assert.equal(telnetConnections(env.sim, WRENX_OLD.ip), 1, 'only the service-mode dialogue');
});
