"use strict";
// The page's script: the connection to KelvaWebSrv, the device list, the interface choice, the
// manual address list, the row buttons and the two dialogs (Change IP, Firmware Update).
// Texts that come from devices or from the workstation (host names, serials, versions,
// interface names, addresses) are always put in as text, never as markup.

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

// The wrench drawn on the address and firmware buttons.
var WRENCH_SVG =
  '<svg class="svg" viewBox="0 0 24 24" xmlns="http://www.w3.org/2000/svg">' +
  '<g class="monkey_wrench" transform="rotate(40 12 12)">' +
  '<path d="M6.5 1.5h4v4h3v-4h4v6.5c0 2-1.6 3.5-3.5 3.5h-4c-2 0-3.5-1.5-3.5-3.5z"/>' +
  '<rect x="10" y="10.5" width="4" height="12.5" rx="2"/>' +
  '<rect x="9" y="6.8" width="6" height="1.6" rx="0.8" fill-opacity="0.45"/>' +
  "</g></svg>";

// ------------------------------------------------------------------ small routines

// Dotted text to bytes, one decimal number a piece.
function strIpToIntArray(text) {
  return Uint8Array.from(String(text).split("."), function (p) { return parseInt(p, 10) & 255; });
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
  var parts = String(ipNet || "").split("/");
  var size = parseInt(parts[1], 10);
  if (isNaN(size)) size = 0;
  return { ip: ip2long(strIpToIntArray(parts[0])), size: size, mask: sizeToLongMask(size) };
}

function validateAddress(text, pattern) {
  return pattern.test(text);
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
  send(JSON.stringify({ Type: "discovery", Payload: { Cmd: "getAddressList", Data: {} } }));
  var entries = manualEntries();
  for (var i = entries.length - 1; i >= 0; i--) {
    sendJson("discovery", "addManualIp", { Ip: entries[i].firstElementChild.textContent });
  }
}

function onClose() {
  setTimeout(function () {
    if (websocket.readyState === WebSocket.CLOSED) {
      console.log("socket dissssconnected ! : (");
      console.log("reload");
      window.location.reload();
    }
  }, 2000);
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
    case "discoveryAdd": onDiscoveryAdd(msg.Data); break;
    case "addressList": onAddressList(msg.Data); break;
    case "FrmwFiles": onFrmwFiles(msg.Data); break;
    case "ServiceMode": onServiceMode(msg.IP); break;
    case "FrmwUpdate": onFrmwUpdate(msg.Progress); break;
    default: break;
  }
}

// ------------------------------------------------------------------ device list

function dataBox() {
  return document.getElementById("data");
}

// The device element of a row wrapper, and its cells.
function rowCell(wrapper, col) {
  return wrapper.querySelector(".handledDevice > ." + col);
}

function onDiscoveryClear() {
  Array.from(dataBox().children).forEach(function (wrapper) {
    var fresh = rowCell(wrapper, "col10");
    if (fresh.textContent === "0") wrapper.remove();
    else fresh.textContent = "0";
  });
}

function addressKey(text) {
  return ip2long(strIpToIntArray(String(text).split(" ")[0]));
}

function onDiscoveryAdd(rec) {
  if (rec === null || typeof rec !== "object") return;
  var row = parseDev(rec);
  var serial = String(rec.Serial == null ? "" : rec.Serial);
  var rows = Array.from(dataBox().children);
  var old = rows.find(function (w) { return rowCell(w, "col8").textContent === serial; });
  if (old) {
    var newErr = rowCell(row, "col4").innerHTML.indexOf("iperr");
    var oldErr = rowCell(old, "col4").innerHTML.indexOf("iperr");
    if (newErr >= 0 && (oldErr < 0 || oldErr < newErr)) return;
    if (!rec.Hostname && rowCell(old, "col2").textContent !== "") return;
    old.remove();
    rows = Array.from(dataBox().children);
  }
  var key = addressKey(rec.Ip == null ? "" : rec.Ip);
  var before = rows.find(function (w) { return addressKey(rowCell(w, "col4").textContent) > key; });
  dataBox().insertBefore(row, before || null);
  createSettingEvents(row);
}

