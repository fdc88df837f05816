// The tools panel's network part: the workstation's interfaces ("addressList") with the chosen
// one (remembered in the cookie "iface"), the overlay that warns of overlapping networks, and the
// list of manual addresses the program scans besides the broadcast.
import { isOutside, long2ip, parseIpNet, regIp, validateAddress } from "./frontPage-net.js";
import { scans, sendJson } from "./frontPage-link.js";
import { NBSP, chooseOption, el, fitOption, newOption } from "./frontPage-ui.js";

// The chosen interface: "Name" and "IpNet" (a.b.c.d/n), both empty until one is chosen.
let iface = { Name: "", IpNet: "" };

// A copy of the chosen interface.
export function chosenIface() {
  return { Name: iface.Name, IpNet: iface.IpNet };
}

// The chosen interface's "IpNet" (the device list reads it for every answer).
export function chosenIpNet() {
  return iface.IpNet;
}

function ifaceText(i) {
  return i.Name + " - " + i.IpNet;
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

function selectIface(option, list) {
  chooseOption(option, option.textContent);
  iface = { Name: option.dataset.name, IpNet: option.dataset.ipnet };
  checkOverlap(list, iface);
  sendJson("discovery", "selectAddress", { Name: iface.Name, IpNet: iface.IpNet });
}

// The interface list: every interface an option; a click chooses one (and remembers it in the
// cookie); the cookie's or the first one is chosen at once and the periodic scan starts.
export function onAddressList(list) {
  if (!Array.isArray(list)) return;
  const box = document.getElementById("NetIf");
  box.replaceChildren();
  list.forEach((i) => {
    const opt = newOption(ifaceText(i));
    opt.dataset.name = i.Name;
    opt.dataset.ipnet = i.IpNet;
    box.appendChild(opt);
    fitOption(opt);
    opt.addEventListener("click", () => {
      selectIface(opt, list);
      scans.now();
      document.cookie = "iface=" + opt.textContent;
      updateManualIP(iface.IpNet);
    });
  });
  if (list.length === 0) return;
  const stored = readIfaceCookie();
  const options = Array.from(box.children);
  const def = options.find((o) => stored !== null && o.textContent === stored) || options[0];
  selectIface(def, list);
  scans.start();
  scans.now();
  updateManualIP(iface.IpNet);
}

// Shows the overlap overlay when another interface's network overlaps the chosen one's.
function checkOverlap(list, chosen) {
  const c = parseIpNet(chosen.IpNet);
  const box = document.getElementById("overlapIfaceList");
  box.replaceChildren();
  let any = false;
  list.forEach((other) => {
    if (other.Name === chosen.Name) return;
    const o = parseIpNet(other.IpNet);
    const m = (c.mask & o.mask) >>> 0;
    if (((o.ip & m) >>> 0) === ((c.ip & m) >>> 0)) {
      box.appendChild(el("div", "", other.Name + NBSP + "-" + NBSP + other.IpNet));
      any = true;
    }
  });
  const overlay = document.getElementById("ipOverlap");
  if (any) {
    document.getElementById("selectedIface").textContent = chosen.Name + NBSP + "-" + NBSP + chosen.IpNet;
    overlay.classList.add("show-modal");
  } else {
    overlay.classList.remove("show-modal");
  }
}

// ------------------------------------------------------------------ manual addresses

// The list holds five fixed entries and the user's own, which the browser keeps for this
// program's address (localStorage is per origin) and which the page sends again on every
// connection: a reload, the one after a lost connection included, shows the same list, and
// "Del" works on every entry the user added. Another page of the same program that changes the
// list changes it here too.
const MANUAL_KEY = "kelvaManualIPs";

function manualList() {
  return document.getElementById("ManualIPs");
}

// Every entry of the manual list except the add entry (the list's last child).
function manualEntries() {
  const all = Array.from(manualList().children);
  return all.slice(0, all.length - 1);
}

function entryText(entry) {
  return entry.firstElementChild.textContent;
}

// The user's own entries: those with a Del link.
function userEntries() {
  return manualEntries().filter((entry) => entry.querySelector(".ipBtn"));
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
    localStorage.setItem(MANUAL_KEY, JSON.stringify(userEntries().map(entryText)));
  } catch (e) { /* storage refused: the list lasts as long as the page */ }
}

// Every entry of the manual list, from the last to the first, to the program (on connecting).
export function sendManualList() {
  const entries = manualEntries();
  for (let i = entries.length - 1; i >= 0; i--) {
    sendJson("discovery", "addManualIp", { Ip: entryText(entries[i]) });
  }
}

// Greys the manual addresses outside the chosen network and pre-fills the add box with the
// network's whole octets ("192.168.1." for a /24).
function updateManualIP(ipNet) {
  const net = parseIpNet(ipNet);
  const bytes = long2ip(net.ip);
  let prefix = "";
  for (let i = 0; i < Math.floor(net.size / 8) && i < 4; i++) prefix += bytes[i] + ".";
  addBox().value = prefix;
  manualEntries().forEach((entry) => {
    entry.classList.toggle("ip-off", isOutside(entryText(entry), net));
  });
}

// A user's entry for `text`, before the add entry.
function putEntry(text) {
  const entry = el("div", "ip-option");
  entry.appendChild(el("span", "", text));
  const right = el("span", "ip-right");
  const del = el("button", "ipBtn", "Del");
  del.type = "button";
  del.setAttribute("aria-label", "Del " + text);
  right.appendChild(del);
  entry.appendChild(right);
  del.addEventListener("click", delManualIp);
  if (iface.IpNet !== "") entry.classList.toggle("ip-off", isOutside(text, parseIpNet(iface.IpNet)));
  manualList().insertBefore(entry, manualList().lastElementChild);
}

// Add: a valid address the list does not hold yet becomes an entry, and the program scans it.
function addManualIp() {
  const text = addBox().value;
  if (!validateAddress(text, regIp)) return;
  if (manualEntries().some((entry) => entryText(entry) === text)) return;
  putEntry(text);
  storeManualIPs();
  sendJson("discovery", "addManualIp", { Ip: text });
}

function delManualIp(evt) {
  const entry = evt.currentTarget.closest(".ip-option");
  const addr = entryText(entry);
  entry.remove();
  storeManualIPs();
  sendJson("discovery", "delManualIp", { Ip: addr });
}

// The user's entries as the browser keeps them (at load, and when another page of the program
// changed them; that page has told the program).
function syncManualIPs() {
  const stored = storedManualIPs();
  userEntries().forEach((entry) => {
    if (!stored.includes(entryText(entry))) entry.remove();
  });
  const have = manualEntries().map(entryText);
  stored.forEach((text) => {
    if (have.includes(text)) return;
    putEntry(text);
    have.push(text);
  });
}

// The Add link (anywhere on the element that holds it), Enter in the add box unless a dialog is
// open (`dialogOpen()`), and the overlay's Refresh button.
export function wireIface(dialogOpen) {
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
