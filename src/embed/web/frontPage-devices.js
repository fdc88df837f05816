// The device list: one row per device of the scans ("discoveryAdd"), judged against the chosen
// interface, kept in address order (or the order of a column the user chose), brought up to date
// in place by later answers and dropped after two clears ("discoveryClear") without an answer;
// the filter above it with "shown n of N"; and the list's export as CSV.
// Texts that come from devices (host names, serials, versions, addresses) go in as text, never
// as markup.
//
// A site may have a thousand devices, each answering twice a scan: a scan's answers are mostly
// the same texts as the last scan's, and such an answer only marks its row fresh, without being
// decoded. New rows are copies of a finished row of the same look, whose texts are then set.
import {
  addressKey, base64ToIntArray, csvText, dottedToLong, localStamp, long2ip, longMaskToSize,
  macText, maskText, nameSafe, parseIpNet, typeCodeOf, vercmp,
} from "./frontPage-net.js";
import { SORT_COLUMNS, compareBy, compareDefault, matches, parseFilter } from "./frontPage-filter.js";
import { NBSP, downloadText, el } from "./frontPage-ui.js";

// Type code (first two characters of a serial) to the badge of the type column.
const devTypeMap = {
  T1: ["T", "1"],
  Z2: ["Z", "2"],
  Z3: ["Z", "\u03c0"],
  W1: ["W", "1"],
  W2: ["W", "2"],
  W3: ["W", "\u03c0"],
  WX: ["W", "x"],
};

const MODEL_NAMES = { Z: "Zuro", T: "Tovi", W: "Wrenx" };

// Whether the page knows the type code.
export function knownType(code) {
  return Object.prototype.hasOwnProperty.call(devTypeMap, code);
}

// The words a type goes by in the filter: its code and model name, or "unknown" and the text its
// badge shows ("undefined").
function typeWords(code) {
  return knownType(code) ? [code, MODEL_NAMES[code.charAt(0)]] : ["unknown", "undefined"];
}

const badgeTemplates = {};

// The badge of a serial's type, or the text "undefined" for a type the page does not know.
export function typeBadge(serial) {
  const code = typeCodeOf(serial);
  if (!knownType(code)) return document.createTextNode("undefined");
  if (!badgeTemplates[code]) {
    const t = devTypeMap[code];
    const b = el("b", "dev-badge", NBSP + t[0]);
    b.appendChild(el("sup", t[1] === "x" ? "sup-x" : "", t[1]));
    badgeTemplates[code] = b;
  }
  return badgeTemplates[code].cloneNode(true);
}

// ------------------------------------------------------------------ a device record's view

// The markup the address cell's parts make, as the page's own serialisation would write it:
// where its first error mark sits decides between two answers for one serial (an address
// without marks has none).
function escapeText(t) {
  if (!/[&<>\u00a0]/.test(t)) return t;
  return t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\u00a0/g, "&nbsp;");
}

function partsMarkup(parts) {
  return parts.map((p) => {
    if (p[1] === null) return escapeText(p[0]);
    return (p[1] ? '<a class="iperr">' : "<a>") + escapeText(p[0]) + "</a>";
  }).join("");
}

// A device's mask as bytes, or null when "Mask" is no Base64 text; a site has few masks.
const maskBytesOf = new Map();
function decodeMask(mask) {
  if (typeof mask !== "string") return null;
  let bytes = maskBytesOf.get(mask);
  if (bytes === undefined) {
    try { bytes = base64ToIntArray(mask); } catch (e) { bytes = null; }
    if (maskBytesOf.size < 64) maskBytesOf.set(mask, bytes);
  }
  return bytes;
}

function textOf(v) {
  return String(v == null ? "" : v);
}

