'use strict';
// The switch work after real updates through the WebSocket: the TP-Link and Aruba scripts in
// both directions, each line after the switch's answer to the one before, the SSH key through
// the TP-Link web interface and its SSH server looked at afterwards, the second Zuro switch, the
// switches left alone (another hardware version, no model letter, no crossing of 1.8.5), and a
// table of switches that do not take their script.
const { netnsSuite, ROOT } = require('../lib/testbed');

const net = netnsSuite();
const { test } = require('node:test');
const { setUp, pageSerial } = require('../lib/setup');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { listFiles, serviceMode, updateMessages, scanFor } = require('../lib/frmw');
const { B, telnetConnections, telnetStreams, streamEndingWith, settledLines } = require('./switchkit');

// The values the simulated switches are set up with, as the program reads them.
const SETTINGS = JSON.parse(fs.readFileSync(path.join(ROOT, 'config', 'KelvaWebSrv.json'), 'utf8'));
const WEB_PW = SETTINGS.webUserPassword;
const SNMP = SETTINGS.snmpPassPhrase;
const KEY = SETTINGS.sshPublicKey;

const TOVI = { serial: 'T1W0000001', version: '1.8.3', ip: '10.77.0.20' };
const ZURO = { serial: 'Z2W0000002', version: '1.8.0', ip: '10.77.0.30' };
const WRENX = { serial: 'W1W0000003', version: '1.7.5', ip: '10.77.0.40' };
const TOVI_HW2 = { serial: 'T1W0000004', version: '1.8.3', ip: '10.77.0.50', tplinkModel: 'T2500G-10TS 2.0' };
const ZURO_REFUSES = { serial: 'Z3W0000005', version: '1.10.16', ip: '10.77.0.60', faults: { refuseTelnet: true } };
const TOVI_WEB_OFF = { serial: 'T1W0000006', version: '1.8.3', ip: '10.77.0.70', faults: { webOff: true } };
const TOVI_SAME = { serial: 'T1W0000007', version: '1.8.3', ip: '10.77.0.80' };
// Prints for 5 s after "logout" (a switch still saving its configuration), then falls silent.
const TOVI_SAVING = { serial: 'T1W0000008', version: '1.8.3', ip: '10.77.0.90', faults: { printAfterLogout: 50 } };
// The CLI lines each script's switch hears after the system information (TP-Link) or after the
// login (Aruba), as the journal has them: the answers to the Aruba's SNMPv3 questions are lines of
// their own, its "y" answers keys.
const TPLINK_UP_LINES = (serviceIp) => ['con', `u n kelva pr a p ${WEB_PW}`, 'ip ssh server', 'ip http server', 'no ip http server',
  'snmp-server', 'snmp-server view kelva 1 include', 'snmp-server group kelva smode v3 slev authPriv read kelva write kelva',
  `snmp-server user kelva local kelva smode v3 slev authPriv cmode SHA cpwd ${SNMP} emode DES epwd ${SNMP}`,
  'vl 255', 'n 0', 'end', 'copy r s', 'con', 'vl 255', `n S${serviceIp}`, 'end', 'logout'];
const TPLINK_DOWN_LINES = (serviceIp) => ['con', 'no snmp-server user kelva', 'no snmp-server group kelva smode v3 slev authPriv',
  'no snmp-server view kelva 1', 'no snmp-server', 'no ip ssh server', 'no u n kelva', 'vl 255', 'n 0', 'end', 'copy r s',
  'con', 'vl 255', `n S${serviceIp}`, 'end', 'logout'];
const ARUBA_UP_LINES = (serviceIp) => ['con', 'ip ssh', 'snmpv3 enable', SNMP, SNMP, 'kelva', SNMP, SNMP, 'no snmpv3 user initial',
  'snmpv3 group managerpriv user kelva sec-model ver3', 'vl 255 na 0', 'save', `vl 255 na S${serviceIp}`, 'end', 'logout'];
const ARUBA_DOWN_LINES = (serviceIp) => ['con', 'no ip ssh', 'no snmpv3 enable', 'vl 255 na 0', 'save', `vl 255 na S${serviceIp}`, 'end', 'logout'];
// The lines up to the first `last`, itself included.
const upTo = (lines, last) => lines.slice(0, lines.indexOf(last) + 1);

