// The service journal's history as the page shows and exports it: plain values in, plain values
// out (the Node tests load this file as it is). An entry is one command the program did to a
// device from this workstation, as frontPage-protocol.js decodes it: an update (its start and end
// in one entry), service mode on or off, or an address change.
import { parseFilter, matches } from "./frontPage-filter.js";
import { typeWords } from "./frontPage-list.js";
import { csvText } from "./frontPage-net.js";

// A serial that was never programmed (ten bytes of value 255), as records and reports write it.
export const NOT_PROGRAMMED = "not programmed";
// How such a serial reaches the page in a scan's answer.
const UNSET_SERIAL = "\ufffd".repeat(10);

// A device's serial and type code as the page writes them into a file or a report.
export function serialText(serial) {
  return serial === UNSET_SERIAL ? NOT_PROGRAMMED : serial;
}
export function typeText(serial) {
  return serial === UNSET_SERIAL ? NOT_PROGRAMMED : String(serial).slice(0, 2);
}

// ------------------------------------------------------------------ the history view

function dateOf(e) {
  return e.time.slice(0, 10);
}

// The version a device went to, or was at: what a version condition of the filter asks about.
function versionOf(e) {
  return e.to || e.from;
}

// What the list's filter reads of an entry: its serial, type, addresses (the device's, the new
// one, the service address) and both versions.
function filterKeys(e) {
  const code = e.type === NOT_PROGRAMMED ? "" : e.type;
  return {
    name: [e.from, e.to].filter(Boolean).join(" "),
    address: [e.ip, e.newIp, e.serviceIp].filter(Boolean).join(" "),
    serial: e.serial,
    version: versionOf(e),
    types: e.type === NOT_PROGRAMMED ? [NOT_PROGRAMMED, "unknown"] : typeWords(code),
  };
}

// The entries shown: those within the local dates [from, to] ("YYYY-MM-DD"; "" for no bound)
// that meet the filter text (the device list's words), newest first.
export function shownEntries(entries, filterText, from, to) {
  const filter = parseFilter(filterText || "");
  const out = entries.filter((e) => (!from || dateOf(e) >= from) && (!to || dateOf(e) <= to) &&
    (filter.empty || matches(filter, filterKeys(e))));
  return out.reverse();
}

// The command, in words.
export function eventText(e) {
  switch (e.event) {
    case "update": return "Update " + (e.from || "?") + " \u2192 " + (e.to || "?");
    case "service-on": return "Service mode on";
    case "service-off": return "Service mode off";
    case "address": return "Address " + (e.ip || "?") + " \u2192 " + (e.newIp || "?") + (e.newMask ? " / " + e.newMask : "");
    default: return e.event;
  }
}

// The failed step in words.
const STEPS = {
  service: "service mode", image: "image", reboot: "reboot", transfer: "transfer", switch: "switch",
};

// The outcome, in words: "success", "failed at the transfer: why", "interrupted" (the program
// ended before the update did), "running".
export function outcomeText(e) {
  if (e.outcome === "failed") {
    const step = e.failedStep ? " at the " + (STEPS[e.failedStep] || e.failedStep) : "";
    return "failed" + step + (e.reason ? ": " + e.reason : "");
  }
  return e.outcome || "";
}

// The switches an update's switch work met, in words: "10.77.0.20 reconfigured (its SSH server
// answers)", "... left as it was (T2500G-10TS 2.0)", "... left alone: no model letter", "... failed
// at step: reason".
export function switchesText(e) {
  return e.switches.map((s) => {
    const model = s.model ? " (" + s.model + ")" : "";
    if (s.result === "done") return s.ip + " reconfigured" + model + (s.sshAnswering ? ", its SSH server answers" : "");
    if (s.result === "left") return s.ip + " left as it was" + model;
    if (s.result === "no-model") return s.ip + " left alone: the serial has no model letter";
    return s.ip + " failed" + (s.step ? " at " + s.step : "") + (s.reason ? ": " + s.reason : "") + model;
  }).join("; ");
}

