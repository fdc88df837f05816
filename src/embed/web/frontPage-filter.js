// The device list's filter and sort orders: plain values in, plain values out (the Node tests
// load this file as it is).
//
// A filter text is words separated by blanks; a device is shown when it meets every one:
//   - a version condition: "below V", "above V", or "<V", "<=V", ">V", ">=V", "=V" (a blank may
//     follow the sign), V a dotted version such as 1.10.16; a device without a version, or with
//     one that is not dotted numbers, meets no condition;
//   - any other word: the device's name, address, serial or type (its code such as T1, its model
//     name such as Tovi, or "unknown" for a type the page does not know) holds it, whatever the
//     case.
// A condition whose version is still missing (the user is typing it) is left out; a sign or
// "below"/"above" followed by something that is no version is an ordinary word.
import { isPlainVersion, vercmp } from "./frontPage-net.js";

const WORD_OPS = { below: "<", above: ">" };
const SIGN = /^(<=|>=|<|>|=)(.*)$/;

// A plain version, allowing the dot a user is about to follow with a digit ("1.10." is 1.10).
function versionOf(text) {
  const t = String(text).replace(/\.$/, "");
  return isPlainVersion(t) ? t : null;
}

// Parses a filter text: { words, conditions: [{ op, version }], empty }.
export function parseFilter(text) {
  const tokens = String(text).trim().split(/\s+/).filter((t) => t !== "");
  const words = [];
  const conditions = [];
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    const sign = SIGN.exec(t);
    const op = sign ? sign[1] : WORD_OPS[t.toLowerCase()];
    if (op) {
      let v = sign ? sign[2] : "";
      let used = 0;
      if (v === "" && i + 1 < tokens.length) {
        v = tokens[i + 1];
        used = 1;
      }
      if (v === "") continue; // the version is still to come
      const version = versionOf(v);
      if (version !== null) {
        conditions.push({ op: op, version: version });
        i += used;
        continue;
      }
    }
    words.push(t.toLowerCase());
  }
  return { words: words, conditions: conditions, empty: words.length === 0 && conditions.length === 0 };
}

function meets(version, c) {
  if (!isPlainVersion(version)) return false;
  const d = vercmp(version, c.version);
  switch (c.op) {
    case "<": return d < 0;
    case "<=": return d <= 0;
    case ">": return d > 0;
    case ">=": return d >= 0;
    default: return d === 0;
  }
}

// Whether a device meets a parsed filter. `dev`: { name, address, serial, version, types }
// (types: the words its type goes by).
export function matches(filter, dev) {
  for (const c of filter.conditions) if (!meets(dev.version, c)) return false;
  if (!filter.words.length) return true;
  const hay = [dev.name, dev.address, dev.serial].concat(dev.types).map((t) => String(t).toLowerCase());
  return filter.words.every((w) => hay.some((h) => h.indexOf(w) >= 0));
}

// ------------------------------------------------------------------ sort orders

// The list's columns that sort, by the heading's column class.
export const SORT_COLUMNS = { col1: "type", col2: "name", col4: "address", col7: "version", col8: "serial" };

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

// A device's sort key for a column, or null when it has none (no name, no address, no version
// in dotted numbers, no serial). `dev`: { type, name, ip, addressKey, version, serial, seq }:
// addressKey is the address as a number (the list's own order, 0 for no address), seq the
// order of arrival.
function keyOf(column, dev) {
  switch (column) {
    case "type": return dev.type === "" ? null : dev.type;
    case "name": return dev.name === "" ? null : dev.name;
    case "address": return dev.ip === "" ? null : dev.addressKey;
    case "version": return isPlainVersion(dev.version) ? dev.version : null;
    default: return dev.serial === "" ? null : dev.serial;
  }
}

function compareKeys(column, a, b) {
  switch (column) {
    case "name": return collator.compare(a, b);
    case "address": return a - b;
    case "version": return Math.sign(vercmp(a, b));
    default: return a < b ? -1 : a > b ? 1 : 0;
  }
}

// The list's own order: by address, devices of equal address in their order of arrival.
export function compareDefault(a, b) {
  return a.addressKey - b.addressKey || a.seq - b.seq;
}

// The order of two devices by `column`, `descending` or not: devices without a key come last
// either way; devices of equal key keep the list's own order. No column: the list's own order.
export function compareBy(column, descending, a, b) {
  if (!column) return compareDefault(a, b);
  const ka = keyOf(column, a);
  const kb = keyOf(column, b);
  if (ka === null || kb === null) {
    if (ka !== kb) return ka === null ? 1 : -1;
  } else {
    const d = compareKeys(column, ka, kb);
    if (d !== 0) return descending ? -d : d;
  }
  return compareDefault(a, b);
}
