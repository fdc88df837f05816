// The device list: one row per device of the scans ("discoveryAdd"), judged against the chosen
// interface, kept in address order, brought up to date in place by later answers and dropped
// after two clears ("discoveryClear") without an answer; and the list's export as CSV.
// Texts that come from devices (host names, serials, versions, addresses) go in as text, never
// as markup.
import {
  addressKey, base64ToIntArray, csvText, ip2long, localStamp, long2ip, longMaskToSize, macText,
  maskText, nameSafe, parseIpNet, strIpToIntArray, typeCodeOf, vercmp,
} from "./frontPage-net.js";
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

// Whether the page knows the type code.
export function knownType(code) {
  return Object.prototype.hasOwnProperty.call(devTypeMap, code);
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

// What a device record shows, judged against the interface network `ipNet`: the texts of the
// cells, which buttons the row has, and the address in parts ([text, marked] for each element of
// its own, [text, null] for the text between them).
function devModel(rec, ipNet) {
  const ipText = String(rec.Ip == null ? "" : rec.Ip);
  const version = String(rec.Version == null ? "" : rec.Version);
  const hostname = String(rec.Hostname == null ? "" : rec.Hostname);
  const serial = String(rec.Serial == null ? "" : rec.Serial);

  const devIpLong = ip2long(strIpToIntArray(ipText));
  const net = parseIpNet(ipNet);

  let octetOk = [true, true, true, true];
  let maskOk = true;
  let maskLen = null; // the mask length behind the address, when the mask test applies

  let maskBytes = null;
  if (typeof rec.Mask === "string") {
    try { maskBytes = base64ToIntArray(rec.Mask); } catch (e) { maskBytes = null; }
  }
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
    const mask = ip2long(maskBytes);
    if ((mask & 255) !== 255) {
      const minMask = (mask | net.mask) >>> 0;
      const da = long2ip((devIpLong & minMask) >>> 0);
      const ia = long2ip((net.ip & minMask) >>> 0);
      octetOk = da.map((x, i) => x === ia[i]);
      if (octetOk.every(Boolean)) {
        maskOk = true;
      } else if (((devIpLong & net.mask) >>> 0) === ((net.ip & net.mask) >>> 0)) {
        octetOk = [true, true, true, true];
        maskOk = false;
      } else {
        maskOk = longMaskToSize(mask) >= net.size;
      }
      maskLen = String(longMaskToSize(mask));
    }
  }

  const parts = [];
  const octets = ipText.split(".");
  if (octets.length !== 4) {
    parts.push([ipText, false]);
  } else {
    octets.forEach((o, i) => {
      if (i > 0) parts.push([".", null]);
      parts.push([o, !octetOk[i]]);
    });
  }
  if (maskLen !== null) {
    parts.push([" /", null]);
    parts.push([maskLen, !maskOk]);
  }
  const marked = !maskOk || !octetOk.every(Boolean);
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

// A new row: a wrapper element holding the device element with its nine cells. The wrapper
// keeps the device's model (`_model`), its cells (`_cells`) and its sort key (`_key`), so that
// an answer changes only the cells whose content changed, in place.
function buildRow(m) {
  if (!rowTemplate) {
    rowTemplate = el("div");
    const r = el("div", "row handledDevice");
    CELL_COLS.forEach((col) => r.appendChild(el("div", "cell " + col)));
    rowTemplate.appendChild(r);
  }
  const wrapper = rowTemplate.cloneNode(true);
  const cells = wrapper.firstElementChild.children;
  const c = {
    c1: cells[0], c2: cells[1], c3: cells[2], c4: cells[3], c6: cells[4], c7: cells[5], c8: cells[6], c9: cells[7], c10: cells[8],
  };
  c.c1.appendChild(typeBadge(m.serial));
  c.c2.textContent = m.hostname;
  c.c2.title = m.hostname;
  fillButtonCell(c.c3, ipButtonFor(m));
  fillAddress(c.c4, m);
  fillButtonCell(c.c6, frmwButtonFor(m));
  c.c7.textContent = m.version;
  c.c8.textContent = m.serial;
  fillButtonCell(c.c9, identifyButtonFor(m));
  c.c10.textContent = "1";
  wrapper._model = m;
  wrapper._cells = c;
  wrapper._key = m.key;
  return wrapper;
}

// Brings a row to a new answer of its device, touching only what changed.
function patchRow(wrapper, m) {
  const o = wrapper._model;
  const c = wrapper._cells;
  if (m.hostname !== o.hostname) {
    c.c2.textContent = m.hostname;
    c.c2.title = m.hostname;
  }
  if (m.ipButton !== o.ipButton) fillButtonCell(c.c3, ipButtonFor(m));
  if (m.addressText !== o.addressText) fillAddress(c.c4, m);
  if (m.frmwButton !== o.frmwButton) fillButtonCell(c.c6, frmwButtonFor(m));
  if (m.version !== o.version) c.c7.textContent = m.version;
  if (m.identifyButton !== o.identifyButton) {
    fillButtonCell(c.c9, identifyButtonFor(m));
  } else if (m.identifyButton && m.identify !== o.identify) {
    setIdentifyLook(c.c9.firstElementChild, m.identify);
  }
  if (c.c10.textContent !== "1") c.c10.textContent = "1";
  wrapper._model = m;
  wrapper._key = m.key;
}

// The row of a device record against the interface network `ipNet` (every new row is made so).
export function parseDev(rec, ipNet) {
  return buildRow(devModel(rec, ipNet));
}

// ------------------------------------------------------------------ the list

// A device list in the container `box`, judging records against the network that `ipNetOf()`
// gives at the time.
export function deviceList(box, ipNetOf) {
  // The row of each serial, as long as it is in the list.
  const rowBySerial = new Map();

  function removeRow(wrapper) {
    if (rowBySerial.get(wrapper._model.serial) === wrapper) rowBySerial.delete(wrapper._model.serial);
    wrapper.remove();
  }

  // Every row is visited once: a row whose fresh mark is "0" goes, every row that stays gets "0".
  function onDiscoveryClear() {
    const rows = Array.from(box.children);
    for (let i = 0; i < rows.length; i++) {
      const fresh = rows[i]._cells.c10;
      if (fresh.textContent === "0") removeRow(rows[i]);
      else fresh.textContent = "0";
    }
  }

  // `text`, the message as received, when given: the same message as the one a row was made or
  // last brought up to date from, judged against the same interface, changes nothing but the
  // fresh mark (the rules below would keep the row as it is).
  function onDiscoveryAdd(rec, text) {
    if (rec === null || typeof rec !== "object") return;
    const ipNet = ipNetOf();
    const source = text === undefined ? null : text + "\n" + ipNet;
    let row = rowBySerial.get(String(rec.Serial == null ? "" : rec.Serial));
    if (row && row.parentNode !== box) row = undefined;
    if (row && source !== null && row._source === source) {
      if (row._cells.c10.textContent !== "1") row._cells.c10.textContent = "1";
      return;
    }
    const m = devModel(rec, ipNet);
    if (!row) {
      row = buildRow(m);
      row._source = source;
      insertRow(row);
      rowBySerial.set(m.serial, row);
      return;
    }
    const old = row._model;
    // An answer with an error mark does not replace one without, or one whose first mark comes
    // earlier in the address; an answer without host name does not replace one with it.
    if (m.errPos >= 0 && (old.errPos < 0 || old.errPos < m.errPos)) return;
    if (!rec.Hostname && old.hostname !== "") return;
    patchRow(row, m);
    row._source = source;
    if (m.key !== old.key) {
      row.remove();
      insertRow(row);
    }
  }

  // Puts a row before the first row whose address is greater (rows of equal address keep their
  // order of arrival); the rows are sorted, so a binary search finds the place.
  function insertRow(row) {
    const last = box.lastElementChild;
    if (!last || last._key <= row._key) {
      box.appendChild(row);
      return;
    }
    const rows = box.children;
    let lo = 0;
    let hi = rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (rows[mid]._key > row._key) hi = mid;
      else lo = mid + 1;
    }
    box.insertBefore(row, rows[lo] || null);
  }

  function rowOf(serial) {
    const row = rowBySerial.get(serial);
    return row && row.parentNode === box ? row : null;
  }

  return {
    onDiscoveryClear: onDiscoveryClear,
    onDiscoveryAdd: onDiscoveryAdd,
    // The devices as the list shows them, in its order: what each row shows.
    models: () => Array.from(box.children).map((w) => w._model),
    // Whether the device answered since the last clear, with `version`.
    answeredWith: (serial, version) => {
      const row = rowOf(serial);
      return !!row && row._cells.c10.textContent === "1" && row._model.version === version;
    },
    // The row button of a device in the address column ("c3") or the firmware column ("c6").
    button: (serial, col) => {
      const row = rowOf(serial);
      return row ? row._cells[col].querySelector(".setting") : null;
    },
    // The identify button `btn` was pressed: the row shows it `on` now, and the device's next
    // answer is compared with that.
    identifyPressed: (btn, on) => {
      setIdentifyLook(btn, on);
      const wrapper = btn.closest(".handledDevice").parentElement;
      if (wrapper._model) wrapper._model.identify = on;
      wrapper._source = null;
    },
  };
}

// ------------------------------------------------------------------ export

const EXPORT_HEAD = ["Type", "Name", "Address", "Mask", "Version", "Serial", "MACs"];

// The device list as shown, one row per device, in the list's order, as a CSV file named after
// the interface and the time.
export function exportCsv(list, ifaceName) {
  const rows = list.models().map((m) =>
    [typeCodeOf(m.serial), m.hostname, m.ip, maskText(m.maskBytes), m.version, m.serial, m.macs.map(macText).join(" ")]);
  const name = "kelva-devices_" + nameSafe(ifaceName) + "_" + localStamp(new Date(), true) + ".csv";
  downloadText(name, csvText([EXPORT_HEAD].concat(rows)), "text/csv;charset=utf-8");
}
