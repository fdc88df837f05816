'use strict';
// Firmware images brought in over HTTP, as the page sends them: a POST to "/frmw", checked as
// every image is, named from its marker, written whole into "./Frmw/" (made when missing); the
// same image again changes nothing; another image of the same name only when confirmed; damaged,
// foreign and oversized bodies refused; the Host and Origin rules of the WebSocket; a folder that
// cannot be written. After each, no temporary file is left in the folder.
const { netnsSuite, ROOT } = require('../lib/testbed');

const net = netnsSuite();
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { hexImage, listFiles } = require('../lib/frmw');
const { setUp } = require('../lib/setup');

const HOST = '127.0.0.1:11102';
const ORIGIN = `http://${HOST}`;
const V17 = hexImage({ model: 'Tovi', version: '1.10.17', size: 1300 });
const V17_OTHER = hexImage({ model: 'Tovi', version: '1.10.17', size: 1300, seed: 'other' });
const WRENX = hexImage({ model: 'Wrenx', version: '1.10.17', size: 1300 });
const DAMAGED = Buffer.from(V17.toString('latin1').replace(/\r\n:00000001FF\r\n$/, '\r\n'), 'latin1');

const bed = setUp(net, { pages: 1 });
let prog;
let page;
let frmw;
before(async () => {
  ({ prog, page } = await bed.ready);
  frmw = path.join(prog.dir, 'Frmw');
});

