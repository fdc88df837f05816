'use strict';
// The page in Chromium against the real program: layout, title and version, the interface list
// with its cookie and overlap overlay, the manual address list, the page's own routines, and
// the reload after a dropped connection. Runs inside a fresh workstation namespace; the extra
// interfaces are veth pairs made inside that namespace.
const { netnsSuite } = require('../lib/testbed');
const net = netnsSuite();

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { AxeBuilder } = require('@axe-core/playwright');
const { setUp } = require('../lib/setup');
const { openPage, withoutScans, PAGE_URL } = require('./browser');

const NBSP = '\u00a0';
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// A veth pair inside this namespace; `name` gets the address, its peer none. Neither gets an
// IPv6 address: one that settles a moment later would tell the browser that the network changed,
// and it would drop the requests it has under way.
function addIface(name, cidr) {
  ip('link', 'add', name, 'type', 'veth', 'peer', 'name', `${name}p`);
  for (const dev of [name, `${name}p`]) fs.writeFileSync(`/proc/sys/net/ipv6/conf/${dev}/disable_ipv6`, '1');
  ip('addr', 'add', cidr, 'brd', '+', 'dev', name);
  ip('link', 'set', `${name}p`, 'up');
  ip('link', 'set', name, 'up');
}
const delIface = (name) => ip('link', 'del', name);

const cmdOf = (m) => m.Payload && m.Payload.Cmd;

before(() => {
  addIface('kta', '192.168.1.5/24');
  addIface('ktb', '169.254.3.4/16');
});
const bed = setUp(net, { browser: true });
let prog;
let browser;
before(async () => ({ prog, browser } = await bed.ready));

// Opens the page and waits until it has chosen an interface and asked for the first scan.
async function loadedPage(url) {
  const p = await openPage(browser, url);
  await p.nextSent((m) => cmdOf(m) === 'discoverAll');
  return p;
}

// The interface options as shown, and which one is chosen.
function netIfState(page) {
  return page.evaluate(() => ({
    options: [...document.querySelectorAll('#NetIf .custom-option')].map((o) => o.textContent),
    selected: [...document.querySelectorAll('#NetIf .custom-option.selected')].map((o) => o.textContent),
    trigger: document.querySelector('.tools .select__trigger span').textContent,
    addBox: document.querySelector('.ip-add').value,
    off: [...document.querySelectorAll('#ManualIPs .ip-option')].map((e) => [e.firstElementChild.textContent, e.classList.contains('ip-off')]),
  }));
}

async function chooseIface(p, text) {
  await p.page.click('.tools .select__trigger');
  await p.page.click(`#NetIf .custom-option >> text="${text}"`);
}

