// The device list's model: one object per device of the scans, holding what its row shows, judged
// against the chosen interface; the rules that merge a device's repeated answers; the list's
// order (by address, or by a column the user chose) and its filter; dropping devices that gave no
// answer between two scans. No page: a view draws from it (frontPage-devices.js), told of every
// change as it happens, and the Node tests drive it as it is.
//
// An entry: { device (what the row shows: see judge), record (the decoded answer it shows, the
// very object, or null when a later change makes the row no longer show it exactly), ipNet (the
// network it was judged against), fresh (answered since the last scan began), seq (order of
// arrival), shown (meets the filter), identifyFrom (the scan from which its answers tell again
// whether it identifies itself, after the user switched it), keys (what the filter and the sort
// orders read of it), drawn (the view's own, never read here) }.
import { addressKey, dottedToLong, longMaskToSize, parseIpNet, typeCodeOf, vercmp } from "./frontPage-net.js";
import { compareBy, compareDefault, matches, parseFilter } from "./frontPage-filter.js";

// The device types the page knows, by type code (the first two characters of a serial): the
// model's letter and its mark (the view draws them as the type's badge).
const TYPES = {
  T1: ["T", "1"],
  Z2: ["Z", "2"],
  Z3: ["Z", "\u03c0"],
  W1: ["W", "1"],
  W2: ["W", "2"],
  W3: ["W", "\u03c0"],
  WX: ["W", "x"],
};

const MODEL_NAMES = { Z: "Zuro", T: "Tovi", W: "Wrenx" };

export function knownType(code) {
  return Object.prototype.hasOwnProperty.call(TYPES, code);
}

// [letter, mark] of a type code the page knows, else null.
export function typeLook(code) {
  return knownType(code) ? TYPES[code] : null;
}

// The words a type goes by in the filter: its code and model name, or "unknown" and the text its
// badge shows ("undefined").
const UNKNOWN_WORDS = Object.freeze(["unknown", "undefined"]);
const typeWordsOf = new Map();
function typeWords(code) {
  if (!knownType(code)) return UNKNOWN_WORDS;
  let words = typeWordsOf.get(code);
  if (!words) typeWordsOf.set(code, (words = Object.freeze([code, MODEL_NAMES[code.charAt(0)]])));
  return words;
}

// ------------------------------------------------------------------ a device judged

// The markup the address's parts make, as the page's own serialisation writes it: where its
// first error mark sits decides between two answers for one serial.
function escapeText(t) {
  if (!/[&<>\u00a0]/.test(t)) return t;
  return t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\u00a0/g, "&nbsp;");
}

function partsMarkup(parts) {
  let t = "";
  for (let i = 0; i < parts.length; i += 2) {
    const mark = parts[i + 1];
    t += mark === null ? escapeText(parts[i]) : (mark ? '<a class="iperr">' : "<a>") + escapeText(parts[i]) + "</a>";
  }
  return t;
}

// The octets in which two 32-bit addresses differ: bit i for octet i, the highest first.
function octetsDiffer(a, b) {
  let bits = 0;
  for (let i = 0; i < 4; i++) if (((a >>> (24 - 8 * i)) & 255) !== ((b >>> (24 - 8 * i)) & 255)) bits |= 1 << i;
  return bits;
}

