'use strict';
// What a device's microcontroller hears on UDP port 5055, and what it says back.
const ipv4 = require('./ipv4');

const DISCOVERY = Buffer.concat([Buffer.alloc(10), Buffer.from('MCU_discovery')]);
const REBOOT = Buffer.from('MCU_reboot');

// Sorts a datagram into what the firmware makes of it:
//   { cmd: 'version' | 'getserial' | 'discovery' }
//   { cmd: 'reboot', arg, terminated }             "MCU_reboot" + address + 0x00
//   { cmd: 'addressed', serial, name, args }       serial(10) "MCU_" name 0x00 args...
//   { cmd: 'unknown' }
function classify(buf) {
  const text = buf.toString('latin1');
  if (text === 'MCU_version') return { cmd: 'version' };
  if (text === 'MCU_getserial') return { cmd: 'getserial' };
  if (buf.equals(DISCOVERY)) return { cmd: 'discovery' };
  if (buf.length >= REBOOT.length && buf.subarray(0, REBOOT.length).equals(REBOOT)) {
    const rest = buf.subarray(REBOOT.length);
    const nul = rest.indexOf(0);
    return {
      cmd: 'reboot',
      arg: (nul >= 0 ? rest.subarray(0, nul) : rest).toString('latin1'),
      terminated: nul === rest.length - 1,
    };
  }
  if (buf.length > 14 && buf.subarray(10, 14).toString('latin1') === 'MCU_') {
    const rest = buf.subarray(14);
    const nul = rest.indexOf(0);
    const name = (nul >= 0 ? rest.subarray(0, nul) : rest).toString('latin1');
    // the arguments: the zero-terminated texts after the name
    const args = [];
    if (nul >= 0) {
      let at = nul + 1;
      while (at < rest.length) {
        const end = rest.indexOf(0, at);
        if (end < 0) { args.push(rest.subarray(at).toString('latin1')); break; }
        args.push(rest.subarray(at, end).toString('latin1'));
        at = end + 1;
      }
    }
    return { cmd: 'addressed', serial: buf.subarray(0, 10), name, args, terminated: nul >= 0 };
  }
  return { cmd: 'unknown' };
}

function macBytes(text) {
  const hex = String(text).replace(/[^0-9a-fA-F]/g, '');
  return Buffer.from(hex, 'hex');
}

// The device record in the device's answer form.
//   text:  serial@version@ip[;service ip]@mask@hostname@<identify byte>@mac;mac
//   raw:   serial#version#<4 ip bytes>#<4 mask bytes>#hostname#<identify byte>#<6 mac bytes>[#mac...]
//   short: serial, with a 0x00 after it unless shortZero is false
function record(dev) {
  const id = Buffer.from([dev.identify & 255]);
  if (dev.form === 'short') {
    return dev.shortZero === false ? Buffer.from(dev.serial) : Buffer.concat([dev.serial, Buffer.from([0])]);
  }
  if (dev.form === 'raw') {
    const parts = [dev.serial, Buffer.from(dev.version, 'latin1'), ipv4.bytes(dev.ip), ipv4.bytes(dev.mask),
      Buffer.from(dev.hostname, 'latin1'), id, ...dev.macs.map(macBytes)];
    const out = [];
    parts.forEach((p, i) => { if (i) out.push(Buffer.from('#')); out.push(p); });
    return Buffer.concat(out);
  }
  const ips = dev.mcuServiceIp && dev.mcuServiceIp !== dev.ip ? `${dev.ip};${dev.mcuServiceIp}` : dev.ip;
  return Buffer.concat([
    dev.serial, Buffer.from(`@${dev.version}@${ips}@${dev.mask}@${dev.hostname}@`, 'latin1'), id,
    Buffer.from(`@${dev.macs.join(';')}`, 'latin1'),
  ]);
}

// "KELVA_<model>_<version>": the firmware's own marker text.
function versionAnswer(dev) {
  if (dev.versionText !== undefined) return Buffer.from(dev.versionText, 'latin1');
  return Buffer.from(`KELVA_${dev.modelName}_${dev.version}`, 'latin1');
}

const REBOOTING = Buffer.from('Rebooting...\n');

module.exports = { classify, record, versionAnswer, REBOOTING, DISCOVERY };
