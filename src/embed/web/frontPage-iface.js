// The tools panel's network part: the workstation's interfaces ("addressList") with the chosen
// one (remembered in the cookie "iface"), the overlay that warns of overlapping networks, and the
// list of manual addresses the program scans besides the broadcast.
import { isOutside, long2ip, parseIpNet, regIp, validateAddress } from "./frontPage-net.js";
import { toProgram } from "./frontPage-protocol.js";
import { scans, send } from "./frontPage-link.js";
import { NBSP, chooseOption, el, fitOption, newOption } from "./frontPage-ui.js";

// The chosen interface: its name and network (a.b.c.d/n), both empty until one is chosen.
let iface = { name: "", ipNet: "" };

// The chosen interface: { name, ipNet }.
export function chosenIface() {
  return iface;
}

// The chosen interface's network (the device list reads it for every answer).
export function chosenIpNet() {
  return iface.ipNet;
}

function ifaceText(i) {
  return i.name + " - " + i.ipNet;
}

function readIfaceCookie() {
  const pieces = document.cookie.split(";");
  for (let i = 0; i < pieces.length; i++) {
    const p = pieces[i].replace(/^\s+/, "");
    const eq = p.indexOf("=");
    if (eq >= 0 && p.substring(0, eq) === "iface") return p.substring(eq + 1);
  }
  return null;
}

function selectIface(i, option, list) {
  chooseOption(option, ifaceText(i));
  iface = Object.freeze({ name: i.name, ipNet: i.ipNet });
  checkOverlap(list, iface);
  send(toProgram.selectAddress(iface.name, iface.ipNet));
}

// The interface list ([{ name, ipNet }], or null): every interface an option; a click chooses
// one (and remembers it in the cookie); the cookie's or the first one is chosen at once and the
// periodic scan starts.
export function onAddressList(list) {
  if (!Array.isArray(list)) return;
  const box = document.getElementById("NetIf");
  box.replaceChildren();
  const options = list.map((i) => {
    const opt = newOption(ifaceText(i));
    box.appendChild(opt);
    fitOption(opt);
    opt.addEventListener("click", () => {
      selectIface(i, opt, list);
      scans.now();
      document.cookie = "iface=" + ifaceText(i);
      updateManualIP(iface.ipNet);
    });
    return opt;
  });
  if (list.length === 0) return;
  const stored = readIfaceCookie();
  let def = list.findIndex((i) => stored !== null && ifaceText(i) === stored);
  if (def < 0) def = 0;
  selectIface(list[def], options[def], list);
  scans.start();
  scans.now();
  updateManualIP(iface.ipNet);
}

// Shows the overlap overlay when another interface's network overlaps the chosen one's.
function checkOverlap(list, chosen) {
  const c = parseIpNet(chosen.ipNet);
  const box = document.getElementById("overlapIfaceList");
  box.replaceChildren();
  let any = false;
  list.forEach((other) => {
    if (other.name === chosen.name) return;
    const o = parseIpNet(other.ipNet);
    const m = (c.mask & o.mask) >>> 0;
    if (((o.ip & m) >>> 0) === ((c.ip & m) >>> 0)) {
      box.appendChild(el("div", "", other.name + NBSP + "-" + NBSP + other.ipNet));
      any = true;
    }
  });
  const overlay = document.getElementById("ipOverlap");
  if (any) {
    document.getElementById("selectedIface").textContent = chosen.name + NBSP + "-" + NBSP + chosen.ipNet;
    overlay.classList.add("show-modal");
  } else {
    overlay.classList.remove("show-modal");
  }
}

// ------------------------------------------------------------------ manual addresses

// The list holds the fixed entries of the page and the user's own, which the browser keeps for
// this program's address (localStorage is per origin) and which the page sends again on every
// connection: a reload, the one after a lost connection included, shows the same list, and
// "Del" works on every entry the user added. Another page of the same program that changes the
// list changes it here too.
const MANUAL_KEY = "kelvaManualIPs";

// The entries in the list's order: { ip, user (the user's own, with Del), elem }.
let manual = [];