// The outcome the page is told, one device a case; every update crosses 1.8.5. `failed`: the
// step and the reason the log line and the last message name for the switch; `line`: the line
// that names the switch; `heard`: the CLI lines its switch heard (the script stops at the line
// it did not take); `saved`: whether the switch saved its configuration.
const sshLine = (ip) => `Switch ${ip}: SSH server answering: SSH-2.0-KelvaSimSwitch_1.0`;
const FAULTS = [
  {
    what: 'a clean run', dev: { serial: 'T1F0000011', version: '1.8.3', ip: '10.77.0.100' }, to: '1.10.16',
    ssh: true, line: sshLine, heard: TPLINK_UP_LINES, saved: true,
  },
  {
    what: 'telnet refused (Aruba)', dev: { serial: 'W2F0000012', version: '1.10.16', ip: '10.77.0.110', faults: { refuseTelnet: true } }, to: '1.7.5',
    failed: ['the telnet connection', 'Connection refused'],
  },
  {
    what: 'the login rejected', dev: { serial: 'T1F0000013', version: '1.10.16', ip: '10.77.0.120', switchUser: 'ZuroManager' }, to: '1.8.3',
    failed: ['the login as TManager', 'the switch refused the login of TManager'],
  },
  {
    what: 'a stalled switch', dev: { serial: 'T1F0000014', version: '1.10.16', ip: '10.77.0.130', faults: { switchStall: 'prompt' } }, to: '1.8.3',
    failed: ['the prompt after the login', 'no answer from the switch within 10 s while waiting for the prompt after the login'],
  },
  {
    what: 'the web interface off', dev: { serial: 'T1F0000015', version: '1.8.3', ip: '10.77.0.140', faults: { webOff: true } }, to: '1.10.16',
    failed: ['the SSH key upload', (ip) => `POST http://${ip}/logon/LogonRpm.htm: Connection refused`], heard: TPLINK_UP_LINES, saved: true,
  },
  {
    what: 'the web interface answering 500', dev: { serial: 'T1F0000016', version: '1.8.3', ip: '10.77.0.150', faults: { webStatus: 500 } }, to: '1.10.16',
    failed: ['the SSH key upload', (ip) => `POST http://${ip}/logon/LogonRpm.htm: answered 500`],
  },
  {
    what: 'the web interface answering the log-on with its log-on page', dev: { serial: 'T1F0000018', version: '1.8.3', ip: '10.77.0.170', faults: { webLogonRefused: true } },
    to: '1.10.16', failed: ['the SSH key upload', (ip) => `POST http://${ip}/logon/LogonRpm.htm: answered with the log-on page again`],
    heard: TPLINK_UP_LINES, saved: true,
  },
  {
    what: 'a switch of another hardware version', dev: { serial: 'T1F0000017', version: '1.8.3', ip: '10.77.0.160', tplinkModel: 'T2500G-10TS 2.0' }, to: '1.10.16',
    left: (ip) => [{ Ip: ip, Model: 'T2500G-10TS 2.0' }],
    line: (ip) => `Switch ${ip}: hardware version "T2500G-10TS 2.0", not T2500G-10TS 1.0: left as it was`, heard: () => [],
  },
  {
    what: 'a switch that hangs once it has told its model', dev: { serial: 'T1F0000019', version: '1.8.3', ip: '10.77.0.180', faults: { switchStall: 'model' } },
    to: '1.10.16', failed: ['the line "con"', 'no prompt within 10 s, nothing came back'], heard: () => ['con'], saved: false,
  },
  {
    what: 'an error answer to a line', dev: { serial: 'T1F0000020', version: '1.8.3', ip: '10.77.0.190', faults: { errorLine: 'snmp-server view kelva 1 include' } },
    to: '1.10.16', failed: ['the line "snmp-server view kelva 1 include"', 'the switch answered "Error: Bad command\\r\\n\\r\\nT2500G-10TS(config)#"'],
    heard: (sip) => upTo(TPLINK_UP_LINES(sip), 'snmp-server view kelva 1 include'), saved: false,
  },
  {
    what: 'a switch that hangs up after a line', dev: { serial: 'T1F0000021', version: '1.10.16', ip: '10.77.0.200', faults: { hangUpAfter: 'n 0' } },
    to: '1.8.3', failed: ['the line "n 0"', 'the switch ended the connection, nothing came back'],
    heard: (sip) => upTo(TPLINK_DOWN_LINES(sip), 'n 0'), saved: false,
  },
  {
    what: 'a refused save', dev: { serial: 'T1F0000022', version: '1.10.16', ip: '10.77.0.210', faults: { refuseSave: true } }, to: '1.8.3',
    failed: ['the line "copy r s"', 'the switch answered "Start to save user config......\\r\\nError: Failed to save the user config.\\r\\n\\r\\nT2500G-10TS#"'],
    heard: (sip) => upTo(TPLINK_DOWN_LINES(sip), 'copy r s'), saved: false,
  },
  {
    what: 'an SSH server still answering after the downgrade', dev: { serial: 'T1F0000023', version: '1.10.16', ip: '10.77.0.220', faults: { sshPort: 'on' } },
    to: '1.8.3', failed: ['the line "no ip ssh server"', 'its SSH server still answers on port 22: SSH-2.0-KelvaSimSwitch_1.0'],
    heard: TPLINK_DOWN_LINES, saved: true,
  },
  {
    what: 'an SSH server that first makes its host key', dev: { serial: 'T1F0000024', version: '1.8.3', ip: '10.77.0.230', faults: { sshDelayMs: 2000 } },
    to: '1.10.16', ssh: true, line: sshLine, heard: TPLINK_UP_LINES, saved: true,
  },
  {
    what: 'an error answer to a line (Aruba)', dev: { serial: 'W2F0000025', version: '1.7.5', ip: '10.77.0.240', faults: { errorLine: 'ip ssh' } }, to: '1.10.16',
    failed: ['the line "ip ssh"', 'the switch answered "Invalid input: ip\\r\\n\\r\\nWrenx-Switch(config)#"'], heard: () => ['con', 'ip ssh'], saved: false,
  },
  {
    what: 'a hang-up after the line that follows the SNMPv3 questions (Aruba)',
    dev: { serial: 'W2F0000026', version: '1.7.5', ip: '10.77.0.245', faults: { hangUpAfter: 'snmpv3 group managerpriv user kelva sec-model ver3' } }, to: '1.10.16',
    failed: ['the line "snmpv3 group managerpriv user kelva sec-model ver3"', 'the switch ended the connection, nothing came back'],
    heard: (sip) => upTo(ARUBA_UP_LINES(sip), 'snmpv3 group managerpriv user kelva sec-model ver3'), saved: false,
  },
  {
    what: 'a refused save (Aruba)', dev: { serial: 'W2F0000027', version: '1.10.16', ip: '10.77.0.250', faults: { refuseSave: true } }, to: '1.7.5',
    failed: ['the line "save"', 'the switch answered "Invalid input: save\\r\\n\\r\\nWrenx-Switch(config)#"'],
    heard: (sip) => upTo(ARUBA_DOWN_LINES(sip), 'save'), saved: false,
  },
  {
    // (on firmware 1.8.5 and newer, whose service mode needs no switch: it has none)
    what: 'a device whose serial was never programmed', dev: { serialHex: 'ff'.repeat(10), version: '1.10.16', ip: '10.77.0.252' }, to: '1.8.3',
    left: (ip) => [{ Ip: ip, Why: 'no model letter' }],
    line: (ip) => `Switch ${ip}: the device's serial has no model letter (never programmed): left as it was`,
  },
];

