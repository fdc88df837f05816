// The buttons of a device row and the two dialogs they open: Change IP (the device identifies
// itself while it is open) and Firmware Update (service mode, the images that fit, the update
// with its progress). Each dialog keeps its state in one object of its own, null while it is
// closed.
import { crossesSwitchBoundary, isContiguousMask, parseIpNet, regIp, regSubnet, sizeToDottedMask, validateAddress, vercmp } from "./frontPage-net.js";
import { confirmByScans, frmwFlow, scans, sendJson } from "./frontPage-link.js";
import { chosenIface } from "./frontPage-iface.js";
import { logMark, logSince } from "./frontPage-activity.js";
import { closeModal, dialogOpen, openModal } from "./frontPage-modal.js";
import { NBSP, chooseOption, clearChoice, downgrade, fitOption, newOption, setSelectOpen, showStepLog } from "./frontPage-ui.js";
import { addImage, wireImageInput } from "./frontPage-import.js";

let list = null; // the device list (deviceList of frontPage-devices.js)

// ------------------------------------------------------------------ row buttons

// The row buttons' routines, wired once on the list's container for all rows, present and
// future. A click is taken before the elements inside the button see it and goes no further;
// the wrench lights up while the pointer is over its button or the button has the focus.
function createSettingEvents(box) {
  box.addEventListener("click", (evt) => {
    const btn = settingOf(evt.target);
    if (!btn) return;
    if (btn.classList.contains("identify")) btnIdent_clic(evt, btn);
    else btnSetting_clic(evt, btn);
  }, true);
  const light = (evt) => {
    const btn = settingOf(evt.target);
    if (btn && !btn.contains(evt.relatedTarget)) (evt.type === "mouseover" || evt.type === "focusin" ? btn_in : btn_out)(btn);
  };
  ["mouseover", "mouseout", "focusin", "focusout"].forEach((type) => box.addEventListener(type, light));
}

function settingOf(target) {
  return target instanceof Element ? target.closest(".setting") : null;
}

function deviceOf(elem) {
  return elem.closest(".handledDevice");
}

function cellText(dev, col) {
  return dev.querySelector("." + col).textContent;
}

function btnSetting_clic(evt, btn) {
  evt.stopPropagation();
  if (dialogOpen()) return;
  const cell = btn.closest(".cell");
  if (cell.classList.contains("col3")) btnIp_clic(btn);
  else if (cell.classList.contains("col6")) btnFrmw_clic(btn);
}

function wrenchGroup(btn) {
  if (btn.classList.contains("identify")) return null;
  return btn.querySelector(".monkey_wrench");
}

function btn_in(btn) {
  const g = wrenchGroup(btn);
  if (g) g.classList.add("monkey_wrench_hi");
}

function btn_out(btn) {
  const g = wrenchGroup(btn);
  if (g) g.classList.remove("monkey_wrench_hi");
}

function btnIdent_clic(evt, btn) {
  evt.stopPropagation();
  if (dialogOpen()) return;
  const serial = cellText(deviceOf(btn), "col8");
  const on = !btn.classList.contains("setting_on");
  list.identifyPressed(btn, on);
  sendJson("discovery", "identify", { Serial: serial, On: on ? "on" : "" });
}

// The device of a row, as the row shows it: serial, type (the type cell's markup without its
// first non-breaking space: the badge, or "undefined"), name.
function takeDevice(dev) {
  return {
    serial: cellText(dev, "col8"),
    type: dev.querySelector(".col1").innerHTML.replace("&nbsp;", ""),
    name: cellText(dev, "col2"),
  };
}

// ------------------------------------------------------------------ IP dialog

// The open IP dialog: { serial, type, name, ip, mask }; null when closed.
let ipDlg = null;

function ipDialog() {
  return document.querySelector(".modalIP");
}

function ipBoxes() {
  return document.getElementsByClassName("chg-value");
}

function setIpErrors(ipErr, maskErr) {
  document.querySelector(".errorIP").textContent = ipErr;
  document.querySelector(".error-subnet").textContent = maskErr;
  const boxes = ipBoxes();
  boxes[0].setAttribute("aria-invalid", ipErr === NBSP ? "false" : "true");
  boxes[1].setAttribute("aria-invalid", maskErr === NBSP ? "false" : "true");
}