function typeBadge(serial) {
  var t = devTypeMap[String(serial).substring(0, 2)];
  if (!t) return document.createTextNode("undefined");
  var b = el("b", "dev-badge", NBSP + t[0]);
  b.appendChild(el("sup", t[1] === "x" ? "sup-x" : "", t[1]));
  return b;
}

function wrenchButton() {
  var btn = el("div", "setting");
  btn.innerHTML = WRENCH_SVG;
  return btn;
}

// The row of one device record, judged against the chosen interface: a wrapper element
// holding the device element with its nine cells.
function parseDev(rec) {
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

  var wrapper = el("div");
  var row = el("div", "row handledDevice");
  wrapper.appendChild(row);

  var c1 = el("div", "cell col1");
  c1.appendChild(typeBadge(serial));
  var c2 = el("div", "cell col2", hostname);
  c2.title = hostname;
  var c3 = el("div", "cell col3");
  var newEnough = vercmp(version, "1.8.4") >= 0;
  if (newEnough) c3.appendChild(wrenchButton());

  var c4 = el("div", "cell col4");
  var octets = ipText.split(".");
  if (octets.length !== 4) {
    c4.appendChild(el("a", "", ipText));
  } else {
    octets.forEach(function (o, i) {
      if (i > 0) c4.appendChild(document.createTextNode("."));
      c4.appendChild(el("a", octetOk[i] ? "" : "iperr", o));
    });
  }
  if (maskText !== null) {
    c4.appendChild(document.createTextNode(" /"));
    c4.appendChild(el("a", maskOk ? "" : "iperr", maskText));
  }

  var c6 = el("div", "cell col6");
  if (maskOk && octetOk.every(Boolean)) c6.appendChild(wrenchButton());
  var c7 = el("div", "cell col7", version);
  var c8 = el("div", "cell col8", serial);
  var c9 = el("div", "cell col9");
  if (hostname !== "" && newEnough) {
    c9.appendChild(el("div", rec.Identify ? "setting identify setting_on" : "setting identify", "i"));
  }
  var c10 = el("div", "cell col10", "1");

  [c1, c2, c3, c4, c6, c7, c8, c9, c10].forEach(function (c) { row.appendChild(c); });
  return wrapper;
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
  Array.from(box.children).forEach(function (o) { o.classList.remove("selected"); });
  option.classList.add("selected");
  box.closest(".select").querySelector(".select__trigger span").textContent = text;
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
    var opt = el("div", "custom-option", ifaceText(i));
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
  var del = el("a", "ipBtn", "Del");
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

function createSettingEvents(row) {
  row.querySelectorAll(".setting").forEach(function (btn) {
    btn.addEventListener("click", btn.classList.contains("identify") ? btnIdent_clic : btnSetting_clic, true);
    btn.addEventListener("mouseenter", btn_in);
    btn.addEventListener("mouseleave", btn_out);
  });
}

function deviceOf(elem) {
  return elem.closest(".handledDevice");
}

function cellText(dev, col) {
  return dev.querySelector("." + col).textContent;
}

function btnSetting_clic(evt) {
  evt.stopPropagation();
  var cell = evt.currentTarget.closest(".cell");
  if (cell.classList.contains("col3")) btnIp_clic(evt);
  else if (cell.classList.contains("col6")) btnFrmw_clic(evt);
}

function wrenchGroup(evt) {
  var btn = evt.currentTarget.closest(".setting");
  if (btn.classList.contains("identify")) return null;
  return btn.querySelector("g");
}

function btn_in(evt) {
  var g = wrenchGroup(evt);
  if (g) g.classList.add("monkey_wrench_hi");
}

function btn_out(evt) {
  var g = wrenchGroup(evt);
  if (g) g.classList.remove("monkey_wrench_hi");
}

function btnIdent_clic(evt) {
  evt.stopPropagation();
  var btn = evt.currentTarget;
  devSerial = cellText(deviceOf(btn), "col8");
  if (btn.classList.contains("setting_on")) {
    btn.classList.remove("setting_on");
    sendJson("discovery", "identify", { Serial: devSerial, On: "" });
  } else {
    btn.classList.add("setting_on");
    sendJson("discovery", "identify", { Serial: devSerial, On: "on" });
  }
}

// Takes the device's serial, type, name from its row.
function takeDevice(dev) {
  devSerial = cellText(dev, "col8");
  devType = dev.querySelector(".col1").innerHTML.replace("&nbsp;", "");
  devName = cellText(dev, "col2");
}

// ------------------------------------------------------------------ IP dialog

function ipBoxes() {
  return document.getElementsByClassName("chg-value");
}

function setIpErrors(ipErr, maskErr) {
  document.querySelector(".errorIP").textContent = ipErr;
  document.querySelector(".error-subnet").textContent = maskErr;
}

function btnIp_clic(evt) {
  var dev = deviceOf(evt.currentTarget);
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
  document.querySelector(".modalIP").classList.add("show-modal");
  chgIPModalIsOpen = true;
  sendJson("discovery", "identify", { Serial: devSerial, On: "on" });
}

function sendNewIPSub() {
  var boxes = ipBoxes();
  var ip = boxes[0].value;
  var mask = boxes[1].value;
  setIpErrors(NBSP, NBSP);
  var ipOk = validateAddress(ip, regIp);
  var maskOk = validateAddress(mask, regSubnet);
  if (ipOk && maskOk) {
    sendJson("discovery", "changeip", { Serial: devSerial, Ip: ip, Mask: mask });
    closeModalIP();
  }
  if (!ipOk) document.querySelector(".errorIP").textContent = "Ip format is incorrect";
  if (!maskOk) document.querySelector(".error-subnet").textContent = "Subnet format is incorrect";
}

function closeModalIP() {
  setIpErrors(NBSP, NBSP);
  document.querySelector(".modalIP").classList.remove("show-modal");
  chgIPModalIsOpen = false;
  startScanTimer();
  sendJson("discovery", "identify", { Serial: devSerial, On: "" });
}

// ------------------------------------------------------------------ firmware dialog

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
}