const DEVICES = [TOVI, ZURO, WRENX, TOVI_HW2, ZURO_REFUSES, TOVI_WEB_OFF, TOVI_SAME, TOVI_SAVING, ...FAULTS.map((c) => c.dev)];

const TPLINK_UP = (serviceIp, second = false) => B(
  'con\r', `u n kelva pr a p ${WEB_PW}\r`, 'ip ssh server\r', 'ip http server\r', 'no ip http server\r',
  'snmp-server\r', 'snmp-server view kelva 1 include\r',
  'snmp-server group kelva smode v3 slev authPriv read kelva write kelva\r',
  `snmp-server user kelva local kelva smode v3 slev authPriv cmode SHA cpwd ${SNMP} emode DES epwd ${SNMP}\r`,
  'vl 255\r', 'n 0\r', 'end\r', 'copy r s\r',
  ...(second ? [] : ['con\r', 'vl 255\r', `n S${serviceIp}\r`, 'end\r']), 'logout\r');
const TPLINK_DOWN = (serviceIp) => B(
  'con\r', 'no snmp-server user kelva\r', 'no snmp-server group kelva smode v3 slev authPriv\r',
  'no snmp-server view kelva 1\r', 'no snmp-server\r', 'no ip ssh server\r', 'no u n kelva\r',
  'vl 255\r', 'n 0\r', 'end\r', 'copy r s\r', 'con\r', 'vl 255\r', `n S${serviceIp}\r`, 'end\r', 'logout\r');
