'use strict';
// The page's routines for addresses, masks, versions, type codes and CSV fields, in Node: the
// module file the page loads, imported as it is, against tables of cases.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const WEB = path.join(__dirname, '..', '..', 'src', 'embed', 'web');
let net;
before(async () => {
  net = await import(pathToFileURL(path.join(WEB, 'frontPage-net.js')));
});

// Runs f over the cases' inputs and compares the results with the cases' last members.
function table(cases, f) {
  const got = cases.map((c) => [...c.slice(0, -1), f(...c.slice(0, -1))]);
  assert.deepEqual(got, cases);
}

test('addresses: dotted text to bytes and numbers and back', () => {
  table([
    ['10.77.0.1', [10, 77, 0, 1]],
    ['255.255.255.0', [255, 255, 255, 0]],
    ['1.2.3', [1, 2, 3]],
    ['256.1.x.-1', [0, 1, 0, 255]], // each piece as a byte, what does not read as a number as 0
    ['', [0]],
  ], (t) => [...net.strIpToIntArray(t)]);
  table([
    [[10, 77, 0, 1], 0x0a4d0001],
    [[255, 255, 255, 255], 0xffffffff],
    [[192, 168, 1], 0xc0a801],
    [[], 0],
  ], (b) => net.ip2long(b));
  table([
    [0x0a4d0001, [10, 77, 0, 1]],
    [0xffffffff, [255, 255, 255, 255]],
    [0, [0, 0, 0, 0]],
  ], (n) => net.long2ip(n));
  table([
    ['10.77.1.20', 0x0a4d0114],
    ['10.77.1.20 /24', 0x0a4d0114],
    ['192.168.1.9', 0xc0a80109],
  ], (t) => net.addressKey(t));
  // the list's quick reading of an address is the same as the long way, whatever the text
  for (const t of ['10.77.4.1', '255.255.255.255', '0.0.0.0', '1.2.3.256', '1.2.3.999', '01.002.3.4', '1.2.3', '1.2.3.4.5',
    '', '.', '1..2.3', '1.2.3.', ' 1.2.3.4', '1.2.3.4 ', '-1.2.3.4', '1.2.3.x', '1234.1.1.1', '1.2.3.4/24', '::1']) {
    assert.equal(net.dottedToLong(t), net.ip2long(net.strIpToIntArray(t)), JSON.stringify(t));
  }
  table([
    ['////AA==', [255, 255, 255, 0]],
    ['/////w==', [255, 255, 255, 255]],
    ['CgAAAQ==', [10, 0, 0, 1]],
  ], (t) => [...net.base64ToIntArray(t)]);
  assert.throws(() => net.base64ToIntArray('not base64!'));
});

test('address and mask patterns', () => {
  table([
    ['100.1.1.1', true, true], ['0.1.1.1', false, false], ['1.1.1.255', false, true], ['192.168.1', false, false],
    ['1.2.3.255', false, true], ['255.255.255.0', false, true], ['254.254.254.254', true, true],
    ['01.2.3.4', true, true], ['001.2.3.4', false, false], ['10.001.0.1', true, true], ['1.2.3.256', false, false],
    ['1.2.3.4 ', false, false], ['1..2.3', false, false], ['1234.1.1.1', false, false], ['', false, false],
  ].map(([t, ip, mask]) => [t, [ip, mask]]), (t) => [net.validateAddress(t, net.regIp), net.validateAddress(t, net.regSubnet)]);
});

