'use strict';
// The dialogs in Chromium with the page's WebSocket answered by the test: the page comes from the
// real program, but what the program would answer is fed to the page message by message, in
// the orders that matter (answers of a closed dialog, a late "off", answers that never come, the
// two 100s of an update, a failure), and every step checks Update, the close mark and the bar.
// Also here: the keyboard (names, focus, Enter and Escape), the rest of the page being inert
// while a dialog is open, copying serials, and the accessibility check.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const { AxeBuilder } = require('@axe-core/playwright');
const { setUp } = require('../lib/setup');
const { mockedPage: mockedPageOf } = require('./browser');

const NBSP = '\u00a0';
const IFACE = { Name: 'kw0', IpNet: '10.77.0.1/24' };
const MASK24 = '////AA==';
const dev = (Serial, Ip, Version, Hostname, Identify = 0) => ({ Serial, Ip, Mask: MASK24, Version, Hostname, Identify, Macs: [] });
const ZURO = dev('Z2D0000001', '10.77.0.21', '1.8.5', 'zuro-a');
const TOVI = dev('T1D0000002', '10.77.0.22', '1.8.3', 'tovi-b');
const WRENX = dev('W1D0000003', '10.77.0.23', '1.10.16', 'wrenx-c', 1);
const DEVICES = [ZURO, TOVI, WRENX];
const FILES = {
  Z2: { 'Zuro_Frmw_1.10.16.hex': '1.10.16', 'Zuro_Frmw_1.8.0.hex': '1.8.0' },
  T1: { 'Tovi_Frmw_1.10.16.hex': '1.10.16', 'Tovi_Frmw_1.8.3.hex': '1.8.3' },
  W1: { 'Wrenx_Frmw_1.7.5.hex': '1.7.5' },
};

// What the program sends, by kind.
const files = (type) => ({ Cmd: 'FrmwFiles', Data: FILES[type] });
const sm = (IP) => ({ Cmd: 'ServiceMode', IP });
const fu = (Progress) => ({ Cmd: 'FrmwUpdate', Progress });
const last = (Progress) => ({ Cmd: 'FrmwUpdate', Progress, Final: true });
const END = { Cmd: 'addressList', Data: [IFACE] }; // the answer to the page's end marker

const bed = setUp(net, { browser: true });
let browser;
before(async () => ({ browser } = await bed.ready));

// A page whose WebSocket the test answers (mockedPage of browser.js), with the interface list
// and the devices fed in.
const mockedPage = ({ list = [IFACE], devices = DEVICES } = {}) => mockedPageOf(browser, { list, devices, end: END, summary });

function summary(m) {
  const { Cmd, Data } = m.Payload;
  switch (Cmd) {
    case 'ServiceMode': return `ServiceMode ${Data.Serial} ${Data.On}`;
    case 'getFrmwFiles': return `getFrmwFiles ${Data.Type}`;
    case 'frmwUpdate': return `frmwUpdate ${Data.Ip} ${Data.File} ${Data.FileVer}`;
    case 'identify': return `identify ${Data.Serial} ${Data.On}`;
    case 'changeip': return `changeip ${Data.Serial} ${Data.Ip} ${Data.Mask}`;
    case 'addManualIp': return `addManualIp ${Data.Ip}`;
    default: return Cmd;
  }
}

const frmwState = (page) => page.evaluate(() => ({
  shown: getComputedStyle(document.querySelector('.modalFrmw')).visibility === 'visible',
  update: !document.getElementById('btn-getFrmwSub').disabled,
  closable: !document.getElementById('close-frmw').classList.contains('disabled'),
  bar: document.getElementById('frmwProgress').textContent,
  width: document.getElementById('frmwProgress').style.width,
  serial: document.getElementById('modalFrmwdevSerial').textContent,
  version: document.getElementById('modalFrmwdevVersion').textContent,
  choice: document.querySelector('.modalFrmw .select__trigger span').textContent,
  note: document.getElementById('frmwNote').classList.contains('hide') ? '' : document.getElementById('frmwNote').textContent,
  noteHead: document.getElementById('frmwNote').textContent.split('\n')[0],
}));

