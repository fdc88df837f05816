// The page's script: it wires the parts together. Each part is a module beside this one:
//   frontPage-net.js       addresses, masks, versions, type codes, CSV fields (no page needed)
//   frontPage-ui.js        making elements, the drop-down lists, downloads, the page's options
//   frontPage-link.js      the connection, its banner, requests and their answers, the scans
//   frontPage-filter.js    the device list's filter and sort orders (no page needed)
//   frontPage-devices.js   the device list, its filter box and sorting headings, its export
//   frontPage-iface.js     the interface choice, the overlap overlay, the manual addresses
//   frontPage-modal.js     what the dialogs share: one at a time, the inert page, the keys
//   frontPage-dialogs.js   the row buttons, the Change IP and Firmware Update dialogs
//   frontPage-fleet.js     "Update several…"
//   frontPage-activity.js  the program's log lines
// A module keeps its state to itself; the others reach it through the functions it exports.
import { validateAddress, regIp, regSubnet, vercmp } from "./frontPage-net.js";
import { ask, doConnect, leave, on, onConnected, onKnownText, receive, sendJson, socket } from "./frontPage-link.js";
import { deviceList, exportCsv, parseDev, showCounts, wireListControls } from "./frontPage-devices.js";
import { chosenIface, chosenIpNet, onAddressList, sendManualList, wireIface } from "./frontPage-iface.js";
import { dialogOpen, wireModal } from "./frontPage-modal.js";
import { leaveDialogs, wireDialogs } from "./frontPage-dialogs.js";
import { leaveFleet, wireFleet } from "./frontPage-fleet.js";
import { onLogLine, wireActivity } from "./frontPage-activity.js";
import { wireDropDowns } from "./frontPage-ui.js";
import { keepDroppedFiles } from "./frontPage-import.js";

window.kelvaPageRuns = true; // the page's check that its script and every part of it loaded

const dataBox = document.getElementById("data");
const devices = deviceList(dataBox, chosenIpNet, () => showCounts(devices), true);

// On connecting: the interface list, the manual addresses from the last to the first, then the
// activity log (the recent lines first).
onConnected(() => {
  ask("discovery", "getAddressList", {}, "addressList").then((answer) => {
    if (answer) onAddressList(answer.Data);
  });
  sendManualList();
  sendJson("discovery", "logSubscribe", {});
});
onKnownText((text) => devices.onKnownText(text));
on("discoveryClear", () => devices.onDiscoveryClear());
on("discoveryAdd", (msg, text) => devices.onDiscoveryAdd(msg.Data, text));
on("addressList", (msg) => onAddressList(msg.Data));
on("log", (msg) => onLogLine(msg.Line));

// Texts a user may want to copy: the browser's own menu stays there.
const COPYABLE = ".handledDevice .col2, .handledDevice .col4, .handledDevice .col8, .modalIP .val, .modalFrmw .val, input, textarea, .step-log, .activity-lines, .fleet-table td, .fleet-interrupted";

function wirePage() {
  wireModal();
  wireDropDowns();
  wireIface(dialogOpen);
  wireListControls(devices);
  wireDialogs(devices, dataBox);
  wireFleet(devices);
  wireActivity();
  keepDroppedFiles();
  document.getElementById("btn-export").addEventListener("click", () => exportCsv(devices, chosenIface().Name));
  document.addEventListener("contextmenu", (evt) => {
    if (!(evt.target instanceof Element && evt.target.closest(COPYABLE))) evt.preventDefault();
  });
  // Leaving the page with a dialog open: what closing it would have sent.
  window.addEventListener("pagehide", () => {
    leave();
    leaveDialogs();
    leaveFleet();
  });
}

// For the page's tests, and nothing else: the connection, the routines they check with values of
// their own, and a device list of their own that is not on the page.
window.kelvaPageTest = Object.freeze({
  socket: socket,
  receive: receive,
  vercmp: vercmp,
  validateAddress: validateAddress,
  regIp: regIp,
  regSubnet: regSubnet,
  // The row of a device record judged against the interface network `ipNet`.
  row: (rec, ipNet) => parseDev(rec, ipNet),
  // A list of its own judged against `ipNet`: the rows after each message text was handled as
  // the page's list handles it (`lazy`: rows away from the top stay plain, as in the page's own).
  listAfter: (ipNet, texts, lazy) => {
    const box = document.createElement("div");
    const list = deviceList(box, () => ipNet, null, !!lazy);
    texts.forEach((text) => {
      const msg = JSON.parse(text);
      if (msg.Cmd === "discoveryAdd") list.onDiscoveryAdd(msg.Data, text);
      else if (msg.Cmd === "discoveryClear") list.onDiscoveryClear();
    });
    list.place();
    return Array.from(box.querySelectorAll(".handledDevice"));
  },
});

window.addEventListener("load", () => {
  doConnect();
  wirePage();
});
