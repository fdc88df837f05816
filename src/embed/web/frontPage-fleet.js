// "Update several…": every device whose row shows the firmware wrench, grouped by type code,
// each group with its target version from the program's list. Start updates the chosen devices
// one after the other, each as the firmware dialog does it; later scans verify the new version.
// A reload during a run finds in sessionStorage what the run was at, and says so once.
import { crossesSwitchBoundary, csvText, localStamp, newestFirst, typeCodeOf, vercmp } from "./frontPage-net.js";
import { toProgram } from "./frontPage-protocol.js";
import { confirmByScans, frmwFlow, scans, send } from "./frontPage-link.js";
import { knownType } from "./frontPage-list.js";
import { typeBadge } from "./frontPage-devices.js";
import { addImage, wireImageInput } from "./frontPage-import.js";
import { logMark, logSince } from "./frontPage-activity.js";
import { closeModal, dialogOpen, openModal } from "./frontPage-modal.js";
import { downgrade, downloadText, el, el2, showStepLog } from "./frontPage-ui.js";

const FLEET_LIMIT_SERVICE = 120000; // service mode over the switch can take long
const FLEET_LIMIT_UPDATE = 900000;
const FLEET_RUN_KEY = "kelvaFleetRun"; // sessionStorage: what a reload finds of a run

let list = null; // the device list's model (deviceList of frontPage-list.js)

// The open dialog's state: { groups, devices, running, stopRequested, closeWhenDone, asking (the
// question before closing during a run is shown), ended, adding, importText, queue, started,
// notice, summary, report }; null when closed.
let fleet = null;

function fleetDialog() {
  return document.querySelector(".modalFleet");
}

// Resolves with the promise's value, or with `onLimit` after `ms`.
function limited(promise, ms, onLimit) {
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(onLimit), ms);
    promise.then((v) => { clearTimeout(t); resolve(v); });
  });
}

