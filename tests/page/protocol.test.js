'use strict';
// The page's protocol in Node: the messages the page sends, byte for byte, with what answers
// them, and the decoding of every message the program sends; the module file the page loads,
// imported as it is, against tables of cases.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

let p;
before(async () => {
  p = await import(pathToFileURL(path.join(__dirname, '..', '..', 'src', 'embed', 'web', 'frontPage-protocol.js')));
});

test('messages to the program: their texts and what answers them', () => {
  const t = p.toProgram;
  const cases = [
    // request, text, answer, may go unanswered
    [t.getAddressList(), '{"Type":"discovery","Payload":{"Cmd":"getAddressList","Data":{}}}', 'addressList', false],
    [t.endMarker(), '{"Type":"discovery","Payload":{"Cmd":"getAddressList","Data":{}}}', 'addressList', false],
    [t.selectAddress('eth0', '10.77.0.1/24'), '{"Type":"discovery","Payload":{"Cmd":"selectAddress","Data":{"Name":"eth0","IpNet":"10.77.0.1/24"}}}', 'discoveryClear', false],
    [t.discoverAll(), '{"Type":"discovery","Payload":{"Cmd":"discoverAll","Data":{}}}', null, false],
    [t.addManualIp('10.77.0.9'), '{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":"10.77.0.9"}}}', null, false],
    [t.delManualIp('10.77.0.9'), '{"Type":"discovery","Payload":{"Cmd":"delManualIp","Data":{"Ip":"10.77.0.9"}}}', null, false],
    [t.changeIp('Z2L0000001', '10.77.0.5', '255.255.0.0'), '{"Type":"discovery","Payload":{"Cmd":"changeip","Data":{"Serial":"Z2L0000001","Ip":"10.77.0.5","Mask":"255.255.0.0"}}}', null, false],
    [t.identify('Z2L0000001', true), '{"Type":"discovery","Payload":{"Cmd":"identify","Data":{"Serial":"Z2L0000001","On":"on"}}}', null, false],
    [t.identify('Z2L0000001', false), '{"Type":"discovery","Payload":{"Cmd":"identify","Data":{"Serial":"Z2L0000001","On":""}}}', null, false],
    [t.logSubscribe(), '{"Type":"discovery","Payload":{"Cmd":"logSubscribe","Data":{}}}', null, false],
    [t.getFrmwFiles('Z2'), '{"Type":"frmw","Payload":{"Cmd":"getFrmwFiles","Data":{"Type":"Z2"}}}', 'FrmwFiles', false],
    [t.serviceMode('Z2L0000001', true), '{"Type":"frmw","Payload":{"Cmd":"ServiceMode","Data":{"Serial":"Z2L0000001","On":"on"}}}', 'ServiceMode', true],
    [t.serviceMode('Z2L0000001', false), '{"Type":"frmw","Payload":{"Cmd":"ServiceMode","Data":{"Serial":"Z2L0000001","On":"off"}}}', 'ServiceMode', true],
    [t.frmwUpdate('10.77.0.200', 'Z2_1.10.16.hex', '1.10.16'), '{"Type":"frmw","Payload":{"Cmd":"frmwUpdate","Data":{"Ip":"10.77.0.200","File":"Z2_1.10.16.hex","FileVer":"1.10.16"}}}', 'FrmwUpdate', true],
    // texts from a device go in as they are, quotes and all
    [t.identify('a"b\\c', true), '{"Type":"discovery","Payload":{"Cmd":"identify","Data":{"Serial":"a\\"b\\\\c","On":"on"}}}', null, false],
  ];
  assert.deepEqual(cases.map(([r]) => [r, r.text, r.answer, r.mayGoUnanswered]), cases);
  // an update is answered by several messages: its last one says so
  const last = t.frmwUpdate('a', 'b', 'c').isLast;
  assert.deepEqual([{ final: false }, { final: true }].map(last), [false, true]);
});

const b64 = (dotted) => Buffer.from(dotted.split('.').map(Number)).toString('base64');
const add = (data) => JSON.stringify({ Cmd: 'discoveryAdd', Data: data }, null, 2);

