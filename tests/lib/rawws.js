'use strict';
// A WebSocket client at the byte level, for tests of framing: what it sends goes out exactly as
// built (several frames in one TCP write, one frame over many writes, bytes no library would
// send), and every frame the program sends is kept with its own header.
const crypto = require('node:crypto');
const nodeNet = require('node:net');
const { within, LATE } = require('./testbed');

// One client frame (masked, as RFC 6455 requires of clients).
function frame(payload, { opcode = 1, fin = true } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  const len = data.length;
  const head = len < 126 ? Buffer.alloc(2) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  head[0] = (fin ? 0x80 : 0) | opcode;
  if (len < 126) {
    head[1] = 0x80 | len;
  } else if (len < 65536) {
    head[1] = 0x80 | 126;
    head.writeUInt16BE(len, 2);
  } else {
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  const mask = crypto.randomBytes(4);
  const body = Buffer.alloc(len);
  for (let i = 0; i < len; i++) body[i] = data[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

// A close frame with `code`.
function closeFrame(code = 1000) {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(code);
  return frame(b, { opcode: 8 });
}

// Splits the server's bytes into frames: { fin, opcode, payload }. Returns the frames and the
// bytes of an incomplete last frame.
function parseFrames(buf) {
  const frames = [];
  let at = 0;
  for (;;) {
    if (buf.length - at < 2) break;
    const b0 = buf[at];
    const b1 = buf[at + 1];
    let len = b1 & 0x7f;
    let off = at + 2;
    if (len === 126) {
      if (buf.length - at < 4) break;
      len = buf.readUInt16BE(at + 2);
      off = at + 4;
    } else if (len === 127) {
      if (buf.length - at < 10) break;
      len = Number(buf.readBigUInt64BE(at + 2));
      off = at + 10;
    }
    if (b1 & 0x80) throw new Error('the server masked a frame');
    if (buf.length - off < len) break;
    frames.push({ fin: !!(b0 & 0x80), opcode: b0 & 0x0f, payload: buf.subarray(off, off + len) });
    at = off + len;
  }
  return { frames, rest: buf.subarray(at) };
}

// Opens a TCP connection, sends the upgrade request and waits for the answer's head.
//   host/port: where to connect; hostHeader, origin: the headers (origin null: none).
// Resolves with { status, head, sock, frames, next(pred, ms), closed, send(buf), end() } once
// the head is in. For status 101, `frames` fills with the program's frames as they come.
async function rawWebSocket({ host = '127.0.0.1', port = 11102, hostHeader = `${host}:${port}`, origin = `http://${hostHeader}`, paused = false } = {}) {
  const sock = nodeNet.connect({ host, port });
  sock.on('error', () => {});
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  sock.setNoDelay(true);
  const lines = [
    'GET / HTTP/1.1', `Host: ${hostHeader}`, 'Connection: Upgrade', 'Upgrade: websocket',
    'Sec-WebSocket-Version: 13', `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}`,
  ];
  if (origin !== null) lines.push(`Origin: ${origin}`);
  sock.write(`${lines.join('\r\n')}\r\n\r\n`);

  let buf = Buffer.alloc(0);
  let head = null;
  const frames = [];
  const waiters = new Set();
  let ended = false;
  const wake = () => { for (const w of [...waiters]) w(); };
  const closed = new Promise((resolve) => sock.on('close', () => { ended = true; wake(); resolve(); }));
  const gotHead = new Promise((resolve) => {
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!head) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = buf.subarray(0, end).toString('latin1');
        buf = buf.subarray(end + 4);
        resolve();
        // A client that stops reading: the rest stays in the kernel's buffers.
        if (paused) sock.pause();
      }
      const { frames: got, rest } = parseFrames(buf);
      frames.push(...got);
      buf = Buffer.from(rest);
      wake();
    });
    sock.on('close', resolve);
  });
  if (await within(gotHead, 20000) === LATE) {
    sock.destroy();
    throw new Error('no answer to the upgrade request within 20 s');
  }
  if (!head) throw new Error('connection closed before the answer');
  let taken = 0;
  return {
    status: Number(head.split(' ')[1]),
    head,
    sock,
    frames,
    closed,
    send: (data) => new Promise((resolve) => sock.write(data, resolve)),
    end: () => { sock.destroy(); return closed; },
    // The first frame not yet taken that satisfies pred (frames before it are passed over).
    next(pred = () => true, ms = 10000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          while (taken < frames.length) {
            const f = frames[taken++];
            if (pred(f)) { done(); resolve(f); return true; }
          }
          if (ended) { done(); reject(new Error('connection closed')); return true; }
          return false;
        };
        const timer = setTimeout(() => { done(); reject(new Error(`no matching frame within ${ms} ms`)); }, ms);
        const done = () => { clearTimeout(timer); waiters.delete(check); };
        if (!check()) waiters.add(check);
      });
    },
  };
}

const isText = (f) => f.opcode === 1;
const json = (f) => JSON.parse(f.payload.toString('utf8'));
const closeCode = (f) => (f.payload.length >= 2 ? f.payload.readUInt16BE(0) : null);

module.exports = { frame, closeFrame, parseFrames, rawWebSocket, isText, json, closeCode };