const ARUBA_UP = (serviceIp) => B(
  'con\r', 'ip ssh\r',
  `snmpv3 enable\r${SNMP}\r${SNMP}\rykelva\r${SNMP}\r${SNMP}\ryno snmpv3 user initial\r`,
  'snmpv3 group managerpriv user kelva sec-model ver3\r', 'vl 255 na 0\r', 'save\r', `vl 255 na S${serviceIp}\r`,
  'end\r', 'logout\r', 'y', 'n');
const ARUBA_DOWN = (serviceIp) => B(
  'con\r', 'no ip ssh\r', 'no snmpv3 enable\ry', 'vl 255 na 0\r', 'save\r', `vl 255 na S${serviceIp}\r`,
  'end\r', 'logout\r', 'y', 'n');

// the program and the devices, and a page that has scanned them all
const env = setUp(net, { devices: DEVICES, pages: 1, scan: true });

const TYPE_FILES = { T: 'Tovi', Z: 'Zuro', W: 'Wrenx' };

// Service mode and one update of `dev` to `version` (a built-in image). Returns the service
// address, the log lines and the journal entries of the update, the index of the first telnet
// connection the update made to each switch address, and the update's last message.
async function updateTo(dev, version) {
  const serial = pageSerial(dev);
  const type = serial.slice(0, 2);
  // A device whose serial was never programmed takes any image: a Tovi one here.
  const file = `${TYPE_FILES[serial[0]] || 'Tovi'}_Frmw_${version}.hex`;
  const files = await listFiles(env.page, type);
  assert.equal(files[file], version, `${file} is listed`);
  const serviceIp = await serviceMode(env.page, serial, 'on');
  const second = serial[0] === 'Z' ? dev.ip.replace(/\d+$/, (x) => String((+x + 1) % 256)) : null;
  const firstConn = { [dev.ip]: telnetConnections(env.sim, dev.ip), ...(second ? { [second]: telnetConnections(env.sim, second) } : {}) };
  const logFrom = env.prog.lines().length;
  const jFrom = env.sim.journal().length;
  const msgs = await updateMessages(env.page, { ip: serviceIp, file, fileVer: version, type });
  const last = msgs[msgs.length - 1];
  assert.equal(last.Progress, 100, `the image reached ${dev.serial}: ${JSON.stringify(msgs)}`);
  return { serviceIp, firstConn, last, lines: await settledLines(env.prog, env.page, logFrom), entries: () => env.sim.journal().slice(jFrom) };
}

// Rescans so that service mode sees the version the device now runs.
const rescan = () => scanFor(env.page, net, DEVICES.map(pageSerial));

const httpOf = (entries, ip) => entries.filter((e) => e.kind === 'http' && e.switchIp === ip);