// ------------------------------------------------------------------ the report

// The CSV report: one row an entry, its fields.
export const REPORT_HEAD = ["Time", "Ended", "Event", "Interface", "Network", "Serial", "Type", "Address",
  "Service address", "From", "To", "Image", "SHA-256", "Outcome", "Failed step", "Reason", "Switches",
  "Blocks sent again", "New address", "New mask"];

export function reportRows(entries) {
  return entries.map((e) => [e.time, e.ended, e.event, e.iface, e.ipNet, e.serial, e.type, e.ip, e.serviceIp,
    e.from, e.to, e.file, e.sha256, e.outcome, e.failedStep, e.reason, switchesText(e),
    e.resent ? String(e.resent) : "", e.newIp, e.newMask]);
}

export function reportCsv(entries) {
  return csvText([REPORT_HEAD].concat(reportRows(entries)));
}

// One row per device of the entries (oldest first): the firmware before its first update and
// after its last, the outcome of its last update, and what else was done to it. Devices whose
// last update did not succeed come first, then the others, each group by serial.
// { serial, type, ip, before, after, outcome, ok, switches, notes: [texts] }
export function deviceRows(entries) {
  const byDevice = new Map();
  for (const e of entries) {
    const key = e.serial === NOT_PROGRAMMED ? NOT_PROGRAMMED + " " + e.ip : e.serial;
    let d = byDevice.get(key);
    if (!d) {
      d = { serial: e.serial, type: e.type, ip: e.ip, before: "", after: "", outcome: "", ok: true, switches: "", notes: [], updates: 0 };
      byDevice.set(key, d);
    }
    if (e.ip) d.ip = e.ip;
    if (e.event === "update") {
      d.updates++;
      if (!d.before) d.before = e.from;
      if (e.outcome === "success") d.after = e.to;
      d.outcome = outcomeText(e);
      d.ok = e.outcome === "success";
      if (e.switches.length) d.switches = switchesText(e);
      if (e.resent) d.notes.push(e.resent + (e.resent === 1 ? " block" : " blocks") + " sent again");
    } else if (e.event === "address") {
      d.notes.push("address changed to " + (e.newIp || "?") + (e.outcome === "failed" ? " (failed)" : ""));
      if (e.newIp && e.outcome !== "failed") d.ip = e.newIp;
    } else if (e.outcome === "failed") {
      d.notes.push(eventText(e).toLowerCase() + " failed" + (e.reason ? ": " + e.reason : ""));
    }
  }
  const rows = Array.from(byDevice.values()).map((d) => {
    if (!d.updates) d.outcome = "no update";
    if (!d.after) d.after = d.before;
    if (d.updates > 1) d.notes.unshift(d.updates + " updates");
    return d;
  });
  return rows.sort((a, b) =>
    (a.ok === b.ok ? 0 : a.ok ? 1 : -1) || (a.serial < b.serial ? -1 : a.serial > b.serial ? 1 : 0));
}