// One POST; resolves with { status, json } (json null when the answer holds none).
function post(body, { query = '?type=T1', host = HOST, origin = ORIGIN, length } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Host: host, 'Content-Type': 'application/octet-stream', 'Content-Length': length ?? body.length };
    if (origin !== null) headers.Origin = origin;
    const req = http.request({ host: '127.0.0.1', port: 11102, method: 'POST', path: `/frmw${query}`, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch { /* none */ }
        resolve({ status: res.statusCode, json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

const answer = (Result, File = 'Tovi_Frmw_1.10.17.hex', Reason = '', Model = 'Tovi', Version = '1.10.17') => ({ Result, Model, Version, File, Reason });
const onDisk = () => fs.readFileSync(path.join(frmw, 'Tovi_Frmw_1.10.17.hex'));
// The folder holds these names, and no temporary file.
const folderHolds = (...names) => assert.deepEqual(fs.existsSync(frmw) ? fs.readdirSync(frmw).sort() : [], names.sort());

test('a good image is written under its marker\'s name, made folder and all, and listed at once', async () => {
  assert.equal(fs.existsSync(frmw), false);
  const from = prog.lines().length;
  const r = await post(V17);
  assert.deepEqual(r, { status: 200, json: answer('added') });
  assert.ok(onDisk().equals(V17), 'the bytes on disk are the upload');
  folderHolds('Tovi_Frmw_1.10.17.hex');
  assert.equal((await listFiles(page, 'T1'))['Tovi_Frmw_1.10.17.hex'], '1.10.17');
  const lines = await prog.settled(page, from);
  assert.ok(lines.includes(`Frmw import: Tovi_Frmw_1.10.17.hex (Tovi 1.10.17, ${V17.length} bytes): new`), lines.join('\n'));
});

test('the same image again changes nothing; another of the same name waits for the confirmation', async () => {
  const stat = fs.statSync(path.join(frmw, 'Tovi_Frmw_1.10.17.hex'));
  assert.deepEqual(await post(V17), { status: 200, json: answer('same') });
  assert.equal(fs.statSync(path.join(frmw, 'Tovi_Frmw_1.10.17.hex')).ino, stat.ino, 'not written again');
  assert.deepEqual(await post(V17_OTHER), { status: 409, json: answer('differs') });
  assert.ok(onDisk().equals(V17), 'kept until confirmed');
  folderHolds('Tovi_Frmw_1.10.17.hex');
  const from = prog.lines().length;
  assert.deepEqual(await post(V17_OTHER, { query: '?type=T1&replace=yes' }), { status: 200, json: answer('replaced') });
  assert.ok(onDisk().equals(V17_OTHER));
  folderHolds('Tovi_Frmw_1.10.17.hex');
  const lines = await prog.settled(page, from);
  assert.ok(lines.includes(`Frmw import: Tovi_Frmw_1.10.17.hex (Tovi 1.10.17, ${V17_OTHER.length} bytes): replaced`), lines.join('\n'));
});

test('damaged, foreign and oversized bodies are refused, each with its reason; nothing is written', async () => {
  const cases = [
    ['damaged', DAMAGED, {}, 422, answer('refused', '', 'no end-of-file record', '', '')],
    ['not Intel HEX', Buffer.from('Dear technician, please find attached...'), {}, 422, answer('refused', '', 'not an Intel HEX file', '', '')],
    ['another model', WRENX, {}, 422, answer('refused', '', 'image of another model: Wrenx', 'Wrenx', '1.10.17')],
    ['17 MiB', Buffer.alloc(17 * 1024 * 1024, 0x3a), {}, 413, answer('refused', '', 'larger than 16 MiB', '', '')],
  ];
  for (const [what, body, opts, status, json] of cases) {
    assert.deepEqual(await post(body, opts), { status, json }, what);
    folderHolds('Tovi_Frmw_1.10.17.hex');
    assert.ok(onDisk().equals(V17_OTHER), what);
  }
  // The same Wrenx image is welcome where no device type is named (the dialog for several).
  assert.deepEqual(await post(WRENX, { query: '' }), { status: 200, json: answer('added', 'Wrenx_Frmw_1.10.17.hex', '', 'Wrenx') });
  fs.rmSync(path.join(frmw, 'Wrenx_Frmw_1.10.17.hex'));
});

test('a body that stops half way: the request limit ends the connection, nothing is written', async () => {
  const image = hexImage({ model: 'Tovi', version: '1.10.32', size: 1300 });
  const sock = require('node:net').connect(11102, '127.0.0.1');
  await new Promise((resolve) => sock.once('connect', resolve));
  const answered = [];
  sock.on('data', (d) => answered.push(d));
  const ended = new Promise((resolve) => sock.once('close', resolve));
  sock.write(`POST /frmw?type=T1 HTTP/1.1\r\nHost: ${HOST}\r\nOrigin: ${ORIGIN}\r\nContent-Length: ${image.length}\r\n\r\n`);
  sock.write(image.subarray(0, 500));
  await ended;  // the program closes it; nothing more is sent
  assert.equal(Buffer.concat(answered).length, 0, 'no answer to a request that never arrived whole');
  folderHolds('Tovi_Frmw_1.10.17.hex');
});

test('the Host and Origin rules of the WebSocket: anything else is refused before the body is looked at', async () => {
  for (const [what, opts] of [
    ['a foreign host name', { host: 'kelva.example:11102' }],
    ['another origin', { origin: 'http://evil.example' }],
    ['another port in the origin', { origin: 'http://127.0.0.1:8080' }],
    ['no origin', { origin: null }],
  ]) {
    const r = await post(hexImage({ model: 'Tovi', version: '1.10.30', size: 1300 }), opts);
    assert.equal(r.status, 403, what);
  }
  // The head alone is enough: the refusal comes while the announced body has not been sent.
  const sock = require('node:net').connect(11102, '127.0.0.1');
  await new Promise((resolve) => sock.once('connect', resolve));
  const answered = new Promise((resolve) => {
    let got = '';
    sock.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n')) resolve(got);
    });
    sock.on('close', () => resolve(got));
  });
  sock.write(`POST /frmw?type=T1 HTTP/1.1\r\nHost: ${HOST}\r\nOrigin: http://evil.example\r\nContent-Length: ${16 * 1024 * 1024}\r\n\r\n`);
  assert.match(await answered, /^HTTP\/1\.1 403 /);
  sock.destroy();
  folderHolds('Tovi_Frmw_1.10.17.hex');
});

test('two images of one name at once: one is added, the other waits for the confirmation', async () => {
  const a = hexImage({ model: 'Tovi', version: '1.10.40', size: 1300 });
  const b = hexImage({ model: 'Tovi', version: '1.10.40', size: 1300, seed: 'other' });
  const rs = await Promise.all([post(a), post(b)]);
  const statuses = rs.map((r) => r.status).sort();
  assert.deepEqual(statuses, [200, 409], JSON.stringify(rs));
  const added = rs[0].status === 200 ? a : b;
  assert.deepEqual(rs.map((r) => r.json.Result).sort(), ['added', 'differs']);
  assert.ok(fs.readFileSync(path.join(frmw, 'Tovi_Frmw_1.10.40.hex')).equals(added), 'the image answered "added" is on disk');
  fs.rmSync(path.join(frmw, 'Tovi_Frmw_1.10.40.hex'));
});

test('an image named as a built-in one: the same bytes change nothing, other bytes wait for the confirmation', async () => {
  const FILE = 'Tovi_Frmw_1.10.16.hex';
  const builtin = fs.readFileSync(path.join(ROOT, 'src', 'embed', 'firmware', FILE));
  const other = hexImage({ model: 'Tovi', version: '1.10.16', size: 1300 });
  const of16 = (Result) => answer(Result, FILE, '', 'Tovi', '1.10.16');
  assert.deepEqual(await post(builtin), { status: 200, json: of16('same') });
  assert.deepEqual(await post(other), { status: 409, json: of16('differs') });
  folderHolds('Tovi_Frmw_1.10.17.hex');
  assert.deepEqual(await post(other, { query: '?type=T1&replace=yes' }), { status: 200, json: of16('replaced') });
  assert.ok(fs.readFileSync(path.join(frmw, FILE)).equals(other));
  fs.rmSync(path.join(frmw, FILE));
});

test('a folder that cannot be written: the answer names it, nothing half-written is left', async () => {
  const image = hexImage({ model: 'Tovi', version: '1.10.31', size: 1300 });
  // The folder by its whole path, as the system names it (under Wine: Z:\tmp\...\Frmw).
  const namesTheFolder = new RegExp(`^cannot write into \\S*${path.basename(path.dirname(frmw))}[\\\\/]Frmw: `);
  // A read-only file system under the folder, where this system allows it; then a file where
  // the folder should be.
  let mounted = false;
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'ro', 'tmpfs', frmw], { stdio: 'ignore' });
    mounted = true;
  } catch { /* no mounts here */ }
  try {
    if (mounted) {
      const r = await post(image);
      assert.equal(r.status, 500);
      assert.match(r.json.Reason, namesTheFolder, r.json.Reason);
      assert.deepEqual(fs.readdirSync(frmw), []);
    }
  } finally {
    if (mounted) execFileSync('umount', [frmw]);
  }
  const saved = `${frmw}.saved`;
  fs.renameSync(frmw, saved);
  fs.writeFileSync(frmw, 'not a folder');
  try {
    const r = await post(image);
    assert.equal(r.status, 500);
    assert.equal(r.json.Result, 'failed');
    assert.match(r.json.Reason, namesTheFolder, r.json.Reason);
    assert.equal(fs.readFileSync(frmw, 'utf8'), 'not a folder');
    assert.deepEqual(fs.readdirSync(path.dirname(frmw)).filter((n) => n.includes('import')), []);
  } finally {
    fs.rmSync(frmw);
    fs.renameSync(saved, frmw);
  }
  folderHolds('Tovi_Frmw_1.10.17.hex');
});