function checkKeyRequests(entries, ip) {
  const rs = httpOf(entries, ip);
  assert.deepEqual(rs.map((r) => `${r.method} ${r.path}`), [
    'POST /logon/LogonRpm.htm', 'POST /userRpm/Sshv2KeyDownloadAdRpm', 'GET /userRpm/Sshv2KeyTempRpm.htm', 'GET /userRpm/Logout.htm']);
  assert.equal(rs[0].headers['content-type'], 'application/x-www-form-urlencoded');
  assert.equal(rs[0].body, `logon=Login&password=${encodeURIComponent(WEB_PW)}&username=kelva`);
  assert.equal(rs[0].headers['content-length'], String(rs[0].body.length));
  const m = /^multipart\/form-data; boundary=(.+)$/.exec(rs[1].headers['content-type']);
  assert.ok(m, rs[1].headers['content-type']);
  assert.equal(Buffer.from(rs[1].body_b64, 'base64').toString('latin1'),
    `--${m[1]}\r\nContent-Disposition: form-data; name="filename"; filename="key.pub"\r\n`
    + `Content-Type: application/octet-stream\r\n\r\n${KEY}\r\n--${m[1]}--\r\n`);
  assert.deepEqual(rs[1].parts, [{ name: 'filename', filename: 'key.pub', type: 'application/octet-stream', content: KEY }]);
  assert.equal(KEY.length, 392);
  for (const r of rs.slice(2)) assert.equal(r.body, '');
  for (const r of rs) assert.equal(r.headers.cookie, undefined, 'no cookie is sent back');
  // The key goes between the web server's switching on and off.
  const j = env.sim.journal();
  const lineAt = (line) => j.findIndex((e) => e.kind === 'telnet' && e.switchIp === ip && e.event === 'line' && e.line === line && j.indexOf(e) > j.indexOf(entries[0]));
  assert.ok(lineAt('ip http server') < j.indexOf(rs[0]), 'the web server is on before the first request');
  assert.ok(j.indexOf(rs[3]) < lineAt('no ip http server'), 'the web server goes off after the last request');
}

test('Tovi 1.8.3 to 1.10.16 and back: the upgrade with its SSH key, then the downgrade', async () => {
  const up = await updateTo(TOVI, '1.10.16');
  assert.ok(up.lines.includes('Zuro/T1 config upgrade'), up.lines.join('\n'));
  await streamEndingWith(env.sim, TOVI.ip, B('s system-i\r', TPLINK_UP(up.serviceIp)), up.firstConn[TOVI.ip]);
  checkKeyRequests(up.entries(), TOVI.ip);
  let sw = (await env.sim.state(TOVI.serial)).switches[0];
  assert.equal(sw.kelvaPassword, WEB_PW);
  assert.equal(sw.sshKey, KEY);
  assert.equal(sw.ssh, true);
  assert.equal(sw.http, false);
  assert.equal(sw.vlan255, `S${up.serviceIp}`);
  assert.equal(sw.saved.vlans['255'], '0');

  await rescan();
  const down = await updateTo(TOVI, '1.8.3');
  assert.ok(down.lines.includes('Zuro/T1 config downgrade'), down.lines.join('\n'));
  await streamEndingWith(env.sim, TOVI.ip, B('s system-i\r', TPLINK_DOWN(down.serviceIp)), down.firstConn[TOVI.ip]);
  assert.equal(httpOf(down.entries(), TOVI.ip).length, 0, 'no web request on a downgrade');
  sw = (await env.sim.state(TOVI.serial)).switches[0];
  assert.equal(sw.users.includes('kelva'), false);
  assert.equal(sw.ssh, false);
  assert.equal(sw.saved.vlans['255'], '0');
});

test('Zuro 1.8.0 to 1.10.16: both switches, the second without the service lines', async () => {
  const up = await updateTo(ZURO, '1.10.16');
  assert.equal(up.lines.filter((l) => l === 'Zuro/T1 config upgrade').length, 2, up.lines.join('\n'));
  await streamEndingWith(env.sim, ZURO.ip, B('s system-i\r', TPLINK_UP(up.serviceIp)), up.firstConn[ZURO.ip]);
  await streamEndingWith(env.sim, '10.77.0.31', B('s system-i\r', TPLINK_UP(up.serviceIp, true)), up.firstConn['10.77.0.31']);
  assert.ok(up.entries().some((e) => e.kind === 'telnet' && e.switchIp === '10.77.0.31' && e.event === 'login' && e.user === 'ZuroManager'));
  checkKeyRequests(up.entries(), ZURO.ip);
  checkKeyRequests(up.entries(), '10.77.0.31');
  const st = await env.sim.state(ZURO.serial);
  assert.equal(st.switches[0].vlan255, `S${up.serviceIp}`);
  assert.equal(st.switches[1].vlan255, '0');
  assert.equal(st.switches[1].sshKey, KEY);
});