// Takes the device from its row: the address cell's text split at " /" gives the address and
// the mask length (the chosen interface's when the cell has none).
function btnIp_clic(btn) {
  const dev = deviceOf(btn);
  const d = takeDevice(dev);
  const parts = cellText(dev, "col4").split(" /");
  const size = parts.length > 1 && /^\d+$/.test(parts[1]) ? parseInt(parts[1], 10) : parseIpNet(chosenIface().IpNet).size;
  openModalIP({ serial: d.serial, type: d.type, name: d.name, ip: parts[0], mask: sizeToDottedMask(size) });
}

function openModalIP(d) {
  scans.stop();
  ipDlg = d;
  const iface = chosenIface();
  document.getElementById("modalIPdevType").innerHTML = d.type; // the page's own badge markup
  document.getElementById("modalIPdevName").textContent = d.name;
  document.getElementById("modalIPdevSerial").textContent = d.serial;
  document.getElementById("modalIPifaceName").textContent = iface.Name;
  document.getElementById("modalIPifaceIp").textContent = String(iface.IpNet).split("/")[0];
  document.getElementById("modalIPifaceMask").textContent = sizeToDottedMask(parseIpNet(iface.IpNet).size);
  setIpErrors(NBSP, NBSP);
  const boxes = ipBoxes();
  boxes[0].value = d.ip;
  boxes[1].value = d.mask;
  openModal(ipDialog(), boxes[0], ipKey, () => list.button(d.serial, "c3"));
  boxes[0].select();
  sendJson("discovery", "identify", { Serial: d.serial, On: "on" });
}

const MASK_NOT_CONTIGUOUS = "Mask must be contiguous, like 255.255.255.0";

function sendNewIPSub() {
  if (!ipDlg) return;
  const boxes = ipBoxes();
  const ip = boxes[0].value;
  const mask = boxes[1].value;
  setIpErrors(NBSP, NBSP);
  const ipOk = validateAddress(ip, regIp);
  const maskForm = validateAddress(mask, regSubnet);
  const maskOk = maskForm && isContiguousMask(mask);
  if (ipOk && maskOk) {
    sendJson("discovery", "changeip", { Serial: ipDlg.serial, Ip: ip, Mask: mask });
    closeModalIP();
    return;
  }
  setIpErrors(ipOk ? NBSP : "Ip format is incorrect",
    !maskForm ? "Subnet format is incorrect" : maskOk ? NBSP : MASK_NOT_CONTIGUOUS);
}

function closeModalIP() {
  if (!ipDlg) return;
  const serial = ipDlg.serial;
  setIpErrors(NBSP, NBSP);
  ipDlg = null;
  closeModal(ipDialog());
  scans.start();
  sendJson("discovery", "identify", { Serial: serial, On: "" });
}