// What a device record shows, judged against the interface network `ipNet`: the texts of the
// cells, which buttons the row has, and the address in parts ([text, marked] for each element of
// its own, [text, null] for the text between them).
function devModel(rec, ipNet) {
  const ipText = textOf(rec.Ip);
  const version = textOf(rec.Version);
  const hostname = textOf(rec.Hostname);
  const serial = textOf(rec.Serial);

  const devIpLong = dottedToLong(ipText);
  const net = parseIpNet(ipNet);

  let octetOk = [true, true, true, true];
  let maskOk = true;
  let maskLen = null; // the mask length behind the address, when the mask test applies

  const maskBytes = decodeMask(rec.Mask);
  if (maskBytes === null) {
    // The device's mask did not parse: the address is judged against the interface's
    // network alone, the mask shows as "?" in red and the firmware button stays away until
    // the device has a proper mask again (the address button can give it one).
    const a = long2ip((devIpLong & net.mask) >>> 0);
    const b = long2ip((net.ip & net.mask) >>> 0);
    octetOk = a.map((x, i) => x === b[i]);
    maskOk = false;
    maskLen = "?";
  } else {
    let mask = 0;
    for (let i = 0; i < maskBytes.length; i++) mask = ((mask << 8) | maskBytes[i]) >>> 0;
    if ((mask & 255) !== 255) {
      const minMask = (mask | net.mask) >>> 0;
      if (((devIpLong & minMask) >>> 0) !== ((net.ip & minMask) >>> 0)) {
        const da = long2ip((devIpLong & minMask) >>> 0);
        const ia = long2ip((net.ip & minMask) >>> 0);
        octetOk = da.map((x, i) => x === ia[i]);
        if (((devIpLong & net.mask) >>> 0) === ((net.ip & net.mask) >>> 0)) {
          octetOk = [true, true, true, true];
          maskOk = false;
        } else {
          maskOk = longMaskToSize(mask) >= net.size;
        }
      }
      maskLen = String(longMaskToSize(mask));
    }
  }

  const parts = [];
  const octets = ipText.split(".");
  if (octets.length !== 4) {
    parts.push([ipText, false]);
  } else {
    for (let i = 0; i < 4; i++) {
      if (i > 0) parts.push([".", null]);
      parts.push([octets[i], !octetOk[i]]);
    }
  }
  if (maskLen !== null) {
    parts.push([" /", null]);
    parts.push([maskLen, !maskOk]);
  }
  const marked = !maskOk || !(octetOk[0] && octetOk[1] && octetOk[2] && octetOk[3]);
  const newEnough = vercmp(version, "1.8.4") >= 0;
  return {
    serial: serial,
    hostname: hostname,
    version: version,
    ip: ipText,
    maskBytes: maskBytes, // null when the mask did not parse
    macs: Array.isArray(rec.Macs) ? rec.Macs : [],
    key: ipText.indexOf(" ") < 0 ? devIpLong : addressKey(ipText),
    address: parts,
    addressText: ipText + " " + maskLen + " " + octetOk.join() + " " + maskOk,
    errPos: marked ? partsMarkup(parts).indexOf("iperr") : -1,
    ipButton: newEnough,
    frmwButton: !marked,
    identifyButton: hostname !== "" && newEnough,
    identify: !!rec.Identify,
  };
}

// ------------------------------------------------------------------ a row

// The wrench on the address and firmware buttons. The style sheet draws it (a vector drawing
// used as a mask, filled in the colour of `monkey_wrench` or `monkey_wrench_hi`): a row then
// costs a few plain elements instead of a vector graphic each.
const WRENCH_HTML = '<span class="svg" aria-hidden="true"><span class="monkey_wrench"></span></span>';

// New rows and buttons are copies of these, made once.
let wrenchTemplate = null;
let rowTemplate = null;
const CELL_COLS = ["col1", "col2", "col3", "col4", "col6", "col7", "col8", "col9", "col10"];
// Positions of the cells in a row.
const C2 = 1, C3 = 2, C4 = 3, C6 = 4, C7 = 5, C8 = 6, C9 = 7, C10 = 8;

function rowButton(className, label) {
  const btn = el("button", className);
  btn.type = "button";
  btn.setAttribute("aria-label", label);
  return btn;
}

function wrenchButton(label) {
  if (!wrenchTemplate) {
    wrenchTemplate = rowButton("setting", "");
    wrenchTemplate.innerHTML = WRENCH_HTML;
  }
  const btn = wrenchTemplate.cloneNode(true);
  btn.setAttribute("aria-label", label);
  return btn;
}

