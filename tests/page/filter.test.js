'use strict';
// The device list's filter and sort orders, in Node: the module file the page loads, imported as
// it is, against tables of cases.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

let f;
before(async () => {
  f = await import(pathToFileURL(path.join(__dirname, '..', '..', 'src', 'embed', 'web', 'frontPage-filter.js')));
});

test('a filter text: words and version conditions', () => {
  const cases = [
    // text, words, conditions
    ['', [], []],
    ['   ', [], []],
    ['Tovi', ['tovi'], []],
    ['tovi  10.77.0.', ['tovi', '10.77.0.'], []],
    ['below 1.10.16', [], [['<', '1.10.16']]],
    ['BELOW 1.10.16', [], [['<', '1.10.16']]],
    ['above 1.8', [], [['>', '1.8']]],
    ['<1.8.4', [], [['<', '1.8.4']]],
    ['< 1.8.4', [], [['<', '1.8.4']]],
    ['<=1.8.4 >=1.7', [], [['<=', '1.8.4'], ['>=', '1.7']]],
    ['>1', [], [['>', '1']]],
    ['= 1.8.5 tovi', ['tovi'], [['=', '1.8.5']]],
    ['below 1.10.', [], [['<', '1.10']]], // a dot the user goes on from
    ['below', [], []], // the version still to come
    ['tovi <', ['tovi'], []],
    ['below abc', ['below', 'abc'], []], // no version: ordinary words
    ['<abc', ['<abc'], []],
    ['below 1..2', ['below', '1..2'], []],
    ['belowish 1.8', ['belowish', '1.8'], []],
  ];
  for (const [text, words, conds] of cases) {
    const got = f.parseFilter(text);
    assert.deepEqual([got.words, got.conditions.map((c) => [c.op, c.version]), got.empty], [words, conds, !words.length && !conds.length], JSON.stringify(text));
  }
});

test('which devices a filter shows', () => {
  const dev = (name, address, serial, version, types) => ({ name, address, serial, version, types });
  const tovi = dev('Tovi-Nine', '10.77.0.9', 'T1L0000003', '1.8.3', ['T1', 'Tovi']);
  const noVersion = dev('', '10.77.0.40', 'W1L0000004', '', ['W1', 'Wrenx']);
  const oddVersion = dev('wx', '10.77.0.50', 'WXL0000005', '1.9.x', ['WX', 'Wrenx']);
  const unknown = dev('odd', '10.77.0.60', '', '1.10.16', ['unknown', 'undefined']);
  const cases = [
    ['tovi', tovi, true], ['NINE', tovi, true], ['t1', tovi, true], ['10.77.0.9', tovi, true], ['l0000003', tovi, true],
    ['wrenx', tovi, false], ['tovi nine', tovi, true], ['tovi zuro', tovi, false],
    ['below 1.8.4', tovi, true], ['below 1.8.3', tovi, false], ['<=1.8.3', tovi, true], ['=1.8.3', tovi, true], ['>1.8', tovi, true],
    ['above 1.8.3', tovi, false], ['>=1.8.3.0', tovi, false], // 1.8.3 is older than 1.8.3.0
    ['below 1.10.16', noVersion, false], ['above 0', noVersion, false], ['wrenx', noVersion, true],
    ['below 2', oddVersion, false], ['above 1', oddVersion, false], ['1.9.x', oddVersion, false], // versions are no words
    ['unknown', unknown, true], ['undefined', unknown, true], ['>=1.10.16 odd', unknown, true],
    ['', tovi, true], ['', noVersion, true],
  ];
  for (const [text, d, want] of cases) assert.equal(f.matches(f.parseFilter(text), d), want, `${JSON.stringify(text)} on ${d.name || d.serial}`);
});

test('sort orders: by a column either way, what has no value last, ties in the list\'s own order', () => {
  // the list's own order is by address (0 for none), then by arrival
  const d = (id, type, name, ip, addressKey, version, serial, seq) => ({ id, type, name, ip, addressKey, version, serial, seq });
  const list = [
    d('a', 'Z2', 'zuro-10', '10.0.0.5', 5, '1.10.16', 'Z2A', 0),
    d('b', 'T1', 'Zuro-9', '10.0.0.7', 7, '1.8.3', 'T1B', 1),
    d('c', 'T1', 'tovi', '10.0.0.6', 6, '1.8.3', 'T1C', 2),
    d('d', '', '', '', 0, '', '', 3),
    d('e', 'W1', 'alpha', '10.0.0.6', 6, '1.9.x', 'W1E', 4),
  ];
  const order = (column, descending) => [...list].sort((x, y) => f.compareBy(column, descending, x, y)).map((x) => x.id).join('');
  const cases = [
    [null, false, 'daceb'],
    ['address', false, 'acebd'], ['address', true, 'bcead'], // equal addresses (c, e) in their order of arrival
    ['name', false, 'ecbad'], ['name', true, 'abced'], // any case; numbers in names as numbers: Zuro-9 before zuro-10
    ['version', false, 'cbade'], ['version', true, 'acbde'], // none (d) and not numbers (e) last
    ['serial', false, 'bcead'], ['serial', true, 'aecbd'],
    ['type', false, 'cbead'], ['type', true, 'aecbd'],
  ];
  for (const [column, descending, want] of cases) assert.equal(order(column, descending), want, `${column} ${descending}`);
});