test('Wrenx 1.7.5 to 1.10.16 and back: the Aruba scripts, no key', async () => {
  const up = await updateTo(WRENX, '1.10.16');
  assert.ok(up.lines.includes(`Wrenx config upgrade , IP: ${WRENX.ip}`), up.lines.join('\n'));
  await streamEndingWith(env.sim, WRENX.ip, B('ter l 1000 w 1920\r', ARUBA_UP(up.serviceIp)), up.firstConn[WRENX.ip]);
  assert.equal(up.entries().filter((e) => e.kind === 'http').length, 0);
  assert.equal((await env.sim.state(WRENX.serial)).switches[0].vlan255, `S${up.serviceIp}`);

  await rescan();
  const down = await updateTo(WRENX, '1.7.5');
  assert.ok(down.lines.includes(`Wrenx config downgrade , IP: ${WRENX.ip}`), down.lines.join('\n'));
  await streamEndingWith(env.sim, WRENX.ip, B('ter l 1000 w 1920\r', ARUBA_DOWN(down.serviceIp)), down.firstConn[WRENX.ip]);
  assert.equal((await env.sim.state(WRENX.serial)).switches[0].saved.vlans['255'], '0');
});

test('a switch of another hardware version is left alone after the system information', async () => {
  const up = await updateTo(TOVI_HW2, '1.10.16');
  assert.ok(up.lines.includes('Zuro/T1 config upgrade'));
  const conn = up.firstConn[TOVI_HW2.ip];
  await streamEndingWith(env.sim, TOVI_HW2.ip, B('\r', 's system-i\r'), conn);
  // The update has ended: nothing followed the system information request.
  const s = telnetStreams(env.sim, TOVI_HW2.ip)[conn];
  assert.ok(s.subarray(-11).equals(B('s system-i\r')), JSON.stringify(s.toString('latin1')));
  assert.equal(httpOf(up.entries(), TOVI_HW2.ip).length, 0);
  assert.equal((await env.sim.state(TOVI_HW2.serial)).switches[0].users.includes('kelva'), false);
});

test('switches that refuse the connection: three lines each, and the second Zuro switch is still tried', async () => {
  const down = await updateTo(ZURO_REFUSES, '1.8.0');
  const i = down.lines.indexOf('Zuro/T1 config downgrade');
  const three = ['telnet connection failed: Connection refused',
    'If you are dongrading, the telnet server and user is probably off.', 'Please restore the old config files!'];
  assert.deepEqual(down.lines.slice(i, i + 8), ['Zuro/T1 config downgrade', ...three, 'Zuro/T1 config downgrade', ...three], down.lines.join('\n'));
});

test('a web interface that is off: logged, the program lives on and the script completes', async () => {
  const up = await updateTo(TOVI_WEB_OFF, '1.10.16');
  await streamEndingWith(env.sim, TOVI_WEB_OFF.ip, B('s system-i\r', TPLINK_UP(up.serviceIp)), up.firstConn[TOVI_WEB_OFF.ip]);
  assert.ok(up.lines.includes(`POST http://${TOVI_WEB_OFF.ip}/logon/LogonRpm.htm: Connection refused`), up.lines.join('\n'));
  assert.equal(httpOf(up.entries(), TOVI_WEB_OFF.ip).length, 0);
  assert.equal(env.prog.proc.exitCode, null);
  assert.ok(await listFiles(env.page, 'T1'), 'the page is still served');
});

test('an update that does not cross 1.8.5 touches no switch', async () => {
  const same = await updateTo(TOVI_SAME, '1.8.3');
  const reached = same.entries().filter((e) => e.kind === 'telnet' && e.event === 'connect');
  assert.deepEqual(reached, []);
  assert.ok(!same.lines.some((l) => l.startsWith('Zuro/T1 config') || l.startsWith('Wrenx config')));
});