function identifyButton(serial, on) {
  const btn = rowButton(on ? "setting identify setting_on" : "setting identify", "Identify " + serial);
  btn.textContent = "i";
  btn.setAttribute("aria-pressed", on ? "true" : "false");
  return btn;
}

// The look of an identify button: on or off.
export function setIdentifyLook(btn, on) {
  btn.classList.toggle("setting_on", on);
  btn.setAttribute("aria-pressed", on ? "true" : "false");
}

// The usual address shapes (four octets, with or without the mask length) as copies of a
// template whose elements then take their texts; any other shape element by element.
const addressTemplates = {};

function fillAddress(cell, m) {
  const shape = m.address.length;
  if (shape === 7 || shape === 9) {
    if (!addressTemplates[shape]) {
      const t = el("template");
      t.innerHTML = shape === 7 ? "<a></a>.<a></a>.<a></a>.<a></a>" : "<a></a>.<a></a>.<a></a>.<a></a> /<a></a>";
      addressTemplates[shape] = t.content;
    }
    const copy = addressTemplates[shape].cloneNode(true);
    const anchors = copy.children;
    for (let i = 0, k = 0; i < shape; i += 2, k++) {
      anchors[k].textContent = m.address[i][0];
      if (m.address[i][1]) anchors[k].className = "iperr";
    }
    cell.replaceChildren(copy);
    return;
  }
  cell.replaceChildren();
  m.address.forEach((p) => {
    cell.appendChild(p[1] === null ? document.createTextNode(p[0]) : el("a", p[1] ? "iperr" : "", p[0]));
  });
}

function fillButtonCell(cell, btn) {
  cell.replaceChildren();
  if (btn) cell.appendChild(btn);
}

function ipButtonFor(m) {
  return m.ipButton ? wrenchButton("Change IP of " + m.serial) : null;
}

function frmwButtonFor(m) {
  return m.frmwButton ? wrenchButton("Update firmware of " + m.serial) : null;
}

function identifyButtonFor(m) {
  return m.identifyButton ? identifyButton(m.serial, m.identify) : null;
}

// A new row, element by element: a wrapper element holding the device element with its nine
// cells.
function buildRow(m) {
  if (!rowTemplate) {
    rowTemplate = el("div");
    const r = el("div", "row handledDevice");
    CELL_COLS.forEach((col) => r.appendChild(el("div", "cell " + col)));
    rowTemplate.appendChild(r);
  }
  const wrapper = rowTemplate.cloneNode(true);
  const c = wrapper.firstElementChild.children;
  c[0].appendChild(typeBadge(m.serial));
  c[C2].textContent = m.hostname;
  c[C2].title = m.hostname;
  fillButtonCell(c[C3], ipButtonFor(m));
  fillAddress(c[C4], m);
  fillButtonCell(c[C6], frmwButtonFor(m));
  c[C7].textContent = m.version;
  c[C8].textContent = m.serial;
  fillButtonCell(c[C9], identifyButtonFor(m));
  c[C10].textContent = "1";
  return wrapper;
}

// What a row looks like apart from its texts: the type badge, the buttons and the identify
// state, the address's shape and error marks. Rows of one look are copies of one finished row;
// null for an address of an unusual shape, whose row is made element by element.
function lookOf(m) {
  const n = m.address.length;
  if (n !== 7 && n !== 9) return null;
  const code = typeCodeOf(m.serial);
  let key = (knownType(code) ? code : "?") + (m.ipButton ? "1" : "0") + (m.frmwButton ? "1" : "0") +
    (m.identifyButton ? (m.identify ? "2" : "1") : "0") + n;
  for (let i = 0; i < n; i += 2) key += m.address[i][1] ? "1" : "0";
  return key;
}

const finishedRows = new Map(); // look -> a finished row of that look

// Gives an element whose text a copy will set a text node, empty if need be.
function withText(elem) {
  if (!elem.firstChild) elem.appendChild(document.createTextNode(""));
}

