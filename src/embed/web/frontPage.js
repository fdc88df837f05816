"use strict";
// The page's script: the connection to KelvaWebSrv, the device list, the interface choice, the
// manual address list, the row buttons, the two device dialogs (Change IP, Firmware Update), the
// dialog that updates several devices one after the other, the activity log (the program's log
// lines, pushed after "logSubscribe") and the export of the device list as CSV.
// Texts that come from devices or from the workstation (host names, serials, versions,
// interface names, addresses) are always put in as text, never as markup.
//
// The program handles one page's messages strictly one after the other and answers on the same
// connection, so answers arrive in the order of their requests; `exchange` pairs them, and
// `frmwFlow` is one device's road through a firmware update built on it.

// ------------------------------------------------------------------ page state

var websocket = null;
var iface = { Name: "", IpNet: "" };
var timer = null;
var downgrade = new URLSearchParams(window.location.search).getAll("downgrade").includes("yes");
var discoveryMsg = JSON.stringify({ Type: "discovery", Payload: { Cmd: "discoverAll", Data: {} } });

// Dialog state: the device the last row button acted on.
var devSerial = "";
var devType = "";
var devName = "";
var devIp = "";
var devMask = "";
var devVersion = "";
var serviceModeIP = "";
var chgIPModalIsOpen = false;
var chgFrmwModalIsOpen = false;
var chgFleetModalIsOpen = false;
var frmwDlg = null; // the open firmware dialog's own state (openModalFrmw); null when closed
var leaving = false; // the page is being left: a closing connection is no news

// Type code (first two characters of a serial) to the badge of the type column.
var devTypeMap = {
  T1: ["T", "1"],
  Z2: ["Z", "2"],
  Z3: ["Z", "\u03c0"],
  W1: ["W", "1"],
  W2: ["W", "2"],
  W3: ["W", "\u03c0"],
  WX: ["W", "x"],
};

// Whole-text patterns of an address (every group at most 254, the first at least 1 and not
// starting with two zeros) and of a mask (the same with groups up to 255).
var regIp = /^(?:25[0-4]|2[0-4]\d|1\d\d|0?[1-9]\d|0?[1-9])(?:\.(?:25[0-4]|2[0-4]\d|[01]?\d?\d)){3}$/;
var regSubnet = /^(?:25[0-5]|2[0-4]\d|1\d\d|0?[1-9]\d|0?[1-9])(?:\.(?:25[0-5]|2[0-4]\d|[01]?\d?\d)){3}$/;

var NBSP = "\u00a0";

// The wrench on the address and firmware buttons. The style sheet draws it (a vector drawing
// used as a mask, filled in the colour of `monkey_wrench` or `monkey_wrench_hi`): a row then
// costs a few plain elements instead of a vector graphic each.
var WRENCH_HTML = '<span class="svg" aria-hidden="true"><span class="monkey_wrench"></span></span>';

// ------------------------------------------------------------------ small routines

// Dotted text to bytes, one decimal number a piece.
function strIpToIntArray(text) {
  var parts = String(text).split(".");
  var out = new Uint8Array(parts.length);
  for (var i = 0; i < parts.length; i++) out[i] = parseInt(parts[i], 10) & 255;
  return out;
}

