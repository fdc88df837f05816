'use strict';
// What a device's boot loader learns from the image it has just flashed: the data bytes of the
// Intel HEX data records and the version in the image's "KELVA_<model>_<version>" marker.

function hexData(image) {
  const out = [];
  for (const raw of image.toString('latin1').split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (line[0] !== ':' || line.length < 11) continue;
    if (line.slice(7, 9) !== '00') continue;
    const count = parseInt(line.slice(1, 3), 16);
    if (!(count >= 0)) continue;
    for (let i = 0; i < count; i++) {
      const v = parseInt(line.slice(9 + 2 * i, 11 + 2 * i), 16);
      if (Number.isNaN(v)) break;
      out.push(v);
    }
  }
  return Buffer.from(out);
}

// { model, version } of the first complete marker, or null.
function imageMarker(image) {
  const data = hexData(image);
  const tag = Buffer.from('KELVA_');
  for (let at = data.indexOf(tag); at >= 0; at = data.indexOf(tag, at + 1)) {
    let end = at;
    while (end < data.length && data[end] !== 0 && data[end] !== 0x0a) end++;
    if (end >= data.length || data[end] !== 0) continue;
    const pieces = data.subarray(at, end).toString('latin1').split('_');
    if (pieces.length >= 3 && pieces[2] !== '') return { model: pieces[1], version: pieces[2] };
  }
  return null;
}

module.exports = { hexData, imageMarker };