// The CLI lines the switch at `ip` heard on connection `conn`, after the system information or
// the Aruba login.
function heardLines(ip, conn) {
  const lines = env.sim.journal().filter((e) => e.kind === 'telnet' && e.switchIp === ip && e.conn === conn && e.event === 'line').map((e) => e.line);
  const after = Math.max(lines.indexOf('s system-i'), lines.indexOf('ter l 1000 w 1920'));
  return after < 0 ? null : lines.slice(after + 1);
}

test('what the page is told of the switch: each failure with its line, a switch left alone, the SSH server answering; the switch heard the lines up to the one it did not take', async () => {
  for (const c of FAULTS) {
    const up = await updateTo(c.dev, c.to);
    const ip = c.dev.ip;
    const dir = c.to === '1.10.16' ? 'upgrade' : 'downgrade';
    const want = { Cmd: 'FrmwUpdate', Progress: 100, Final: true };
    let line = c.line && c.line(ip);
    if (c.failed) {
      const [step, reason] = c.failed.map((x) => (typeof x === 'function' ? x(ip) : x));
      want.Failed = 'switch';
      want.SwitchFailed = [{ Ip: ip, Step: step, Reason: reason }];
      line = `Switch ${ip}: the ${dir} failed at ${step}: ${reason}`;
    }
    if (c.left) want.SwitchLeft = c.left(ip);
    if (c.ssh) want.SshAnswering = [ip];
    assert.deepEqual(up.last, want, c.what);
    const named = up.lines.filter((l) => l.startsWith('Switch '));
    assert.deepEqual(named, [line], `${c.what}:\n${up.lines.join('\n')}`);
    if (c.heard) {
      const conn = up.firstConn[ip] + 1;
      // The script is over once the program ends the connection (or the switch did).
      await env.sim.waitJournal((e) => e.switchIp === ip && e.conn === conn && (e.event === 'close' || e.event === 'end'), 30000);
      assert.deepEqual(heardLines(ip, conn), c.heard(up.serviceIp), c.what);
    }
    if (c.saved !== undefined) {
      const saves = up.entries().filter((e) => e.kind === 'sim' && e.event === 'saved' && e.switchIp === ip);
      assert.equal(saves.length > 0, c.saved, `${c.what}: saved`);
    }
    if (!c.heard && !c.failed) assert.equal(up.entries().filter((e) => e.kind === 'telnet' && e.event === 'connect').length, 0, c.what);
  }
});

test('no secret setting appears in the log', () => {
  const log = env.prog.log();
  for (const name of ['switchPassword', 'webUserPassword', 'snmpPassPhrase', 'sshPublicKey']) assert.ok(!log.includes(SETTINGS[name]), `${name} is in the log`);
});

test('a switch still printing for 5 s after the last line: the connection stays open until it falls silent', async () => {
  const up = await updateTo(TOVI_SAVING, '1.10.16');
  await streamEndingWith(env.sim, TOVI_SAVING.ip, B('s system-i\r', TPLINK_UP(up.serviceIp)), up.firstConn[TOVI_SAVING.ip]);
  // The program ends the connection only after the switch's last line, and none was refused.
  const conn = up.firstConn[TOVI_SAVING.ip] + 1;
  const end = await env.sim.waitJournal((e) => e.switchIp === TOVI_SAVING.ip && e.conn === conn && e.event === 'end', 30000);
  const j = env.sim.journal();
  const mine = j.filter((e) => e.switchIp === TOVI_SAVING.ip && e.conn === conn);
  const outputs = mine.filter((e) => e.event === 'output');
  assert.deepEqual(outputs.map((e) => e.n), Array.from({ length: 50 }, (_, i) => i + 1));
  assert.equal(mine.filter((e) => e.event === 'output-failed').length, 0);
  assert.ok(j.indexOf(end) > j.indexOf(outputs[outputs.length - 1]), 'the end comes after the last line');
  // The reconfiguration itself went through.
  const sw = (await env.sim.state(TOVI_SAVING.serial)).switches[0];
  assert.equal(sw.sshKey, KEY);
  assert.equal(sw.saved.vlans['255'], '0');
  assert.equal(sw.vlan255, `S${up.serviceIp}`);
});