const FLEET_STATE_TEXT = {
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

// The devices the list's filter shows, by address.
function fleetCandidates() {
  const out = [];
  list.shownByAddress().forEach((m) => {
    if (!m.frmwButton) return;
    out.push({
      serial: m.serial, type: typeCodeOf(m.serial), name: m.hostname, ip: m.ip, version: m.version,
      checked: true, state: "queued", step: "", percent: 0, why: "", after: "", result: "", time: "", log: null, misses: 0,
      resent: "",
    });
  });
  return out;
}

function openFleet() {
  if (dialogOpen()) return;
  scans.stop();
  let devices = fleetCandidates();
  const groups = [];
  const byType = {};
  devices.forEach((d) => {
    if (!byType[d.type]) {
      byType[d.type] = { type: d.type, devices: [], files: null, target: "", listed: false };
      groups.push(byType[d.type]);
    }
    byType[d.type].devices.push(d);
  });
  groups.sort((a, b) => (a.type < b.type ? -1 : a.type > b.type ? 1 : 0));
  // the run and the report go in the order the dialog shows
  devices = [].concat(...groups.map((g) => g.devices));
  fleet = { groups: groups, devices: devices, running: false, stopRequested: false, closeWhenDone: false, asking: false, ended: false, adding: false, importText: "" };
  const [shown, all] = list.counts();
  if (shown < all) fleet.notice = "The list's filter shows " + shown + " of " + all + " devices: only those are offered here.";
  const f = fleet;
  renderFleet();
  openModal(fleetDialog(), fleetDialog(), fleetKey, () => document.getElementById("btn-fleet"));
  // The images of each type, one request after the other.
  groups.reduce((prev, g) => prev.then(() => frmwFlow.files(g.type).then((files) => {
    if (fleet !== f) return;
    g.files = files || [];
    g.listed = true;
    g.target = defaultTarget(g);
    judgeGroup(g);
    renderFleet();
  })), Promise.resolve());
}

// The heading of a group whose type the page does not know (the list's badge reads "undefined").
function unknownTypeText(code) {
  if (code === "") return "Unknown type (no serial)";
  return /^\ufffd+$/.test(code) ? "Unknown type (serial never programmed)" : "Unknown type (" + code + ")";
}

// A group's choices: [file, version] newest first (equal versions in the program's order, by file
// name); without ?downgrade=yes none older than the group's oldest device.
function groupChoices(g) {
  if (!g.files) return [];
  const oldest = g.devices.reduce((o, d) => (o === null || vercmp(d.version, o) < 0 ? d.version : o), null);
  return newestFirst(g.files, oldest, downgrade).map((i) => [i.file, i.version]);
}

// The newest image, for a known type; a type the page does not know gets images of every model,
// so the user must choose.
function defaultTarget(g) {
  if (!knownType(g.type)) return "";
  const c = groupChoices(g);
  return c.length ? c[0][0] : "";
}

function imageOf(files, file) {
  return (files && files.find((i) => i.file === file)) || null;
}

function targetVersion(g) {
  const image = g.target ? imageOf(g.files, g.target) : null;
  return image ? image.version : null;
}

// Whether the open dialog takes an image now: before its run, and not while one is being added.
function fleetTakesImage() {
  return !!fleet && !fleet.running && !fleet.ended && !fleet.adding && fleet.groups.every((g) => g.listed);
}

// An image brought in before the run: the program keeps it; the groups it may serve ask for
// their images again, and take it as their target where it fits.
function addFleetImage(file) {
  const f = fleet;
  f.adding = true;
  f.importText = "Adding " + file.name + "\u2026";
  renderFleet();
  addImage(file, "").then((r) => {
    if (fleet !== f) return null;
    f.importText = r.text;
    if (!r.added) return null;
    const groups = f.groups.filter((g) => !knownType(g.type) || g.type[0] === r.model[0]);
    return groups.reduce((prev, g) => prev.then(() => frmwFlow.files(g.type).then((files) => {
      if (fleet !== f || !files) return;
      g.files = files;
      if (knownType(g.type) && groupChoices(g).some((c) => c[0] === r.file)) g.target = r.file;
      judgeGroup(g);
    })), Promise.resolve());
  }).then(() => {
    if (fleet !== f) return;
    f.adding = false;
    renderFleet();
  });
}

// Which devices of a group the target leaves out.
function judgeGroup(g) {
  const v = targetVersion(g);
  g.devices.forEach((d) => {
    if (fleet.running || fleet.ended) return;
    const cmp = v === null ? null : vercmp(v, d.version);
    d.state = cmp === null ? "notarget" : cmp === 0 ? "ontarget" : cmp < 0 && !downgrade ? "newer" : "queued";
    d.eligible = d.state === "queued";
  });
}

function renderFleet() {
  const f = fleet;
  if (!f) return;
  const box = document.getElementById("fleetGroups");
  box.replaceChildren();
  if (!f.devices.length) box.appendChild(el("p", "fleet-empty", "No device in the list can be updated from here."));
  f.groups.forEach((g, gi) => {
    const sec = el("section", "fleet-group");
    sec.dataset.type = g.type;
    const head = el("div", "fleet-group-head");
    const badge = el("span", "dev-type");
    badge.appendChild(knownType(g.type) ? typeBadge(g.devices[0].serial) : document.createTextNode(unknownTypeText(g.type)));
    head.appendChild(badge);
    const selId = "fleetTarget-" + gi;
    head.appendChild(el2("label", "fleet-target-lab", "Target:", { for: selId }));
    const sel = el2("select", "fleet-target", undefined, { id: selId });
    if (!g.listed) {
      sel.appendChild(el("option", "", "loading\u2026"));
      sel.disabled = true;
    } else {
      const choices = groupChoices(g);
      if (!knownType(g.type) || !choices.length) {
        const none = el("option", "", choices.length ? "choose an image" : "no image fits");
        none.value = "";
        sel.appendChild(none);
      }
      choices.forEach((c) => {
        const o = el("option", "", c[1] + " (" + c[0] + ")");
        o.value = c[0];
        sel.appendChild(o);
      });
      sel.value = g.target;
      sel.disabled = f.running || f.ended || !choices.length;
      sel.addEventListener("change", () => {
        g.target = sel.value;
        judgeGroup(g);
        renderFleet();
        const again = document.getElementById(selId);
        if (again) again.focus();
      });
    }
    head.appendChild(sel);
    sec.appendChild(head);
    const table = el("table", "fleet-table");
    const thead = el("thead");
    const hr = el("tr");
    ["Update", "Name", "Address", "Serial", "Version", "State"].forEach((h) => hr.appendChild(el2("th", "", h, { scope: "col" })));
    thead.appendChild(hr);
    table.appendChild(thead);
    const tbody = el("tbody");
    g.devices.forEach((d) => {
      const tr = el("tr", "fleet-dev");
      tr.dataset.serial = d.serial;
      const cb = el2("input", "", undefined, { type: "checkbox", "aria-label": "Update " + d.serial });
      cb.checked = d.eligible && d.checked;
      cb.disabled = !d.eligible || f.running || f.ended;
      cb.addEventListener("change", () => { d.checked = cb.checked; });
      const c0 = el("td");
      c0.appendChild(cb);
      tr.appendChild(c0);
      tr.appendChild(el("td", "fleet-name", d.name));
      tr.appendChild(el("td", "fleet-ip", d.ip));
      tr.appendChild(el("td", "fleet-serial", d.serial));
      tr.appendChild(el("td", "fleet-version", d.version));
      tr.appendChild(el("td", "fleet-state fleet-" + d.state, fleetStateText(d)));
      tbody.appendChild(tr);
      if (d.log !== null) {
        const lr = el("tr", "fleet-log-row");
        const td = el2("td", "", undefined, { colspan: "6" });
        const pre = el2("pre", "step-log", undefined, { "aria-label": "Log lines of the failed step of " + d.serial });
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
  document.getElementById("btn-fleetStart").disabled = f.running || f.ended || f.adding || !f.groups.every((g) => g.listed);
  document.getElementById("btn-fleetAdd").disabled = !fleetTakesImage();
  const imported = document.getElementById("fleetImport");
  imported.textContent = f.importText || "";
  imported.classList.toggle("hide", !f.importText);
  document.getElementById("btn-fleetStop").disabled = !f.running || f.stopRequested;
  const sum = document.getElementById("fleetSummary");
  sum.textContent = f.summary || (f.stopRequested && f.running ? "Stopping after the current device\u2026" : "");
  const reportShown = !!f.report;
  document.getElementById("fleetReport").classList.toggle("hide", !reportShown);
  document.getElementById("btn-fleetCopy").classList.toggle("hide", !reportShown);
  document.getElementById("btn-fleetCsv").classList.toggle("hide", !reportShown);
  if (reportShown) document.getElementById("fleetReportText").value = f.report.replace(/^\ufeff/, "");
  const notice = document.getElementById("fleetNotice");
  notice.textContent = f.notice || "";
  notice.classList.toggle("hide", !f.notice);
}

// One device's state changed: its row and what a reload would find.
function fleetSet(d, state, more) {
  d.state = state;
  if (more) Object.keys(more).forEach((k) => { d[k] = more[k]; });
  const row = document.querySelector('.modalFleet tr.fleet-dev[data-serial="' + CSS.escape(d.serial) + '"]');
  if (row && d.log === null) {
    const cell = row.querySelector(".fleet-state");
    cell.className = "fleet-state fleet-" + d.state;
    cell.textContent = fleetStateText(d);
  } else {
    renderFleet();
  }
  saveFleetRun();
}

function saveFleetRun() {
  const f = fleet;
  if (!f || !f.running) return;
  try {
    sessionStorage.setItem(FLEET_RUN_KEY, JSON.stringify({
      started: f.started,
      devices: f.queue.map((d) => ({ serial: d.serial, name: d.name, state: fleetStateText(d) })),
    }));
  } catch (e) { /* storage full or refused: a reload then says nothing */ }
}

// What a reload during a run tells: the run's devices as they stood.
function interruptedRunText() {
  let saved = null;
  try { saved = JSON.parse(sessionStorage.getItem(FLEET_RUN_KEY) || "null"); } catch (e) { saved = null; }
  if (!saved || !Array.isArray(saved.devices)) return "";
  const done = saved.devices.filter((d) => /^(done|verified)/.test(d.state)).length;
  const busy = saved.devices.filter((d) => !/^(done|verified|queued|failed|skipped)/.test(d.state));
  let text = "An update of several devices was interrupted by a reload of this page (started " + saved.started + "): " +
    done + " of " + saved.devices.length + " devices done.";
  if (busy.length) text += " " + busy.map((d) => d.serial + " was at: " + d.state).join("; ") + "; it may still be in service mode.";
  return text;
}

function fleetStart() {
  const f = fleet;
  if (!f || f.running || f.ended) return;
  f.queue = f.devices.filter((d) => d.eligible && d.checked);
  f.devices.forEach((d) => {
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
  let i = 0;
  const next = () => {
    if (fleet !== f) return;
    if (i >= f.queue.length || f.stopRequested) {
      f.queue.slice(i).forEach((d) => { d.state = "skipped"; d.why = "stopped"; });
      fleetVerify(f).then(() => fleetEnd(f));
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

// The failed step, as the device's state and the report name it, by what the program says.
const FLEET_STEP = { service: "service mode", image: "image", reboot: "reboot", transfer: "transfer", switch: "switch", ending: "program ending" };

// One device, as the firmware dialog does it: the image list of its type (the program sends only
// an image of its last list), service mode on, the update, service mode off.
function fleetDevice(f, d) {
  const g = f.groups.find((x) => x.type === d.type);
  const file = g.target;
  const version = targetVersion(g);
  const started = Date.now();
  // `after`: the version the device runs after a failed step (the new one when only the switch
  // work failed).
  const fail = (step, mark, after) => {
    fleetSet(d, "failed", { step: step, log: logSince(mark), time: localStamp(new Date(), false), after: after || d.version, result: "failed (" + step + ")" });
  };
  const off = () => limited(frmwFlow.serviceMode(d.serial, false), FLEET_LIMIT_SERVICE, null);
  let mark = logMark();
  fleetSet(d, "files");
  return frmwFlow.files(d.type).then((files) => {
    const image = imageOf(files, file);
    if (!image || image.version !== version) {
      fail("image no longer listed", mark);
      return null;
    }
    mark = logMark();
    fleetSet(d, "service");
    return limited(frmwFlow.serviceMode(d.serial, true), FLEET_LIMIT_SERVICE, null).then((r) => {
      // Refused (another page holds it) or unanswered: its log lines say which.
      const ip = r ? r.ip : null;
      if (ip === null) {
        fail("service mode", mark);
        return off();
      }
      mark = logMark();
      fleetSet(d, "rebooting");
      const onProgress = (p) => {
        if (p === 100 && crossesSwitchBoundary(d.version, version, d.serial)) fleetSet(d, "switch");
        else fleetSet(d, "percent", { percent: p });
      };
      return limited(frmwFlow.update(ip, file, version, onProgress), FLEET_LIMIT_UPDATE, "limit").then((r) => {
        // blocks sent again, once a transfer was tried ("service" and "image" send nothing)
        if (r !== "limit" && r.failed !== "service" && r.failed !== "image") d.resent = r.resent;
        if (r === "limit") fail("no end of the update within " + FLEET_LIMIT_UPDATE / 60000 + " min", mark);
        else if (r.ok) fleetSet(d, "done", { after: version, result: "done", time: localStamp(new Date(), false), seconds: (Date.now() - started) / 1000 });
        else fail(FLEET_STEP[r.failed] || (r.percent !== null ? "transfer" : "update"), mark, r.failed === "switch" ? version : null);
        return off();
      });
    });
  });
}

// After the run: a done device answering with its new version is verified; one missing from the
// scans that confirm it is not seen.
function fleetVerify(f) {
  return confirmByScans(f.queue.filter((d) => d.state === "done"), (d) => list.answeredWith(d.serial, d.after),
    (d) => fleetSet(d, "verified"), () => fleet === f && !f.closeWhenDone).then((unseen) => {
    if (unseen) unseen.forEach((d) => fleetSet(d, "notseen"));
  });
}

// "Blocks sent again": how many times the transfer sent a block again (a bad link shows there
// before it fails an update); empty where no transfer was tried.
const FLEET_REPORT_HEAD = ["Serial", "Type", "Name", "Address", "Version before", "Version after", "Result", "Time", "Blocks sent again"];

function fleetEnd(f) {
  f.running = false;
  f.ended = true;
  try { sessionStorage.removeItem(FLEET_RUN_KEY); } catch (e) { /* nothing kept */ }
  const count = (pred) => f.devices.filter(pred).length;
  const updated = count((d) => d.state === "done" || d.state === "verified" || d.state === "notseen");
  const verified = count((d) => d.state === "verified");
  const failed = count((d) => d.state === "failed");
  const skipped = count((d) => d.state === "skipped");
  f.summary = "Updated: " + updated + ", verified: " + verified + ", failed: " + failed + ", skipped: " + skipped;
  f.report = csvText([FLEET_REPORT_HEAD].concat(f.devices.map((d) => {
    const result = d.state === "failed" ? "failed (" + d.step + ")" : fleetStateText(d);
    return [d.serial, d.type, d.name, d.ip, d.version, d.state === "skipped" ? d.version : d.after || d.version, result, d.time, d.resent];
  })));
  if (fleet !== f) return;
  if (f.closeWhenDone) {
    closeFleetNow();
    return;
  }
  renderFleet();
}

function fleetCopy() {
  const text = fleet && fleet.report ? fleet.report.replace(/^\ufeff/, "") : "";
  const area = document.getElementById("fleetReportText");
  const fallback = () => {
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
    showQuestion(true);
    document.getElementById("btn-fleetConfirmKeep").focus();
    return;
  }
  closeFleetNow();
}

// Whether the dialog asks before it closes during a run.
function showQuestion(asking) {
  if (fleet) fleet.asking = asking;
  document.getElementById("fleetConfirm").classList.toggle("hide", !asking);
}

function fleetConfirm(stop) {
  showQuestion(false);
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
  showQuestion(false);
  fleet = null;
  closeModal(fleetDialog());
  scans.start();
}

// Escape answers the question when it is asked, else closes (or asks).
function fleetKey(evt) {
  if (evt.key !== "Escape") return false;
  if (fleet && fleet.asking) fleetConfirm(false);
  else closeFleet();
  return true;
}

// Leaving the page during a run: the device it is at leaves service mode; sessionStorage keeps
// what the reloaded page tells.
export function leaveFleet() {
  if (!fleet || !fleet.running) return;
  const busy = fleet.queue.find((d) => ["service", "rebooting", "percent", "switch", "off"].indexOf(d.state) >= 0);
  if (busy) send(toProgram.serviceMode(busy.serial, false));
}

// A reload during a run of several devices: the page says so once.
function showInterruptedRun() {
  const text = interruptedRunText();
  try { sessionStorage.removeItem(FLEET_RUN_KEY); } catch (e) { /* nothing kept */ }
  const box = document.getElementById("fleetInterrupted");
  box.textContent = text;
  box.classList.toggle("hide", text === "");
}

// `devices`: the device list's model, whose devices the dialog offers.
export function wireFleet(devices) {
  list = devices;
  document.getElementById("btn-fleet").addEventListener("click", openFleet);
  document.getElementById("close-fleet").addEventListener("click", closeFleet);
  document.getElementById("btn-fleetStart").addEventListener("click", fleetStart);
  document.getElementById("btn-fleetStop").addEventListener("click", fleetStop);
  wireImageInput(fleetDialog(), document.getElementById("btn-fleetAdd"), document.getElementById("fleetAddFile"), addFleetImage, fleetTakesImage);
  document.getElementById("btn-fleetCopy").addEventListener("click", fleetCopy);
  document.getElementById("btn-fleetCsv").addEventListener("click", fleetDownload);
  document.getElementById("btn-fleetConfirmStop").addEventListener("click", () => fleetConfirm(true));
  document.getElementById("btn-fleetConfirmKeep").addEventListener("click", () => fleetConfirm(false));
  showInterruptedRun();
}
