// The page's script: it wires the parts together. Each part is a module beside this one:
//   frontPage-net.js       addresses, masks, versions, type codes, CSV fields (no page needed)
//   frontPage-protocol.js  every message to the program and the decoding of its messages (no page)
//   frontPage-ui.js        making elements, the drop-down lists, downloads, the page's options
//   frontPage-link.js      the connection, its banner, requests and their answers, the scans
//   frontPage-filter.js    the device list's filter and sort orders (no page needed)
//   frontPage-list.js      the device list's model: one object per device (no page needed)
//   frontPage-devices.js   the device list's view, its row buttons, filter box, sorting headings,
//                          export
//   frontPage-iface.js     the interface choice, the overlap overlay, the manual addresses
//   frontPage-modal.js     what the dialogs share: one at a time, the inert page, the keys
//   frontPage-dialogs.js   the Change IP and Firmware Update dialogs
//   frontPage-fleet.js     "Update several…"
//   frontPage-activity.js  the program's log lines
//   frontPage-import.js    firmware images brought in from the page
//   frontPage-test.js      the test bed's hooks, loaded only when the test bed asks for them
// A module keeps its state to itself; the others reach it through the functions it exports.
import { KIND, toProgram } from "./frontPage-protocol.js";
import { ask, doConnect, leave, on, onConnected, send } from "./frontPage-link.js";
import { exportCsv, shownList, showCounts, wireListControls } from "./frontPage-devices.js";
import { chosenIface, chosenIpNet, onAddressList, sendManualList, wireIface } from "./frontPage-iface.js";
import { dialogOpen, wireModal } from "./frontPage-modal.js";
import { leaveDialogs, wireDialogs } from "./frontPage-dialogs.js";
import { leaveFleet, wireFleet } from "./frontPage-fleet.js";
import { onLogLine, wireActivity } from "./frontPage-activity.js";
import { wireDropDowns } from "./frontPage-ui.js";
import { keepDroppedFiles } from "./frontPage-import.js";

window.kelvaPageRuns = true; // the page's check that its script and every part of it loaded

// The test bed's browser says before the page's script runs that it wants the page's test hooks
// (tests/browser/browser.js); they are in before the page connects. A user's page never loads
// them.
const testHooks = window.kelvaTestBed === true ? import("./frontPage-test.js") : null;

const dataBox = document.getElementById("data");
const devices = shownList(dataBox, chosenIpNet, true, showCounts);

// On connecting: the interface list, the manual addresses from the last to the first, then the
// activity log (the recent lines first).
onConnected(() => {
  ask(toProgram.getAddressList()).then((answer) => {
    if (answer) onAddressList(answer.interfaces);
  });
  sendManualList();
  send(toProgram.logSubscribe());
});
on(KIND.discoveryClear, () => devices.clear());
on(KIND.discoveryAdd, (msg) => devices.add(msg.device));
on(KIND.addressList, (msg) => onAddressList(msg.interfaces));
on(KIND.log, (msg) => onLogLine(msg.line));

// Texts a user may want to copy: the browser's own menu stays there.
const COPYABLE = ".handledDevice .col2, .handledDevice .col4, .handledDevice .col8, .modalIP .val, .modalFrmw .val, input, textarea, .step-log, .activity-lines, .fleet-table td, .fleet-interrupted";

function wirePage() {
  wireModal();
  wireDropDowns();
  wireIface(dialogOpen);
  wireListControls(devices.list);
  wireDialogs(devices.list, devices.view, dataBox);
  wireFleet(devices.list);
  wireActivity();
  keepDroppedFiles();
  document.getElementById("btn-export").addEventListener("click", () => exportCsv(devices.list, chosenIface().name));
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

function start() {
  doConnect();
  wirePage();
}

window.addEventListener("load", () => {
  if (testHooks) {
    testHooks.then((hooks) => {
      hooks.install();
      start();
    });
  } else {
    start();
  }
});
