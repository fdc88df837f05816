'use strict';
// The device list's model in Node: the module file the page loads, imported as it is, fed
// decoded answers and scans as the page feeds it, with a view that writes down what it is told.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const WEB = path.join(__dirname, '..', '..', 'src', 'embed', 'web');
let L;
let P;
before(async () => {
  L = await import(pathToFileURL(path.join(WEB, 'frontPage-list.js')));
  P = await import(pathToFileURL(path.join(WEB, 'frontPage-protocol.js')));
});

const b64 = (dotted) => Buffer.from(dotted.split('.').map(Number)).toString('base64');
const M24 = b64('255.255.255.0');

// A decoded answer, as the page's list gets it.
const rec = (o) => P.device({ Serial: 'Z2L0000001', Ip: '10.77.0.70', Mask: M24, Version: '1.9.0', Hostname: 'h1', Identify: 0, Macs: [], ...o });

// A list against `ipNet` (a function: the chosen network at the time) with a view that notes
// what it is told, as [what, serial].
function listOf(ipNet = () => '10.77.0.1/24') {
  const told = [];
  const note = (what) => (e) => told.push(e ? [what, e.device.serial] : [what]);
  const view = Object.fromEntries(['added', 'changed', 'freshened', 'removed', 'moved', 'shownChanged', 'reordered', 'countsChanged'].map((w) => [w, note(w)]));
  const list = L.deviceList(ipNet, view);
  return { list, told };
}

const shown = (list) => list.entries().map((e) => [e.device.serial, e.device.ip, e.device.hostname]);

test('a device judged against the interface: the address marks, the mask length and the buttons', () => {
  const cases = [
    // interface, device address, mask (null: did not parse), [parts marked], mask length, ip, frmw, identify buttons
    ['192.168.1.5/24', '192.168.1.20', b64('255.255.0.0'), [], '16', true, true, true],
    ['192.168.1.5/16', '192.168.2.20', b64('255.255.255.0'), ['24'], '24', true, false, true],
    ['192.168.1.5/24', '10.0.0.7', b64('255.255.255.0'), ['10', '0', '0'], '24', true, false, true],
    ['192.168.1.5/24', '10.0.0.7', b64('255.255.255.255'), [], null, true, true, true],
    ['192.168.1.5/24', '192.168.1.20', null, ['?'], '?', true, false, true],
    ['192.168.1.5/24', '10.0.0.7', null, ['10', '0', '0', '?'], '?', true, false, true],
    ['10.0.0.1/24', '11.0.0.1', b64('255.0.0.0'), ['11', '8'], '8', true, false, true],
  ];
  const got = cases.map(([ipNet, ip, mask]) => {
    const d = L.judge(rec({ Ip: ip, Mask: mask }), ipNet);
    const marked = [];
    for (let i = 0; i < d.parts.length; i += 2) if (d.parts[i + 1]) marked.push(d.parts[i]);
    return [ipNet, ip, mask, marked, d.maskLen, d.ipButton, d.frmwButton, d.identifyButton];
  });
  assert.deepEqual(got, cases);
  // the buttons by version and host name
  const buttons = [['1.8.3', 'h'], ['1.8.4', 'h'], ['1.10.16', ''], ['', 'h']].map(([Version, Hostname]) => {
    const d = L.judge(rec({ Version, Hostname }), '10.77.0.1/24');
    return [Version, Hostname, d.ipButton, d.identifyButton];
  });
  assert.deepEqual(buttons, [['1.8.3', 'h', false, false], ['1.8.4', 'h', true, true], ['1.10.16', '', true, false], ['', 'h', false, false]]);
});

