'use strict';
// The settings the simulated devices were set up with, read the same way the program reads its
// own: the file named by KELVA_SETTINGS or config/KelvaWebSrv.json, each value overridable by its
// environment variable. Only the switch password is needed: it guards the switch logins.
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..', '..');

function readSettings(env = process.env) {
  const file = env.KELVA_SETTINGS || path.join(ROOT, 'config', 'KelvaWebSrv.json');
  let json = {};
  try { json = JSON.parse(fs.readFileSync(file, 'utf8')); } catch { json = {}; }
  const pick = (key, envName) => (env[envName] !== undefined ? env[envName] : json[key]);
  return {
    switchPassword: pick('switchPassword', 'KELVA_SWITCH_PASSWORD'),
    webUserPassword: pick('webUserPassword', 'KELVA_WEB_USER_PASSWORD'),
    snmpPassPhrase: pick('snmpPassPhrase', 'KELVA_SNMP_PASSPHRASE'),
    sshPublicKey: pick('sshPublicKey', 'KELVA_SSH_PUBLIC_KEY'),
  };
}

module.exports = { readSettings, ROOT };