describe('layout', () => {
  test('title with the version, dialogs and overlay hidden, tools panel on the right', async () => {
    const p = await loadedPage();
    try {
      assert.equal(await p.page.title(), 'Kelva Firmware Updater');
      assert.equal(await p.page.textContent('#title'), `Kelva Firmware Updater ${NBSP}${NBSP}(v1.3.8)`);
      const look = await p.page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
        const style = (sel) => getComputedStyle(document.querySelector(sel));
        return {
          bodyBg: getComputedStyle(document.body).backgroundColor,
          ipDialog: style('.modalIP').visibility,
          frmwDialog: style('.modalFrmw').visibility,
          overlay: style('#ipOverlap').display,
          tools: box('.tools'),
          table: box('.table'),
          logo: box('.KelvaLogo'),
          logoImg: [document.querySelector('.KelvaLogo img').naturalWidth, document.querySelector('.KelvaLogo img').naturalHeight],
          fresh: [style('.head-row .col10').opacity, box('.head-row .col10').width],
          headCells: [...document.querySelectorAll('.head-row .cell')].map((c) => [c.className, c.textContent]),
          manual: [...document.querySelectorAll('#ManualIPs .ip-option')].map((e) => [e.firstElementChild.textContent, e.querySelectorAll('.ipBtn').length]),
          windowWidth: window.innerWidth,
          selectable: getComputedStyle(document.querySelector('#title')).userSelect,
        };
      });
      assert.equal(look.bodyBg, 'rgb(0, 0, 0)');
      assert.equal(look.ipDialog, 'hidden');
      assert.equal(look.frmwDialog, 'hidden');
      assert.equal(look.overlay, 'none');
      assert.equal(look.selectable, 'none');
      assert.ok(look.tools.left > look.table.right, `tools ${JSON.stringify(look.tools)} right of the list ${JSON.stringify(look.table)}`);
      assert.ok(look.tools.right <= look.windowWidth);
      assert.ok(look.logo.left >= look.tools.left && look.logo.right <= look.tools.right, 'the logo sits in the bottom right corner');
      assert.deepEqual(look.logoImg, [5814, 1700]);
      assert.deepEqual(look.fresh, ['0', 0]);
      assert.deepEqual(look.headCells, [
        ['cell col1', 'Type'], ['cell col2', 'Name'], ['cell col3', ''], ['cell col4', 'IP Address'], ['cell col6', ''],
        ['cell col7', 'Frmw Version'], ['cell col8', 'Serial Number'], ['cell col9', ''], ['cell col11', 'Last update'],
        ['cell col10', 'Fresh'],
      ]);
      assert.deepEqual(look.manual, [
        ['192.168.1.201', 0], ['192.168.1.101', 0], ['192.168.1.151', 0], ['169.254.1.151', 0], ['192.168.1.210', 0],
      ]);
      // the browser's context menu is suppressed
      const prevented = await p.page.evaluate(() => !document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
      assert.equal(prevented, true);
      await p.screenshot('page-start');
    } finally {
      await p.page.close();
    }
  });

  // The page's fixed texts, where they stand: [selector, the texts of its elements in order].
  test('fixed texts', async () => {
    const p = await loadedPage();
    try {
      const cases = [
        ['title', ['Kelva Firmware Updater']],
        ['#close-ip', ['x']],
        ['.modalIP h2', ['Change IP']],
        ['.modalIP .lab', ['Device:', 'Serial:', 'Network Interface:']],
        ['.modalIP .ip-col > .ip-ipt-lab', ['IP address:', 'Mask:', 'IP address:', 'Mask:']],
        ['.errorIP, .error-subnet', [NBSP, NBSP]],
        ['#btn-getIpSub', ['Ok']],
        ['#close-frmw', ['x']],
        ['.modalFrmw h2', ['Firmware Update']],
        ['.modalFrmw .lab', ['Device:', 'Serial:', 'Current version:', 'New version:']],
        ['.modalFrmw .arrow', ['^']],
        ['#frmwProgress', [`${NBSP}0%`]],
        ['#btn-getFrmwSub', ['Update']],
        ['#btn-frmwAdd', ['Add image\u2026']],
        ['#ipOverlapBox h2', ['Subnet Overlap']],
        ['#ipOverlapBox .overlap-text', ['The selected interface\'s  subnet overlaps with:', 'Please select another interface or disable the one(s) listed in red.']],
        ['#btn-refresh', ['Refresh']],
        ['.tools h1', ['Tools']],
        ['.tools h3', ['Network Interface:', 'Manual IPs:', 'Devices:']],
        ['.tool-buttons .btn', ['Update several\u2026', 'Export CSV', 'History\u2026']],
        ['#close-fleet', ['x']],
        ['.modalFleet h2', ['Update several devices']],
        ['.modalFleet .btn-row .btn', ['Add image\u2026', 'Copy report', 'Download CSV', 'Stop', 'Start']],
        ['#fleetConfirm p, #fleetConfirm .btn', ['An update run is going on. Stop it after the current device and close?', 'Stop and close', 'Keep running']],
        ['label[for="fleetReportText"]', ['Report (CSV):']],
        ['#close-history', ['x']],
        ['.modalHistory h2', ['History']],
        ['.modalHistory label', ['Filter:', 'From:', 'To:', 'Site:']],
        ['.modalHistory .hist-table th', ['Time', 'Device', 'Address', 'Command', 'Outcome', 'Switches']],
        ['.modalHistory .btn', ['Save CSV', 'Save printable page', 'Export report\u2026']],
        ['#activityToggle', ['Activity log']],
        ['.tools .arrow2', ['^']],
        ['.ip-option-add .ipBtn', ['Add']],
        ['.head-row .cell', ['Type', 'Name', '', 'IP Address', '', 'Frmw Version', 'Serial Number', '', 'Last update', 'Fresh']],
        ['.KelvaLogo img[alt]', ['']],
        ['#connBanner', ['']],
      ];
      const got = await p.page.evaluate((cs) => cs.map(([sel]) => [sel, [...document.querySelectorAll(sel)].map((e) => e.textContent)]), cases);
      assert.deepEqual(got, cases);
      // names for the controls whose text does not say what they do
      const names = await p.page.evaluate(() => ['#close-ip', '#close-frmw', '#close-fleet', '#close-history', '.ip-add'].map((s) => document.querySelector(s).getAttribute('aria-label')));
      assert.deepEqual(names, ['Close', 'Close', 'Close', 'Close', 'Manual IP to add']);
    } finally {
      await p.page.close();
    }
  });

  test('without /version.js the title stays bare', async () => {
    const page = await browser.context.newPage();
    try {
      await page.route('**/version.js', (route) => route.abort());
      await page.goto(PAGE_URL);
      assert.equal(await page.textContent('#title'), 'Kelva Firmware Updater');
    } finally {
      await page.close();
    }
  });

  test('a part of the page\'s script that fails to load: the page loads again and runs', async () => {
    const page = await browser.context.newPage();
    try {
      let refused = 0;
      await page.route('**/embed/frontPage-filter.js', (route) => (refused++ ? route.continue() : route.abort('internetdisconnected')));
      const loads = [];
      page.on('load', () => loads.push(Date.now()));
      await page.goto(PAGE_URL);
      await page.waitForFunction(() => window.kelvaPageTest && kelvaPageTest.socket() && kelvaPageTest.socket().readyState === WebSocket.OPEN, null, { timeout: 20000 });
      assert.equal(refused, 2);
      assert.equal(loads.length, 2);
    } finally {
      await page.close();
    }
  });

  test('a narrow window keeps the tools panel at 290 pixels or more', async () => {
    const p = await loadedPage();
    try {
      await p.page.setViewportSize({ width: 700, height: 600 });
      const w = await p.page.evaluate(() => document.querySelector('.tools').getBoundingClientRect().width);
      assert.ok(w >= 290, `tools panel ${w} px`);
    } finally {
      await p.page.close();
    }
  });
});