const frmwButton = (serial) => `button[aria-label="Update firmware of ${serial}"]`;
const ipButton = (serial) => `button[aria-label="Change IP of ${serial}"]`;

describe('the firmware dialog, message by message', () => {
  // Steps: ['open', serial], ['in', msg], ['update'], ['escape'], each with the state expected
  // after it (members of frmwState; `bar` without its leading no-break space); ['sent', [...]]:
  // what the page sent since the last such step, scans aside; ['scans', n]: the page sent at
  // least n scans since then.
  const S = (update, closable, bar, more = {}) => ({ update, closable, bar, ...more });
  const ENTERING = S(false, true, 'Entering service mode...');
  const READY = S(true, true, '0%', { width: '0%' });
  const REBOOTING = S(false, false, 'Rebooting...', { width: '0%' });
  const running = (p, bar = `${p}%`) => S(false, false, bar, { width: `${p}%` });
  const SUCCESS = S(false, false, 'Success', { width: '100%' });
  const FAILED = (width) => S(true, true, 'Failed \u2013 see the program\'s console', { width });
  const NO_SERVICE = S(false, true, 'Service mode failed \u2013 see the program\'s console');
  const REFUSED = S(false, true, 'In service mode from another page', {
    note: 'Another page holds this device in service mode; nothing was changed. Close this dialog: once that page has closed, the device can be taken over here.',
  });
  const ZON = ['getFrmwFiles Z2', `ServiceMode ${ZURO.Serial} on`, 'getAddressList'];
  const ZOFF = [`ServiceMode ${ZURO.Serial} off`, 'getAddressList'];
  const TON = ['getFrmwFiles T1', `ServiceMode ${TOVI.Serial} on`, 'getAddressList'];
  const readyZuro = [['open', ZURO.Serial, ENTERING], ['in', files('Z2'), ENTERING], ['in', sm('10.77.0.200'), READY], ['in', END, READY], ['sent', ZON]];
  const zuroUpdate = ['frmwUpdate 10.77.0.200 Zuro_Frmw_1.10.16.hex 1.10.16', 'getAddressList'];

  const cases = [
    ['answers in order; the last block\'s 100 is not the end; "Success" at the last message', [
      ...readyZuro,
      ['update', REBOOTING], ['sent', zuroUpdate],
      ['in', fu(0), running(0)], ['in', fu(50), running(50)], ['in', fu(100), running(100)],
      ['escape', { ...running(100), shown: true }],
      ['in', last(100), { ...SUCCESS, version: '1.10.16', choice: '' }], ['in', END, SUCCESS],
      // after "Success", the scan that confirms the device (the mocked program answers scans
      // itself; they are left out of the 'sent' lists)
      ['escape', { ...SUCCESS, shown: true }], ['scans', 1], ['sent', []],
    ]],
    ['an update across 1.8.5 names the switch work between the two 100s', [
      ['open', TOVI.Serial, ENTERING], ['in', files('T1'), ENTERING], ['in', sm('10.77.0.201'), READY], ['in', END, READY],
      ['update', REBOOTING], ['in', fu(100), running(100, 'Reconfiguring the switch...')],
      ['in', last(100), { ...SUCCESS, version: '1.10.16' }], ['in', END, SUCCESS],
      ['sent', [...TON, 'frmwUpdate 10.77.0.201 Tovi_Frmw_1.10.16.hex 1.10.16', 'getAddressList']],
    ]],
    ['answers of a dialog closed at once, and its late "off", reach the next dialog and change nothing', [
      ['open', ZURO.Serial, ENTERING], ['escape', { shown: false }],
      ['open', TOVI.Serial, { ...ENTERING, serial: TOVI.Serial }],
      ['sent', [...ZON, ...ZOFF, ...TON]],
      ['in', files('Z2'), { ...ENTERING, choice: '' }],
      ['in', sm('10.77.0.200'), ENTERING], ['in', END, ENTERING],
      ['in', sm('10.77.0.200'), ENTERING], ['in', END, ENTERING],
      ['in', files('T1'), { ...ENTERING, choice: '1.10.16' }],
      ['in', sm('10.77.0.201'), READY], ['in', END, READY],
      ['update', REBOOTING], ['sent', ['frmwUpdate 10.77.0.201 Tovi_Frmw_1.10.16.hex 1.10.16', 'getAddressList']],
    ]],
    ['the service address before the catalogue: Update waits for a chosen version', [
      ['open', ZURO.Serial, ENTERING], ['in', sm('10.77.0.200'), S(false, true, '0%', { choice: '' })],
      ['in', files('Z2'), { ...READY, choice: '1.10.16' }], ['in', END, READY],
    ]],
    ['service mode without an answer: the bar says so; closing sends "off"', [
      ['open', ZURO.Serial, ENTERING], ['in', files('Z2'), ENTERING], ['in', END, NO_SERVICE],
      ['escape', { shown: false }], ['sent', [...ZON, ...ZOFF]],
    ]],
    ['a failed transfer: its 0 is a percentage, the last message ends it; then closing works', [
      ...readyZuro, ['update', REBOOTING],
      ['in', fu(0), running(0)], ['in', fu(1), running(1)], ['in', fu(0), running(0)],
      ['in', last(1), { ...FAILED('1%'), version: '1.8.5' }], ['in', END, FAILED('1%')],
      ['escape', { shown: false }], ['sent', [...zuroUpdate, ...ZOFF]],
    ]],
    ['the reboot failed (0), the transfer went through: "Success"', [
      ...readyZuro, ['update', REBOOTING],
      ['in', fu(0), running(0)], ['in', fu(39), running(39)], ['in', fu(78), running(78)], ['in', fu(100), running(100)],
      ['in', last(100), SUCCESS],
    ]],
    ['the command ended without any message (no file to open): failed, Update works again', [
      ...readyZuro, ['update', REBOOTING], ['in', fu(0), running(0)], ['in', END, FAILED('0%')],
      ['update', REBOOTING], ['in', END, FAILED('0%')],
      ['sent', [...zuroUpdate, ...zuroUpdate]],
    ]],
    ['a program that does not mark its last message: the end marker ends the update', [
      ...readyZuro, ['update', REBOOTING],
      ['in', fu(50), running(50)], ['in', fu(100), running(100)], ['in', fu(100), running(100)], ['in', END, SUCCESS],
    ]],
    ['service mode refused because another page holds the device: the bar and the note say so; closing works', [
      ['open', ZURO.Serial, ENTERING], ['in', files('Z2'), ENTERING],
      ['in', { Cmd: 'ServiceMode', IP: '', Refused: 'in service mode from another page' }, REFUSED], ['in', END, REFUSED],
      ['escape', { shown: false }], ['sent', [...ZON, ...ZOFF]],
    ]],
    ['a switch that did not take a line: the failed step in the bar, the switch, the line and its answer in the note', [
      ['open', TOVI.Serial, ENTERING], ['in', files('T1'), ENTERING], ['in', sm('10.77.0.201'), READY], ['in', END, READY],
      ['update', REBOOTING], ['in', fu(100), running(100, 'Reconfiguring the switch...')],
      ['in', { ...last(100), Failed: 'switch', SwitchFailed: [{ Ip: TOVI.Ip, Step: 'the line "n 0"', Reason: 'the switch answered "Error: Bad command"' }] },
        S(false, true, 'Switch reconfiguration failed', {
          width: '100%', version: '1.10.16', choice: '',
          note: 'The new firmware is on the device, but its switch was not brought in line: see the lines below.\n'
            + `Switch ${TOVI.Ip} failed at the line "n 0": the switch answered "Error: Bad command".`,
        })],
    ]],
    ['after "Success": the SSH servers that answer, never a word of the key', [
      ...readyZuro, ['update', REBOOTING], ['in', fu(100), running(100)],
      ['in', { ...last(100), SshAnswering: ['10.77.0.21', '10.77.0.22'] }, { ...SUCCESS, noteHead: 'SSH servers answering at 10.77.0.21 and 10.77.0.22.' }],
    ]],
    ['after "Success": a switch left as it was because the serial has no model letter', [
      ...readyZuro, ['update', REBOOTING], ['in', fu(100), running(100)],
      ['in', { ...last(100), SwitchLeft: [{ Ip: '10.77.0.21', Why: 'no model letter' }] }, {
        ...SUCCESS,
        noteHead: 'The switch at 10.77.0.21 was left as it was: the device\'s serial has no model letter (it was never programmed), so no switch script fits it.',
      }],
    ]],
    ['no fitting image: Update stays disabled and the bar says why; Enter sends nothing', [
      ['open', WRENX.Serial, ENTERING], ['in', files('W1'), ENTERING], ['in', sm('10.77.0.202'), S(false, true, 'No firmware image fits this device')],
      ['in', END, S(false, true, 'No firmware image fits this device')],
      ['enter', S(false, true, 'No firmware image fits this device')],
      ['sent', ['getFrmwFiles W1', `ServiceMode ${WRENX.Serial} on`, 'getAddressList']],
    ]],
  ];

  for (const [name, steps] of cases) {
    test(name, async () => {
      const p = await mockedPage();
      try {
        let from = p.sent.length;
        for (const [i, step] of steps.entries()) {
          const [kind, arg, expected] = step;
          const where = `step ${i} ${JSON.stringify(step.slice(0, 2))}`;
          if (kind === 'sent') {
            const got = await p.sentSince(from, arg.length);
            assert.deepEqual(got, arg, where);
            from = p.sent.length;
            continue;
          }
          if (kind === 'scans') {
            const scans = () => p.sent.slice(from).filter((m) => m.Payload.Cmd === 'discoverAll').length;
            await p.untilSent(() => scans() >= arg, 20000);
            continue;
          }
          let want = arg;
          if (kind === 'open') {
            await p.page.click(frmwButton(arg));
            want = expected;
          } else if (kind === 'in') {
            await p.feed(arg);
            want = expected;
          } else if (kind === 'update') {
            await p.page.click('#btn-getFrmwSub');
          } else if (kind === 'escape') {
            await p.page.keyboard.press('Escape');
          } else if (kind === 'enter') {
            await p.page.keyboard.press('Enter');
          }
          const st = await frmwState(p.page);
          const picked = Object.fromEntries(Object.keys(want).map((k) => [k, k === 'bar' ? st.bar.replace(/^\u00a0/, '') : st[k]]));
          assert.deepEqual(picked, want, `${where}: ${JSON.stringify(st)}`);
          if (want.shown !== false) assert.equal(st.shown, true, where);
        }
      } finally {
        await p.page.close();
      }
    });
  }
});