// A new row for a device: a copy of a finished row of its look, whose text nodes then take the
// device's texts.
function newRow(m) {
  const look = lookOf(m);
  if (look === null) return buildRow(m);
  let proto = finishedRows.get(look);
  if (!proto) {
    proto = buildRow(m);
    const c = proto.firstChild.children;
    [c[C2], c[C7], c[C8]].concat(Array.from(c[C4].children)).forEach(withText);
    finishedRows.set(look, proto);
  }
  const wrapper = proto.cloneNode(true);
  let c = wrapper.firstChild.firstChild.nextSibling; // col2
  c.firstChild.data = m.hostname;
  c.title = m.hostname;
  c = c.nextSibling; // col3
  if (m.ipButton) c.firstChild.setAttribute("aria-label", "Change IP of " + m.serial);
  c = c.nextSibling; // col4: the address's elements and the texts between them
  for (let a = c.firstChild, i = 0; i < m.address.length; i += 2) {
    a.firstChild.data = m.address[i][0];
    a = a.nextSibling;
    if (a) a = a.nextSibling;
  }
  c = c.nextSibling; // col6
  if (m.frmwButton) c.firstChild.setAttribute("aria-label", "Update firmware of " + m.serial);
  c = c.nextSibling; // col7
  c.firstChild.data = m.version;
  c = c.nextSibling; // col8
  c.firstChild.data = m.serial;
  c = c.nextSibling; // col9
  if (m.identifyButton) c.firstChild.setAttribute("aria-label", "Identify " + m.serial);
  return wrapper;
}

// The address as one text, as a plain row shows it.
function addressPlain(m) {
  let t = "";
  for (let i = 0; i < m.address.length; i++) t += m.address[i][0];
  return t;
}

const plainRows = new Map(); // type code -> a plain row of that type

// A plain row: the device's texts in their cells (the type badge, the name, the address as one
// text, the version, the serial and the fresh mark), without the buttons and the address's
// elements of its own, which `fillRow` adds when the row comes near the screen. Find and copy
// reach a plain row as they reach a finished one.
function plainRow(m) {
  const code = typeCodeOf(m.serial);
  const key = knownType(code) ? code : "?";
  let proto = plainRows.get(key);
  if (!proto) {
    proto = buildRow(m);
    const c = proto.firstChild.children;
    [c[C3], c[C4], c[C6], c[C9]].forEach((cell) => cell.replaceChildren());
    [c[C2], c[C4], c[C7], c[C8]].forEach(withText);
    plainRows.set(key, proto);
  }
  const wrapper = proto.cloneNode(true);
  let c = wrapper.firstChild.firstChild.nextSibling; // col2
  c.firstChild.data = m.hostname;
  c.title = m.hostname;
  c = c.nextSibling.nextSibling; // col4
  c.firstChild.data = addressPlain(m);
  c = c.nextSibling.nextSibling; // col7
  c.firstChild.data = m.version;
  c.nextSibling.firstChild.data = m.serial;
  return wrapper;
}

// Gives a plain row its buttons and the address's elements.
function fillRow(wrapper, m) {
  const c = wrapper.firstChild.children;
  fillButtonCell(c[C3], ipButtonFor(m));
  fillAddress(c[C4], m);
  fillButtonCell(c[C6], frmwButtonFor(m));
  fillButtonCell(c[C9], identifyButtonFor(m));
}

// Brings a row (`o` its model; `full`: finished, not plain) to a new answer of its device,
// touching only what changed.
function patchRow(wrapper, full, o, m) {
  const c = wrapper.firstChild.children;
  if (m.hostname !== o.hostname) {
    c[C2].textContent = m.hostname;
    c[C2].title = m.hostname;
  }
  if (m.version !== o.version) c[C7].textContent = m.version;
  if (!full) {
    if (m.addressText !== o.addressText) c[C4].textContent = addressPlain(m);
    return;
  }
  if (m.ipButton !== o.ipButton) fillButtonCell(c[C3], ipButtonFor(m));
  if (m.addressText !== o.addressText) fillAddress(c[C4], m);
  if (m.frmwButton !== o.frmwButton) fillButtonCell(c[C6], frmwButtonFor(m));
  if (m.identifyButton !== o.identifyButton) {
    fillButtonCell(c[C9], identifyButtonFor(m));
  } else if (m.identifyButton && m.identify !== o.identify) {
    setIdentifyLook(c[C9].firstChild, m.identify);
  }
}

// The row of a device record against the interface network `ipNet`.
export function parseDev(rec, ipNet) {
  return newRow(devModel(rec, ipNet));
}