function btnFrmw_clic(evt) {
  var dev = deviceOf(evt.currentTarget);
  takeDevice(dev);
  devVersion = cellText(dev, "col7");
  openModalFrmw();
}

function openModalFrmw() {
  stopScanTimer();
  updateButton().disabled = true;
  sendJson("frmw", "getFrmwFiles", { Type: devSerial.substring(0, 2) });
  document.getElementById("modalFrmwdevType").innerHTML = devType; // the page's own badge markup
  document.getElementById("modalFrmwdevName").textContent = devName;
  document.getElementById("modalFrmwdevSerial").textContent = devSerial;
  document.getElementById("modalFrmwdevVersion").textContent = devVersion;
  var box = document.getElementById("FrmwFiles");
  box.replaceChildren();
  box.style.width = "";
  box.closest(".select").querySelector(".select__trigger span").textContent = "";
  document.querySelector(".modalFrmw").classList.add("show-modal");
  chgFrmwModalIsOpen = true;
  sendJson("frmw", "ServiceMode", { Serial: devSerial, On: "on" });
  setProgress("0%", "0%");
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
    var opt = el("div", "custom-option", version + " " + NBSP + " " + NBSP + " (" + file + ")");
    opt.dataset.version = version;
    opt.dataset.file = file;
    var older = Array.from(box.children).find(function (o) { return vercmp(version, o.dataset.version) > 0; });
    box.insertBefore(opt, older || null);
    fitOption(opt);
    opt.addEventListener("click", function () { chooseOption(opt, frmwOptionLabel(opt)); });
  });
  var first = box.firstElementChild;
  if (first) chooseOption(first, frmwOptionLabel(first));
}