function manualList() {
  return document.getElementById("ManualIPs");
}

function addBox() {
  return manualList().lastElementChild.firstElementChild;
}

function storedManualIPs() {
  try {
    const list = JSON.parse(localStorage.getItem(MANUAL_KEY) || "[]");
    return Array.isArray(list) ? list.filter((t) => typeof t === "string" && validateAddress(t, regIp)) : [];
  } catch (e) {
    return []; // storage refused or spoilt: the list starts with the fixed entries
  }
}

function storeManualIPs() {
  try {
    localStorage.setItem(MANUAL_KEY, JSON.stringify(manual.filter((m) => m.user).map((m) => m.ip)));
  } catch (e) { /* storage refused: the list lasts as long as the page */ }
}

// Every entry of the manual list, from the last to the first, to the program (on connecting).
export function sendManualList() {
  for (let i = manual.length - 1; i >= 0; i--) send(toProgram.addManualIp(manual[i].ip));
}

function markOutside(m, net) {
  m.elem.classList.toggle("ip-off", isOutside(m.ip, net));
}

// Greys the manual addresses outside the chosen network and pre-fills the add box with the
// network's whole octets ("192.168.1." for a /24).
function updateManualIP(ipNet) {
  const net = parseIpNet(ipNet);
  const bytes = long2ip(net.ip);
  let prefix = "";
  for (let i = 0; i < Math.floor(net.size / 8) && i < 4; i++) prefix += bytes[i] + ".";
  addBox().value = prefix;
  manual.forEach((m) => markOutside(m, net));
}

// A user's entry for `ip`, before the add entry.
function putEntry(ip) {
  const elem = el("div", "ip-option");
  elem.appendChild(el("span", "", ip));
  const right = el("span", "ip-right");
  const del = el("button", "ipBtn", "Del");
  del.type = "button";
  del.setAttribute("aria-label", "Del " + ip);
  right.appendChild(del);
  elem.appendChild(right);
  const m = { ip: ip, user: true, elem: elem };
  del.addEventListener("click", () => delManualIp(m));
  if (iface.ipNet !== "") markOutside(m, parseIpNet(iface.ipNet));
  manualList().insertBefore(elem, manualList().lastElementChild);
  manual.push(m);
}

// Add: a valid address the list does not hold yet becomes an entry, and the program scans it.
function addManualIp() {
  const ip = addBox().value;
  if (!validateAddress(ip, regIp)) return;
  if (manual.some((m) => m.ip === ip)) return;
  putEntry(ip);
  storeManualIPs();
  send(toProgram.addManualIp(ip));
}

function delManualIp(m) {
  m.elem.remove();
  manual = manual.filter((x) => x !== m);
  storeManualIPs();
  send(toProgram.delManualIp(m.ip));
}

// The user's entries as the browser keeps them (at load, and when another page of the program
// changed them; that page has told the program).
function syncManualIPs() {
  const stored = storedManualIPs();
  manual = manual.filter((m) => {
    if (!m.user || stored.includes(m.ip)) return true;
    m.elem.remove();
    return false;
  });
  stored.forEach((ip) => {
    if (!manual.some((m) => m.ip === ip)) putEntry(ip);
  });
}

// The fixed entries of the page's own list (every entry before the add entry), the Add link
// (anywhere on the element that holds it), Enter in the add box unless a dialog is open
// (`dialogOpen()`), and the overlay's Refresh button.
export function wireIface(dialogOpen) {
  const fixed = Array.from(manualList().children);
  manual = fixed.slice(0, fixed.length - 1).map((elem) => ({ ip: elem.firstElementChild.textContent, user: false, elem: elem }));
  syncManualIPs();
  window.addEventListener("storage", (evt) => {
    if (evt.key === MANUAL_KEY || evt.key === null) syncManualIPs();
  });
  manualList().lastElementChild.lastElementChild.addEventListener("click", addManualIp);
  addBox().addEventListener("keydown", (evt) => {
    if (evt.key === "Enter" && !dialogOpen()) addManualIp();
  });
  document.getElementById("btn-refresh").addEventListener("click", () => window.location.reload());
}
