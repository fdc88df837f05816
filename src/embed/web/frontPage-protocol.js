// What the page and the program say to each other over the WebSocket, in one place: every
// message the page sends, built here (compact JSON, members in their order) together with what
// answers it, and every message the program sends, decoded here into plain values. No page, no
// connection: the Node tests load this file as it is.
import { base64ToIntArray } from "./frontPage-net.js";

const DISCOVERY = "discovery";
const FRMW = "frmw";

// The program's messages the page acts on, by their "Cmd".
export const KIND = Object.freeze({
  addressList: "addressList", // the workstation's interfaces
  discoveryClear: "discoveryClear", // a scan begins (also the answer to choosing an interface)
  discoveryWait: "discoveryWait", // the scan waits for another page's firmware command
  discoveryDone: "discoveryDone", // the end of a scan that waited (its devices' answers came before)
  discoveryAdd: "discoveryAdd", // one device's answer to a scan
  frmwFiles: "FrmwFiles", // the images that fit a type
  serviceMode: "ServiceMode", // the device is in service mode, at this address (or it was refused)
  frmwUpdate: "FrmwUpdate", // an update's progress; its last message says it is the last
  log: "log", // one line of the program's console log
  programEnding: "programEnding", // the program was asked in its console to end
});

function envelope(type, cmd, data) {
  return JSON.stringify({ Type: type, Payload: { Cmd: cmd, Data: data } });
}

// A message to the program: `text`, the kind of message that answers it (`answer`, null for
// none), whether the program may end the command without any answer (`mayGoUnanswered`: it logs
// its failures and tells the page nothing), and for a command answered by several messages,
// `isLast(msg)`.
function request(text, answer, more) {
  return Object.freeze(Object.assign({ text: text, answer: answer || null, mayGoUnanswered: false, isLast: null }, more));
}

const ADDRESS_LIST = request(envelope(DISCOVERY, "getAddressList", {}), KIND.addressList);
const DISCOVER_ALL = request(envelope(DISCOVERY, "discoverAll", {}), null);
const LOG_SUBSCRIBE = request(envelope(DISCOVERY, "logSubscribe", {}), null);

export const toProgram = Object.freeze({
  // The interface list. The page also sends it after a command that may go unanswered: the
  // program handles a page's messages in order, so its answer shows that the command is over.
  getAddressList: () => ADDRESS_LIST,
  endMarker: () => ADDRESS_LIST,
  selectAddress: (name, ipNet) => request(envelope(DISCOVERY, "selectAddress", { Name: name, IpNet: ipNet }), KIND.discoveryClear),
  // A scan: "discoveryClear", then the devices' answers. What ends it is the end marker after it;
  // a scan that has to wait for another page's firmware command is set aside ("discoveryWait"):
  // the marker is answered at once, and "discoveryDone" ends the scan.
  discoverAll: () => DISCOVER_ALL,
  addManualIp: (ip) => request(envelope(DISCOVERY, "addManualIp", { Ip: ip }), null),
  delManualIp: (ip) => request(envelope(DISCOVERY, "delManualIp", { Ip: ip }), null),
  changeIp: (serial, ip, mask) => request(envelope(DISCOVERY, "changeip", { Serial: serial, Ip: ip, Mask: mask }), null),
  // The device shows itself (`on`) or stops.
  identify: (serial, on) => request(envelope(DISCOVERY, "identify", { Serial: serial, On: on ? "on" : "" }), null),
  // From now on the program's log lines come as "log" messages.
  logSubscribe: () => LOG_SUBSCRIBE,
  getFrmwFiles: (typeCode) => request(envelope(FRMW, "getFrmwFiles", { Type: typeCode }), KIND.frmwFiles),
  serviceMode: (serial, on) => request(envelope(FRMW, "ServiceMode", { Serial: serial, On: on ? "on" : "off" }), KIND.serviceMode, { mayGoUnanswered: true }),
  // `ip`: the address of the last "ServiceMode" answer.
  frmwUpdate: (ip, file, version) => request(envelope(FRMW, "frmwUpdate", { Ip: ip, File: file, FileVer: version }), KIND.frmwUpdate,
    { mayGoUnanswered: true, isLast: (msg) => msg.final }),
});

// ------------------------------------------------------------------ the program's messages