describe('keyboard', () => {
  test('Tab reaches the row buttons by name; focus goes into a dialog and back to its button', async () => {
    const p = await mockedPage();
    try {
      const names = await p.page.$$eval('#data button', (bs) => bs.map((b) => [b.getAttribute('aria-label'), b.getAttribute('aria-pressed')]));
      assert.deepEqual(names, [
        [`Change IP of ${ZURO.Serial}`, null], [`Update firmware of ${ZURO.Serial}`, null], [`Identify ${ZURO.Serial}`, 'false'],
        [`Update firmware of ${TOVI.Serial}`, null],
        [`Change IP of ${WRENX.Serial}`, null], [`Update firmware of ${WRENX.Serial}`, null], [`Identify ${WRENX.Serial}`, 'true'],
      ]);
      const focused = () => p.page.evaluate(() => {
        const a = document.activeElement;
        return a ? a.getAttribute('aria-label') || a.id || a.className : null;
      });
      // from the top of the page, Tab goes through the tools panel to the rows
      let seen = [];
      for (let i = 0; i < 30 && !seen.includes(`Change IP of ${WRENX.Serial}`); i++) {
        await p.page.keyboard.press('Tab');
        seen.push(await focused());
      }
      assert.ok(seen.includes('select__trigger'), seen.join(' | '));
      assert.ok(seen.includes('Manual IP to add'), seen.join(' | '));
      assert.ok(seen.includes(`Update firmware of ${TOVI.Serial}`), seen.join(' | '));

      // the IP dialog: focus in the address box; Escape closes and gives the focus back
      const from = p.sent.length;
      await p.page.keyboard.press('Enter');
      assert.equal(await focused(), 'chgIp');
      assert.equal(await p.page.evaluate(() => getSelection().toString() || document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)), WRENX.Ip);
      await p.page.keyboard.press('Escape');
      assert.equal(await focused(), `Change IP of ${WRENX.Serial}`);
      assert.deepEqual(await p.sentSince(from, 2), [`identify ${WRENX.Serial} on`, `identify ${WRENX.Serial} `]);

      // the firmware dialog: focus on the version list, which the arrows and Enter work
      await p.page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), `Update firmware of ${TOVI.Serial}`);
      await p.page.keyboard.press('Space');
      assert.equal(await focused(), 'select__trigger');
      await p.feed(files('T1'), sm('10.77.0.201'), END);
      assert.equal((await frmwState(p.page)).choice, '1.10.16');
      await p.page.keyboard.press('ArrowDown'); // opens the list on the chosen one
      await p.page.keyboard.press('ArrowDown'); // the next, older one
      assert.equal(await p.page.evaluate(() => document.querySelector('#FrmwFiles .active').textContent), `1.8.3 ${NBSP} ${NBSP} (Tovi_Frmw_1.8.3.hex)`);
      await p.page.keyboard.press('Escape'); // closes the list only
      assert.deepEqual([(await frmwState(p.page)).shown, await p.page.evaluate(() => document.querySelector('.modalFrmw .select').classList.contains('open'))], [true, false]);
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('Enter'); // chooses and closes the list
      assert.equal((await frmwState(p.page)).choice, '1.8.3');
      const upd = p.sent.length;
      await p.page.keyboard.press('Enter'); // Enter on the closed list: Update
      assert.deepEqual(await p.sentSince(upd, 2), ['frmwUpdate 10.77.0.201 Tovi_Frmw_1.8.3.hex 1.8.3', 'getAddressList']);
      await p.feed(last(37));
      await p.page.keyboard.press('Escape');
      assert.equal(await focused(), `Update firmware of ${TOVI.Serial}`);
    } finally {
      await p.page.close();
    }
  });

  test('Enter outside a dialog starts nothing; in the add box it adds the address', async () => {
    const p = await mockedPage();
    try {
      const from = p.sent.length;
      await p.page.keyboard.press('Enter');
      await p.page.click('.ip-add');
      await p.page.fill('.ip-add', '10.77.0.99');
      await p.page.keyboard.press('Enter');
      assert.deepEqual(await p.sentSince(from, 1), ['addManualIp 10.77.0.99']);
      // a dialog opened and closed leaves Enter with nothing to do
      await p.page.click(frmwButton(ZURO.Serial));
      await p.feed(files('Z2'), sm('10.77.0.200'), END);
      await p.page.keyboard.press('Escape');
      assert.equal((await p.sentSince(from, 6)).length, 6, 'the dialog\'s requests and its "off"');
      const after = p.sent.length;
      await p.page.click('#title');
      await p.page.keyboard.press('Enter');
      await p.page.click(ipButton(ZURO.Serial));
      await p.page.click('#close-ip');
      assert.deepEqual(await p.sentSince(after, 2), [`identify ${ZURO.Serial} on`, `identify ${ZURO.Serial} `]);
    } finally {
      await p.page.close();
    }
  });

  test('while a dialog is open the rest of the page is inert', async () => {
    const p = await mockedPage();
    try {
      const opened = p.sent.length;
      await p.page.click(ipButton(ZURO.Serial));
      assert.deepEqual(await p.sentSince(opened, 1), [`identify ${ZURO.Serial} on`]);
      const from = p.sent.length;
      const inert = await p.page.evaluate(() => ['.tools', '.table', '#ipOverlap', '.modalFrmw'].map((s) => document.querySelector(s).inert));
      assert.deepEqual(inert, [true, true, true, true]);
      // a click on another row's button, where it is on the screen, does nothing
      const box = await p.page.locator(frmwButton(TOVI.Serial)).boundingBox();
      await p.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      assert.equal((await frmwState(p.page)).shown, false);
      // Tab stays in the dialog
      for (let i = 0; i < 8; i++) {
        await p.page.keyboard.press('Tab');
        assert.equal(await p.page.evaluate(() => document.querySelector('.modalIP').contains(document.activeElement) || document.activeElement === document.body), true);
      }
      await p.page.keyboard.press('Escape');
      assert.deepEqual(await p.sentSince(from, 1), [`identify ${ZURO.Serial} `]);
      assert.deepEqual(await p.page.evaluate(() => ['.tools', '.table'].map((s) => document.querySelector(s).inert)), [false, false]);
    } finally {
      await p.page.close();
    }
  });
});

