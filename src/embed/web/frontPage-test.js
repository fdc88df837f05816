// The test bed's hooks into the page, loaded only when the test bed's browser asks for them (see
// frontPage.js): window.kelvaPageTest offers the connection, the routines the tests check with
// values of their own, and device lists of their own, apart from the page's.
import { receive, socket } from "./frontPage-link.js";
import { regIp, regSubnet, validateAddress, vercmp } from "./frontPage-net.js";
import { KIND, decode, device } from "./frontPage-protocol.js";
import { judge } from "./frontPage-list.js";
import { rowOf, shownList } from "./frontPage-devices.js";

export function install() {
  window.kelvaPageTest = Object.freeze({
    socket: socket,
    receive: receive,
    vercmp: vercmp,
    validateAddress: validateAddress,
    regIp: regIp,
    regSubnet: regSubnet,
    // The row of a device record ("Data" of "discoveryAdd") judged against the interface
    // network `ipNet`.
    row: (rec, ipNet) => rowOf(judge(device(rec), ipNet)),
    // A list of its own judged against `ipNet`: its rows after each message text was handled as
    // the page's list handles it (`lazy`: rows away from the top stay plain, as in the page's own).
    listAfter: (ipNet, texts, lazy) => {
      const box = document.createElement("div");
      const rows = shownList(box, () => ipNet, !!lazy, null);
      texts.forEach((text) => {
        const msg = decode(text);
        if (msg === null) return;
        if (msg.kind === KIND.discoveryAdd) rows.add(msg.device);
        else if (msg.kind === KIND.discoveryClear) rows.clear();
      });
      rows.view.place();
      return Array.from(box.querySelectorAll(".handledDevice"));
    },
  });
}
