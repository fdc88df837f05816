// The connection to KelvaWebSrv: the WebSocket, the banner that tells when it is lost, when the
// program has ended, or why a scan waits, the routing of the program's messages (decoded by
// frontPage-protocol.js), the pairing of requests with their answers, the periodic scan, and a
// device's road through a firmware update built on them.
//
// The program handles one page's messages strictly one after the other and answers on the same
// connection, so answers arrive in the order of their requests; `ask` pairs them.
import { KIND, decode, toProgram } from "./frontPage-protocol.js";
import { trace } from "./frontPage-ui.js";

let websocket = null;
let leaving = false; // the page is being left: a closing connection is no news
const handlers = new Map(); // kind of a message from the program (KIND) -> its routine (msg)
const openers = []; // routines run when the connection opens, in order

// The routine for the program's messages of `kind` (KIND); messages that a request waits for go
// to that request instead.
export function on(kind, fn) {
  handlers.set(kind, fn);
}

// `fn` runs every time the connection opens.
export function onConnected(fn) {
  openers.push(fn);
}

// The connection as it is now (for the page's tests).
export function socket() {
  return websocket;
}

function isOpen() {
  return websocket !== null && websocket.readyState === WebSocket.OPEN;
}

// Sends a message of toProgram (frontPage-protocol.js) when the connection is open; otherwise it
// is lost without a word.
export function send(req) {
  if (isOpen()) websocket.send(req.text);
}

// The page is being left: the connection's end that follows is expected.
export function leave() {
  leaving = true;
}

export function doConnect() {
  const url = window.location.href.split("#")[0].replace("http://", "ws://");
  websocket = new WebSocket(url);
  websocket.onopen = onOpen;
  websocket.onclose = onClose;
  websocket.onmessage = onMessage;
  websocket.onerror = onError;
}

function onOpen() {
  trace("socket connected  :-)");
  endingWhy = "";
  showBanner("");
  openers.forEach((fn) => fn());
}

// ------------------------------------------------------------------ the connection's state

const BANNER_LOST = "Connection to KelvaWebSrv lost \u2013 reconnecting\u2026";
const BANNER_BACK = "Start KelvaWebSrv again (it opens this page itself); this page reconnects when it is back.";
const BANNER_GONE = "KelvaWebSrv is not running: it ends 5 seconds after its last page is closed. " + BANNER_BACK;

// The program was asked in its console to end (Ctrl+C) while a firmware command runs
// ("programEnding", {"Why"}): it ends when the command is over. Said at once, and in place of
// BANNER_GONE once it has ended.
let endingWhy = "";
handlers.set(KIND.programEnding, (msg) => {
  endingWhy = msg.why;
  showBanner("KelvaWebSrv was asked to end in its console (" + endingWhy + "): it ends as soon as the firmware command is over.");
});
// While another page's firmware command holds the program's device table, a scan waits for it.
const BANNER_SCAN_WAITS = "A firmware update is running on another page; scanning resumes when it ends";

// Shows `text` in the connection banner, or hides the banner for an empty text. A `notice` is
// news that is no fault.
let bannerText = "";
function showBanner(text, notice) {
  const b = document.getElementById("connBanner");
  bannerText = text;
  b.textContent = text;
  b.classList.toggle("hide", text === "");
  b.classList.toggle("notice", Boolean(notice) && text !== "");
}

// The program's word that the scan waits ("discoveryWait"), shown until the scan begins
// ("discoveryClear"); a connection problem's text is never covered by it.
function scanWaits(waits) {
  if (waits && isOpen()) showBanner(BANNER_SCAN_WAITS, true);
  else if (!waits && bannerText === BANNER_SCAN_WAITS) showBanner("");
}

// The connection is gone: every request still waiting gets no answer. Two seconds later the page
// asks the program for a file: when it answers, the page reloads and starts a new session; when
// nothing listens, the program has ended and the page says so, asking again every two seconds.
function onClose() {
  dropAll();
  scans.asideOver();
  if (leaving) return;
  showBanner(BANNER_LOST);
  setTimeout(() => {
    if (websocket.readyState !== WebSocket.CLOSED) return;
    trace("socket dissssconnected ! : (");
    reloadWhenBack();
  }, 2000);
}