// ------------------------------------------------------------------ the list

// Rows this near the top of the list are finished as they come; the others are plain until they
// come near the screen (a row is 30 pixels high: two screens' worth).
const TOP_ROWS = 60;

// A device list in the container `box`, judging records against the network that `ipNetOf()`
// gives at the time; `onChange()`, when given, is called (at most once a frame) after the rows
// or the filter changed. `lazy`: rows away from the top of the list stay plain until they come
// near the screen (the page's own list); otherwise every row is finished at once.
//
// Each device has an entry: { m (its model), row (the wrapper element), full (finished, not
// plain), fresh (answered since the last clear), freshText (the text node of the fresh mark),
// text (the message its row shows, null when a later change on the page makes it no longer so),
// ipNet (the network it was judged against), seq (order of arrival), shown (meets the filter),
// placed (its row is in `box`), identifyFrom (the scan from which its answers tell whether it
// identifies itself, after the user switched it) }. `order` holds the entries in the order of the rows. New rows,
// and rows that move, go into `box` once a frame, together (or at once when something reads the
// rows' places).
export function deviceList(box, ipNetOf, onChange, lazy) {
  const bySerial = new Map();
  const byText = new Map(); // the message text an entry's row shows -> the entry
  const ofRow = new WeakMap(); // device element -> entry
  let order = [];
  let seq = 0;
  let filter = parseFilter("");
  let sort = { column: null, descending: false };
  let framePending = false;
  let clears = 0; // scans begun ("discoveryClear")
  let unplaced = false; // some entry's row is not in `box` yet
  let counted = true; // onChange() has seen the rows as they are
  const ofWrapper = new WeakMap(); // wrapper element -> entry, for the plain rows coming near the screen
  const near = lazy ? new IntersectionObserver((seen) => {
    seen.forEach((s) => {
      if (s.isIntersecting) finish(ofWrapper.get(s.target));
    });
  }, { rootMargin: "100% 0px" }) : null;

  // Finishes a plain row.
  function finish(e) {
    if (!e || e.full) return;
    e.full = true;
    fillRow(e.row, e.m);
    near.unobserve(e.row);
  }

  // Finishes the plain rows among the first TOP_ROWS rows the filter shows.
  function finishTop() {
    if (!near) return;
    let n = 0;
    for (let i = 0; i < order.length && n < TOP_ROWS; i++) {
      if (!order[i].shown) continue;
      finish(order[i]);
      n++;
    }
  }

  function nextFrame() {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      place();
      if (!counted && onChange) onChange();
      counted = true;
    });
  }

  function changed() {
    counted = false;
    if (onChange) nextFrame();
  }

  // Puts the rows not in `box` yet into their places; rows that go in side by side go in
  // together.
  function place() {
    if (!unplaced) return;
    unplaced = false;
    let next = null;
    let group = null;
    for (let i = order.length - 1; i >= 0; i--) {
      const e = order[i];
      if (e.placed) {
        if (group) box.insertBefore(group, next);
        group = null;
        next = e.row;
        continue;
      }
      e.placed = true;
      if (!group) group = document.createDocumentFragment();
      group.insertBefore(e.row, group.firstChild);
    }
    if (group) box.insertBefore(group, next);
    finishTop();
  }

  // What the filter and the sort orders read of a device.
  function view(e) {
    const m = e.m;
    const type = typeCodeOf(m.serial);
    return {
      name: m.hostname, address: m.ip, ip: m.ip, serial: m.serial, version: m.version,
      type: type, types: typeWords(type), addressKey: m.key, seq: e.seq,
    };
  }

  function compare(a, b) {
    return compareBy(sort.column, sort.descending, a.v, b.v);
  }

  // The place of an entry in `order` (not in it), by binary search.
  function placeOf(e) {
    let lo = 0;
    let hi = order.length;
    if (hi === 0 || compare(order[hi - 1], e) < 0) return hi;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compare(order[mid], e) > 0) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  function insert(e) {
    order.splice(placeOf(e), 0, e);
    e.placed = false;
    unplaced = true;
    nextFrame();
  }

  function applyFilter(e) {
    const shown = filter.empty || matches(filter, e.v);
    if (shown !== e.shown) {
      e.shown = shown;
      e.row.hidden = !shown;
    }
  }

  function setText(e, text, ipNet) {
    if (e.text !== null && byText.get(e.text) === e) byText.delete(e.text);
    e.text = text === undefined ? null : text;
    e.ipNet = ipNet;
    if (e.text !== null) byText.set(e.text, e);
  }

  function markFresh(e) {
    if (e.fresh) return;
    e.fresh = true;
    e.freshText.data = "1";
  }

  // Every row is visited once: a row that got no answer since the last clear goes, every row
  // that stays is marked as not fresh.
  function onDiscoveryClear() {
    clears++;
    place();
    const kept = [];
    for (const e of order) {
      if (e.fresh) {
        e.fresh = false;
        e.freshText.data = "0";
        kept.push(e);
        continue;
      }
      if (bySerial.get(e.m.serial) === e) bySerial.delete(e.m.serial);
      if (e.text !== null && byText.get(e.text) === e) byText.delete(e.text);
      if (!e.full) near.unobserve(e.row);
      e.row.remove();
    }
    if (kept.length !== order.length) changed();
    order = kept;
  }

  // An answer whose text is the one its row shows, judged against the same network, changes
  // nothing but the fresh mark, without being decoded. True when `text` was such an answer.
  function onKnownText(text) {
    const e = byText.get(text);
    if (e === undefined || e.ipNet !== ipNetOf()) return false;
    markFresh(e);
    return true;
  }

  // `text`: the message as received.
  function onDiscoveryAdd(rec, text) {
    if (rec === null || typeof rec !== "object") return;
    if (text !== undefined && onKnownText(text)) return;
    const ipNet = ipNetOf();
    const m = devModel(rec, ipNet);
    const e = bySerial.get(m.serial);
    if (!e) {
      const fresh = {
        m: m, row: null, full: true, fresh: true, freshText: null, text: null, ipNet: ipNet,
        seq: seq++, shown: true, placed: false, identifyFrom: 0,
      };
      fresh.v = view(fresh);
      // a row that goes in near the top of the list is finished at once
      const at = placeOf(fresh);
      fresh.full = !near || at < TOP_ROWS;
      const row = fresh.full ? newRow(m) : plainRow(m);
      fresh.row = row;
      fresh.freshText = row.firstChild.lastChild.firstChild;
      if (!fresh.full) {
        ofWrapper.set(row, fresh);
        near.observe(row);
      }
      ofRow.set(row.firstChild, fresh);
      setText(fresh, text, ipNet);
      bySerial.set(m.serial, fresh);
      applyFilter(fresh);
      order.splice(at, 0, fresh);
      unplaced = true;
      nextFrame();
      changed();
      return;
    }
    const old = e.m;
    // An answer with an error mark does not replace one without, or one whose first mark comes
    // earlier in the address; an answer without host name does not replace one with it.
    if (m.errPos >= 0 && (old.errPos < 0 || old.errPos < m.errPos)) return;
    if (!rec.Hostname && old.hostname !== "") return;
    // The identification the user has just switched stays as the user left it during the scan
    // that was running then: the program sends the command only after that scan.
    const held = clears < e.identifyFrom;
    if (held) m.identify = old.identify;
    patchRow(e.row, e.full, old, m);
    e.m = m;
    setText(e, held ? undefined : text, ipNet); // a held answer is not what the row shows
    markFresh(e);
    // a new address is a new arrival at it (it goes after the rows of its address)
    if (m.key !== old.key) e.seq = seq++;
    const v = view(e);
    const moved = compareBy(sort.column, sort.descending, v, e.v) !== 0; // its place may have changed
    e.v = v;
    if (moved) {
      order.splice(order.indexOf(e), 1);
      e.row.remove();
      insert(e);
    }
    const wasShown = e.shown;
    applyFilter(e);
    if (wasShown !== e.shown) changed();
  }

  function entryOf(serial) {
    place();
    const e = bySerial.get(serial);
    return e && e.row.parentNode === box ? e : null;
  }

  // Puts the rows in the order of `sort`.
  function reorder() {
    order.sort(compare);
    order.forEach((e) => { e.placed = true; });
    unplaced = false;
    box.replaceChildren(...order.map((e) => e.row));
    finishTop();
  }

  return {
    onDiscoveryClear: onDiscoveryClear,
    onDiscoveryAdd: onDiscoveryAdd,
    onKnownText: onKnownText,
    // Puts the rows that wait for the next frame into their places now.
    place: place,
    // The devices as the list shows them (those the filter hides too, unless `shownOnly`), in
    // the list's order.
    models: (shownOnly) => order.filter((e) => e.shown || !shownOnly).map((e) => e.m),
    // The devices the filter shows, in the list's own order (by address).
    shownByAddress: () => order.filter((e) => e.shown).sort((a, b) => compareDefault(a.v, b.v)).map((e) => e.m),
    // [shown, all]
    counts: () => [order.reduce((n, e) => n + (e.shown ? 1 : 0), 0), order.length],
    filtered: () => !filter.empty,
    setFilter: (text) => {
      filter = parseFilter(text);
      order.forEach(applyFilter);
      finishTop();
      changed();
    },
    sortedBy: () => ({ column: sort.column, descending: sort.descending }),
    setSort: (column, descending) => {
      sort = { column: column, descending: !!descending };
      reorder();
    },
    // Whether the device answered since the last clear, with `version`.
    answeredWith: (serial, version) => {
      const e = entryOf(serial);
      return !!e && e.fresh && e.m.version === version;
    },
    // The row button of a device in the address column ("c3") or the firmware column ("c6").
    button: (serial, col) => {
      const e = entryOf(serial);
      if (!e) return null;
      finish(e);
      return e.row.firstChild.children[col === "c3" ? C3 : C6].querySelector(".setting");
    },
    // The identify button `btn` was pressed: the row shows it `on` now, and the device's next
    // answer is compared with that.
    identifyPressed: (btn, on) => {
      setIdentifyLook(btn, on);
      const e = ofRow.get(btn.closest(".handledDevice"));
      if (!e) return;
      e.m.identify = on;
      e.identifyFrom = clears + 1;
      setText(e, undefined, e.ipNet);
    },
  };
}