function textOf(v) {
  return String(v == null ? "" : v);
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// A device's mask as bytes, or null when "Mask" is no Base64 text (the program sends null for a
// mask that did not parse); a site has few masks.
const maskBytesOf = new Map();
function maskBytes(mask) {
  if (typeof mask !== "string") return null;
  let bytes = maskBytesOf.get(mask);
  if (bytes === undefined) {
    try { bytes = base64ToIntArray(mask); } catch (e) { bytes = null; }
    if (maskBytesOf.size < 64) maskBytesOf.set(mask, bytes);
  }
  return bytes;
}

// One device's record ("Data" of "discoveryAdd"): its texts (empty when missing), the mask's
// bytes (null when it did not parse; 255.255.255.255 when the device reported none), whether it
// identifies itself, its link-layer addresses (Base64 texts); null for no object.
export function device(d) {
  if (!isObject(d)) return null;
  return {
    serial: textOf(d.Serial),
    ip: textOf(d.Ip),
    maskBytes: maskBytes(d.Mask),
    version: textOf(d.Version),
    hostname: textOf(d.Hostname),
    identify: !!d.Identify,
    macs: Array.isArray(d.Macs) ? d.Macs : [],
  };
}

function interfaces(list) {
  if (!Array.isArray(list)) return null;
  return list.filter(isObject).map((i) => ({ name: textOf(i.Name), ipNet: textOf(i.IpNet) }));
}

// The images as [{ file, version }], in the order the program listed them; null when "Data" is
// no object.
function images(files) {
  if (!isObject(files)) return null;
  return Object.keys(files).map((file) => ({ file: file, version: textOf(files[file]) }));
}

// `noModelLetter`: left because the device's serial has no model letter to choose a script by
// (the program names no model then).
function switchesLeft(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((s) => ({
    ip: textOf(s.Ip), model: s.Model == null ? null : String(s.Model), noModelLetter: s.Why === "no model letter",
  }));
}

// The switches that did not take their script: the step (a line of it, the login, ...) and why,
// in the program's words.
function switchesFailed(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((s) => ({ ip: textOf(s.Ip), step: textOf(s.Step), reason: textOf(s.Reason) }));
}

// Each kind's message, from the message object.
const DECODERS = {
  [KIND.addressList]: (m) => ({ kind: KIND.addressList, interfaces: interfaces(m.Data) }),
  [KIND.discoveryClear]: () => ({ kind: KIND.discoveryClear }),
  [KIND.discoveryWait]: () => ({ kind: KIND.discoveryWait }),
  [KIND.discoveryDone]: () => ({ kind: KIND.discoveryDone }),
  [KIND.discoveryAdd]: (m) => ({ kind: KIND.discoveryAdd, device: device(m.Data) }),
  [KIND.frmwFiles]: (m) => ({ kind: KIND.frmwFiles, images: images(m.Data) }),
  // `refused`: the program changed nothing and says why ("in service mode from another page");
  // null when it did as asked.
  [KIND.serviceMode]: (m) => ({ kind: KIND.serviceMode, ip: textOf(m.IP), refused: typeof m.Refused === "string" ? m.Refused : null }),
  // `progress`: the percentage (null when there is none); the command's last message is `final`
  // and says which step `failed` ("service" or "image" before anything was sent; "reboot",
  // "transfer" or "switch" after the image got through; null when none did), which switches
  // did not take their script (`switchFailed`, [{ ip, step, reason }]), which were
  // `switchLeft` as they were ([{ ip, model, noModelLetter }]), whose SSH server answered after
  // an upgrade (`sshAnswering`, [ip]) and how many times the transfer sent a block again
  // (`resent`, 0 when the program does not say).
  [KIND.frmwUpdate]: (m) => {
    const final = m.Final === true;
    return {
      kind: KIND.frmwUpdate,
      progress: typeof m.Progress === "number" && isFinite(m.Progress) ? m.Progress : null,
      final: final,
      failed: final && typeof m.Failed === "string" ? m.Failed : null,
      switchFailed: final ? switchesFailed(m.SwitchFailed) : [],
      switchLeft: final ? switchesLeft(m.SwitchLeft) : [],
      sshAnswering: final && Array.isArray(m.SshAnswering) ? m.SshAnswering.map(textOf) : [],
      resent: final && Number.isInteger(m.Resent) && m.Resent > 0 ? m.Resent : 0,
    };
  },
  [KIND.log]: (m) => ({ kind: KIND.log, line: typeof m.Line === "string" ? m.Line : null }),
  // `why`: what the console did ("Ctrl+C").
  [KIND.programEnding]: (m) => ({ kind: KIND.programEnding, why: isObject(m.Data) && typeof m.Data.Why === "string" ? m.Data.Why : "Ctrl+C" }),
};

// A scan's answers are mostly the texts of the scans before. An answer whose text came in this
// scan or the one before gives the value decoded then, the same object, without being read again
// (a site may have a thousand devices answering twice a scan).
const ANSWERS_KEPT = 8192;
const answers = new Map(); // text -> { msg, scan (the last scan it came in) }
let scan = 0;

// A scan begins: the texts that did not come in the one that ended are forgotten.
function nextScan() {
  scan++;
  for (const [text, kept] of answers) if (kept.scan < scan - 1) answers.delete(text);
}

// A message text of the program as { kind, ...its values } (see DECODERS; one text may give the
// same object again, so it is only ever read), or null for a text that is no JSON object or of a
// kind the page does not act on.
export function decode(text) {
  const kept = answers.get(text);
  if (kept !== undefined) {
    kept.scan = scan;
    return kept.msg;
  }
  let m;
  try {
    m = JSON.parse(text);
  } catch (e) {
    return null;
  }
  if (!isObject(m) || typeof m.Cmd !== "string" || !Object.prototype.hasOwnProperty.call(DECODERS, m.Cmd)) return null;
  const msg = DECODERS[m.Cmd](m);
  if (msg.kind === KIND.discoveryClear) nextScan();
  else if (msg.kind === KIND.discoveryAdd && msg.device !== null && answers.size < ANSWERS_KEPT) answers.set(text, { msg: msg, scan: scan });
  return msg;
}
