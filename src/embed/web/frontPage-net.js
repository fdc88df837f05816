// Addresses, masks, versions, type codes and CSV fields: plain values in, plain values out. No
// page, no connection: the page's other modules use these, and the Node tests load this file as
// it is.

// Whole-text patterns of an address (every group at most 254, the first at least 1 and not
// starting with two zeros) and of a mask (the same with groups up to 255).
export const regIp = /^(?:25[0-4]|2[0-4]\d|1\d\d|0?[1-9]\d|0?[1-9])(?:\.(?:25[0-4]|2[0-4]\d|[01]?\d?\d)){3}$/;
export const regSubnet = /^(?:25[0-5]|2[0-4]\d|1\d\d|0?[1-9]\d|0?[1-9])(?:\.(?:25[0-5]|2[0-4]\d|[01]?\d?\d)){3}$/;

export function validateAddress(text, pattern) {
  return pattern.test(text);
}

// Dotted text to bytes, one decimal number a piece.
export function strIpToIntArray(text) {
  const parts = String(text).split(".");
  const out = new Uint8Array(parts.length);
  for (let i = 0; i < parts.length; i++) out[i] = parseInt(parts[i], 10) & 255;
  return out;
}

// Base64 text to bytes.
export function base64ToIntArray(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Bytes, first byte highest, to an unsigned 32-bit number.
export function ip2long(bytes) {
  let n = 0;
  for (let i = 0; i < bytes.length; i++) n = ((n << 8) | (bytes[i] & 255)) >>> 0;
  return n;
}

// An unsigned 32-bit number to its four bytes, highest first.
export function long2ip(n) {
  return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}

// Number of leading one bits of a 32-bit mask: the position of its first zero bit from the
// top, or -1 when it has none.
export function longMaskToSize(mask) {
  for (let i = 0; i < 32; i++) {
    if (((mask >>> (31 - i)) & 1) === 0) return i;
  }
  return -1;
}

// A mask of `size` leading one bits as a 32-bit number.
export function sizeToLongMask(size) {
  if (!(size > 0)) return 0;
  if (size >= 32) return 0xffffffff;
  return (0xffffffff << (32 - size)) >>> 0;
}

// A mask of `size` leading one bits in dotted form.
export function sizeToDottedMask(size) {
  return long2ip(sizeToLongMask(size)).join(".");
}

// A dotted text as a 32-bit number: ip2long(strIpToIntArray(text)), without the arrays for the
// usual four groups of digits (the list reads one for every answer).
export function dottedToLong(text) {
  const t = String(text);
  let n = 0;
  let group = 0;
  let digits = 0;
  let groups = 1;
  for (let i = 0; i < t.length; i++) {
    const c = t.charCodeAt(i);
    if (c === 46 && digits > 0 && groups < 4) {
      n = ((n << 8) | (group & 255)) >>> 0;
      group = 0;
      digits = 0;
      groups++;
    } else if (c >= 48 && c <= 57 && digits < 3) {
      group = group * 10 + (c - 48);
      digits++;
    } else {
      return ip2long(strIpToIntArray(t));
    }
  }
  if (groups !== 4 || digits === 0) return ip2long(strIpToIntArray(t));
  return ((n << 8) | (group & 255)) >>> 0;
}

// The address text of a row's sort key: the text up to the first blank, as a 32-bit number.
export function addressKey(text) {
  return dottedToLong(String(text).split(" ")[0]);
}

// "a.b.c.d/n" to { ip (32-bit), size (n), mask (32-bit) }. Every answer of a scan is judged
// against the same interface: the last one is kept.
let parsedIpNet = { text: null, net: null };

export function parseIpNet(ipNet) {
  if (ipNet === parsedIpNet.text) return parsedIpNet.net;
  const parts = String(ipNet || "").split("/");
  let size = parseInt(parts[1], 10);
  if (isNaN(size)) size = 0;
  const net = Object.freeze({ ip: ip2long(strIpToIntArray(parts[0])), size: size, mask: sizeToLongMask(size) });
  parsedIpNet = { text: ipNet, net: net };
  return net;
}

// Whether a dotted address lies outside the network `net` (of parseIpNet).
export function isOutside(addrText, net) {
  return (((ip2long(strIpToIntArray(addrText)) ^ net.ip) & net.mask) >>> 0) !== 0;
}

// Whether a dotted mask is ones followed by zeros (255.255.254.0 is, 255.0.255.0 is not).
export function isContiguousMask(text) {
  const zeros = ~ip2long(strIpToIntArray(text)) >>> 0;
  return ((zeros & (zeros + 1)) >>> 0) === 0;
}

// Compares two dotted versions group by group as numbers: negative when a is older, 0 when
// equal, positive when a is newer. The magnitude is the position of the first difference (or
// the shorter group count plus one); a group that is not a number is never equal or greater.
export function vercmp(a, b) {
  const pa = String(a).split(".");
  const pb = String(b).split(".");
  const n = Math.min(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = Number(pa[i]);
    const y = Number(pb[i]);
    if (x === y) continue;
    return x > y ? i + 1 : -(i + 1);
  }
  if (pa.length === pb.length) return 0;
  return pa.length > pb.length ? n + 1 : -(n + 1);
}

// Whether a text is a version the page can order: dotted decimal groups ("1.10.16").
export function isPlainVersion(text) {
  return /^\d+(\.\d+)*$/.test(String(text));
}

// The type code of a serial: its first two characters.
export function typeCodeOf(serial) {
  return String(serial).substring(0, 2);
}

// Whether an update from `from` to `to` makes the program reconfigure the device's switch: it
// crosses firmware 1.8.5, on a model with a managed switch.
export function crossesSwitchBoundary(from, to, serial) {
  const letter = String(serial).charAt(0);
  if (letter === "" || "ZTW".indexOf(letter) < 0) return false;
  return (vercmp(from, "1.8.5") >= 0) !== (vercmp(to, "1.8.5") >= 0);
}

// A link-layer address (Base64 bytes) as hex pairs joined by colons; the text as it is when it
// is no Base64.
export function macText(b64) {
  try {
    return Array.from(base64ToIntArray(String(b64))).map((b) => (b < 16 ? "0" : "") + b.toString(16)).join(":");
  } catch (e) {
    return String(b64);
  }
}

// A mask as the device reported it (bytes), dotted; empty when it reported none
// (255.255.255.255) or one that did not parse (null).
export function maskText(maskBytes) {
  if (!maskBytes || maskBytes.length !== 4) return "";
  const t = Array.from(maskBytes).join(".");
  return t === "255.255.255.255" ? "" : t;
}

// One CSV field: quoted when it holds a quote, a comma, a line end or blanks at either end;
// quotes inside are doubled.
export function csvField(v) {
  const t = v === null || v === undefined ? "" : String(v);
  return /[",\r\n]|^\s|\s$/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
}

// Rows (arrays) to CSV text: CRLF line ends, a byte order mark so that spreadsheet programs read
// it as UTF-8.
export function csvText(rows) {
  return "\ufeff" + rows.map((r) => r.map(csvField).join(",")).join("\r\n") + "\r\n";
}

function pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

// Local date and time: "2026-11-01 13:05:09"; `forName`: "2026-11-01_1305".
export function localStamp(d, forName) {
  const date = d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
  if (forName) return date + "_" + pad2(d.getHours()) + pad2(d.getMinutes());
  return date + " " + pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

// A text safe in a file name.
export function nameSafe(t) {
  return String(t).replace(/[^A-Za-z0-9._-]+/g, "_").replace(/^_+|_+$/g, "") || "none";
}

// Firmware images ([{ file, version }]) newest first, as a list that offers them shows them: each
// goes before the first one older than it, so images of equal version keep their order; none
// older than the version `floor` unless `older`.
export function newestFirst(images, floor, older) {
  const out = [];
  images.forEach((image) => {
    if (!older && vercmp(image.version, floor) < 0) return;
    const at = out.findIndex((o) => vercmp(image.version, o.version) > 0);
    if (at < 0) out.push(image);
    else out.splice(at, 0, image);
  });
  return out;
}