// What a device's record (decoded by frontPage-protocol.js) shows, judged against the interface
// network `ipNet` ("a.b.c.d/n"):
//   serial, hostname, version, ip, maskBytes, macs   the record's
//   maskLen   the mask length shown behind the address (a text; "?" for a mask that did not
//             parse), or null when the device reported none
//   parts     the address in parts, flat: a text and its mark (true or false for an element of
//             its own, marked as not fitting or not; null for the text between them)
//   key       the address as a number (the list's order)
//   marked, errPos   whether any part is marked, and where the first mark sits in the markup
//   ipButton, frmwButton, identifyButton, identify   the row's buttons and the identify state
export function judge(rec, ipNet) {
  const ipText = rec.ip;
  const devIpLong = dottedToLong(ipText);
  const net = parseIpNet(ipNet);

  let bad = 0; // the octets that do not fit the interface (octetsDiffer)
  let maskOk = true;
  let maskLen = null;

  const maskBytes = rec.maskBytes;
  if (maskBytes === null) {
    // The device's mask did not parse: the address is judged against the interface's network
    // alone, the mask shows as "?" in red and the firmware button stays away until the device
    // has a proper mask again (the address button can give it one).
    bad = octetsDiffer(devIpLong & net.mask, net.ip & net.mask);
    maskOk = false;
    maskLen = "?";
  } else {
    let mask = 0;
    for (let i = 0; i < maskBytes.length; i++) mask = ((mask << 8) | maskBytes[i]) >>> 0;
    if ((mask & 255) !== 255) {
      const minMask = (mask | net.mask) >>> 0;
      bad = octetsDiffer(devIpLong & minMask, net.ip & minMask);
      if (bad !== 0) {
        if (((devIpLong & net.mask) >>> 0) === ((net.ip & net.mask) >>> 0)) {
          // inside the interface's network, but the device's own mask disagrees
          bad = 0;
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
    parts.push(ipText, false);
  } else {
    for (let i = 0; i < 4; i++) {
      if (i > 0) parts.push(".", null);
      parts.push(octets[i], ((bad >> i) & 1) === 1);
    }
  }
  if (maskLen !== null) parts.push(" /", null, maskLen, !maskOk);
  const marked = !maskOk || bad !== 0;
  const newEnough = vercmp(rec.version, "1.8.4") >= 0;
  return {
    serial: rec.serial,
    hostname: rec.hostname,
    version: rec.version,
    ip: ipText,
    maskBytes: maskBytes,
    maskLen: maskLen,
    macs: rec.macs,
    key: ipText.indexOf(" ") < 0 ? devIpLong : addressKey(ipText),
    parts: parts,
    marked: marked,
    errPos: marked ? partsMarkup(parts).indexOf("iperr") : -1,
    ipButton: newEnough,
    frmwButton: !marked,
    identifyButton: rec.hostname !== "" && newEnough,
    identify: rec.identify,
  };
}

// Whether two judged devices show the same address, marks included.
export function sameAddress(a, b) {
  if (a.parts.length !== b.parts.length) return false;
  for (let i = 0; i < a.parts.length; i++) if (a.parts[i] !== b.parts[i]) return false;
  return true;
}

// ------------------------------------------------------------------ the list

// A device list judging records against the network that `ipNetOf()` gives at the time. `view`
// (may be null) is told of every change at once:
//   added(e)          a new entry, already in its place among entries()
//   changed(e)        e.device is new (what it was is the view's to remember)
//   freshened(e)      e.fresh changed
//   removed(e)        e is gone from the list
//   moved(e)          e has a new place among entries()
//   shownChanged(e)   e.shown changed
//   reordered()       entries() are in a new order as a whole
//   countsChanged()   the number of devices or of those shown may have changed
export function deviceList(ipNetOf, view) {
  const v = view || {};
  const tell = (name, e) => { if (v[name]) v[name](e); };
  const bySerial = new Map();
  let order = []; // the entries in the list's order
  let seq = 0;
  let filter = parseFilter("");
  let sort = { column: null, descending: false };
  let clears = 0; // scans begun

  function keysOf(e) {
    const d = e.device;
    const type = typeCodeOf(d.serial);
    return {
      name: d.hostname, address: d.ip, ip: d.ip, serial: d.serial, version: d.version,
      type: type, types: typeWords(type), addressKey: d.key, seq: e.seq,
    };
  }

  function compare(a, b) {
    return compareBy(sort.column, sort.descending, a.keys, b.keys);
  }

  // The place of an entry (not in `order`) in `order`, by binary search.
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

  // Whether the entry meets the filter; true when that changed.
  function applyFilter(e) {
    const shown = filter.empty || matches(filter, e.keys);
    if (shown === e.shown) return false;
    e.shown = shown;
    return true;
  }

  function markFresh(e) {
    if (e.fresh) return;
    e.fresh = true;
    tell("freshened", e);
  }

  // A scan begins: a device that gave no answer since the last one began goes; every other is
  // no longer fresh.
  function clear() {
    clears++;
    const kept = [];
    for (const e of order) {
      if (e.fresh) {
        e.fresh = false;
        kept.push(e);
        tell("freshened", e);
        continue;
      }
      if (bySerial.get(e.device.serial) === e) bySerial.delete(e.device.serial);
      tell("removed", e);
    }
    const changed = kept.length !== order.length;
    order = kept;
    if (changed) tell("countsChanged");
  }

  // A device's answer ("discoveryAdd", decoded). The answer its row shows already, judged
  // against the same network, only makes it fresh.
  function add(rec) {
    if (!rec) return;
    const ipNet = ipNetOf();
    const e = bySerial.get(rec.serial);
    if (e !== undefined && e.record === rec && e.ipNet === ipNet) {
      markFresh(e);
      return;
    }
    const d = judge(rec, ipNet);
    if (e === undefined) {
      const fresh = {
        device: d, record: rec, ipNet: ipNet, fresh: true, seq: seq++, shown: true, identifyFrom: 0, keys: null, drawn: null,
      };
      fresh.keys = keysOf(fresh);
      applyFilter(fresh);
      order.splice(placeOf(fresh), 0, fresh);
      bySerial.set(d.serial, fresh);
      tell("added", fresh);
      tell("countsChanged");
      return;
    }
    const old = e.device;
    // An answer with an error mark does not replace one without, or one whose first mark comes
    // earlier in the address; an answer without host name does not replace one with it.
    if (d.errPos >= 0 && (old.errPos < 0 || old.errPos < d.errPos)) return;
    if (d.hostname === "" && old.hostname !== "") return;
    // The identification the user has just switched stays as the user left it during the scan
    // that was running then: the program sends the command only after that scan.
    const held = clears < e.identifyFrom;
    if (held) d.identify = old.identify;
    e.device = d;
    e.record = held ? null : rec; // a held answer is not what the row shows
    e.ipNet = ipNet;
    tell("changed", e);
    markFresh(e);
    // a new address is a new arrival at it (it goes after the devices of its address)
    if (d.key !== old.key) e.seq = seq++;
    const keys = keysOf(e);
    const moved = compareBy(sort.column, sort.descending, keys, e.keys) !== 0;
    e.keys = keys;
    if (moved) {
      order.splice(order.indexOf(e), 1);
      order.splice(placeOf(e), 0, e);
      tell("moved", e);
    }
    if (applyFilter(e)) {
      tell("shownChanged", e);
      tell("countsChanged");
    }
  }

  return {
    clear: clear,
    add: add,
    // The entries in the list's order (the array itself: read, never change it).
    entries: () => order,
    entry: (serial) => bySerial.get(serial) || null,
    // The devices as the list shows them (those the filter hides too, unless `shownOnly`), in
    // the list's order.
    devices: (shownOnly) => order.filter((e) => e.shown || !shownOnly).map((e) => e.device),
    // The devices the filter shows, in the list's own order (by address).
    shownByAddress: () => order.filter((e) => e.shown).sort((a, b) => compareDefault(a.keys, b.keys)).map((e) => e.device),
    // [shown, all]
    counts: () => [order.reduce((n, e) => n + (e.shown ? 1 : 0), 0), order.length],
    filtered: () => !filter.empty,
    setFilter: (text) => {
      filter = parseFilter(text);
      order.forEach((e) => { if (applyFilter(e)) tell("shownChanged", e); });
      tell("countsChanged");
    },
    sortedBy: () => ({ column: sort.column, descending: sort.descending }),
    setSort: (column, descending) => {
      sort = { column: column, descending: !!descending };
      order.sort(compare);
      tell("reordered");
    },
    // Whether the device answered since the last scan began, with `version`.
    answeredWith: (serial, version) => {
      const e = bySerial.get(serial);
      return !!e && e.fresh && e.device.version === version;
    },
    // The user switched the device's identification `on` or off: the row shows that now, and
    // its answers from the next scan on are compared with it.
    identifyPressed: (serial, on) => {
      const e = bySerial.get(serial);
      if (!e) return;
      e.device = Object.assign({}, e.device, { identify: on });
      e.identifyFrom = clears + 1;
      e.record = null;
      tell("changed", e);
    },
  };
}