describe('interface choice', () => {
  test('default is the first interface; a click chooses, scans and stores the cookie', async () => {
    await browser.context.clearCookies();
    const p = await loadedPage();
    try {
      const list = (await p.nextReceived((m) => m.Cmd === 'addressList')).Data;
      const texts = list.map((i) => `${i.Name} - ${i.IpNet}`);
      assert.ok(texts.includes('kta - 192.168.1.5/24') && texts.includes('ktb - 169.254.3.4/16'), texts.join(', '));

      // on connecting: the address list, then the manual list from last to first, the activity
      // log, then the choice
      assert.deepEqual(p.rec.sentText.slice(0, 9), [
        '{"Type":"discovery","Payload":{"Cmd":"getAddressList","Data":{}}}',
        '{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":"192.168.1.210"}}}',
        '{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":"169.254.1.151"}}}',
        '{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":"192.168.1.151"}}}',
        '{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":"192.168.1.101"}}}',
        '{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":"192.168.1.201"}}}',
        '{"Type":"discovery","Payload":{"Cmd":"logSubscribe","Data":{}}}',
        JSON.stringify({ Type: 'discovery', Payload: { Cmd: 'selectAddress', Data: { Name: list[0].Name, IpNet: list[0].IpNet } } }),
        '{"Type":"discovery","Payload":{"Cmd":"discoverAll","Data":{}}}',
      ]);
      let s = await netIfState(p.page);
      assert.deepEqual(s.options, texts);
      assert.deepEqual(s.selected, [texts[0]]);
      assert.equal(s.trigger, texts[0]);
      assert.deepEqual(await browser.context.cookies(), [], 'the default choice writes no cookie');

      // the list opens on a click and closes on a click elsewhere
      await p.page.click('.tools .select__trigger');
      assert.equal(await p.page.isVisible('#NetIf .custom-option >> nth=0'), true);
      await p.page.mouse.click(300, 500);
      assert.equal(await p.page.isVisible('#NetIf .custom-option >> nth=0'), false);

      const from = p.rec.sent.length;
      await chooseIface(p, 'kta - 192.168.1.5/24');
      await p.nextSent((m) => cmdOf(m) === 'discoverAll', { from });
      assert.deepEqual(p.rec.sentText.slice(from, from + 2), [
        '{"Type":"discovery","Payload":{"Cmd":"selectAddress","Data":{"Name":"kta","IpNet":"192.168.1.5/24"}}}',
        '{"Type":"discovery","Payload":{"Cmd":"discoverAll","Data":{}}}',
      ]);
      await prog.waitLog(/Discovery Selected Address is now: &\{kta 192\.168\.1\.5\/24\}/);
      s = await netIfState(p.page);
      assert.deepEqual(s.selected, ['kta - 192.168.1.5/24']);
      assert.equal(s.trigger, 'kta - 192.168.1.5/24');
      assert.equal(await p.page.isVisible('#NetIf .custom-option >> nth=0'), false, 'choosing closes the list');
      const cookies = await browser.context.cookies();
      assert.deepEqual(cookies.map((c) => [c.name, c.value, c.path, c.expires]), [['iface', 'kta - 192.168.1.5/24', '/', -1]]);
    } finally {
      await p.page.close();
    }
  });

  test('the cookie picks the interface on load; a cookie naming none falls back to the first', async () => {
    const cases = [
      ['ktb - 169.254.3.4/16', 'ktb - 169.254.3.4/16'],
      ['ktz - 10.9.9.9/24', null],
      ['kta - 192.168.1.5/16', null], // same name, other network: not an option's exact text
    ];
    for (const [cookie, expected] of cases) {
      await browser.context.clearCookies();
      await browser.context.addCookies([{ name: 'iface', value: cookie, url: PAGE_URL }]);
      const p = await loadedPage();
      try {
        const s = await netIfState(p.page);
        assert.deepEqual(s.selected, [expected || s.options[0]], cookie);
        const sel = p.rec.sent.find((m) => cmdOf(m) === 'selectAddress');
        assert.equal(`${sel.Payload.Data.Name} - ${sel.Payload.Data.IpNet}`, expected || s.options[0], cookie);
      } finally {
        await p.page.close();
      }
    }
    await browser.context.clearCookies();
  });

  test('manual addresses outside the network are greyed and the add box is pre-filled', async () => {
    const p = await loadedPage();
    try {
      const cases = [
        ['kta - 192.168.1.5/24', '192.168.1.', ['169.254.1.151']],
        ['ktb - 169.254.3.4/16', '169.254.', ['192.168.1.201', '192.168.1.101', '192.168.1.151', '192.168.1.210']],
      ];
      for (const [iface, prefill, off] of cases) {
        await chooseIface(p, iface);
        const s = await netIfState(p.page);
        assert.equal(s.addBox, prefill, iface);
        assert.deepEqual(s.off.filter(([, isOff]) => isOff).map(([a]) => a), off, iface);
      }
      const grey = await p.page.evaluate(() => getComputedStyle(document.querySelector('#ManualIPs .ip-off')).color);
      assert.equal(grey, 'rgb(136, 136, 136)');
    } finally {
      await p.page.close();
    }
  });

  test('overlapping networks show the overlay in either choice; a free one hides it', async () => {
    addIface('ktc', '192.168.1.77/16');
    const p = await loadedPage();
    try {
      const overlay = () => p.page.evaluate(() => ({
        shown: getComputedStyle(document.getElementById('ipOverlap')).display !== 'none',
        selected: document.getElementById('selectedIface').textContent,
        list: [...document.getElementById('overlapIfaceList').children].map((e) => [e.textContent, getComputedStyle(e).color]),
      }));
      await chooseIface(p, 'kta - 192.168.1.5/24');
      assert.deepEqual(await overlay(), {
        shown: true,
        selected: `kta${NBSP}-${NBSP}192.168.1.5/24`,
        list: [[`ktc${NBSP}-${NBSP}192.168.1.77/16`, 'rgb(252, 88, 59)']],
      });
      await p.screenshot('overlap-overlay');

      // the overlay covers the list but leaves the tools panel free, also in a narrow window
      for (const width of [1440, 900]) {
        await p.page.setViewportSize({ width, height: 800 });
        const [ov, tools] = await p.page.evaluate(() => ['#ipOverlap', '.tools'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
        assert.ok(ov.right <= tools.left, `width ${width}: overlay ${ov.right} tools ${tools.left}`);
      }
      await p.page.setViewportSize({ width: 1440, height: 900 });

      await chooseIface(p, 'ktc - 192.168.1.77/16');
      assert.deepEqual((await overlay()).list.map(([t]) => t), [`kta${NBSP}-${NBSP}192.168.1.5/24`]);
      await chooseIface(p, 'ktb - 169.254.3.4/16');
      assert.equal((await overlay()).shown, false);

      // Refresh reloads the page
      await chooseIface(p, 'kta - 192.168.1.5/24');
      const loads = p.rec.loads;
      await p.page.click('#ipOverlapBox button >> text=Refresh');
      await p.until(() => p.rec.loads > loads);
    } finally {
      await p.page.close();
      delIface('ktc');
    }
  });
});

describe('manual address list', () => {
  test('Add refuses invalid addresses, adds valid ones with Del; Del removes and tells the program', async () => {
    const p = await loadedPage();
    try {
      const entries = () => p.page.$$eval('#ManualIPs > *', (els) => els.map((e) => [e.className, e.firstElementChild.textContent, e.querySelectorAll('.ipBtn').length]));
      const before = await entries();
      const from = p.rec.sent.length;
      for (const bad of ['0.1.1.1', '1.1.1.255', '192.168.1', '192.168.1.', '001.2.3.4', '1.2.3.4.5', 'a.b.c.d', ' 10.1.1.1']) {
        await p.page.fill('.ip-add', bad);
        await p.page.click('.ip-option-add .ipBtn');
        assert.deepEqual(await entries(), before, bad);
        assert.equal(await p.page.inputValue('.ip-add'), bad, 'the box keeps its text');
      }
      await p.page.fill('.ip-add', '100.1.1.1');
      await p.page.click('.ip-option-add .ip-right'); // anywhere on the element that holds the link
      await p.nextSent((m) => cmdOf(m) === 'addManualIp', { from });
      // the refused texts sent nothing before it
      assert.deepEqual(withoutScans(p.rec.sentText, from),
        ['{"Type":"discovery","Payload":{"Cmd":"addManualIp","Data":{"Ip":"100.1.1.1"}}}']);
      const added = await entries();
      assert.deepEqual(added.slice(0, -2), before.slice(0, -1));
      // outside the chosen network (the workstation's 10.77.0.1/24), so greyed like the fixed ones
      assert.deepEqual(added[added.length - 2], ['ip-option ip-off', '100.1.1.1', 1]);
      assert.equal(added[added.length - 1][0], 'ip-option-add', 'the add entry stays last');
      assert.equal(await p.page.inputValue('.ip-add'), '100.1.1.1');

      const delFrom = p.rec.sent.length;
      await p.page.click('#ManualIPs .ip-option >> text=Del');
      await p.nextSent((m) => cmdOf(m) === 'delManualIp', { from: delFrom });
      assert.deepEqual(withoutScans(p.rec.sentText, delFrom),
        ['{"Type":"discovery","Payload":{"Cmd":"delManualIp","Data":{"Ip":"100.1.1.1"}}}']);
      assert.deepEqual((await entries()).slice(0, -1), before.slice(0, -1));
    } finally {
      await p.page.close();
    }
  });
});

describe('routines of the page', () => {
  let p;
  before(async () => { p = await loadedPage(); });
  after(async () => { await p.page.close(); });

  test('vercmp compares group by group as numbers', async () => {
    const cases = [
      ['1.10.16', '1.8.5', 1], ['1.8.5', '1.10.16', -1], ['1.8.4', '1.8.4', 0], ['1.8', '1.8.0', -1],
      ['1.8.0', '1.8', 1], ['', '0', 0], ['', '1', -1], ['1.x.0', '1.x.0', -1], ['1.8.5', '1.8.a', -1], ['1.8.a', '1.8.5', -1],
      ['2', '1.99.99', 1], ['1.8.10', '1.8.9', 1],
    ];
    const got = await p.page.evaluate((cs) => cs.map(([a, b]) => Math.sign(kelvaPageTest.vercmp(a, b))), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  test('address and mask patterns', async () => {
    const cases = [
      ['100.1.1.1', true, true], ['0.1.1.1', false, false], ['1.1.1.255', false, true], ['192.168.1', false, false],
      ['1.2.3.255', false, true], ['255.255.255.0', false, true], ['254.254.254.254', true, true],
      ['01.2.3.4', true, true], ['001.2.3.4', false, false], ['10.001.0.1', true, true], ['1.2.3.256', false, false],
      ['1.2.3.4 ', false, false], ['1..2.3', false, false], ['1234.1.1.1', false, false],
    ];
    const got = await p.page.evaluate((cs) => cs.map(([t]) => [t, kelvaPageTest.validateAddress(t, kelvaPageTest.regIp), kelvaPageTest.validateAddress(t, kelvaPageTest.regSubnet)]), cases);
    assert.deepEqual(got, cases);
  });

  // The address cell and the firmware button for a record against an interface.
  test('device rows mark octets and masks that do not fit the interface', async () => {
    const b64 = (dotted) => Buffer.from(dotted.split('.').map(Number)).toString('base64');
    const cases = [
      // interface, device ip, mask (null: did not parse), address text, red parts, firmware button
      ['192.168.1.5/24', '192.168.1.20', b64('255.255.0.0'), '192.168.1.20 /16', [], true],
      ['192.168.1.5/16', '192.168.2.20', b64('255.255.255.0'), '192.168.2.20 /24', ['24'], false],
      ['192.168.1.5/24', '10.0.0.7', b64('255.255.255.0'), '10.0.0.7 /24', ['10', '0', '0'], false],
      ['192.168.1.5/24', '192.168.1.20', b64('255.255.255.255'), '192.168.1.20', [], true],
      ['192.168.1.5/24', '10.0.0.7', b64('255.255.255.255'), '10.0.0.7', [], true],
      ['192.168.1.5/24', '192.168.7.9', b64('255.255.0.0'), '192.168.7.9 /16', ['7', '16'], false],
      ['192.168.1.5/16', '192.168.7.9', b64('255.255.0.0'), '192.168.7.9 /16', [], true],
      ['10.77.0.1/24', '10.77.9.1', b64('255.255.255.0'), '10.77.9.1 /24', ['9'], false],
      ['10.0.0.1/8', '11.0.0.1', b64('255.255.255.0'), '11.0.0.1 /24', ['11'], false],
      ['10.0.0.1/24', '11.0.0.1', b64('255.0.0.0'), '11.0.0.1 /8', ['11', '8'], false],
      ['192.168.1.5/24', '192.168.1.20', null, '192.168.1.20 /?', ['?'], false],
      ['192.168.1.5/24', '10.0.0.7', null, '10.0.0.7 /?', ['10', '0', '0', '?'], false],
    ];
    const got = await p.page.evaluate((cs) => cs.map(([ipNet, devIp, mask]) => {
      const row = kelvaPageTest.row({ Serial: 'Z2TEST0001', Ip: devIp, Mask: mask, Version: '1.9.0', Hostname: 'h', Identify: 0, Macs: [] }, ipNet);
      const cell = row.querySelector('.col4');
      return [ipNet, devIp, mask, cell.textContent, [...cell.querySelectorAll('a.iperr')].map((a) => a.textContent), !!row.querySelector('.col6 .setting')];
    }), cases);
    assert.deepEqual(got, cases);
  });

  // Answers for one serial handed to a device list of the page's own making one after the
  // other, as the page's list gets them (no scan of the program can come between).
  test('repeated answers for a serial: which row stays', async () => {
    const b24 = '////AA==';
    const rec = (o) => ({ Serial: 'Z2MERGE001', Ip: '10.77.0.70', Mask: b24, Version: '1.9.0', Hostname: 'h1', Identify: 0, Macs: [], ...o });
    const cases = [
      // [first answer, second answer, the row that stays: address text and name]
      ['fitting, then an error mark', rec({}), rec({ Ip: '10.77.9.70', Hostname: 'h2' }), ['10.77.0.70 /24', 'h1']],
      ['an error mark, then fitting', rec({ Ip: '10.77.9.70' }), rec({ Hostname: 'h2' }), ['10.77.0.70 /24', 'h2']],
      ['host name, then none', rec({}), rec({ Hostname: '', Ip: '10.77.0.71' }), ['10.77.0.70 /24', 'h1']],
      ['none, then a host name', rec({ Hostname: '' }), rec({ Ip: '10.77.0.71' }), ['10.77.0.71 /24', 'h1']],
      ['an earlier mark stays', rec({ Ip: '11.77.0.70' }), rec({ Ip: '10.78.0.70', Hostname: 'h2' }), ['11.77.0.70 /24', 'h1']],
      ['a later mark is replaced', rec({ Ip: '10.78.0.70' }), rec({ Ip: '11.77.0.70', Hostname: 'h2' }), ['11.77.0.70 /24', 'h2']],
    ];
    const got = await p.page.evaluate((cs) => cs.map(([name, a, b]) => {
      const texts = [a, b].map((d) => JSON.stringify({ Cmd: 'discoveryAdd', Data: d }));
      const rows = kelvaPageTest.listAfter('10.77.0.1/24', texts).map((r) => [r.querySelector('.col4').textContent, r.querySelector('.col2').textContent]);
      return [name, rows];
    }), cases.map(([name, a, b]) => [name, a, b]));
    assert.deepEqual(got, cases.map(([name, , , row]) => [name, [row]]));
  });

  test('rows are kept in address order whatever order the answers come in', async () => {
    const ips = ['192.168.1.10', '192.168.1.9', '10.0.0.1', '192.168.1.100', '192.168.2.1', '192.168.1.9'];
    const got = await p.page.evaluate((list) => {
      const texts = list.map((a, i) => JSON.stringify({ Cmd: 'discoveryAdd', Data: { Serial: `Z2ORDER00${i}`, Ip: a, Mask: '////AA==', Version: '1.9.0', Hostname: 'h', Identify: 0, Macs: [] } }));
      return kelvaPageTest.listAfter('192.168.1.5/24', texts).map((r) => [r.querySelector('.col4').textContent.split(' ')[0], r.querySelector('.col8').textContent]);
    }, ips);
    assert.deepEqual(got, [
      ['10.0.0.1', 'Z2ORDER002'], ['192.168.1.9', 'Z2ORDER001'], ['192.168.1.9', 'Z2ORDER005'],
      ['192.168.1.10', 'Z2ORDER000'], ['192.168.1.100', 'Z2ORDER003'], ['192.168.2.1', 'Z2ORDER004'],
    ]);
  });

  test('host names and serials go in as text, never as markup', async () => {
    const html = await p.page.evaluate(() => {
      const row = kelvaPageTest.row({ Serial: '<i>x</i>0001', Ip: '10.1.1.1', Mask: '////AA==', Version: '<b>1</b>', Hostname: '<img src=x onerror=alert(1)>', Identify: 0, Macs: [] }, '10.1.1.5/24');
      return [row.querySelector('.col2').textContent, row.querySelector('.col7').textContent, row.querySelector('.col8').textContent, row.querySelectorAll('img, i, b:not(.dev-badge)').length];
    });
    assert.deepEqual(html, ['<img src=x onerror=alert(1)>', '<b>1</b>', '<i>x</i>0001', 0]);
  });
});

describe('connection', () => {
  // Every text the connection banner shows goes to the console as well.
  const watchBanner = (p) => p.page.evaluate(() => {
    const b = document.getElementById('connBanner');
    new MutationObserver(() => console.log(`banner: ${b.classList.contains('hide') ? '' : b.textContent}`))
      .observe(b, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  const LOST = 'Connection to KelvaWebSrv lost \u2013 reconnecting\u2026';
  const GONE = 'KelvaWebSrv is not running: it ends 5 seconds after its last page is closed. '
    + 'Start KelvaWebSrv again (it opens this page itself); this page reconnects when it is back.';

  test('a dropped connection shows the banner and reloads the page 2 seconds later, connecting anew', async () => {
    const p = await loadedPage();
    try {
      await watchBanner(p);
      const connects = () => prog.lines().filter((l) => l === 'Discovery websocket connected').length;
      const before = connects();
      const loads = p.rec.loads;
      const consoleFrom = p.rec.console.length;
      // a message the program ends the session for
      await p.page.evaluate(() => kelvaPageTest.socket().send('[]'));
      await p.consoleLine('socket dissssconnected ! : (', { from: consoleFrom });
      const at = p.rec.console.indexOf('socket dissssconnected ! : (', consoleFrom);
      assert.deepEqual(p.rec.console.slice(consoleFrom, at).filter((l) => l.startsWith('banner: ')), [`banner: ${LOST}`]);
      await p.consoleLine('reload', { from: at });
      assert.equal(p.rec.console[at + 1], 'reload');
      await p.until(() => p.rec.loads > loads);
      await p.consoleLine('socket connected  :-)', { from: at });
      await p.until(() => connects() > before);
      assert.equal(p.rec.sockets, 2);
    } finally {
      await p.page.close();
    }
  });

  test('the program has ended: the page says how to start it again, and reconnects when it is back', async () => {
    const p = await loadedPage();
    try {
      await watchBanner(p);
      const consoleFrom = p.rec.console.length;
      const loads = p.rec.loads;
      const sentFrom = p.rec.sent.length;
      await prog.stop();
      await p.consoleLine(`banner: ${GONE}`, { from: consoleFrom, ms: 20000 });
      const banners = p.rec.console.slice(consoleFrom).filter((l) => l.startsWith('banner: '));
      assert.deepEqual(banners.slice(0, 2), [`banner: ${LOST}`, `banner: ${GONE}`]);
      assert.equal(p.rec.loads, loads, 'no reload while nothing answers');
      assert.equal(await p.page.isVisible('#connBanner'), true);
      const axe = await new AxeBuilder({ page: p.page }).include('#connBanner').analyze();
      assert.deepEqual(axe.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id), []);
      await p.screenshot('program-gone');
      prog = await bed.program();
      await p.until(() => p.rec.loads > loads, 20000);
      await p.nextSent((m) => cmdOf(m) === 'discoverAll', { from: sentFrom });
      assert.equal(await p.page.isVisible('#connBanner'), false);
    } finally {
      await p.page.close();
    }
  });
});