function reloadWhenBack() {
  fetch("version.js", { cache: "no-store" }).then(() => {
    trace("reload");
    window.location.reload();
  }, () => {
    showBanner(endingWhy ? "KelvaWebSrv was ended in its console (" + endingWhy + "). " + BANNER_BACK : BANNER_GONE);
    setTimeout(reloadWhenBack, 2000);
  });
}

function onError() {
  websocket.close();
}

function onMessage(evt) {
  receive(evt.data);
}

// Handles a message text of the program; one the page does not know is ignored.
export function receive(text) {
  const msg = decode(text);
  if (msg === null) return;
  if (msg.kind === KIND.discoveryWait || msg.kind === KIND.discoveryClear) scanWaits(msg.kind === KIND.discoveryWait);
  if (msg.kind === KIND.discoveryWait) scans.setAside();
  if (msg.kind === KIND.discoveryDone) scans.asideOver();
  if (waiting.length && take(msg)) return;
  const fn = handlers.get(msg.kind);
  if (fn) fn(msg);
}

// ------------------------------------------------------------------ requests and their answers

// The requests whose answers the page waits for, oldest first. An answer belongs to the oldest
// request waiting for its kind. A command may also end without any answer (the program logs
// its failures and tells the page nothing); such a request is followed by an end marker,
// "getAddressList": the marker's answer shows that every request sent before it is over, and
// those still waiting then get no answer.
const waiting = [];

// Sends the request `req` (of toProgram); the promise resolves with its answer, or with null when
// the command ended without one. A command answered by several messages resolves with its last
// (`req.isLast`); `each(msg)`, when given, sees every one of them. After a command that may go
// unanswered, the end marker follows.
export function ask(req, each) {
  return new Promise((resolve) => {
    if (!isOpen()) {
      resolve(null);
      return;
    }
    waiting.push({ answer: req.answer, isLast: req.isLast, each: each || null, marker: false, resolve: resolve });
    send(req);
    if (req.mayGoUnanswered) {
      const marker = toProgram.endMarker();
      waiting.push({ answer: marker.answer, isLast: null, each: null, marker: true, resolve: () => {} });
      send(marker);
    }
  });
}

// Gives a received message to its request; false when no request waits for its kind.
function take(msg) {
  let i = 0;
  while (i < waiting.length && waiting[i].answer !== msg.kind) i++;
  if (i === waiting.length) return false;
  const req = waiting[i];
  if (req.marker) {
    waiting.splice(0, i + 1).forEach((r) => r.resolve(null));
    return true;
  }
  if (req.each) req.each(msg);
  if (!req.isLast || req.isLast(msg)) {
    waiting.splice(i, 1);
    req.resolve(msg);
  }
  return true;
}

function dropAll() {
  waiting.splice(0).forEach((r) => r.resolve(null));
}

// ------------------------------------------------------------------ the scans

// One scan at a time: the program handles a page's messages one after the other, so a scan that
// a device keeps going (up to its limit of 30 s) would hold back every request behind it, the
// next scans included. The page therefore sends a scan with an end marker after it and sends the
// next one only when that marker is answered: periodically, 5 s after the previous scan ended.
// A dialog's command thus waits at most for the scan that is running. A scan that has to wait for
// another page's firmware command is set aside by the program ("discoveryWait"): the marker is
// answered at once, and the scan ends with "discoveryDone".

export const scans = (function () {
  let running = false; // a scan is out and not over yet
  let aside = false; // the running scan waits for another page's command: "discoveryDone" ends it
  let periodic = false;
  let timer = null;
  let again = false; // another scan as soon as the running one is over
  const waiters = []; // resolved at the end of the next scan to start
  let done = []; // resolved at the end of the running scan

  function run() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    aside = false;
    again = false;
    done = waiters.splice(0);
    send(toProgram.discoverAll());
    ask(toProgram.endMarker()).then(() => {
      if (!aside) over();
    });
  }

  function over() {
    running = false;
    aside = false;
    done.splice(0).forEach((resolve) => resolve());
    if (again || waiters.length) run();
    else if (periodic) timer = setTimeout(run, 5000);
  }

  // The program set the running scan aside ("discoveryWait"): the page's other requests are
  // answered meanwhile, the marker's answer included; the scan's end is "discoveryDone".
  function setAside() {
    if (running) aside = true;
  }

  // "discoveryDone", or the connection gone: a scan set aside is over.
  function asideOver() {
    if (running && aside) over();
  }

  // Scans every 5 seconds after the previous scan ended, from now on.
  function start() {
    periodic = true;
    if (!running && timer === null) timer = setTimeout(run, 5000);
  }

  // No more periodic scans; one that is running goes on to its end.
  function stop() {
    periodic = false;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  // A scan now, or as soon as the running one is over.
  function now() {
    run();
  }

  // A scan that starts after this call; resolves when it is over.
  function once() {
    return new Promise((resolve) => {
      waiters.push(resolve);
      run();
    });
  }

  return { start: start, stop: stop, now: now, once: once, setAside: setAside, asideOver: asideOver };
})();