test('repeated answers for a serial: which one the list shows', () => {
  const cases = [
    // [first answer, second answer, what stays: address and name]
    ['fitting, then an error mark', {}, { Ip: '10.77.9.70', Hostname: 'h2' }, ['10.77.0.70', 'h1']],
    ['an error mark, then fitting', { Ip: '10.77.9.70' }, { Hostname: 'h2' }, ['10.77.0.70', 'h2']],
    ['host name, then none', {}, { Hostname: '', Ip: '10.77.0.71' }, ['10.77.0.70', 'h1']],
    ['none, then a host name', { Hostname: '' }, { Ip: '10.77.0.71' }, ['10.77.0.71', 'h1']],
    ['an earlier mark stays', { Ip: '11.77.0.70' }, { Ip: '10.78.0.70', Hostname: 'h2' }, ['11.77.0.70', 'h1']],
    ['a later mark is replaced', { Ip: '10.78.0.70' }, { Ip: '11.77.0.70', Hostname: 'h2' }, ['11.77.0.70', 'h2']],
    ['a mask that did not parse, then one that did', { Mask: null }, { Hostname: 'h2' }, ['10.77.0.70', 'h2']],
  ];
  const got = cases.map(([name, a, b]) => {
    const { list } = listOf();
    list.add(rec(a));
    list.add(rec(b));
    return [name, shown(list).map(([, ip, host]) => [ip, host])];
  });
  assert.deepEqual(got, cases.map(([name, , , stays]) => [name, [stays]]));
});

test('an answer the list shows already only freshens its device, unless the interface changed', () => {
  let ipNet = '10.77.0.1/24';
  const { list, told } = listOf(() => ipNet);
  const text = JSON.stringify({ Cmd: 'discoveryAdd', Data: { Serial: 'Z2L0000001', Ip: '10.77.1.70', Mask: b64('255.255.0.0'), Version: '1.9.0', Hostname: 'h', Identify: 0, Macs: [] } });
  list.add(P.decode(text).device);
  const judged = list.entries()[0].device;
  list.clear();
  told.length = 0;
  list.add(P.decode(text).device);
  assert.deepEqual(told, [['freshened', 'Z2L0000001']]);
  assert.equal(list.entries()[0].device, judged);
  // the same answer against a /16: judged again, the address fits now
  ipNet = '10.77.0.1/16';
  told.length = 0;
  list.add(P.decode(text).device);
  assert.deepEqual(told, [['changed', 'Z2L0000001']]);
  assert.equal(list.entries()[0].device.frmwButton, true);
});

test('devices that stop answering go at the second scan after their last answer', () => {
  const { list, told } = listOf();
  const serials = ['T1L0000001', 'T1L0000002', 'T1L0000003'];
  serials.forEach((s, i) => list.add(rec({ Serial: s, Ip: `10.77.0.${10 + i}` })));
  const scan = (answering) => {
    told.length = 0;
    list.clear();
    answering.forEach((s) => list.add(rec({ Serial: s, Ip: `10.77.0.${10 + serials.indexOf(s)}` })));
    return [list.entries().map((e) => [e.device.serial, e.fresh]), told.filter(([w]) => w === 'removed').map(([, s]) => s)];
  };
  // 2 and 3 stop answering together, 1 goes on
  assert.deepEqual(scan(['T1L0000001']), [[['T1L0000001', true], ['T1L0000002', false], ['T1L0000003', false]], []]);
  assert.deepEqual(scan(['T1L0000001']), [[['T1L0000001', true]], ['T1L0000002', 'T1L0000003']]);
  assert.deepEqual(list.counts(), [1, 1]);
  // a device back after it went is a new arrival
  assert.deepEqual(scan(['T1L0000003', 'T1L0000001']), [[['T1L0000001', true], ['T1L0000003', true]], []]);
});