// ------------------------------------------------------------------ the list's controls

// The filter box and its "shown n of N", and the column headings that sort: a click sorts by
// the column, a second click the other way round.
export function wireListControls(list) {
  const box = document.getElementById("devFilter");
  box.addEventListener("input", () => list.setFilter(box.value));
  const heads = Array.from(document.querySelectorAll(".head-row .sort-head"));
  heads.forEach((btn) => {
    btn.addEventListener("click", () => {
      const column = SORT_COLUMNS[btn.closest(".cell").classList[1]];
      const now = list.sortedBy();
      list.setSort(column, now.column === column ? !now.descending : false);
      heads.forEach((h) => {
        const sorted = h === btn ? list.sortedBy() : null;
        h.classList.toggle("sorted-asc", !!sorted && !sorted.descending);
        h.classList.toggle("sorted-desc", !!sorted && sorted.descending);
        if (sorted) h.setAttribute("aria-label", h.textContent + ", sorted " + (sorted.descending ? "descending" : "ascending"));
        else h.removeAttribute("aria-label");
      });
    });
  });
  showCounts(list);
}

// "shown n of N" beside the filter box.
export function showCounts(list) {
  const [shown, all] = list.counts();
  document.getElementById("devShown").textContent = "shown " + shown + " of " + all;
}

// ------------------------------------------------------------------ export

const EXPORT_HEAD = ["Type", "Name", "Address", "Mask", "Version", "Serial", "MACs"];

// The device list as shown (the rows the filter shows, in the list's order), as a CSV file
// named after the interface and the time.
export function exportCsv(list, ifaceName) {
  const rows = list.models(true).map((m) =>
    [typeCodeOf(m.serial), m.hostname, m.ip, maskText(m.maskBytes), m.version, m.serial, m.macs.map(macText).join(" ")]);
  const name = "kelva-devices_" + nameSafe(ifaceName) + "_" + localStamp(new Date(), true) + ".csv";
  downloadText(name, csvText([EXPORT_HEAD].concat(rows)), "text/csv;charset=utf-8");
}
