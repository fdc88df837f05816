'use strict';
// Small clients for talking to the simulated devices from a test in the workstation namespace:
// a UDP socket that keeps what it receives, and a raw TCP client that keeps every byte.
const dgram = require('node:dgram');
const netm = require('node:net');

function waitFor(list, pred, ms, what, waiters, isClosed = () => false) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const i = list.findIndex(pred);
      if (i >= 0) { done(); resolve(list.splice(i, 1)[0]); return true; }
      if (isClosed()) { done(); reject(new Error(`${what}: closed before a match`)); return true; }
      return false;
    };
    const timer = setTimeout(() => { done(); reject(new Error(`${what}: nothing matching within ${ms} ms`)); }, ms);
    const done = () => { clearTimeout(timer); waiters.delete(check); };
    if (!check()) waiters.add(check);
  });
}

// UDP: send(buf, ip, port), next(pred, ms) takes the first received datagram that matches
// ({ data, from, port }), in arrival order.
async function udpClient({ bindIp = '0.0.0.0', port = 0, recvBuffer = 0 } = {}) {
  const s = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  const got = [];
  const waiters = new Set();
  s.on('message', (data, r) => {
    got.push({ data, from: r.address, port: r.port });
    for (const w of [...waiters]) w();
  });
  await new Promise((resolve, reject) => { s.once('error', reject); s.bind(port, bindIp, resolve); });
  s.setBroadcast(true);
  s.unref(); // a socket a failed test left open must not keep the process alive
  if (recvBuffer) s.setRecvBufferSize(recvBuffer);
  return {
    socket: s,
    received: got,
    port: s.address().port,
    send: (buf, ip, p = 5055) => new Promise((resolve, reject) => s.send(buf, p, ip, (e) => (e ? reject(e) : resolve()))),
    next: (pred = () => true, ms = 5000) => waitFor(got, pred, ms, 'udp', waiters),
    close: () => new Promise((resolve) => s.close(resolve)),
  };
}

// TCP: every byte the peer sent is in `bytes()`; untilText(re) waits until the text received
// since the last mark matches; mark() starts a new stretch; closed resolves at the peer's end.
async function tcpClient(ip, port) {
  const sock = netm.connect({ host: ip, port });
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  sock.unref();
  let all = Buffer.alloc(0);
  let mark = 0;
  const waiters = new Set();
  let ended = false;
  sock.on('data', (d) => { all = Buffer.concat([all, d]); for (const w of [...waiters]) w(); });
  const closed = new Promise((resolve) => sock.on('close', () => { ended = true; for (const w of [...waiters]) w(); resolve(); }));
  sock.on('error', () => {});
  return {
    sock,
    closed,
    bytes: () => all,
    since: () => all.subarray(mark),
    mark: () => { mark = all.length; },
    write: (data) => sock.write(Buffer.isBuffer(data) ? data : Buffer.from(data, 'latin1')),
    // Resolves with the text since the mark once it matches re (then sets the mark after it).
    until(re, ms = 5000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const text = all.subarray(mark).toString('latin1');
          if (re.test(text)) { done(); mark = all.length; resolve(text); return true; }
          if (ended) { done(); reject(new Error(`connection closed; waited for ${re}; got ${JSON.stringify(text)}`)); return true; }
          return false;
        };
        const timer = setTimeout(() => { done(); reject(new Error(`waited ${ms} ms for ${re}; got ${JSON.stringify(all.subarray(mark).toString('latin1'))}`)); }, ms);
        const done = () => { clearTimeout(timer); waiters.delete(check); };
        if (!check()) waiters.add(check);
      });
    },
    close: () => { sock.destroy(); return closed; },
  };
}

// Resolves with the error code of a failed connection; rejects if it connects or if nothing has
// answered within ms (an address nobody holds stays silent: no refusal comes).
function connectError(ip, port, ms = 5000) {
  return new Promise((resolve, reject) => {
    const s = netm.connect({ host: ip, port });
    const timer = setTimeout(() => { s.destroy(); reject(new Error(`${ip}:${port}: no answer within ${ms} ms`)); }, ms);
    s.on('connect', () => { clearTimeout(timer); s.destroy(); reject(new Error(`${ip}:${port} accepted a connection`)); });
    s.on('error', (e) => { clearTimeout(timer); resolve(e.code); });
  });
}

module.exports = { udpClient, tcpClient, connectError };