test('the list in address order, or in a column\'s', () => {
  const { list, told } = listOf(() => '192.168.1.5/24');
  const ips = ['192.168.1.10', '192.168.1.9', '10.0.0.1', '192.168.1.100', '192.168.2.1', '192.168.1.9'];
  ips.forEach((ip, i) => list.add(rec({ Serial: `Z2ORDER00${i}`, Ip: ip, Hostname: `h${5 - i}` })));
  const serials = () => list.entries().map((e) => e.device.serial);
  assert.deepEqual(serials(), ['Z2ORDER002', 'Z2ORDER001', 'Z2ORDER005', 'Z2ORDER000', 'Z2ORDER003', 'Z2ORDER004']);
  // a device with a new address goes after the devices already at that address
  told.length = 0;
  list.add(rec({ Serial: 'Z2ORDER002', Ip: '192.168.1.9', Hostname: 'h3' }));
  assert.deepEqual(serials(), ['Z2ORDER001', 'Z2ORDER005', 'Z2ORDER002', 'Z2ORDER000', 'Z2ORDER003', 'Z2ORDER004']);
  assert.deepEqual(told, [['changed', 'Z2ORDER002'], ['moved', 'Z2ORDER002']]);
  // by name, both ways; back to the address order
  list.setSort('name', false);
  assert.deepEqual(list.entries().map((e) => e.device.hostname), ['h0', 'h1', 'h2', 'h3', 'h4', 'h5']);
  list.setSort('name', true);
  assert.deepEqual(list.entries().map((e) => e.device.hostname), ['h5', 'h4', 'h3', 'h2', 'h1', 'h0']);
  // the devices by address whatever the sort (what "Update several…" offers)
  assert.deepEqual(list.shownByAddress().map((d) => d.serial), ['Z2ORDER001', 'Z2ORDER005', 'Z2ORDER002', 'Z2ORDER000', 'Z2ORDER003', 'Z2ORDER004']);
  list.setSort(null, false);
  assert.deepEqual(serials(), ['Z2ORDER001', 'Z2ORDER005', 'Z2ORDER002', 'Z2ORDER000', 'Z2ORDER003', 'Z2ORDER004']);
});

test('the filter: what is shown and counted, and what it tells the view', () => {
  const { list, told } = listOf();
  list.add(rec({ Serial: 'T1L0000001', Ip: '10.77.0.9', Version: '1.8.5', Hostname: 'tovi-9' }));
  list.add(rec({ Serial: 'Z3L0000002', Ip: '10.77.0.20', Version: '1.10.16', Hostname: 'zuro-20' }));
  list.add(rec({ Serial: 'QQL0000003', Ip: '10.77.0.50', Version: '1.9.1', Hostname: 'odd' }));
  const cases = [
    // filter, shown serials
    ['', ['T1L0000001', 'Z3L0000002', 'QQL0000003']],
    ['zuro', ['Z3L0000002']],
    ['unknown', ['QQL0000003']],
    ['below 1.10.16', ['T1L0000001', 'QQL0000003']],
    ['10.77.0.2', ['Z3L0000002']],
    ['nothing', []],
  ];
  const got = cases.map(([text]) => {
    list.setFilter(text);
    return [text, list.devices(true).map((d) => d.serial)];
  });
  assert.deepEqual(got, cases);
  assert.deepEqual([list.counts(), list.filtered()], [[0, 3], true]);
  // a device that comes to meet the filter is shown at once
  list.setFilter('odd');
  told.length = 0;
  list.add(rec({ Serial: 'T1L0000001', Ip: '10.77.0.9', Version: '1.8.5', Hostname: 'oddly' }));
  assert.deepEqual(told, [['changed', 'T1L0000001'], ['shownChanged', 'T1L0000001'], ['countsChanged']]);
  assert.deepEqual(list.counts(), [2, 3]);
});

test('the identification the user switched holds during the scan that runs, then the device tells', () => {
  const { list } = listOf();
  list.add(rec({ Identify: 0 }));
  const state = () => list.entries()[0].device.identify;
  const seen = [];
  // on: an answer of the scan that was running still says off; the next scan's says on
  list.identifyPressed('Z2L0000001', true);
  seen.push(state());
  list.add(rec({ Identify: 0 }));
  seen.push(state());
  list.clear();
  list.add(rec({ Identify: 1 }));
  seen.push(state());
  // off, and the device did not take the command: the next scan shows it still on
  list.identifyPressed('Z2L0000001', false);
  seen.push(state());
  list.add(rec({ Identify: 1 }));
  seen.push(state());
  list.clear();
  list.add(rec({ Identify: 1 }));
  seen.push(state());
  assert.deepEqual(seen, [true, true, true, false, false, true]);
});

test('whether a device answered since the last scan began, with a version', () => {
  const { list } = listOf();
  list.add(rec({ Version: '1.8.5' }));
  const cases = [];
  const ask = (what) => cases.push([what, list.answeredWith('Z2L0000001', '1.10.16')]);
  ask('old version');
  list.clear();
  ask('not answered yet');
  list.add(rec({ Version: '1.10.16' }));
  ask('answered with it');
  assert.deepEqual(cases, [['old version', false], ['not answered yet', false], ['answered with it', true]]);
  assert.equal(list.answeredWith('Z2L0000009', '1.10.16'), false);
});