test('a wrench lights up while the pointer is over its button or the button has the focus', async () => {
  const p = await mockedPage();
  try {
    const look = (serial) => p.page.$eval(frmwButton(serial), (b) => {
      const w = b.querySelector('.monkey_wrench');
      return [w.classList.contains('monkey_wrench_hi'), getComputedStyle(w).backgroundColor, w.getBoundingClientRect().height];
    });
    assert.deepEqual(await look(ZURO.Serial), [false, 'rgb(204, 187, 182)', 18]);
    await p.page.hover(frmwButton(ZURO.Serial));
    assert.deepEqual(await look(ZURO.Serial), [true, 'rgb(255, 234, 228)', 18]);
    await p.page.hover('#title');
    assert.deepEqual((await look(ZURO.Serial))[0], false);
    await p.page.focus(frmwButton(TOVI.Serial));
    assert.deepEqual((await look(TOVI.Serial))[0], true);
    await p.page.focus(ipButton(ZURO.Serial));
    assert.deepEqual([(await look(TOVI.Serial))[0], (await p.page.$eval(`${ipButton(ZURO.Serial)} .monkey_wrench`, (w) => w.classList.contains('monkey_wrench_hi')))], [false, true]);
    await p.page.locator('.table').screenshot({ path: require('node:path').join(require('./browser').OUT_DIR, 'rows-wrench.png') });
  } finally {
    await p.page.close();
  }
});