// Base64 text to bytes.
function base64ToIntArray(text) {
  var bin = atob(text);
  var out = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Bytes, first byte highest, to an unsigned 32-bit number.
function ip2long(bytes) {
  var n = 0;
  for (var i = 0; i < bytes.length; i++) n = ((n << 8) | (bytes[i] & 255)) >>> 0;
  return n;
}

// An unsigned 32-bit number to its four bytes, highest first.
function long2ip(n) {
  return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}

// Number of leading one bits of a 32-bit mask: the position of its first zero bit from the
// top, or -1 when it has none.
function longMaskToSize(mask) {
  for (var i = 0; i < 32; i++) {
    if (((mask >>> (31 - i)) & 1) === 0) return i;
  }
  return -1;
}

// A mask of `size` leading one bits as a 32-bit number.
function sizeToLongMask(size) {
  if (!(size > 0)) return 0;
  if (size >= 32) return 0xffffffff;
  return (0xffffffff << (32 - size)) >>> 0;
}

// A mask of `size` leading one bits in dotted form.
function sizeToDottedMask(size) {
  return long2ip(sizeToLongMask(size)).join(".");
}

// "a.b.c.d/n" to { ip (32-bit), size (n), mask (32-bit) }.
function parseIpNet(ipNet) {
  if (ipNet === parsedIpNet.text) return parsedIpNet.net;
  parsedIpNet = { text: ipNet, net: parseIpNetAnew(ipNet) };
  return parsedIpNet.net;
}

var parsedIpNet = { text: null, net: null }; // every answer is judged against the same interface

function parseIpNetAnew(ipNet) {
  var parts = String(ipNet || "").split("/");
  var size = parseInt(parts[1], 10);
  if (isNaN(size)) size = 0;
  return { ip: ip2long(strIpToIntArray(parts[0])), size: size, mask: sizeToLongMask(size) };
}

function validateAddress(text, pattern) {
  return pattern.test(text);
}

// Whether a dotted mask is ones followed by zeros (255.255.254.0 is, 255.0.255.0 is not).
function isContiguousMask(text) {
  var zeros = ~ip2long(strIpToIntArray(text)) >>> 0;
  return ((zeros & (zeros + 1)) >>> 0) === 0;
}

// Compares two dotted versions group by group as numbers: negative when a is older, 0 when
// equal, positive when a is newer. The magnitude is the position of the first difference (or
// the shorter group count plus one); a group that is not a number is never equal or greater.
function vercmp(a, b) {
  var pa = String(a).split(".");
  var pb = String(b).split(".");
  var n = Math.min(pa.length, pb.length);
  for (var i = 0; i < n; i++) {
    var x = Number(pa[i]);
    var y = Number(pb[i]);
    if (x === y) continue;
    return x > y ? i + 1 : -(i + 1);
  }
  if (pa.length === pb.length) return 0;
  return pa.length > pb.length ? n + 1 : -(n + 1);
}

function send(text) {
  if (websocket && websocket.readyState === WebSocket.OPEN) websocket.send(text);
}

function sendJson(type, cmd, data) {
  send(JSON.stringify({ Type: type, Payload: { Cmd: cmd, Data: data } }));
}

function startScanTimer() {
  if (timer !== null) clearInterval(timer);
  timer = setInterval(function () { send(discoveryMsg); }, 5000);
}

function stopScanTimer() {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

function el(tag, className, text) {
  var e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// ------------------------------------------------------------------ connection

function doConnect() {
  var url = window.location.href.split("#")[0].replace("http://", "ws://");
  websocket = new WebSocket(url);
  websocket.onopen = onOpen;
  websocket.onclose = onClose;
  websocket.onmessage = onMessage;
  websocket.onerror = onError;
}

function onOpen() {
  console.log("socket connected  :-)");
  showBanner("");
  exchange.ask("discovery", "getAddressList", {}, "addressList").then(function (answer) {
    if (answer) onAddressList(answer.Data);
  });
  var entries = manualEntries();
  for (var i = entries.length - 1; i >= 0; i--) {
    sendJson("discovery", "addManualIp", { Ip: entries[i].firstElementChild.textContent });
  }
  sendJson("discovery", "logSubscribe", {}); // the activity log, the recent lines first
}

var BANNER_LOST = "Connection to KelvaWebSrv lost \u2013 reconnecting\u2026";
var BANNER_GONE = "KelvaWebSrv is not running: it ends 5 seconds after its last page is closed. " +
  "Start KelvaWebSrv again (it opens this page itself); this page reconnects when it is back.";

// Shows `text` in the connection banner, or hides the banner for an empty text.
function showBanner(text) {
  var b = document.getElementById("connBanner");
  b.textContent = text;
  b.classList.toggle("hide", text === "");
}

// The connection is gone: every request still waiting gets no answer. Two seconds later the page
// asks the program for a file: when it answers, the page reloads and starts a new session; when
// nothing listens, the program has ended and the page says so, asking again every two seconds.
function onClose() {
  exchange.dropAll();
  if (leaving) return;
  showBanner(BANNER_LOST);
  setTimeout(function () {
    if (websocket.readyState !== WebSocket.CLOSED) return;
    console.log("socket dissssconnected ! : (");
    reloadWhenBack();
  }, 2000);
}

function reloadWhenBack() {
  fetch("version.js", { cache: "no-store" }).then(function () {
    console.log("reload");
    window.location.reload();
  }, function () {
    showBanner(BANNER_GONE);
    setTimeout(reloadWhenBack, 2000);
  });
}

function onError() {
  websocket.close();
}

function onMessage(evt) {
  var msg;
  try {
    msg = JSON.parse(evt.data);
  } catch (e) {
    console.log("bad message from the program: " + e);
    return;
  }
  if (msg === null || typeof msg !== "object") return;
  switch (msg.Cmd) {
    case "discoveryClear": onDiscoveryClear(); break;
    case "discoveryAdd": onDiscoveryAdd(msg.Data, evt.data); break;
    case "addressList": if (!exchange.take(msg)) onAddressList(msg.Data); break;
    case "FrmwFiles":
    case "ServiceMode":
    case "FrmwUpdate": exchange.take(msg); break;
    case "log": onLogLine(msg.Line); break;
    default: break;
  }
}

// ------------------------------------------------------------------ requests and their answers

// The requests whose answers the page waits for, oldest first. An answer belongs to the oldest
// request waiting for its kind. A command may also end without any answer (the program logs
// its failures and tells the page nothing); such a request is followed by an end marker,
// "getAddressList": the marker's answer shows that every request sent before it is over, and
// those still waiting then get no answer.
var exchange = (function () {
  var waiting = [];

  // Sends the request; the promise resolves with its answer, or with null when the command
  // ended without one. `opts.each(msg)`, for a command with several messages, sees each of them
  // and returns true at its last; `opts.mayGoUnanswered` adds the end marker.
  function ask(type, cmd, data, answer, opts) {
    opts = opts || {};
    return new Promise(function (resolve) {
      if (!websocket || websocket.readyState !== WebSocket.OPEN) {
        resolve(null);
        return;
      }
      waiting.push({ answer: answer, each: opts.each || null, marker: false, resolve: resolve });
      sendJson(type, cmd, data);
      if (opts.mayGoUnanswered) {
        waiting.push({ answer: "addressList", each: null, marker: true, resolve: function () {} });
        sendJson("discovery", "getAddressList", {});
      }
    });
  }

  // Gives a received message to its request; false when no request waits for its kind.
  function take(msg) {
    var i = 0;
    while (i < waiting.length && waiting[i].answer !== msg.Cmd) i++;
    if (i === waiting.length) return false;
    var req = waiting[i];
    if (req.marker) {
      waiting.splice(0, i + 1).forEach(function (r) { r.resolve(null); });
      return true;
    }
    if (!req.each || req.each(msg)) {
      waiting.splice(i, 1);
      req.resolve(msg);
    }
    return true;
  }

  function dropAll() {
    waiting.splice(0).forEach(function (r) { r.resolve(null); });
  }

  return { ask: ask, take: take, dropAll: dropAll };
})();

// One device's firmware road, step by step; each step's promise settles when the program has
// answered or has shown that it will not. The firmware dialog uses them, and a dialog for several
// devices can chain them: serviceMode "on", update, serviceMode "off".
var frmwFlow = {
  // The images that fit a type code (file name to version), or null.
  files: function (type) {
    return exchange.ask("frmw", "getFrmwFiles", { Type: type }, "FrmwFiles").then(function (m) {
      return m && m.Data !== null && typeof m.Data === "object" ? m.Data : null;
    });
  },
  // Service mode "on" or "off": the service address of the answer, or null without one.
  serviceMode: function (serial, on) {
    return exchange.ask("frmw", "ServiceMode", { Serial: serial, On: on }, "ServiceMode", { mayGoUnanswered: true })
      .then(function (m) { return m ? String(m.IP) : null; });
  },
  // The update: onProgress(percent) for every message before the command's last one (which
  // carries "Final"). Resolves with { percent, ok }: the last percentage (null when the command
  // sent none) and whether it reached 100. A program that does not mark its last message still
  // works: the end marker then closes the command, and its last percentage counts.
  // `failed` names the step where it failed, when the program says so: "reboot" or "transfer".
  update: function (ip, file, version, onProgress) {
    var last = null;
    var failed = null;
    var each = function (m) {
      var final = m.Final === true;
      last = m.Progress;
      if (final && typeof m.Failed === "string") failed = m.Failed;
      if (!final && onProgress) onProgress(m.Progress);
      return final;
    };
    return exchange.ask("frmw", "frmwUpdate", { Ip: ip, File: file, FileVer: version }, "FrmwUpdate", { mayGoUnanswered: true, each: each })
      .then(function () { return { percent: last, ok: last === 100, failed: failed }; });
  },
};

// ------------------------------------------------------------------ device list

// The row of each serial, as long as it is in the list. A row keeps its device model
// (`_model`), its cells (`_cells`) and its sort key (`_key`), so that an answer changes only the
// cells whose content changed, in place.
var rowBySerial = new Map();

function dataBox() {
  return document.getElementById("data");
}

function onDiscoveryClear() {
  var rows = Array.from(dataBox().children);
  for (var i = 0; i < rows.length; i++) {
    var fresh = rows[i]._cells.c10;
    if (fresh.textContent === "0") removeRow(rows[i]);
    else fresh.textContent = "0";
  }
}

function removeRow(wrapper) {
  if (rowBySerial.get(wrapper._model.serial) === wrapper) rowBySerial.delete(wrapper._model.serial);
  wrapper.remove();
}

function addressKey(text) {
  return ip2long(strIpToIntArray(String(text).split(" ")[0]));
}

// `text`, the message as received, when given: the same message as the one a row was made or
// last brought up to date from, judged against the same interface, changes nothing but the
// fresh mark (the rules below would keep the row as it is).
function onDiscoveryAdd(rec, text) {
  if (rec === null || typeof rec !== "object") return;
  var source = text === undefined ? null : text + "\n" + iface.IpNet;
  var row = rowBySerial.get(String(rec.Serial == null ? "" : rec.Serial));
  if (row && row.parentNode !== dataBox()) row = undefined;
  if (row && source !== null && row._source === source) {
    if (row._cells.c10.textContent !== "1") row._cells.c10.textContent = "1";
    return;
  }
  var m = devModel(rec);
  if (!row) {
    row = buildRow(m);
    row._source = source;
    insertRow(row);
    rowBySerial.set(m.serial, row);
    return;
  }
  var old = row._model;
  // An answer with an error mark does not replace one without, or one whose first mark comes
  // earlier in the address; an answer without host name does not replace one with it.
  if (m.errPos >= 0 && (old.errPos < 0 || old.errPos < m.errPos)) return;
  if (!rec.Hostname && old.hostname !== "") return;
  patchRow(row, m);
  row._source = source;
  if (m.key !== old.key) {
    row.remove();
    insertRow(row);
  }
}

// Puts a row before the first row whose address is greater (rows of equal address keep their
// order of arrival); the rows are sorted, so a binary search finds the place.
function insertRow(row) {
  var box = dataBox();
  var last = box.lastElementChild;
  if (!last || last._key <= row._key) {
    box.appendChild(row);
    return;
  }
  var rows = box.children;
  var lo = 0;
  var hi = rows.length;
  while (lo < hi) {
    var mid = (lo + hi) >>> 1;
    if (rows[mid]._key > row._key) hi = mid;
    else lo = mid + 1;
  }
  box.insertBefore(row, rows[lo] || null);
}

var badgeTemplates = {};

function typeBadge(serial) {
  var code = String(serial).substring(0, 2);
  var t = devTypeMap[code];
  if (!t) return document.createTextNode("undefined");
  if (!badgeTemplates[code]) {
    var b = el("b", "dev-badge", NBSP + t[0]);
    b.appendChild(el("sup", t[1] === "x" ? "sup-x" : "", t[1]));
    badgeTemplates[code] = b;
  }
  return badgeTemplates[code].cloneNode(true);
}

function rowButton(className, label) {
  var btn = el("button", className);
  btn.type = "button";
  btn.setAttribute("aria-label", label);
  return btn;
}

// New rows and buttons are copies of these, made once.
var wrenchTemplate = null;
var rowTemplate = null;
var CELL_COLS = ["col1", "col2", "col3", "col4", "col6", "col7", "col8", "col9", "col10"];

function wrenchButton(label) {
  if (!wrenchTemplate) {
    wrenchTemplate = rowButton("setting", "");
    wrenchTemplate.innerHTML = WRENCH_HTML;
  }
  var btn = wrenchTemplate.cloneNode(true);
  btn.setAttribute("aria-label", label);
  return btn;
}

function identifyButton(serial, on) {
  var btn = rowButton(on ? "setting identify setting_on" : "setting identify", "Identify " + serial);
  btn.textContent = "i";
  btn.setAttribute("aria-pressed", on ? "true" : "false");
  return btn;
}

// The markup the address cell's parts make, as the page's own serialisation would write it:
// where its first error mark sits decides between two answers for one serial (an address
// without marks has none).
function escapeText(t) {
  if (!/[&<>\u00a0]/.test(t)) return t;
  return t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\u00a0/g, "&nbsp;");
}

function partsMarkup(parts) {
  return parts.map(function (p) {
    if (p[1] === null) return escapeText(p[0]);
    return (p[1] ? '<a class="iperr">' : "<a>") + escapeText(p[0]) + "</a>";
  }).join("");
}

// What a device record shows, judged against the chosen interface: the texts of the cells,
// which buttons the row has, and the address in parts ([text, marked] for each element of its
// own, [text, null] for the text between them).
function devModel(rec) {
  var ipText = String(rec.Ip == null ? "" : rec.Ip);
  var version = String(rec.Version == null ? "" : rec.Version);
  var hostname = String(rec.Hostname == null ? "" : rec.Hostname);
  var serial = String(rec.Serial == null ? "" : rec.Serial);

  var devIpLong = ip2long(strIpToIntArray(ipText));
  var net = parseIpNet(iface.IpNet);

  var octetOk = [true, true, true, true];
  var maskOk = true;
  var maskText = null; // the mask length behind the address, when the mask test applies

  var maskBytes = null;
  if (typeof rec.Mask === "string") {
    try { maskBytes = base64ToIntArray(rec.Mask); } catch (e) { maskBytes = null; }
  }
  if (maskBytes === null) {
    // The device's mask did not parse: the address is judged against the interface's
    // network alone, the mask shows as "?" in red and the firmware button stays away until
    // the device has a proper mask again (the address button can give it one).
    var a = long2ip((devIpLong & net.mask) >>> 0);
    var b = long2ip((net.ip & net.mask) >>> 0);
    octetOk = a.map(function (x, i) { return x === b[i]; });
    maskOk = false;
    maskText = "?";
  } else {
    var mask = ip2long(maskBytes);
    if ((mask & 255) !== 255) {
      var minMask = (mask | net.mask) >>> 0;
      var da = long2ip((devIpLong & minMask) >>> 0);
      var ia = long2ip((net.ip & minMask) >>> 0);
      octetOk = da.map(function (x, i) { return x === ia[i]; });
      if (octetOk.every(Boolean)) {
        maskOk = true;
      } else if (((devIpLong & net.mask) >>> 0) === ((net.ip & net.mask) >>> 0)) {
        octetOk = [true, true, true, true];
        maskOk = false;
      } else {
        maskOk = longMaskToSize(mask) >= net.size;
      }
      maskText = String(longMaskToSize(mask));
    }
  }

  var parts = [];
  var octets = ipText.split(".");
  if (octets.length !== 4) {
    parts.push([ipText, false]);
  } else {
    octets.forEach(function (o, i) {
      if (i > 0) parts.push([".", null]);
      parts.push([o, !octetOk[i]]);
    });
  }
  if (maskText !== null) {
    parts.push([" /", null]);
    parts.push([maskText, !maskOk]);
  }
  var marked = !maskOk || !octetOk.every(Boolean);
  var newEnough = vercmp(version, "1.8.4") >= 0;
  return {
    serial: serial,
    hostname: hostname,
    version: version,
    ip: ipText,
    maskBytes: maskBytes, // null when the mask did not parse
    macs: Array.isArray(rec.Macs) ? rec.Macs : [],
    key: ipText.indexOf(" ") < 0 ? devIpLong : addressKey(ipText),
    address: parts,
    addressText: ipText + " " + maskText + " " + octetOk.join() + " " + maskOk,
    errPos: marked ? partsMarkup(parts).indexOf("iperr") : -1,
    ipButton: newEnough,
    frmwButton: !marked,
    identifyButton: hostname !== "" && newEnough,
    identify: !!rec.Identify,
  };
}

// The usual address shapes (four octets, with or without the mask length) as copies of a
// template whose elements then take their texts; any other shape element by element.
var addressTemplates = {};

function fillAddress(cell, m) {
  var shape = m.address.length;
  if (shape === 7 || shape === 9) {
    if (!addressTemplates[shape]) {
      var t = el("template");
      t.innerHTML = shape === 7 ? "<a></a>.<a></a>.<a></a>.<a></a>" : "<a></a>.<a></a>.<a></a>.<a></a> /<a></a>";
      addressTemplates[shape] = t.content;
    }
    var copy = addressTemplates[shape].cloneNode(true);
    var anchors = copy.children;
    for (var i = 0, k = 0; i < shape; i += 2, k++) {
      anchors[k].textContent = m.address[i][0];
      if (m.address[i][1]) anchors[k].className = "iperr";
    }
    cell.replaceChildren(copy);
    return;
  }
  cell.replaceChildren();
  m.address.forEach(function (p) {
    cell.appendChild(p[1] === null ? document.createTextNode(p[0]) : el("a", p[1] ? "iperr" : "", p[0]));
  });
}

function fillButtonCell(cell, btn) {
  cell.replaceChildren();
  if (btn) cell.appendChild(btn);
}

function ipButtonFor(m) {
  return m.ipButton ? wrenchButton("Change IP of " + m.serial) : null;
}

function frmwButtonFor(m) {
  return m.frmwButton ? wrenchButton("Update firmware of " + m.serial) : null;
}

function identifyButtonFor(m) {
  return m.identifyButton ? identifyButton(m.serial, m.identify) : null;
}

// A new row: a wrapper element holding the device element with its nine cells.
function buildRow(m) {
  if (!rowTemplate) {
    rowTemplate = el("div");
    var r = el("div", "row handledDevice");
    CELL_COLS.forEach(function (col) { r.appendChild(el("div", "cell " + col)); });
    rowTemplate.appendChild(r);
  }
  var wrapper = rowTemplate.cloneNode(true);
  var cells = wrapper.firstElementChild.children;
  var c = {
    c1: cells[0], c2: cells[1], c3: cells[2], c4: cells[3], c6: cells[4], c7: cells[5], c8: cells[6], c9: cells[7], c10: cells[8],
  };
  c.c1.appendChild(typeBadge(m.serial));
  c.c2.textContent = m.hostname;
  c.c2.title = m.hostname;
  fillButtonCell(c.c3, ipButtonFor(m));
  fillAddress(c.c4, m);
  fillButtonCell(c.c6, frmwButtonFor(m));
  c.c7.textContent = m.version;
  c.c8.textContent = m.serial;
  fillButtonCell(c.c9, identifyButtonFor(m));
  c.c10.textContent = "1";
  wrapper._model = m;
  wrapper._cells = c;
  wrapper._key = m.key;
  return wrapper;
}

// Brings a row to a new answer of its device, touching only what changed.
function patchRow(wrapper, m) {
  var o = wrapper._model;
  var c = wrapper._cells;
  if (m.hostname !== o.hostname) {
    c.c2.textContent = m.hostname;
    c.c2.title = m.hostname;
  }
  if (m.ipButton !== o.ipButton) {
    fillButtonCell(c.c3, ipButtonFor(m));
  }
  if (m.addressText !== o.addressText) fillAddress(c.c4, m);
  if (m.frmwButton !== o.frmwButton) {
    fillButtonCell(c.c6, frmwButtonFor(m));
  }
  if (m.version !== o.version) c.c7.textContent = m.version;
  if (m.identifyButton !== o.identifyButton) {
    fillButtonCell(c.c9, identifyButtonFor(m));
  } else if (m.identifyButton && m.identify !== o.identify) {
    setIdentifyLook(c.c9.firstElementChild, m.identify);
  }
  if (c.c10.textContent !== "1") c.c10.textContent = "1";
  wrapper._model = m;
  wrapper._key = m.key;
}

// The row of a device record (used for every new row).
function parseDev(rec) {
  return buildRow(devModel(rec));
}

// ------------------------------------------------------------------ interfaces

function ifaceText(i) {
  return i.Name + " - " + i.IpNet;
}

function readIfaceCookie() {
  var pieces = document.cookie.split(";");
  for (var i = 0; i < pieces.length; i++) {
    var p = pieces[i].replace(/^\s+/, "");
    var eq = p.indexOf("=");
    if (eq >= 0 && p.substring(0, eq) === "iface") return p.substring(eq + 1);
  }
  return null;
}

// Makes `option` the chosen one of its list and shows `text` in the list's trigger.
function chooseOption(option, text) {
  var box = option.parentElement;
  clearChoice(box);
  option.classList.add("selected");
  option.setAttribute("aria-selected", "true");
  box.closest(".select").querySelector(".select__trigger span").textContent = text;
}

// Takes the choice off a list: no option chosen, an empty trigger.
function clearChoice(box) {
  Array.from(box.children).forEach(function (o) {
    o.classList.remove("selected");
    o.setAttribute("aria-selected", "false");
  });
  box.closest(".select").querySelector(".select__trigger span").textContent = "";
}

// A new option of a drop-down list, with the identity that list navigation by keyboard needs.
var optionCount = 0;
function newOption(text) {
  var opt = el("div", "custom-option", text);
  opt.id = "opt" + ++optionCount;
  opt.setAttribute("role", "option");
  opt.setAttribute("aria-selected", "false");
  return opt;
}

// Widens the list box when the new option is wider than it, then lets the option fill its line.
function fitOption(option) {
  var box = option.parentElement;
  option.style.display = "inline-block";
  var w = option.getBoundingClientRect().width;
  if (w > box.getBoundingClientRect().width) box.style.width = Math.ceil(w) + "px";
  option.style.display = "";
}

function selectIface(option, list) {
  chooseOption(option, option.textContent);
  iface = { Name: option.dataset.name, IpNet: option.dataset.ipnet };
  checkOverlap(list, iface);
  sendJson("discovery", "selectAddress", { Name: iface.Name, IpNet: iface.IpNet });
}

function onAddressList(list) {
  if (!Array.isArray(list)) return;
  var box = document.getElementById("NetIf");
  box.replaceChildren();
  list.forEach(function (i) {
    var opt = newOption(ifaceText(i));
    opt.dataset.name = i.Name;
    opt.dataset.ipnet = i.IpNet;
    box.appendChild(opt);
    fitOption(opt);
    opt.addEventListener("click", function () {
      selectIface(opt, list);
      send(discoveryMsg);
      document.cookie = "iface=" + opt.textContent;
      updateManualIP(iface.IpNet);
    });
  });
  if (list.length === 0) return;
  var stored = readIfaceCookie();
  var options = Array.from(box.children);
  var def = options.find(function (o) { return stored !== null && o.textContent === stored; }) || options[0];
  selectIface(def, list);
  startScanTimer();
  send(discoveryMsg);
  updateManualIP(iface.IpNet);
}

// Shows the overlap overlay when another interface's network overlaps the chosen one's.
function checkOverlap(list, chosen) {
  var c = parseIpNet(chosen.IpNet);
  var box = document.getElementById("overlapIfaceList");
  box.replaceChildren();
  var any = false;
  list.forEach(function (other) {
    if (other.Name === chosen.Name) return;
    var o = parseIpNet(other.IpNet);
    var m = (c.mask & o.mask) >>> 0;
    if (((o.ip & m) >>> 0) === ((c.ip & m) >>> 0)) {
      box.appendChild(el("div", "", other.Name + NBSP + "-" + NBSP + other.IpNet));
      any = true;
    }
  });
  var overlay = document.getElementById("ipOverlap");
  if (any) {
    document.getElementById("selectedIface").textContent = chosen.Name + NBSP + "-" + NBSP + chosen.IpNet;
    overlay.classList.add("show-modal");
  } else {
    overlay.classList.remove("show-modal");
  }
}

// ------------------------------------------------------------------ manual addresses

function manualList() {
  return document.getElementById("ManualIPs");
}

// Every entry of the manual list except the add entry (the list's last child).
function manualEntries() {
  var all = Array.from(manualList().children);
  return all.slice(0, all.length - 1);
}

function addBox() {
  return manualList().lastElementChild.firstElementChild;
}

function isOutside(addrText, net) {
  return (((ip2long(strIpToIntArray(addrText)) ^ net.ip) & net.mask) >>> 0) !== 0;
}

// Greys the manual addresses outside the chosen network and pre-fills the add box with the
// network's whole octets ("192.168.1." for a /24).
function updateManualIP(ipNet) {
  var net = parseIpNet(ipNet);
  var bytes = long2ip(net.ip);
  var prefix = "";
  for (var i = 0; i < Math.floor(net.size / 8) && i < 4; i++) prefix += bytes[i] + ".";
  addBox().value = prefix;
  manualEntries().forEach(function (entry) {
    entry.classList.toggle("ip-off", isOutside(entry.firstElementChild.textContent, net));
  });
}

function addManualIp() {
  var text = addBox().value;
  if (!validateAddress(text, regIp)) return;
  var entry = el("div", "ip-option");
  entry.appendChild(el("span", "", text));
  var right = el("span", "ip-right");
  var del = el("button", "ipBtn", "Del");
  del.type = "button";
  del.setAttribute("aria-label", "Del " + text);
  right.appendChild(del);
  entry.appendChild(right);
  del.addEventListener("click", delManualIp);
  if (iface.IpNet !== "") entry.classList.toggle("ip-off", isOutside(text, parseIpNet(iface.IpNet)));
  manualList().insertBefore(entry, manualList().lastElementChild);
  sendJson("discovery", "addManualIp", { Ip: text });
}

function delManualIp(evt) {
  var entry = evt.currentTarget.closest(".ip-option");
  var addr = entry.firstElementChild.textContent;
  entry.remove();
  sendJson("discovery", "delManualIp", { Ip: addr });
}

// ------------------------------------------------------------------ row buttons

// The row buttons' routines, wired once on the list for all rows, present and future. A click
// is taken before the elements inside the button see it and goes no further; the wrench lights
// up while the pointer is over its button or the button has the focus.
function createSettingEvents(list) {
  list.addEventListener("click", function (evt) {
    var btn = settingOf(evt.target);
    if (!btn) return;
    if (btn.classList.contains("identify")) btnIdent_clic(evt, btn);
    else btnSetting_clic(evt, btn);
  }, true);
  var light = function (evt) {
    var btn = settingOf(evt.target);
    if (btn && !btn.contains(evt.relatedTarget)) (evt.type === "mouseover" || evt.type === "focusin" ? btn_in : btn_out)(btn);
  };
  ["mouseover", "mouseout", "focusin", "focusout"].forEach(function (type) { list.addEventListener(type, light); });
}

function settingOf(target) {
  return target instanceof Element ? target.closest(".setting") : null;
}

function deviceOf(elem) {
  return elem.closest(".handledDevice");
}

function cellText(dev, col) {
  return dev.querySelector("." + col).textContent;
}

function dialogOpen() {
  return chgIPModalIsOpen || chgFrmwModalIsOpen || chgFleetModalIsOpen;
}

function btnSetting_clic(evt, btn) {
  evt.stopPropagation();
  if (dialogOpen()) return;
  var cell = btn.closest(".cell");
  if (cell.classList.contains("col3")) btnIp_clic(btn);
  else if (cell.classList.contains("col6")) btnFrmw_clic(btn);
}

function wrenchGroup(btn) {
  if (btn.classList.contains("identify")) return null;
  return btn.querySelector(".monkey_wrench");
}

function btn_in(btn) {
  var g = wrenchGroup(btn);
  if (g) g.classList.add("monkey_wrench_hi");
}

function btn_out(btn) {
  var g = wrenchGroup(btn);
  if (g) g.classList.remove("monkey_wrench_hi");
}

function setIdentifyLook(btn, on) {
  btn.classList.toggle("setting_on", on);
  btn.setAttribute("aria-pressed", on ? "true" : "false");
}

function btnIdent_clic(evt, btn) {
  evt.stopPropagation();
  if (dialogOpen()) return;
  var dev = deviceOf(btn);
  devSerial = cellText(dev, "col8");
  var on = !btn.classList.contains("setting_on");
  setIdentifyLook(btn, on);
  // what the row shows now; the device's next answer is compared with it
  var wrapper = dev.parentElement;
  if (wrapper._model) wrapper._model.identify = on;
  wrapper._source = null;
  sendJson("discovery", "identify", { Serial: devSerial, On: on ? "on" : "" });
}

// Takes the device's serial, type, name from its row.
function takeDevice(dev) {
  devSerial = cellText(dev, "col8");
  devType = dev.querySelector(".col1").innerHTML.replace("&nbsp;", "");
  devName = cellText(dev, "col2");
}

// ------------------------------------------------------------------ dialogs

// While a dialog is open the rest of the page is inert; focus moves into the dialog and, when it
// closes, back to the row button that opened it (found again by serial and column: the row may
// have been brought up to date meanwhile).
var modalState = { inerted: [], serial: "", col: "" };

function openModal(dialog, opener, focusTarget) {
  modalState.serial = devSerial;
  modalState.col = opener.closest(".col3") ? "c3" : "c6";
  var banner = document.getElementById("connBanner");
  Array.from(document.body.children).forEach(function (child) {
    if (child === dialog || child === banner || child.inert) return;
    child.inert = true;
    modalState.inerted.push(child);
  });
  dialog.classList.add("show-modal");
  focusTarget.focus();
}

function closeModal(dialog) {
  dialog.classList.remove("show-modal");
  modalState.inerted.splice(0).forEach(function (child) { child.inert = false; });
  var row = rowBySerial.get(modalState.serial);
  var btn = row && row.parentNode === dataBox() ? row._cells[modalState.col].querySelector(".setting") : null;
  if (btn) btn.focus();
}

// ------------------------------------------------------------------ IP dialog

function ipDialog() {
  return document.querySelector(".modalIP");
}

function ipBoxes() {
  return document.getElementsByClassName("chg-value");
}

function setIpErrors(ipErr, maskErr) {
  document.querySelector(".errorIP").textContent = ipErr;
  document.querySelector(".error-subnet").textContent = maskErr;
  var boxes = ipBoxes();
  boxes[0].setAttribute("aria-invalid", ipErr === NBSP ? "false" : "true");
  boxes[1].setAttribute("aria-invalid", maskErr === NBSP ? "false" : "true");
}

var ipOpener = null;

function btnIp_clic(btn) {
  ipOpener = btn;
  var dev = deviceOf(ipOpener);
  takeDevice(dev);
  var parts = cellText(dev, "col4").split(" /");
  devIp = parts[0];
  var size = parts.length > 1 && /^\d+$/.test(parts[1]) ? parseInt(parts[1], 10) : parseIpNet(iface.IpNet).size;
  devMask = sizeToDottedMask(size);
  openModalIP();
}

function openModalIP() {
  stopScanTimer();
  document.getElementById("modalIPdevType").innerHTML = devType; // the page's own badge markup
  document.getElementById("modalIPdevName").textContent = devName;
  document.getElementById("modalIPdevSerial").textContent = devSerial;
  var net = parseIpNet(iface.IpNet);
  document.getElementById("modalIPifaceName").textContent = iface.Name;
  document.getElementById("modalIPifaceIp").textContent = String(iface.IpNet).split("/")[0];
  document.getElementById("modalIPifaceMask").textContent = sizeToDottedMask(net.size);
  setIpErrors(NBSP, NBSP);
  var boxes = ipBoxes();
  boxes[0].value = devIp;
  boxes[1].value = devMask;
  chgIPModalIsOpen = true;
  openModal(ipDialog(), ipOpener || document.body, boxes[0]);
  boxes[0].select();
  sendJson("discovery", "identify", { Serial: devSerial, On: "on" });
}

var MASK_NOT_CONTIGUOUS = "Mask must be contiguous, like 255.255.255.0";

function sendNewIPSub() {
  var boxes = ipBoxes();
  var ip = boxes[0].value;
  var mask = boxes[1].value;
  setIpErrors(NBSP, NBSP);
  var ipOk = validateAddress(ip, regIp);
  var maskForm = validateAddress(mask, regSubnet);
  var maskOk = maskForm && isContiguousMask(mask);
  if (ipOk && maskOk) {
    sendJson("discovery", "changeip", { Serial: devSerial, Ip: ip, Mask: mask });
    closeModalIP();
    return;
  }
  setIpErrors(ipOk ? NBSP : "Ip format is incorrect",
    !maskForm ? "Subnet format is incorrect" : maskOk ? NBSP : MASK_NOT_CONTIGUOUS);
}

function closeModalIP() {
  setIpErrors(NBSP, NBSP);
  chgIPModalIsOpen = false;
  closeModal(ipDialog());
  startScanTimer();
  sendJson("discovery", "identify", { Serial: devSerial, On: "" });
}

// ------------------------------------------------------------------ firmware dialog

// The firmware dialog is in one of these phases; the bar says which in words:
//   entering  waiting for the service-mode answer          "Entering service mode..."
//   noservice service mode got no answer                   BAR_NO_SERVICE
//   ready     Update needs a chosen version                " 0%" (or BAR_NO_IMAGE), "Success" after an
//             update, whose image is then no longer chosen
//   updating  the update runs                              "Rebooting...", the percentage, BAR_SWITCH
//   locked    15 s after "Success"
//   failed    the update ended short; Update and close work again   BAR_FAILED
// Update works in "ready" and "failed" with a version chosen; the close mark is locked while
// updating and locked. Every step's answer is for the dialog that asked: a message that comes
// after its dialog closed touches nothing.
var BAR_ENTERING = "Entering service mode...";
var BAR_NO_SERVICE = "Service mode failed \u2013 see the program's console";
var BAR_NO_IMAGE = "No firmware image fits this device";
var BAR_SWITCH = "Reconfiguring the switch...";
var BAR_FAILED = "Failed \u2013 see the program's console";

function frmwDialog() {
  return document.querySelector(".modalFrmw");
}

function updateButton() {
  return document.getElementById("btn-getFrmwSub");
}

function closeFrmwMark() {
  return document.getElementById("close-frmw");
}

function setProgress(width, text) {
  var bar = document.getElementById("frmwProgress");
  bar.style.width = width;
  bar.textContent = NBSP + text;
  var track = bar.parentElement;
  track.setAttribute("aria-valuenow", String(parseInt(width, 10) || 0));
  track.setAttribute("aria-valuetext", text);
}

function chosenFirmware() {
  return document.querySelector("#FrmwFiles .custom-option.selected");
}

// Shows the dialog's phase: Update, the close mark and the bar.
function renderFrmw() {
  var d = frmwDlg;
  if (!d) return;
  var locked = d.phase === "updating" || d.phase === "locked";
  var canUpdate = (d.phase === "ready" || d.phase === "failed") && chosenFirmware() !== null;
  var btn = updateButton();
  if (!canUpdate && document.activeElement === btn) frmwDialog().focus(); // keep the keys in the dialog
  btn.disabled = !canUpdate;
  var mark = closeFrmwMark();
  mark.classList.toggle("disabled", locked);
  mark.setAttribute("aria-disabled", locked ? "true" : "false");
  var text = d.text;
  if (d.phase === "ready" && text === "0%" && d.listed && !document.querySelector("#FrmwFiles .custom-option")) text = BAR_NO_IMAGE;
  setProgress(d.width, text);
  showStepLog(document.getElementById("frmwLog"), d.phase === "failed" || d.phase === "noservice" ? d.stepLog : null);
}

var frmwOpener = null;

function btnFrmw_clic(btn) {
  frmwOpener = btn;
  var dev = deviceOf(frmwOpener);
  takeDevice(dev);
  devVersion = cellText(dev, "col7");
  openModalFrmw();
}

function openModalFrmw() {
  stopScanTimer();
  var d = { serial: devSerial, type: devType, phase: "entering", listed: false, width: "0%", text: BAR_ENTERING, stepLog: null };
  frmwDlg = d;
  frmwFlow.files(devSerial.substring(0, 2)).then(function (files) {
    if (frmwDlg !== d) return;
    if (files) onFrmwFiles(files);
    d.listed = true;
    renderFrmw();
  });
  document.getElementById("modalFrmwdevType").innerHTML = devType; // the page's own badge markup
  document.getElementById("modalFrmwdevName").textContent = devName;
  document.getElementById("modalFrmwdevSerial").textContent = devSerial;
  document.getElementById("modalFrmwdevVersion").textContent = devVersion;
  var box = document.getElementById("FrmwFiles");
  box.replaceChildren();
  box.style.width = "";
  box.closest(".select").querySelector(".select__trigger span").textContent = "";
  chgFrmwModalIsOpen = true;
  var mark = logMark();
  frmwFlow.serviceMode(devSerial, "on").then(function (ip) {
    if (frmwDlg !== d) return;
    if (ip === null) {
      d.phase = "noservice";
      d.text = BAR_NO_SERVICE;
      d.stepLog = logSince(mark);
    } else {
      serviceModeIP = ip;
      d.phase = "ready";
      d.text = "0%";
    }
    renderFrmw();
  });
  renderFrmw();
  openModal(frmwDialog(), frmwOpener || document.body, frmwDialog().querySelector(".select__trigger"));
}

function frmwOptionLabel(opt) {
  return devType === "undefined" ? opt.dataset.file : opt.dataset.version;
}

function onFrmwFiles(files) {
  if (files === null || typeof files !== "object" || Array.isArray(files)) return;
  var box = document.getElementById("FrmwFiles");
  var current = document.getElementById("modalFrmwdevVersion").textContent;
  Object.keys(files).forEach(function (file) {
    var version = String(files[file]);
    if (vercmp(version, current) < 0 && !downgrade) return;
    var opt = newOption(version + " " + NBSP + " " + NBSP + " (" + file + ")");
    opt.dataset.version = version;
    opt.dataset.file = file;
    var older = Array.from(box.children).find(function (o) { return vercmp(version, o.dataset.version) > 0; });
    box.insertBefore(opt, older || null);
    fitOption(opt);
    opt.addEventListener("click", function () {
      chooseOption(opt, frmwOptionLabel(opt));
      renderFrmw();
    });
  });
  var first = box.firstElementChild;
  if (first) chooseOption(first, frmwOptionLabel(first));
}

// Whether an update from `from` to `to` makes the program reconfigure the device's switch: it
// crosses firmware 1.8.5, on a model with a managed switch.
function crossesSwitchBoundary(from, to, serial) {
  var letter = String(serial).charAt(0);
  if (letter === "" || "ZTW".indexOf(letter) < 0) return false;
  return (vercmp(from, "1.8.5") >= 0) !== (vercmp(to, "1.8.5") >= 0);
}

function sendNewFrmwSub() {
  var d = frmwDlg;
  var opt = chosenFirmware();
  if (!d || !opt || updateButton().disabled) return;
  var file = opt.dataset.file;
  var version = opt.dataset.version;
  var from = document.getElementById("modalFrmwdevVersion").textContent;
  d.phase = "updating";
  d.width = "0%";
  d.text = "Rebooting...";
  d.stepLog = null;
  renderFrmw();
  var mark = logMark();
  frmwFlow.update(serviceModeIP, file, version, function (p) {
    if (frmwDlg !== d) return;
    d.width = p + "%";
    d.text = p === 100 && crossesSwitchBoundary(from, version, d.serial) ? BAR_SWITCH : p + "%";
    renderFrmw();
  }).then(function (result) {
    if (frmwDlg !== d) return;
    if (!result.ok) {
      d.phase = "failed";
      d.width = (result.percent || 0) + "%";
      d.text = BAR_FAILED;
      d.stepLog = logSince(mark);
      renderFrmw();
      return;
    }
    d.phase = "locked";
    d.width = "100%";
    d.text = "Success";
    document.getElementById("modalFrmwdevVersion").textContent = version;
    // the image is on the device: another update needs a new choice (no second flash by Enter)
    clearChoice(document.getElementById("FrmwFiles"));
    console.log("Disable close and update for 15s", new Date().toLocaleTimeString());
    renderFrmw();
    setTimeout(function () {
      if (frmwDlg !== d) return;
      d.phase = "ready";
      console.log("Enable close and update", new Date().toLocaleTimeString());
      renderFrmw();
    }, 15000);
  });
}

function closeModalFrmw() {
  var mark = closeFrmwMark();
  console.log("closeModalFrmw: classes: " + mark.className);
  if (mark.classList.contains("disabled")) {
    console.log("Not closing");
    return;
  }
  if (!frmwDlg) return;
  var serial = frmwDlg.serial;
  frmwDlg = null;
  chgFrmwModalIsOpen = false;
  setSelectOpen(document.getElementById("FrmwFiles").closest(".select"), false);
  closeModal(frmwDialog());
  frmwFlow.serviceMode(serial, "off"); // its answer, if any, ends the request and nothing more
  startScanTimer();
}

// ------------------------------------------------------------------ activity log

// The program's log lines, as its console has them, pushed to the page after "logSubscribe".
// The page keeps the newest ACTIVITY_KEPT; a line's number counts every line since the page
// loaded, so that a step can take the lines written while it ran (logMark, logSince).
var ACTIVITY_KEPT = 2000;
var activity = { lines: [], total: 0, shown: 0, pending: false };

function onLogLine(line) {
  if (typeof line !== "string") return;
  activity.lines.push(line);
  activity.total++;
  if (activity.lines.length > ACTIVITY_KEPT) activity.lines.splice(0, activity.lines.length - ACTIVITY_KEPT);
  if (activityOpen() && !activity.pending) {
    activity.pending = true;
    requestAnimationFrame(renderActivity);
  }
}

function logMark() {
  return activity.total;
}

// The lines written since logMark() gave `mark` (those the page still keeps).
function logSince(mark) {
  var first = activity.total - activity.lines.length;
  return activity.lines.slice(Math.max(0, mark - first));
}

function activityOpen() {
  return document.getElementById("activityToggle").getAttribute("aria-expanded") === "true";
}

// Adds the lines that came since the last drawing; keeps the view at the newest line when it
// was there.
function renderActivity() {
  activity.pending = false;
  var box = document.getElementById("activityLines");
  var atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  var first = activity.total - activity.lines.length;
  var from = Math.max(activity.shown, first);
  var frag = document.createDocumentFragment();
  for (var n = from; n < activity.total; n++) frag.appendChild(el("div", "activity-line", activity.lines[n - first]));
  box.appendChild(frag);
  activity.shown = activity.total;
  while (box.childElementCount > ACTIVITY_KEPT) box.firstElementChild.remove();
  if (atEnd) box.scrollTop = box.scrollHeight;
}

function toggleActivity() {
  var open = !activityOpen();
  var toggle = document.getElementById("activityToggle");
  toggle.setAttribute("aria-expanded", open ? "true" : "false");
  var box = document.getElementById("activityLines");
  box.classList.toggle("hide", !open);
  if (open) {
    box.replaceChildren();
    activity.shown = 0;
    renderActivity();
    box.scrollTop = box.scrollHeight;
  }
}

// Shows the log lines of a failed step in `box` (a pre element), or hides it for null.
function showStepLog(box, lines) {
  if (!box) return;
  var text = lines === null || lines === undefined ? null : lines.length ? lines.join("\n") : "(the program logged nothing during this step)";
  box.classList.toggle("hide", text === null);
  box.tabIndex = text === null ? -1 : 0; // it may scroll: the keyboard must reach it
  if (text !== null && box.textContent !== text) box.textContent = text;
}

// ------------------------------------------------------------------ CSV files

// One CSV field: quoted when it holds a quote, a comma, a line end or blanks at either end;
// quotes inside are doubled.
function csvField(v) {
  var t = v === null || v === undefined ? "" : String(v);
  return /[",\r\n]|^\s|\s$/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
}

// Rows (arrays) to CSV text: CRLF line ends, a byte order mark so that spreadsheet programs read
// it as UTF-8.
function csvText(rows) {
  return "\ufeff" + rows.map(function (r) { return r.map(csvField).join(","); }).join("\r\n") + "\r\n";
}

function downloadText(name, text, type) {
  var url = URL.createObjectURL(new Blob([text], { type: type }));
  var a = el("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
}

function pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

// Local date and time: "2026-11-01 13:05:09"; `forName`: "2026-11-01_1305".
function localStamp(d, forName) {
  var date = d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
  if (forName) return date + "_" + pad2(d.getHours()) + pad2(d.getMinutes());
  return date + " " + pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

// A text safe in a file name.
function nameSafe(t) {
  return String(t).replace(/[^A-Za-z0-9._-]+/g, "_").replace(/^_+|_+$/g, "") || "none";
}

function typeCodeOf(serial) {
  return String(serial).substring(0, 2);
}

function macText(b64) {
  try {
    return Array.from(base64ToIntArray(String(b64))).map(function (b) { return (b < 16 ? "0" : "") + b.toString(16); }).join(":");
  } catch (e) {
    return String(b64);
  }
}

// The mask as the device reported it, dotted; empty when it reported none (255.255.255.255) or
// one that did not parse.
function maskText(m) {
  if (!m.maskBytes || m.maskBytes.length !== 4) return "";
  var t = Array.from(m.maskBytes).join(".");
  return t === "255.255.255.255" ? "" : t;
}

var EXPORT_HEAD = ["Type", "Name", "Address", "Mask", "Version", "Serial", "MACs"];

// The device list as shown, one row per device, in the list's order.
function deviceListRows() {
  return Array.from(dataBox().children).map(function (w) {
    var m = w._model;
    return [typeCodeOf(m.serial), m.hostname, m.ip, maskText(m), m.version, m.serial, m.macs.map(macText).join(" ")];
  });
}

function exportCsv() {
  var name = "kelva-devices_" + nameSafe(iface.Name) + "_" + localStamp(new Date(), true) + ".csv";
  downloadText(name, csvText([EXPORT_HEAD].concat(deviceListRows())), "text/csv;charset=utf-8");
}

// ------------------------------------------------------------------ fleet dialog

// "Update several…": every device whose row shows the firmware wrench, grouped by type code,
// each group with its target version from the program's list. Start updates the chosen devices
// one after the other, each as the firmware dialog does it; later scans verify the new version.
var FLEET_LIMIT_SERVICE = 120000; // service mode over the switch can take long
var FLEET_LIMIT_UPDATE = 900000;
var FLEET_RUN_KEY = "kelvaFleetRun"; // sessionStorage: what a reload finds of a run
var fleet = null; // the open fleet dialog's state

function fleetDialog() {
  return document.querySelector(".modalFleet");
}

// Resolves with the promise's value, or with `onLimit` after `ms`.
function limited(promise, ms, onLimit) {
  return new Promise(function (resolve) {
    var t = setTimeout(function () { resolve(onLimit); }, ms);
    promise.then(function (v) { clearTimeout(t); resolve(v); });
  });
}

var FLEET_STATE_TEXT = {
  queued: "queued",
  files: "checking the image",
  service: "service mode",
  rebooting: "rebooting",
  switch: "switch",
  off: "leaving service mode",
  done: "done",
  verified: "verified",
  notseen: "not seen",
  failed: "failed",
  skipped: "skipped",
  ontarget: "on target",
  newer: "newer than the target",
  notarget: "no target",
};

function fleetStateText(d) {
  if (d.state === "percent") return d.percent + "%";
  if (d.state === "failed") return "failed (" + d.step + ")";
  if (d.state === "skipped" && d.why) return "skipped (" + d.why + ")";
  return FLEET_STATE_TEXT[d.state] || d.state;
}

function fleetCandidates() {
  var out = [];
  Array.from(dataBox().children).forEach(function (w) {
    var m = w._model;
    if (!m || !m.frmwButton) return;
    out.push({
      serial: m.serial, type: typeCodeOf(m.serial), name: m.hostname, ip: m.ip, version: m.version,
      checked: true, state: "queued", step: "", percent: 0, why: "", after: "", result: "", time: "", log: null, misses: 0,
    });
  });
  return out;
}

function openFleet() {
  if (dialogOpen()) return;
  stopScanTimer();
  var devices = fleetCandidates();
  var groups = [];
  var byType = {};
  devices.forEach(function (d) {
    if (!byType[d.type]) {
      byType[d.type] = { type: d.type, devices: [], files: null, target: "", listed: false };
      groups.push(byType[d.type]);
    }
    byType[d.type].devices.push(d);
  });
  groups.sort(function (a, b) { return a.type < b.type ? -1 : a.type > b.type ? 1 : 0; });
  // the run and the report go in the order the dialog shows
  devices = [].concat.apply([], groups.map(function (g) { return g.devices; }));
  fleet = { groups: groups, devices: devices, running: false, stopRequested: false, closeWhenDone: false, ended: false };
  var f = fleet;
  chgFleetModalIsOpen = true;
  renderFleet();
  openModal(fleetDialog(), document.getElementById("btn-fleet"), fleetDialog());
  // The images of each type, one request after the other.
  groups.reduce(function (prev, g) {
    return prev.then(function () {
      return frmwFlow.files(g.type).then(function (files) {
        if (fleet !== f) return;
        g.files = files || {};
        g.listed = true;
        g.target = defaultTarget(g);
        judgeGroup(g);
        renderFleet();
      });
    });
  }, Promise.resolve());
}

// A group's choices: [file, version] newest first; without ?downgrade=yes none older than the
// group's oldest device.
function groupChoices(g) {
  if (!g.files) return [];
  var oldest = g.devices.reduce(function (o, d) { return o === null || vercmp(d.version, o) < 0 ? d.version : o; }, null);
  var list = Object.keys(g.files).map(function (file) { return [file, String(g.files[file])]; });
  if (!downgrade) list = list.filter(function (c) { return vercmp(c[1], oldest) >= 0; });
  // newest first; equal versions keep the program's order (by file name)
  return list.map(function (c, i) { return [c, i]; }).sort(function (a, b) {
    return vercmp(b[0][1], a[0][1]) || a[1] - b[1];
  }).map(function (x) { return x[0]; });
}

// The newest image, for a known type; a type the page does not know gets images of every model,
// so the user must choose.
function defaultTarget(g) {
  if (!devTypeMap[g.type]) return "";
  var c = groupChoices(g);
  return c.length ? c[0][0] : "";
}

function targetVersion(g) {
  return g.target && g.files && g.files[g.target] !== undefined ? String(g.files[g.target]) : null;
}

// Which devices of a group the target leaves out.
function judgeGroup(g) {
  var v = targetVersion(g);
  g.devices.forEach(function (d) {
    if (fleet.running || fleet.ended) return;
    var cmp = v === null ? null : vercmp(v, d.version);
    d.state = cmp === null ? "notarget" : cmp === 0 ? "ontarget" : cmp < 0 && !downgrade ? "newer" : "queued";
    d.eligible = d.state === "queued";
  });
}

function el2(tag, className, text, attrs) {
  var e = el(tag, className, text);
  if (attrs) Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
  return e;
}

function renderFleet() {
  var f = fleet;
  if (!f) return;
  var box = document.getElementById("fleetGroups");
  box.replaceChildren();
  if (!f.devices.length) box.appendChild(el("p", "fleet-empty", "No device in the list can be updated from here."));
  f.groups.forEach(function (g) {
    var sec = el("section", "fleet-group");
    sec.dataset.type = g.type;
    var head = el("div", "fleet-group-head");
    var badge = el("span", "dev-type");
    badge.appendChild(typeBadge(g.devices[0].serial));
    head.appendChild(badge);
    var selId = "fleetTarget-" + groupIndex(g);
    var lab = el2("label", "fleet-target-lab", "Target:", { for: selId });
    head.appendChild(lab);
    var sel = el2("select", "fleet-target", undefined, { id: selId });
    if (!g.listed) {
      sel.appendChild(el("option", "", "loading\u2026"));
      sel.disabled = true;
    } else {
      var choices = groupChoices(g);
      if (!devTypeMap[g.type] || !choices.length) {
        var none = el("option", "", choices.length ? "choose an image" : "no image fits");
        none.value = "";
        sel.appendChild(none);
      }
      choices.forEach(function (c) {
        var o = el("option", "", c[1] + " (" + c[0] + ")");
        o.value = c[0];
        sel.appendChild(o);
      });
      sel.value = g.target;
      sel.disabled = f.running || f.ended || !choices.length;
      sel.addEventListener("change", function () {
        g.target = sel.value;
        judgeGroup(g);
        renderFleet();
        var again = document.getElementById(selId);
        if (again) again.focus();
      });
    }
    head.appendChild(sel);
    sec.appendChild(head);
    var table = el("table", "fleet-table");
    var thead = el("thead");
    var hr = el("tr");
    ["Update", "Name", "Address", "Serial", "Version", "State"].forEach(function (h) { hr.appendChild(el2("th", "", h, { scope: "col" })); });
    thead.appendChild(hr);
    table.appendChild(thead);
    var tbody = el("tbody");
    g.devices.forEach(function (d) {
      var tr = el("tr", "fleet-dev");
      tr.dataset.serial = d.serial;
      var cb = el2("input", "", undefined, { type: "checkbox", "aria-label": "Update " + d.serial });
      cb.checked = d.eligible && d.checked;
      cb.disabled = !d.eligible || f.running || f.ended;
      cb.addEventListener("change", function () { d.checked = cb.checked; });
      var c0 = el("td");
      c0.appendChild(cb);
      tr.appendChild(c0);
      tr.appendChild(el("td", "fleet-name", d.name));
      tr.appendChild(el("td", "fleet-ip", d.ip));
      tr.appendChild(el("td", "fleet-serial", d.serial));
      tr.appendChild(el("td", "fleet-version", d.version));
      tr.appendChild(el("td", "fleet-state fleet-" + d.state, fleetStateText(d)));
      tbody.appendChild(tr);
      if (d.log !== null) {
        var lr = el("tr", "fleet-log-row");
        var td = el2("td", "", undefined, { colspan: "6" });
        var pre = el2("pre", "step-log", undefined, { "aria-label": "Log lines of the failed step of " + d.serial });
        showStepLog(pre, d.log);
        td.appendChild(pre);
        lr.appendChild(td);
        tbody.appendChild(lr);
      }
    });
    table.appendChild(tbody);
    sec.appendChild(table);
    box.appendChild(sec);
  });
  document.getElementById("btn-fleetStart").disabled = f.running || f.ended || !f.groups.every(function (g) { return g.listed; });
  document.getElementById("btn-fleetStop").disabled = !f.running || f.stopRequested;
  var sum = document.getElementById("fleetSummary");
  sum.textContent = f.summary || (f.stopRequested && f.running ? "Stopping after the current device\u2026" : "");
  var reportShown = !!f.report;
  document.getElementById("fleetReport").classList.toggle("hide", !reportShown);
  document.getElementById("btn-fleetCopy").classList.toggle("hide", !reportShown);
  document.getElementById("btn-fleetCsv").classList.toggle("hide", !reportShown);
  if (reportShown) document.getElementById("fleetReportText").value = f.report.replace(/^\ufeff/, "");
  var notice = document.getElementById("fleetNotice");
  notice.textContent = f.notice || "";
  notice.classList.toggle("hide", !f.notice);
}

function groupIndex(g) {
  return fleet.groups.indexOf(g);
}

// One device's state changed: its row and what a reload would find.
function fleetSet(d, state, more) {
  d.state = state;
  if (more) Object.keys(more).forEach(function (k) { d[k] = more[k]; });
  var row = document.querySelector('.modalFleet tr.fleet-dev[data-serial="' + CSS.escape(d.serial) + '"]');
  if (row && d.log === null) {
    var cell = row.querySelector(".fleet-state");
    cell.className = "fleet-state fleet-" + d.state;
    cell.textContent = fleetStateText(d);
  } else {
    renderFleet();
  }
  saveFleetRun();
}

function saveFleetRun() {
  var f = fleet;
  if (!f || !f.running) return;
  try {
    sessionStorage.setItem(FLEET_RUN_KEY, JSON.stringify({
      started: f.started,
      devices: f.queue.map(function (d) { return { serial: d.serial, name: d.name, state: fleetStateText(d) }; }),
    }));
  } catch (e) { /* storage full or refused: a reload then says nothing */ }
}

// What a reload during a run tells: the run's devices as they stood.
function interruptedRunText() {
  var saved = null;
  try { saved = JSON.parse(sessionStorage.getItem(FLEET_RUN_KEY) || "null"); } catch (e) { saved = null; }
  if (!saved || !Array.isArray(saved.devices)) return "";
  var done = saved.devices.filter(function (d) { return /^(done|verified)/.test(d.state); }).length;
  var busy = saved.devices.filter(function (d) { return !/^(done|verified|queued|failed|skipped)/.test(d.state); });
  var text = "An update of several devices was interrupted by a reload of this page (started " + saved.started + "): " +
    done + " of " + saved.devices.length + " devices done.";
  if (busy.length) text += " " + busy.map(function (d) { return d.serial + " was at: " + d.state; }).join("; ") + "; it may still be in service mode.";
  return text;
}

function fleetStart() {
  var f = fleet;
  if (!f || f.running || f.ended) return;
  f.queue = f.devices.filter(function (d) { return d.eligible && d.checked; });
  f.devices.forEach(function (d) {
    if (f.queue.indexOf(d) < 0) {
      d.why = d.state === "queued" ? "not chosen" : fleetStateText(d);
      d.state = "skipped";
    }
  });
  f.running = true;
  f.started = localStamp(new Date(), false);
  f.notice = "";
  renderFleet();
  saveFleetRun();
  var i = 0;
  var next = function () {
    if (fleet !== f) return;
    if (i >= f.queue.length || f.stopRequested) {
      f.queue.slice(i).forEach(function (d) { d.state = "skipped"; d.why = "stopped"; });
      fleetVerify(f).then(function () { fleetEnd(f); });
      return;
    }
    fleetDevice(f, f.queue[i++]).then(next);
  };
  next();
}

function fleetStop() {
  if (!fleet || !fleet.running) return;
  fleet.stopRequested = true;
  renderFleet();
}

// One device, as the firmware dialog does it: the image list of its type (the program sends only
// an image of its last list), service mode on, the update, service mode off.
function fleetDevice(f, d) {
  var g = f.groups.find(function (x) { return x.type === d.type; });
  var file = g.target;
  var version = targetVersion(g);
  var started = Date.now();
  var fail = function (step, mark) {
    fleetSet(d, "failed", { step: step, log: logSince(mark), time: localStamp(new Date(), false), after: d.version, result: "failed (" + step + ")" });
  };
  var off = function () {
    return limited(frmwFlow.serviceMode(d.serial, "off"), FLEET_LIMIT_SERVICE, null);
  };
  var mark = logMark();
  fleetSet(d, "files");
  return frmwFlow.files(d.type).then(function (files) {
    if (!files || String(files[file]) !== version) {
      fail("image no longer listed", mark);
      return null;
    }
    mark = logMark();
    fleetSet(d, "service");
    return limited(frmwFlow.serviceMode(d.serial, "on"), FLEET_LIMIT_SERVICE, null).then(function (ip) {
      if (ip === null) {
        fail("service mode", mark);
        return off();
      }
      mark = logMark();
      fleetSet(d, "rebooting");
      var onProgress = function (p) {
        if (p === 100 && crossesSwitchBoundary(d.version, version, d.serial)) fleetSet(d, "switch");
        else fleetSet(d, "percent", { percent: p });
      };
      return limited(frmwFlow.update(ip, file, version, onProgress), FLEET_LIMIT_UPDATE, "limit").then(function (r) {
        if (r === "limit") fail("no end of the update within " + FLEET_LIMIT_UPDATE / 60000 + " min", mark);
        else if (r.ok) fleetSet(d, "done", { after: version, result: "done", time: localStamp(new Date(), false), seconds: (Date.now() - started) / 1000 });
        else fail(r.failed === "reboot" ? "reboot" : r.failed === "transfer" || r.percent !== null ? "transfer" : "update", mark);
        return off();
      });
    });
  });
}

// Scans the network and waits for its last answer: the marker request after it is answered only
// once the scan is over.
function fleetScan() {
  send(discoveryMsg);
  return exchange.ask("discovery", "getAddressList", {}, "addressList");
}

// Up to two scans after the run, the second one a scan period after the first: a done device
// answering with its new version is verified; one missing from both is not seen.
function fleetVerify(f) {
  var waiting = function () { return f.queue.filter(function (d) { return d.state === "done"; }); };
  var scans = 0;
  var round = function () {
    if (fleet !== f || f.closeWhenDone || !waiting().length || scans === 2) {
      waiting().forEach(function (d) { if (scans === 2) fleetSet(d, "notseen"); });
      return Promise.resolve();
    }
    var pause = scans === 0 ? Promise.resolve() : new Promise(function (r) { setTimeout(r, 5000); });
    scans++;
    return pause.then(fleetScan).then(function () {
      waiting().forEach(function (d) {
        var row = rowBySerial.get(d.serial);
        if (row && row.parentNode === dataBox() && row._cells.c10.textContent === "1" && row._model.version === d.after) fleetSet(d, "verified");
      });
      return round();
    });
  };
  return round();
}

var FLEET_REPORT_HEAD = ["Serial", "Type", "Name", "Address", "Version before", "Version after", "Result", "Time"];

function fleetEnd(f) {
  f.running = false;
  f.ended = true;
  try { sessionStorage.removeItem(FLEET_RUN_KEY); } catch (e) { /* nothing kept */ }
  var count = function (pred) { return f.devices.filter(pred).length; };
  var updated = count(function (d) { return d.state === "done" || d.state === "verified" || d.state === "notseen"; });
  var verified = count(function (d) { return d.state === "verified"; });
  var failed = count(function (d) { return d.state === "failed"; });
  var skipped = count(function (d) { return d.state === "skipped"; });
  f.summary = "Updated: " + updated + ", verified: " + verified + ", failed: " + failed + ", skipped: " + skipped;
  f.report = csvText([FLEET_REPORT_HEAD].concat(f.devices.map(function (d) {
    var result = d.state === "failed" ? "failed (" + d.step + ")" : fleetStateText(d);
    return [d.serial, d.type, d.name, d.ip, d.version, d.state === "skipped" ? d.version : d.after || d.version, result, d.time];
  })));
  if (fleet !== f) return;
  if (f.closeWhenDone) {
    closeFleetNow();
    return;
  }
  renderFleet();
}

function fleetCopy() {
  var text = fleet && fleet.report ? fleet.report.replace(/^\ufeff/, "") : "";
  var area = document.getElementById("fleetReportText");
  var fallback = function () {
    area.focus();
    area.select();
    try { document.execCommand("copy"); } catch (e) { /* the text stays selected for the user */ }
  };
  if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).catch(fallback);
  else fallback();
}

function fleetDownload() {
  if (!fleet || !fleet.report) return;
  downloadText("kelva-update-report_" + localStamp(new Date(), true) + ".csv", fleet.report, "text/csv;charset=utf-8");
}

// The close mark or Escape: while a run goes on, asks first.
function closeFleet() {
  if (!fleet) return;
  if (fleet.running) {
    if (fleet.closeWhenDone) return;
    document.getElementById("fleetConfirm").classList.remove("hide");
    document.getElementById("btn-fleetConfirmKeep").focus();
    return;
  }
  closeFleetNow();
}

function fleetConfirm(stop) {
  document.getElementById("fleetConfirm").classList.add("hide");
  if (!fleet) return;
  if (stop && fleet.running) {
    fleet.stopRequested = true;
    fleet.closeWhenDone = true;
    renderFleet();
  }
  document.getElementById(stop ? "btn-fleetStop" : "btn-fleetStart").focus();
  if (document.activeElement && document.activeElement.disabled) fleetDialog().focus();
}

function closeFleetNow() {
  fleet = null;
  chgFleetModalIsOpen = false;
  document.getElementById("fleetConfirm").classList.add("hide");
  closeModal(fleetDialog());
  document.getElementById("btn-fleet").focus();
  startScanTimer();
}

// ------------------------------------------------------------------ page-wide wiring

function isButton(elem) {
  return elem instanceof HTMLButtonElement;
}

// Enter and Escape act only in the open dialog, on the element that has the focus there (or on
// the page itself, when the focus has left a control that was disabled). Enter on a button is
// the button's own.
function onKey(evt) {
  if (selectKey(evt)) return;
  if (chgFleetModalIsOpen) {
    if (evt.key === "Escape") {
      if (!document.getElementById("fleetConfirm").classList.contains("hide")) fleetConfirm(false);
      else closeFleet();
      evt.preventDefault();
      evt.stopPropagation();
    }
    return;
  }
  var dialog = chgIPModalIsOpen ? ipDialog() : chgFrmwModalIsOpen ? frmwDialog() : null;
  if (!dialog) return;
  var t = evt.target;
  if (t !== document.body && t !== document.documentElement && !dialog.contains(t)) return;
  var acted = false;
  if (chgIPModalIsOpen) {
    if (evt.key === "Enter" && !isButton(t)) {
      sendNewIPSub();
      acted = true;
    } else if (evt.key === "Escape") {
      closeModalIP();
      acted = true;
    }
  } else if (evt.key === "Enter" && !isButton(t) && !updateButton().disabled) {
    sendNewFrmwSub();
    acted = true;
  } else if (evt.key === "Escape") {
    closeModalFrmw();
    acted = true;
  }
  if (acted) {
    evt.preventDefault();
    evt.stopPropagation();
  }
}

// Drop-down lists: a click toggles a list, a click outside closes it. From the keyboard, on the
// list's trigger: Space or an arrow opens it, the arrows move through the options, Enter or
// Space chooses one, Escape closes the list (and only the list), Tab leaves it closed. Enter on
// a closed list is the dialog's.
function setSelectOpen(s, open) {
  s.classList.toggle("open", open);
  var trigger = s.querySelector(".select__trigger");
  trigger.setAttribute("aria-expanded", open ? "true" : "false");
  if (!open) {
    trigger.removeAttribute("aria-activedescendant");
    s.querySelectorAll(".custom-option.active").forEach(function (o) { o.classList.remove("active"); });
  }
}

function setActiveOption(s, opt) {
  s.querySelectorAll(".custom-option.active").forEach(function (o) { o.classList.remove("active"); });
  if (!opt) return;
  opt.classList.add("active");
  opt.scrollIntoView({ block: "nearest" });
  s.querySelector(".select__trigger").setAttribute("aria-activedescendant", opt.id);
}

function selectKey(evt) {
  var trigger = evt.target.closest ? evt.target.closest(".select__trigger") : null;
  if (!trigger) return false;
  var s = trigger.closest(".select");
  var options = Array.from(s.querySelectorAll(".custom-option"));
  var open = s.classList.contains("open");
  var active = s.querySelector(".custom-option.active") || s.querySelector(".custom-option.selected");
  var at = options.indexOf(active);
  var key = evt.key;
  if (!open && (key === " " || key === "ArrowDown" || key === "ArrowUp")) {
    setSelectOpen(s, true);
    setActiveOption(s, active || options[0]);
  } else if (open && (key === "ArrowDown" || key === "ArrowUp")) {
    var next = options[Math.max(0, Math.min(options.length - 1, at + (key === "ArrowDown" ? 1 : -1)))];
    setActiveOption(s, next);
  } else if (open && (key === "Enter" || key === " ")) {
    if (active) active.click(); // chooses it; the click reaches the list, which closes
    else setSelectOpen(s, false);
  } else if (open && key === "Escape") {
    setSelectOpen(s, false);
  } else if (open && key === "Tab") {
    setSelectOpen(s, false);
    return false;
  } else {
    return false;
  }
  evt.preventDefault();
  evt.stopPropagation();
  return true;
}

function wireDropDowns() {
  var selects = document.querySelectorAll(".select");
  selects.forEach(function (s) {
    s.addEventListener("click", function () { setSelectOpen(s, !s.classList.contains("open")); });
  });
  window.addEventListener("click", function (evt) {
    selects.forEach(function (s) {
      if (!s.contains(evt.target)) setSelectOpen(s, false);
    });
  });
}

// Texts a user may want to copy: the browser's own menu stays there.
var COPYABLE = ".handledDevice .col2, .handledDevice .col4, .handledDevice .col8, .modalIP .val, .modalFrmw .val, input, textarea, .step-log, .activity-lines, .fleet-table td, .fleet-interrupted";

// Leaving the page with a dialog open: what closing the dialog would have sent.
function onPageHide() {
  leaving = true;
  if (chgIPModalIsOpen) sendJson("discovery", "identify", { Serial: devSerial, On: "" });
  if (frmwDlg) sendJson("frmw", "ServiceMode", { Serial: frmwDlg.serial, On: "off" });
  // A run of several devices: the device it is at leaves service mode; sessionStorage keeps
  // what the reloaded page tells.
  if (fleet && fleet.running) {
    var busy = fleet.queue.find(function (d) { return ["service", "rebooting", "percent", "switch", "off"].indexOf(d.state) >= 0; });
    if (busy) sendJson("frmw", "ServiceMode", { Serial: busy.serial, On: "off" });
  }
}

function wirePage() {
  document.getElementById("close-ip").addEventListener("click", closeModalIP);
  document.getElementById("btn-getIpSub").addEventListener("click", sendNewIPSub);
  document.getElementById("close-frmw").addEventListener("click", closeModalFrmw);
  document.getElementById("btn-getFrmwSub").addEventListener("click", sendNewFrmwSub);
  document.getElementById("btn-refresh").addEventListener("click", function () { window.location.reload(); });
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("contextmenu", function (evt) {
    if (!(evt.target instanceof Element && evt.target.closest(COPYABLE))) evt.preventDefault();
  });
  wireDropDowns();
  createSettingEvents(dataBox());
  manualList().lastElementChild.lastElementChild.addEventListener("click", addManualIp);
  addBox().addEventListener("keydown", function (evt) {
    if (evt.key === "Enter" && !dialogOpen()) addManualIp();
  });
  window.addEventListener("pagehide", onPageHide);
  document.getElementById("btn-fleet").addEventListener("click", openFleet);
  document.getElementById("btn-export").addEventListener("click", exportCsv);
  document.getElementById("close-fleet").addEventListener("click", closeFleet);
  document.getElementById("btn-fleetStart").addEventListener("click", fleetStart);
  document.getElementById("btn-fleetStop").addEventListener("click", fleetStop);
  document.getElementById("btn-fleetCopy").addEventListener("click", fleetCopy);
  document.getElementById("btn-fleetCsv").addEventListener("click", fleetDownload);
  document.getElementById("btn-fleetConfirmStop").addEventListener("click", function () { fleetConfirm(true); });
  document.getElementById("btn-fleetConfirmKeep").addEventListener("click", function () { fleetConfirm(false); });
  document.getElementById("activityToggle").addEventListener("click", toggleActivity);
  showInterruptedRun();
}

// A reload during a run of several devices: the page says so once.
function showInterruptedRun() {
  var text = interruptedRunText();
  try { sessionStorage.removeItem(FLEET_RUN_KEY); } catch (e) { /* nothing kept */ }
  var box = document.getElementById("fleetInterrupted");
  box.textContent = text;
  box.classList.toggle("hide", text === "");
}

window.addEventListener("load", function () {
  iface = { Name: "", IpNet: "" };
  doConnect();
  wirePage();
});
