'use strict';
// Dotted IPv4 texts and the numbers behind them.

function parse(text) {
  if (typeof text !== 'string') return null;
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!m) return null;
  const b = m.slice(1).map(Number);
  if (b.some((x) => x > 255)) return null;
  return ((b[0] << 24) >>> 0) + (b[1] << 16) + (b[2] << 8) + b[3];
}

function format(n) {
  n >>>= 0;
  return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.');
}

function bytes(text) {
  const n = parse(text);
  return Buffer.from([n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
}

function isValid(text) { return parse(text) !== null; }

function prefixOf(maskText) {
  const m = parse(maskText);
  if (m === null) return null;
  let p = 0;
  while (p < 32 && (m & (0x80000000 >>> p)) !== 0) p++;
  // a mask must be contiguous ones followed by zeros
  if (((m << p) >>> 0) !== 0) return null;
  return p;
}

function maskOf(prefix) {
  return format(prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0);
}

function broadcastOf(ipText, maskText) {
  return format((parse(ipText) | (~parse(maskText) >>> 0)) >>> 0);
}

// The address whose last byte is one more, 255 wrapping to 0 within the same first three bytes.
function nextInLastByte(ipText) {
  const n = parse(ipText);
  return format(((n & 0xffffff00) >>> 0) + (((n & 255) + 1) & 255));
}

module.exports = { parse, format, bytes, isValid, prefixOf, maskOf, broadcastOf, nextInLastByte };