// ------------------------------------------------------------------ a firmware update's road

// One device's firmware road, step by step; each step's promise settles when the program has
// answered or has shown that it will not. The firmware dialog uses them, and the dialog for
// several devices chains them: serviceMode "on", update, serviceMode "off".
export const frmwFlow = {
  // The images that fit a type code ([{ file, version }] in the program's order), or null.
  files(type) {
    return ask(toProgram.getFrmwFiles(type)).then((m) => (m ? m.images : null));
  },
  // Service mode on or off. Resolves with { ip, refused }: the service address of the answer
  // (null without an answer, or when the program refused); and, when it refused and changed
  // nothing, why in its words ("in service mode from another page"), else null.
  serviceMode(serial, on) {
    return ask(toProgram.serviceMode(serial, on)).then((m) =>
      (m ? { ip: m.refused === null ? m.ip : null, refused: m.refused } : { ip: null, refused: null }));
  },
  // The update: onProgress(percent) for every message before the command's last one. Resolves
  // with { percent, ok, failed, switchFailed, switchLeft, sshAnswering, resent }: the last
  // percentage (null when the command sent none); whether it succeeded (100, and no step failed);
  // the step where it failed when the program says so ("service" or "image", before anything was
  // sent; "reboot", "transfer", or "switch" after the image got through); the switches that did
  // not take their script, in the program's words ([{ ip, step, reason }]); the switches left as
  // they were ([{ ip, model, noModelLetter }]: of another hardware version, or of a device whose
  // serial has no model letter); the switches whose SSH server answered after an upgrade ([ip]);
  // and how many times the transfer sent a block again (0 when the program does not say). A
  // program that does not mark its last message still works: the end marker then closes the
  // command, and its last percentage counts.
  update(ip, file, version, onProgress) {
    let last = null;
    let final = null;
    const each = (m) => {
      if (m.progress !== null) last = m.progress;
      if (m.final) final = m;
      else if (onProgress && m.progress !== null) onProgress(m.progress);
    };
    return ask(toProgram.frmwUpdate(ip, file, version), each).then(() => {
      const failed = final ? final.failed : null;
      return {
        percent: last, ok: last === 100 && failed === null, failed: failed,
        switchFailed: final ? final.switchFailed : [], switchLeft: final ? final.switchLeft : [],
        sshAnswering: final ? final.sshAnswering : [], resent: final ? final.resent : 0,
      };
    });
  },
};

// After an update: scans, one right after the other, looking for each entry's device answering
// with its new version (`answered(entry)`); `found(entry)` for each that does. Resolves with the
// entries not seen in CONFIRM_SCANS scans (a device coming back from its update has about nine
// seconds: a scan lasts at least 2.2 s), or with null when `wanted()` turned false meanwhile (its
// dialog went away). Nobody waits on a timer: a device that is back is seen at once.
const CONFIRM_SCANS = 4;

export function confirmByScans(entries, answered, found, wanted) {
  let waiting = entries.slice();
  let count = 0;
  const round = () => {
    if (!wanted()) return Promise.resolve(null);
    if (!waiting.length || count === CONFIRM_SCANS) return Promise.resolve(waiting);
    count++;
    return scans.once().then(() => {
      if (!wanted()) return null;
      waiting = waiting.filter((e) => {
        if (!answered(e)) return true;
        found(e);
        return false;
      });
      return round();
    });
  };
  return round();
}