function esc(t) {
  return String(t).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// The printable report: a page of its own (no script, its style inside) with the site, the date
// range, one row per device (deviceRows) and then every entry in time order. `r`: { site, from,
// to, made (the local time it was made), entries (oldest first) }.
export function reportHtml(r) {
  const range = (r.from || "the first record") + " to " + (r.to || "the last record");
  const devices = deviceRows(r.entries);
  const failed = devices.filter((d) => !d.ok && d.outcome !== "no update").length;
  const cell = (t, cls) => "<td" + (cls ? ' class="' + cls + '"' : "") + ">" + esc(t) + "</td>";
  const deviceTable = devices.map((d) => "<tr" + (d.ok ? "" : ' class="failed"') + ">" + cell(d.type) + cell(d.serial) +
    cell(d.ip) + cell(d.before === d.after ? d.before : d.before + " \u2192 " + d.after) +
    cell(d.outcome, d.ok ? "ok" : "bad") + cell(d.switches) + cell(d.notes.join("; ")) + "</tr>").join("\n");
  const entryTable = r.entries.map((e) => "<tr>" + cell(e.time.replace("T", " ")) + cell(e.serial) + cell(e.ip) +
    cell(eventText(e)) + cell(outcomeText(e), e.outcome === "success" ? "ok" : e.outcome ? "bad" : "") +
    cell(e.file ? e.file + " (SHA-256 " + e.sha256 + ")" : "") + "</tr>").join("\n");
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n" +
    "<title>Service report " + esc(r.site) + " " + esc(range) + "</title>\n<style>\n" +
    "body { font-family: Calibri, Carlito, Arial, sans-serif; font-size: 11pt; margin: 2em; color: #000; background: #fff; }\n" +
    "h1 { font-size: 18pt; margin: 0 0 0.3em; } h2 { font-size: 13pt; margin: 1.5em 0 0.4em; }\n" +
    ".meta { margin: 0 0 1em; } .meta td { padding: 0 1.5em 0 0; }\n" +
    "table.rows { border-collapse: collapse; width: 100%; } .rows th, .rows td { border: 1px solid #999; padding: 3px 6px; text-align: left; vertical-align: top; }\n" +
    ".rows th { background: #e8e8e8; } tr.failed td { background: #fde8e8; } td.bad { color: #b00000; font-weight: bold; } td.ok { color: #006000; }\n" +
    ".sig { margin-top: 3em; } .sig span { display: inline-block; width: 20em; border-top: 1px solid #000; margin-right: 3em; padding-top: 2px; }\n" +
    "@media print { body { margin: 0; } tr { break-inside: avoid; } }\n</style>\n</head>\n<body>\n" +
    "<h1>Kelva service report</h1>\n<table class=\"meta\">\n" +
    "<tr><td>Site:</td><td id=\"site\">" + esc(r.site || "") + "</td></tr>\n" +
    "<tr><td>Records:</td><td id=\"range\">" + esc(range) + "</td></tr>\n" +
    "<tr><td>Made:</td><td>" + esc(r.made) + "</td></tr>\n" +
    "<tr><td>Devices:</td><td id=\"summary\">" + esc(devices.length + (devices.length === 1 ? " device" : " devices") +
      (failed ? ", " + failed + " with a failed last update" : "")) + "</td></tr>\n</table>\n" +
    "<h2>Devices</h2>\n<table class=\"rows\" id=\"devices\">\n<tr><th>Type</th><th>Serial</th><th>Address</th><th>Firmware</th><th>Outcome</th><th>Switches</th><th>Notes</th></tr>\n" +
    deviceTable + "\n</table>\n" +
    "<h2>Every record</h2>\n<table class=\"rows\" id=\"records\">\n<tr><th>Time</th><th>Serial</th><th>Address</th><th>Command</th><th>Outcome</th><th>Image</th></tr>\n" +
    entryTable + "\n</table>\n" +
    "<p class=\"sig\"><span>Technician</span><span>Site</span></p>\n</body>\n</html>\n";
}

// ------------------------------------------------------------------ the device list

// Each device's last update from this workstation, by the serial as the scans give it:
// Map serial -> { time, to }. `lastUpdates` as the program sends them; the page adds its own
// updates as they succeed.
export function lastUpdateMap(lastUpdates) {
  const m = new Map();
  for (const u of lastUpdates) m.set(u.serial, { time: u.time, to: u.to });
  return m;
}

// What the device list shows of a device's last update: "2026-12-03 14:05 → 1.10.16", or "".
export function lastUpdateText(u) {
  if (!u) return "";
  return u.time.slice(0, 10) + " " + u.time.slice(11, 16) + " \u2192 " + u.to;
}