test('masks: lengths, dotted forms, contiguity, networks', () => {
  table([
    [0xffffff00, 24], [0xfffffc00, 22], [0x80000000, 1], [0, 0], [0xffffffff, -1],
    [0xff00ff00, 8], // the position of the first zero bit
  ], (m) => net.longMaskToSize(m));
  table([
    [24, '255.255.255.0'], [22, '255.255.252.0'], [1, '128.0.0.0'], [32, '255.255.255.255'], [0, '0.0.0.0'], [-3, '0.0.0.0'], [40, '255.255.255.255'],
  ], (n) => net.sizeToDottedMask(n));
  table([
    ['255.255.255.0', true], ['255.255.254.0', true], ['255.255.255.255', true], ['0.0.0.0', true],
    ['255.0.255.0', false], ['255.255.255.1', false], ['0.255.255.255', false],
  ], (t) => net.isContiguousMask(t));
  table([
    ['10.77.4.254/22', { ip: 0x0a4d04fe, size: 22, mask: 0xfffffc00 }],
    ['192.168.1.5/24', { ip: 0xc0a80105, size: 24, mask: 0xffffff00 }],
    ['10.0.0.1', { ip: 0x0a000001, size: 0, mask: 0 }],
    ['', { ip: 0, size: 0, mask: 0 }],
  ], (t) => ({ ...net.parseIpNet(t) }));
  // the same text gives the same network, whatever came between
  assert.equal(net.parseIpNet('10.1.0.1/16').size, 16);
  table([
    ['10.77.7.250', '10.77.4.254/22', false],
    ['10.77.8.1', '10.77.4.254/22', true],
    ['169.254.1.151', '192.168.1.5/24', true],
    ['192.168.1.201', '192.168.1.5/24', false],
    ['8.8.8.8', '10.0.0.1/0', false],
  ], (a, n) => net.isOutside(a, net.parseIpNet(n)));
});

test('versions: group by group as numbers', () => {
  table([
    ['1.10.16', '1.8.5', 1], ['1.8.5', '1.10.16', -1], ['1.8.4', '1.8.4', 0], ['1.8', '1.8.0', -1],
    ['1.8.0', '1.8', 1], ['', '0', 0], ['', '1', -1], ['1.x.0', '1.x.0', -1], ['1.8.5', '1.8.a', -1], ['1.8.a', '1.8.5', -1],
    ['2', '1.99.99', 1], ['1.8.10', '1.8.9', 1], ['01.8', '1.8', 0],
  ], (a, b) => Math.sign(net.vercmp(a, b)));
  // the magnitude: where the first difference is
  table([['1.8.5', '1.10.16', -2], ['1.8', '1.8.0', -3], ['2.0', '1.0', 1]], (a, b) => net.vercmp(a, b));
  table([['1.10.16', true], ['7', true], ['', false], ['1.8.', false], ['1..8', false], ['v1.8', false], ['1.8 ', false]], (t) => net.isPlainVersion(t));
  table([
    ['1.8.3', '1.10.16', 'T1A0000001', true], ['1.10.16', '1.8.3', 'Z2A0000001', true], ['1.8.5', '1.10.16', 'W1A0000001', false],
    ['1.8.4', '1.8.5', 'W2A0000001', true], ['1.8.3', '1.10.16', 'QQA0000001', false], ['1.8.3', '1.10.16', '', false],
  ], (from, to, serial) => net.crossesSwitchBoundary(from, to, serial));
  table([['T1A0000001', 'T1'], ['\ufffd'.repeat(10), '\ufffd\ufffd'], ['W', 'W'], ['', '']], (s) => net.typeCodeOf(s));
});

test('CSV fields, device fields and file names', () => {
  table([
    ['plain', 'plain'], ['', ''], [null, ''], [undefined, ''], [17, '17'],
    ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['two\nlines', '"two\nlines"'], ['cr\r', '"cr\r"'],
    [' lead', '" lead"'], ['trail ', '"trail "'], ['in side', 'in side'],
  ], (v) => net.csvField(v));
  assert.equal(net.csvText([['A', 'B'], ['x,y', '']]), '\ufeffA,B\r\n"x,y",\r\n');
  table([
    ['AhpLAAEC', '02:1a:4b:00:01:02'], ['', ''], ['not base64!', 'not base64!'],
  ], (t) => net.macText(t));
  table([
    [[255, 255, 255, 0], '255.255.255.0'], [[255, 255, 255, 255], ''], [null, ''], [[255, 255, 0], ''],
  ], (b) => net.maskText(b && Uint8Array.from(b)));
  table([
    ['kw-abc', 'kw-abc'], ['Ethernet 2', 'Ethernet_2'], ['../x', '.._x'], ['///', 'none'], ['Wi-Fi (5 GHz)', 'Wi-Fi_5_GHz'],
  ], (t) => net.nameSafe(t));
  const d = new Date(2026, 10, 1, 3, 5, 9);
  assert.deepEqual([net.localStamp(d, false), net.localStamp(d, true)], ['2026-11-01 03:05:09', '2026-11-01_0305']);
});