function ipKey(evt) {
  if (evt.key === "Enter") {
    sendNewIPSub();
    return true;
  }
  if (evt.key === "Escape") {
    closeModalIP();
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ firmware dialog

// The firmware dialog is in one of these phases; the bar says which in words:
//   entering  waiting for the service-mode answer          "Entering service mode..."
//   noservice service mode got no answer                   BAR_NO_SERVICE
//   ready     Update needs a chosen version                " 0%" (or BAR_NO_IMAGE), "Success" after an
//             update, whose image is then no longer chosen
//   updating  the update runs                              "Rebooting...", the percentage, BAR_SWITCH
//   locked    15 s after "Success"
//   failed    the update ended short; Update and close work again   BAR_FAILED, or the
//             failed step's own text (FAILED_STEP)
// Update works in "ready" and "failed" with a version chosen; the close mark is locked while
// updating and locked. Every step's answer is for the dialog that asked: a message that comes
// after its dialog closed touches nothing. Below the bar, a note tells what else the technician
// should know: a switch left as it was, and, after "Success", whether the device came back with
// its new firmware (the scans that follow).
const BAR_ENTERING = "Entering service mode...";
const BAR_NO_SERVICE = "Service mode failed \u2013 see the program's console";
const BAR_NO_IMAGE = "No firmware image fits this device";
const BAR_SWITCH = "Reconfiguring the switch...";
const BAR_FAILED = "Failed \u2013 see the program's console";
// A step the program names as failed: the bar's text, and the note's.
const FAILED_STEP = {
  service: ["Nothing was sent", "This page has not put the device in service mode."],
  image: ["Nothing was sent", "The firmware image cannot be used: see the lines below."],
  switch: ["Switch reconfiguration failed", "The new firmware is on the device, but its switch was not brought in line: see the lines below."],
  ending: ["Nothing was sent", "KelvaWebSrv is ending (asked in its console) and takes no new firmware command."],
};

// The open firmware dialog: { serial, type, name, serviceIp, phase, listed, width, text,
// stepLog, notes }; null when closed.
let frmwDlg = null;

function frmwDialog() {
  return document.querySelector(".modalFrmw");
}

function updateButton() {
  return document.getElementById("btn-getFrmwSub");
}

function closeFrmwMark() {
  return document.getElementById("close-frmw");
}

function setProgress(width, text) {
  const bar = document.getElementById("frmwProgress");
  bar.style.width = width;
  bar.textContent = NBSP + text;
  const track = bar.parentElement;
  track.setAttribute("aria-valuenow", String(parseInt(width, 10) || 0));
  track.setAttribute("aria-valuetext", text);
}

function chosenFirmware() {
  return document.querySelector("#FrmwFiles .custom-option.selected");
}

// Shows the dialog's phase: Update, the close mark and the bar.
function renderFrmw() {
  const d = frmwDlg;
  if (!d) return;
  const locked = d.phase === "updating" || d.phase === "locked";
  const canUpdate = (d.phase === "ready" || d.phase === "failed") && chosenFirmware() !== null && !d.adding;
  document.getElementById("btn-frmwAdd").disabled = !frmwTakesImage();
  const btn = updateButton();
  if (!canUpdate && document.activeElement === btn) frmwDialog().focus(); // keep the keys in the dialog
  btn.disabled = !canUpdate;
  const mark = closeFrmwMark();
  mark.classList.toggle("disabled", locked);
  mark.setAttribute("aria-disabled", locked ? "true" : "false");
  let text = d.text;
  if (d.phase === "ready" && text === "0%" && d.listed && !document.querySelector("#FrmwFiles .custom-option")) text = BAR_NO_IMAGE;
  setProgress(d.width, text);
  showStepLog(document.getElementById("frmwLog"), d.phase === "failed" || d.phase === "noservice" ? d.stepLog : null);
  const note = document.getElementById("frmwNote");
  const noteText = d.notes.filter(Boolean).join("\n");
  note.classList.toggle("hide", noteText === "");
  if (note.textContent !== noteText) note.textContent = noteText;
}

// Whether the open dialog takes an image now: not while an update runs or one is being added.
function frmwTakesImage() {
  const d = frmwDlg;
  return !!d && !d.adding && d.listed && d.phase !== "updating" && d.phase !== "locked";
}

function btnFrmw_clic(btn) {
  const dev = deviceOf(btn);
  const d = takeDevice(dev);
  openModalFrmw(d, cellText(dev, "col7"));
}

function openModalFrmw(dev, version) {
  scans.stop();
  const d = {
    serial: dev.serial, type: dev.type, name: dev.name, serviceIp: "",
    phase: "entering", listed: false, width: "0%", text: BAR_ENTERING, stepLog: null, notes: [], adding: false,
  };
  frmwDlg = d;
  frmwFlow.files(d.serial.substring(0, 2)).then((files) => {
    if (frmwDlg !== d) return;
    if (files) onFrmwFiles(files);
    d.listed = true;
    renderFrmw();
  });
  document.getElementById("modalFrmwdevType").innerHTML = d.type; // the page's own badge markup
  document.getElementById("modalFrmwdevName").textContent = d.name;
  document.getElementById("modalFrmwdevSerial").textContent = d.serial;
  document.getElementById("modalFrmwdevVersion").textContent = version;
  const box = document.getElementById("FrmwFiles");
  box.replaceChildren();
  box.style.width = "";
  box.closest(".select").querySelector(".select__trigger span").textContent = "";
  const mark = logMark();
  frmwFlow.serviceMode(d.serial, "on").then((ip) => {
    if (frmwDlg !== d) return;
    if (ip === null) {
      d.phase = "noservice";
      d.text = BAR_NO_SERVICE;
      d.stepLog = logSince(mark);
    } else {
      d.serviceIp = ip;
      d.phase = "ready";
      d.text = "0%";
    }
    renderFrmw();
  });
  renderFrmw();
  openModal(frmwDialog(), frmwDialog().querySelector(".select__trigger"), frmwKey, () => list.button(d.serial, "c6"));
}

function frmwOptionLabel(opt) {
  return frmwDlg && frmwDlg.type === "undefined" ? opt.dataset.file : opt.dataset.version;
}

function onFrmwFiles(files) {
  if (files === null || typeof files !== "object" || Array.isArray(files)) return;
  const box = document.getElementById("FrmwFiles");
  const current = document.getElementById("modalFrmwdevVersion").textContent;
  Object.keys(files).forEach((file) => {
    const version = String(files[file]);
    if (vercmp(version, current) < 0 && !downgrade) return;
    const opt = newOption(version + " " + NBSP + " " + NBSP + " (" + file + ")");
    opt.dataset.version = version;
    opt.dataset.file = file;
    const older = Array.from(box.children).find((o) => vercmp(version, o.dataset.version) > 0);
    box.insertBefore(opt, older || null);
    fitOption(opt);
    opt.addEventListener("click", () => {
      chooseOption(opt, frmwOptionLabel(opt));
      renderFrmw();
    });
  });
  const first = box.firstElementChild;
  if (first) chooseOption(first, frmwOptionLabel(first));
}

// An image brought in while the dialog waits for a choice: the program keeps it, the list is
// asked for again, and the new image is chosen where it fits this device.
function addFrmwImage(file) {
  const d = frmwDlg;
  d.adding = true;
  d.notes = ["Adding " + file.name + "\u2026"];
  renderFrmw();
  addImage(file, d.serial.substring(0, 2)).then((r) => {
    if (frmwDlg !== d) return null;
    d.notes = [r.text];
    if (!r.added) return null;
    return frmwFlow.files(d.serial.substring(0, 2)).then((files) => {
      if (frmwDlg !== d || !files) return;
      const box = document.getElementById("FrmwFiles");
      box.replaceChildren();
      onFrmwFiles(files);
      const opt = Array.from(box.children).find((o) => o.dataset.file === r.file);
      if (opt) chooseOption(opt, frmwOptionLabel(opt));
      else d.notes.push(r.file + " is not offered for this device: its version is older than the device's (see ?downgrade=yes).");
    });
  }).then(() => {
    if (frmwDlg !== d) return;
    d.adding = false;
    renderFrmw();
  });
}

function sendNewFrmwSub() {
  const d = frmwDlg;
  const opt = chosenFirmware();
  if (!d || !opt || updateButton().disabled) return;
  const file = opt.dataset.file;
  const version = opt.dataset.version;
  const from = document.getElementById("modalFrmwdevVersion").textContent;
  d.phase = "updating";
  d.width = "0%";
  d.text = "Rebooting...";
  d.stepLog = null;
  d.notes = [];
  renderFrmw();
  const mark = logMark();
  frmwFlow.update(d.serviceIp, file, version, (p) => {
    if (frmwDlg !== d) return;
    d.width = p + "%";
    d.text = p === 100 && crossesSwitchBoundary(from, version, d.serial) ? BAR_SWITCH : p + "%";
    renderFrmw();
  }).then((result) => {
    if (frmwDlg !== d) return;
    d.notes = [switchLeftNote(result.switchLeft)];
    if (result.failed === "switch") {
      // The image is on the device all the same; sending it again would not cross 1.8.5 again.
      document.getElementById("modalFrmwdevVersion").textContent = version;
      clearChoice(document.getElementById("FrmwFiles"));
    }
    if (!result.ok) {
      const step = FAILED_STEP[result.failed];
      d.phase = "failed";
      d.width = (result.percent || 0) + "%";
      d.text = step ? step[0] : BAR_FAILED;
      if (step) d.notes.unshift(step[1]);
      d.stepLog = stepLines(logSince(mark), result.failed);
      renderFrmw();
      return;
    }
    d.phase = "locked";
    d.width = "100%";
    d.text = "Success";
    confirmFrmw(d, version);
    document.getElementById("modalFrmwdevVersion").textContent = version;
    // the image is on the device: another update needs a new choice (no second flash by Enter)
    clearChoice(document.getElementById("FrmwFiles"));
    console.log("Disable close and update for 15s", new Date().toLocaleTimeString());
    renderFrmw();
    setTimeout(() => {
      if (frmwDlg !== d) return;
      d.phase = "ready";
      console.log("Enable close and update", new Date().toLocaleTimeString());
      renderFrmw();
    }, 15000);
  });
}

// The lines of the failed step: for the switch, those after the transfer's end.
function stepLines(lines, step) {
  if (step !== "switch") return lines;
  const end = lines.findLastIndex((l) => l.endsWith("Frmw Update: Success"));
  return lines.slice(end + 1);
}

// The only switch the reconfiguration changes; the program leaves every other as it was.
const TPLINK_MODEL = "T2500G-10TS 1.0";

function switchLeftNote(left) {
  if (!left.length) return "";
  const which = left.map((s) => String(s.Model || "unknown model") + " at " + String(s.Ip)).join(", ");
  return (left.length > 1 ? "Switches " : "Switch ") + which + " left as " + (left.length > 1 ? "they were" : "it was") +
    ": the reconfiguration is for " + TPLINK_MODEL + " only.";
}

// After "Success": the scans that follow tell whether the device came back with `version`.
function confirmFrmw(d, version) {
  const check = "Checking that the device answers with " + version + "\u2026";
  d.notes.push(check);
  const say = (text) => {
    const at = d.notes.indexOf(check);
    if (at < 0) return; // another update began meanwhile
    d.notes[at] = text;
    renderFrmw();
  };
  confirmByScans([d.serial], (serial) => list.answeredWith(serial, version), () => say("verified: answers with " + version),
    () => frmwDlg === d).then((unseen) => {
    if (unseen && unseen.length) say("not seen with " + version + " yet");
  });
}

function closeModalFrmw() {
  const mark = closeFrmwMark();
  console.log("closeModalFrmw: classes: " + mark.className);
  if (mark.classList.contains("disabled")) {
    console.log("Not closing");
    return;
  }
  if (!frmwDlg) return;
  const serial = frmwDlg.serial;
  frmwDlg = null;
  setSelectOpen(document.getElementById("FrmwFiles").closest(".select"), false);
  closeModal(frmwDialog());
  frmwFlow.serviceMode(serial, "off"); // its answer, if any, ends the request and nothing more
  scans.start();
}

function frmwKey(evt) {
  if (evt.key === "Enter") {
    if (updateButton().disabled) return false;
    sendNewFrmwSub();
    return true;
  }
  if (evt.key === "Escape") {
    closeModalFrmw();
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ wiring

// Leaving the page with a dialog open: what closing the dialog would have sent.
export function leaveDialogs() {
  if (ipDlg) sendJson("discovery", "identify", { Serial: ipDlg.serial, On: "" });
  if (frmwDlg) sendJson("frmw", "ServiceMode", { Serial: frmwDlg.serial, On: "off" });
}

// `devices`: the device list; `box`: its container, whose rows' buttons open the dialogs.
export function wireDialogs(devices, box) {
  list = devices;
  createSettingEvents(box);
  document.getElementById("close-ip").addEventListener("click", closeModalIP);
  document.getElementById("btn-getIpSub").addEventListener("click", sendNewIPSub);
  document.getElementById("close-frmw").addEventListener("click", closeModalFrmw);
  document.getElementById("btn-getFrmwSub").addEventListener("click", sendNewFrmwSub);
  wireImageInput(frmwDialog(), document.getElementById("btn-frmwAdd"), document.getElementById("frmwAddFile"), addFrmwImage, frmwTakesImage);
}