function onServiceMode(ip) {
  updateButton().disabled = false;
  serviceModeIP = ip;
}

function chosenFirmware() {
  return document.querySelector("#FrmwFiles .custom-option.selected");
}

function sendNewFrmwSub() {
  var opt = chosenFirmware();
  var file = opt ? opt.dataset.file : undefined;
  var version = opt ? opt.dataset.version : undefined;
  closeFrmwMark().classList.add("disabled");
  sendJson("frmw", "frmwUpdate", { Ip: serviceModeIP, File: file, FileVer: version });
  updateButton().disabled = true;
  setProgress("0%", "Rebooting...");
}

function onFrmwUpdate(p) {
  var bar = document.getElementById("frmwProgress");
  bar.style.width = p + "%";
  if (p === 100) {
    bar.textContent = NBSP + "Success";
    var opt = chosenFirmware();
    if (opt) document.getElementById("modalFrmwdevVersion").textContent = opt.dataset.version;
    updateButton().disabled = true;
    closeFrmwMark().classList.add("disabled");
    console.log("Disable close and update for 15s", new Date().toLocaleTimeString());
    setTimeout(function () {
      updateButton().disabled = false;
      closeFrmwMark().classList.remove("disabled");
      console.log("Enable close and update", new Date().toLocaleTimeString());
    }, 15000);
  } else {
    bar.textContent = NBSP + p + "%";
    if (updateButton().disabled) updateButton().disabled = false;
  }
}

function closeModalFrmw() {
  var mark = closeFrmwMark();
  console.log("closeModalFrmw: classes: " + mark.className);
  if (mark.classList.contains("disabled")) {
    console.log("Not closing");
    return;
  }
  document.querySelector(".modalFrmw").classList.remove("show-modal");
  chgFrmwModalIsOpen = false;
  document.getElementById("FrmwFiles").closest(".select").classList.remove("open");
  sendJson("frmw", "ServiceMode", { Serial: devSerial, On: "off" });
  startScanTimer();
}

// ------------------------------------------------------------------ page-wide wiring

function onKey(evt) {
  var acted = false;
  if (evt.key === "Enter" && chgIPModalIsOpen) {
    sendNewIPSub();
    acted = true;
  } else if (evt.key === "Escape" && chgIPModalIsOpen) {
    closeModalIP();
    acted = true;
  }
  if (evt.key === "Enter" && chgFrmwModalIsOpen && !updateButton().disabled) {
    sendNewFrmwSub();
    acted = true;
  } else if (evt.key === "Escape" && chgFrmwModalIsOpen) {
    closeModalFrmw();
    acted = true;
  }
  if (acted) {
    evt.preventDefault();
    evt.stopPropagation();
  }
}

function wireDropDowns() {
  var selects = document.querySelectorAll(".select");
  selects.forEach(function (s) {
    s.addEventListener("click", function () { s.classList.toggle("open"); });
  });
  window.addEventListener("click", function (evt) {
    selects.forEach(function (s) {
      if (!s.contains(evt.target)) s.classList.remove("open");
    });
  });
}

function wirePage() {
  document.getElementById("close-ip").addEventListener("click", closeModalIP);
  document.getElementById("btn-getIpSub").addEventListener("click", sendNewIPSub);
  document.getElementById("close-frmw").addEventListener("click", closeModalFrmw);
  document.getElementById("btn-getFrmwSub").addEventListener("click", sendNewFrmwSub);
  document.getElementById("btn-refresh").addEventListener("click", function () { window.location.reload(); });
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("contextmenu", function (evt) { evt.preventDefault(); });
  wireDropDowns();
  manualList().lastElementChild.lastElementChild.addEventListener("click", addManualIp);
}

window.addEventListener("load", function () {
  iface = { Name: "", IpNet: "" };
  doConnect();
  wirePage();
});
