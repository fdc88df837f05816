// The "History" dialog: the service journal's entries, newest first, filtered with the device
// list's words and by date, and "Export report…" (a CSV file of the entries shown, and a printable
// page of one row per device). Also what the device list shows of each device's last update.
// Texts from the journal go in as text, never as markup.
import { KIND, toProgram } from "./frontPage-protocol.js";
import { ask, on, onUpdated } from "./frontPage-link.js";
import { closeModal, dialogOpen, openModal } from "./frontPage-modal.js";
import { downloadText, el } from "./frontPage-ui.js";
import { localStamp, nameSafe } from "./frontPage-net.js";
import { eventText, lastUpdateMap, outcomeText, reportCsv, reportHtml, shownEntries, switchesText } from "./frontPage-journal.js";

const SITE_KEY = "kelva.reportSite";
const HISTORY_DAYS = 31; // the range a dialog opens with: the last month

// The dialog's state: { from, to, filter, entries (oldest first), more, seq (the number of the
// latest request), asked (its answer has not come), exportOpen }.
let hist = null;
let lastUpdates = new Map();
let onLastUpdates = null; // the device list's routine, told when lastUpdates changed

const $ = (id) => document.getElementById(id);

function dateText(d) {
  return localStamp(d, false).slice(0, 10);
}

function daysBefore(n) {
  const d = new Date();
  d.setDate(d.getDate() - n);
  return d;
}

// The program's history: each device's last update for the list, and, while the dialog is
// open, the entries of its range.
function took(msg) {
  lastUpdates = lastUpdateMap(msg.lastUpdates);
  if (onLastUpdates) onLastUpdates(lastUpdates);
}

function readRange() {
  const h = hist;
  const seq = ++h.seq; // only the answer to the latest request counts
  h.asked = true;
  render();
  return ask(toProgram.getJournal(h.from, h.to)).then((msg) => {
    if (msg) took(msg);
    if (hist !== h || h.seq !== seq) return;
    h.asked = false;
    if (msg) {
      h.entries = msg.entries;
      h.more = msg.more;
    }
    render();
  });
}

function shown() {
  return shownEntries(hist.entries, hist.filter, hist.from, hist.to);
}

const COLS = ["hist-time", "hist-dev", "hist-ip", "hist-cmd", "hist-out", "hist-sw"];

function rowOf(e) {
  const tr = el("tr", e.outcome === "failed" || e.outcome === "interrupted" ? "hist-bad" : "");
  const texts = [
    e.time.slice(0, 19).replace("T", " "),
    (e.type && e.type !== e.serial ? e.type + " " : "") + e.serial,
    e.ip,
    eventText(e),
    outcomeText(e) + (e.resent ? " (" + e.resent + (e.resent === 1 ? " block" : " blocks") + " sent again)" : ""),
    switchesText(e),
  ];
  texts.forEach((t, i) => tr.appendChild(el("td", COLS[i], t)));
  if (e.file) tr.title = e.file + " SHA-256 " + e.sha256;
  return tr;
}

function render() {
  if (!hist) return;
  const rows = shown();
  $("histRows").replaceChildren(...rows.map(rowOf));
  $("histShown").textContent = hist.asked ? "reading the journal\u2026" :
    "shown " + rows.length + " of " + hist.entries.length + (hist.more ? " (" + hist.more + " older records of the range left out)" : "");
  $("histEmpty").classList.toggle("hide", hist.asked || rows.length > 0);
  $("histExport").classList.toggle("hide", !hist.exportOpen);
  $("btn-histExport").setAttribute("aria-expanded", hist.exportOpen ? "true" : "false");
  const none = rows.length === 0;
  $("btn-histCsv").disabled = none;
  $("btn-histHtml").disabled = none;
}

function fileBase() {
  const site = $("histSite").value.trim();
  return "kelva-report_" + (site ? nameSafe(site) + "_" : "") + (hist.from || "start") + "_" + (hist.to || dateText(new Date()));
}

function saveCsv() {
  downloadText(fileBase() + ".csv", reportCsv(shown().reverse()), "text/csv;charset=utf-8");
}

function saveHtml() {
  const site = $("histSite").value.trim();
  const html = reportHtml({ site: site, from: hist.from, to: hist.to, made: localStamp(new Date(), false), entries: shown().reverse() });
  downloadText(fileBase() + ".html", html, "text/html;charset=utf-8");
}

function openHistory() {
  if (dialogOpen()) return;
  hist = { from: dateText(daysBefore(HISTORY_DAYS)), to: "", filter: "", entries: [], more: 0, seq: 0, asked: false, exportOpen: false };
  $("histFrom").value = hist.from;
  $("histTo").value = "";
  $("histFilter").value = "";
  try { $("histSite").value = localStorage.getItem(SITE_KEY) || ""; } catch (e) { /* no storage */ }
  openModal($("modalHistory"), $("histFilter"), historyKey, () => $("btn-history"));
  readRange();
}

function closeHistory() {
  if (!hist) return;
  hist = null;
  closeModal($("modalHistory"));
}

function historyKey(evt) {
  if (evt.key === "Escape") {
    closeHistory();
    return true;
  }
  return false;
}

// The device list's routine for each device's last update (fn(map serial -> { time, to })).
export function showLastUpdates(fn) {
  onLastUpdates = fn;
  fn(lastUpdates);
}

// On connecting: each device's last update, for the list (the history of today only comes with
// it).
export function askLastUpdates() {
  const today = dateText(new Date());
  return ask(toProgram.getJournal(today, today)).then((msg) => { if (msg) took(msg); });
}

export function wireHistory() {
  $("btn-history").addEventListener("click", openHistory);
  $("close-history").addEventListener("click", closeHistory);
  $("histFilter").addEventListener("input", () => {
    if (!hist) return;
    hist.filter = $("histFilter").value;
    render();
  });
  const range = () => {
    if (!hist) return;
    hist.from = $("histFrom").value;
    hist.to = $("histTo").value;
    readRange();
  };
  $("histFrom").addEventListener("change", range);
  $("histTo").addEventListener("change", range);
  $("btn-histExport").addEventListener("click", () => {
    if (!hist) return;
    hist.exportOpen = !hist.exportOpen;
    render();
  });
  $("histSite").addEventListener("change", () => {
    try { localStorage.setItem(SITE_KEY, $("histSite").value.trim()); } catch (e) { /* no storage */ }
  });
  $("btn-histCsv").addEventListener("click", saveCsv);
  $("btn-histHtml").addEventListener("click", saveHtml);
  on(KIND.journal, took);
  // An update of this page's that succeeded: the list shows it at once.
  onUpdated((serial, version) => {
    lastUpdates.set(serial, { time: localStamp(new Date(), false).replace(" ", "T"), to: version });
    if (onLastUpdates) onLastUpdates(lastUpdates);
  });
}