test('messages from the program, decoded', () => {
  const full = { Serial: 'Z2L0000001', Ip: '10.77.0.20', Mask: b64('255.255.0.0'), Version: '1.10.16', Hostname: 'zuro', Identify: 1, Macs: ['AAECAwQF'] };
  const dev = (o) => ({ serial: 'Z2L0000001', ip: '10.77.0.20', maskBytes: new Uint8Array([255, 255, 0, 0]), version: '1.10.16', hostname: 'zuro', identify: true, macs: ['AAECAwQF'], ...o });
  const cases = [
    ['{"Cmd":"addressList","Data":[{"Name":"eth0","IpNet":"10.77.0.1/24"},{"Name":"wlan0","IpNet":"192.168.1.5/24"}]}',
      { kind: 'addressList', interfaces: [{ name: 'eth0', ipNet: '10.77.0.1/24' }, { name: 'wlan0', ipNet: '192.168.1.5/24' }] }],
    ['{"Cmd":"addressList","Data":null}', { kind: 'addressList', interfaces: null }],
    ['{"Cmd":"addressList","Data":[]}', { kind: 'addressList', interfaces: [] }],
    ['{"Cmd":"addressList","Data":[5,{"Name":"eth0"}]}', { kind: 'addressList', interfaces: [{ name: 'eth0', ipNet: '' }] }],
    ['{"Cmd":"discoveryClear","Data":null}', { kind: 'discoveryClear' }],
    ['{"Cmd":"discoveryWait","Data":null}', { kind: 'discoveryWait' }],
    ['{"Cmd":"discoveryDone","Data":null}', { kind: 'discoveryDone' }],
    [add(full), { kind: 'discoveryAdd', device: dev({}) }],
    // a device that reported no mask; one whose mask did not parse; one that is no Base64 text
    [add({ ...full, Mask: b64('255.255.255.255') }), { kind: 'discoveryAdd', device: dev({ maskBytes: new Uint8Array([255, 255, 255, 255]) }) }],
    [add({ ...full, Mask: null }), { kind: 'discoveryAdd', device: dev({ maskBytes: null }) }],
    [add({ ...full, Mask: '*' }), { kind: 'discoveryAdd', device: dev({ maskBytes: null }) }],
    // a short answer: no host name; members missing or of another type
    [add({ ...full, Hostname: '', Identify: 0 }), { kind: 'discoveryAdd', device: dev({ hostname: '', identify: false }) }],
    [add({ Serial: 'Z2L0000001', Version: 185, Macs: 'x' }), { kind: 'discoveryAdd', device: dev({ ip: '', maskBytes: null, version: '185', hostname: '', identify: false, macs: [] }) }],
    ['{"Cmd":"discoveryAdd","Data":null}', { kind: 'discoveryAdd', device: null }],
    ['{\n  "Cmd": "FrmwFiles",\n  "Data": {\n    "T1_1.8.0.hex": "1.8.0",\n    "T1_1.10.16.hex": "1.10.16"\n  }\n}',
      { kind: 'FrmwFiles', images: [{ file: 'T1_1.8.0.hex', version: '1.8.0' }, { file: 'T1_1.10.16.hex', version: '1.10.16' }] }],
    ['{"Cmd":"FrmwFiles","Data":{}}', { kind: 'FrmwFiles', images: [] }],
    ['{"Cmd":"FrmwFiles","Data":null}', { kind: 'FrmwFiles', images: null }],
    ['{"Cmd":"FrmwFiles","Data":["a"]}', { kind: 'FrmwFiles', images: null }],
    ['{"Cmd":"ServiceMode","IP":"10.77.0.200"}', { kind: 'ServiceMode', ip: '10.77.0.200', refused: null }],
    ['{"Cmd":"ServiceMode","IP":"","Refused":"in service mode from another page"}', { kind: 'ServiceMode', ip: '', refused: 'in service mode from another page' }],
    ['{"Cmd":"ServiceMode","IP":"10.77.0.200","Refused":7}', { kind: 'ServiceMode', ip: '10.77.0.200', refused: null }],
    ['{"Cmd":"FrmwUpdate","Progress":42}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 42, final: false, failed: null, switchLeft: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":100,"Final":true}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 100, final: true, failed: null, switchLeft: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":0,"Final":true,"Failed":"service"}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 0, final: true, failed: 'service', switchLeft: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":100,"Final":true,"Failed":"switch","SwitchLeft":[{"Ip":"10.77.0.21","Model":"T1600G 2.0"},{"Ip":"10.77.0.22"}]}',
      { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 100, final: true, failed: 'switch', switchLeft: [{ ip: '10.77.0.21', model: 'T1600G 2.0', noModelLetter: false }, { ip: '10.77.0.22', model: null, noModelLetter: false }], resent: 0 }],
    // the switches that failed, a switch left for want of a model letter, the SSH servers answering
    ['{"Cmd":"FrmwUpdate","Progress":100,"Final":true,"Failed":"switch","SwitchFailed":[{"Ip":"10.77.0.21","Step":"the line \\"n 0\\"","Reason":"the switch answered \\"Error\\""},5]}',
      { kind: 'FrmwUpdate', progress: 100, final: true, failed: 'switch', switchFailed: [{ ip: '10.77.0.21', step: 'the line "n 0"', reason: 'the switch answered "Error"' }],
        switchLeft: [], sshAnswering: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":100,"Final":true,"SwitchLeft":[{"Ip":"10.77.0.23","Why":"no model letter"}]}',
      { kind: 'FrmwUpdate', progress: 100, final: true, failed: null, switchFailed: [], switchLeft: [{ ip: '10.77.0.23', model: null, noModelLetter: true }], sshAnswering: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":100,"Final":true,"SshAnswering":["10.77.0.30","10.77.0.31"],"Resent":1}',
      { kind: 'FrmwUpdate', progress: 100, final: true, failed: null, switchFailed: [], switchLeft: [], sshAnswering: ['10.77.0.30', '10.77.0.31'], resent: 1 }],
    ['{"Cmd":"FrmwUpdate","Progress":100,"SwitchFailed":[{"Ip":"1.2.3.4"}],"SshAnswering":["1.2.3.4"]}',
      { kind: 'FrmwUpdate', progress: 100, final: false, failed: null, switchFailed: [], switchLeft: [], sshAnswering: [], resent: 0 }],
    // only the last message names a failed step or switches
    ['{"Cmd":"FrmwUpdate","Progress":50,"Failed":"transfer","SwitchLeft":[{"Ip":"1.2.3.4"}]}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 50, final: false, failed: null, switchLeft: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":100,"Final":true,"Resent":3}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 100, final: true, failed: null, switchLeft: [], resent: 3 }],
    ['{"Cmd":"FrmwUpdate","Progress":100,"Resent":3}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 100, final: false, failed: null, switchLeft: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":0,"Final":true,"Failed":"transfer","Resent":"3"}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: 0, final: true, failed: 'transfer', switchLeft: [], resent: 0 }],
    ['{"Cmd":"FrmwUpdate","Progress":"50"}', { kind: 'FrmwUpdate', switchFailed: [], sshAnswering: [], progress: null, final: false, failed: null, switchLeft: [], resent: 0 }],
    ['{"Cmd":"log","Line":"2026/01/02 10:11:12 Frmw Update: Success"}', { kind: 'log', line: '2026/01/02 10:11:12 Frmw Update: Success' }],
    ['{"Cmd":"log","Line":5}', { kind: 'log', line: null }],
    ['{"Cmd":"programEnding","Data":{"Why":"Ctrl+Break"}}', { kind: 'programEnding', why: 'Ctrl+Break' }],
    ['{"Cmd":"programEnding","Data":null}', { kind: 'programEnding', why: 'Ctrl+C' }],
    // what the page does not act on
    ['{"Cmd":"somethingNew","Data":1}', null],
    ['{"Cmd":"discoveryadd","Data":{}}', null],
    ['{"Data":{}}', null],
    ['not json', null],
    ['[]', null],
    ['null', null],
    ['5', null],
  ];
  const plain = (v) => JSON.parse(JSON.stringify(v, (k, x) => (x instanceof Uint8Array ? { bytes: [...x] } : x)));
  assert.deepEqual(cases.map(([text]) => [text, plain(p.decode(text))]), cases.map(([text, want]) => [text, plain(want)]));
});

test('an answer that came in one of the last two scans is the value decoded then', () => {
  const clear = '{"Cmd":"discoveryClear","Data":null}';
  const a = add({ Serial: 'T1L0000001', Ip: '10.77.0.9', Mask: b64('255.255.255.0'), Version: '1.8.5', Hostname: 'a', Identify: 0, Macs: [] });
  const b = add({ Serial: 'T1L0000002', Ip: '10.77.0.10', Mask: b64('255.255.255.0'), Version: '1.8.5', Hostname: 'b', Identify: 0, Macs: [] });
  p.decode(clear);
  const first = p.decode(a);
  let lastB = p.decode(b);
  // a answers in every scan; b misses one
  const seen = [];
  for (const bAnswers of [true, true, false, true, true]) {
    p.decode(clear);
    const aSame = p.decode(a) === first;
    if (!bAnswers) {
      seen.push([aSame, null]);
      continue;
    }
    const got = p.decode(b);
    seen.push([aSame, got === lastB]);
    assert.deepEqual(got, lastB);
    lastB = got;
  }
  assert.deepEqual(seen, [[true, true], [true, true], [true, null], [true, false], [true, true]]);
  // the same text is the same value, a new value for another text
  assert.notEqual(p.decode(a.replace('"a"', '"c"')), first);
});