test('serials, names and addresses can be selected and copied', async () => {
  const p = await mockedPage();
  try {
    const row = `#data .handledDevice:has(.col8:text-is("${TOVI.Serial}"))`;
    for (const [col, text] of [['col8', TOVI.Serial], ['col2', TOVI.Hostname], ['col4', `${TOVI.Ip} /24`]]) {
      await p.page.click(`${row} .${col}`, { clickCount: 3 });
      assert.equal((await p.page.evaluate(() => getSelection().toString())).trim(), text, col);
      // the browser's own menu (with Copy) is there
      const prevented = await p.page.$eval(`${row} .${col}`, (c) => !c.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
      assert.equal(prevented, false, col);
    }
    const prevented = await p.page.$eval('#title', (t) => !t.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
    assert.equal(prevented, true, 'elsewhere the menu stays suppressed');
  } finally {
    await p.page.close();
  }
});

test('accessibility: no serious or critical findings on the list, both dialogs and the overlay', async () => {
  let p = await mockedPage({ list: [IFACE, { Name: 'kw1', IpNet: '10.77.0.9/16' }] });
  const check = async (what, include) => {
    const builder = new AxeBuilder({ page: p.page });
    if (include) builder.include(include);
    const r = await builder.analyze();
    const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), [], what);
    return r;
  };
  try {
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('ipOverlap')).display), 'block');
    await check('the page with the list and the overlay');
    await check('the overlay', '#ipOverlap');
    await p.page.close();
    p = await mockedPage();
    await check('the page with the list');
    await check('the list', '.table');
    await p.page.click(ipButton(ZURO.Serial));
    await p.page.fill('#chgMask', '255.0.255.0');
    await p.page.click('#btn-getIpSub');
    assert.equal(await p.page.textContent('.error-subnet'), 'Mask must be contiguous, like 255.255.255.0');
    await check('the IP dialog', '.modalIP');
    await p.page.keyboard.press('Escape');
    await p.page.click(frmwButton(TOVI.Serial));
    await p.feed(files('T1'), sm('10.77.0.201'), END);
    await check('the firmware dialog, ready', '.modalFrmw');
    await p.page.click('.modalFrmw .select__trigger');
    await check('the firmware dialog with its list open', '.modalFrmw');
    await p.page.keyboard.press('Escape');
    await p.page.click('#btn-getFrmwSub');
    await p.feed(fu(37));
    await check('the firmware dialog, updating', '.modalFrmw');
    await p.feed(last(37));
    await check('the firmware dialog, failed', '.modalFrmw');
  } finally {
    await p.page.close();
  }
});
