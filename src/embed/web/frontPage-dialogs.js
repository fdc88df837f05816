// The buttons of a device row and the two dialogs they open: Change IP (the device identifies
// itself while it is open) and Firmware Update (service mode, the images that fit, the update
// with its progress). Each dialog keeps its state in one object of its own, null while it is
// closed, and draws the dialog from it; a row's button hands over the device as the list's model
// holds it.
import { crossesSwitchBoundary, isContiguousMask, newestFirst, parseIpNet, regIp, regSubnet, sizeToDottedMask, typeCodeOf, validateAddress } from "./frontPage-net.js";
import { toProgram } from "./frontPage-protocol.js";
import { knownType } from "./frontPage-list.js";
import { createSettingEvents, typeBadge } from "./frontPage-devices.js";
import { confirmByScans, frmwFlow, scans, send } from "./frontPage-link.js";
import { chosenIface } from "./frontPage-iface.js";
import { logMark, logSince } from "./frontPage-activity.js";
import { closeModal, dialogOpen, openModal } from "./frontPage-modal.js";
import { NBSP, chooseOption, clearChoice, downgrade, fitOption, newOption, setSelectOpen, showStepLog, trace } from "./frontPage-ui.js";
import { addImage, wireImageInput } from "./frontPage-import.js";

let list = null; // the device list's model (deviceList of frontPage-list.js)
let view = null; // and its view (listView of frontPage-devices.js)

// The row button of the device `serial` ("address" or "firmware"), where the focus goes back to.
function rowButton(serial, which) {
  const e = list.entry(serial);
  return e ? view.button(e, which) : null;
}

// ------------------------------------------------------------------ row buttons

function btnIdent_clic(dev) {
  if (dialogOpen()) return;
  const on = !dev.identify;
  list.identifyPressed(dev.serial, on);
  send(toProgram.identify(dev.serial, on));
}

// The type of a device as the dialogs show it: its badge without the leading space, or
// "undefined".
function showType(id, serial) {
  document.getElementById(id).replaceChildren(typeBadge(serial, true));
}

// ------------------------------------------------------------------ IP dialog

// The open IP dialog: { serial, name, ip, mask }; null when closed.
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

// The device's address and mask: the mask length its row shows, or the chosen interface's when
// it shows none.
function btnIp_clic(dev) {
  if (dialogOpen()) return;
  const size = dev.maskLen !== null && /^\d+$/.test(dev.maskLen) ? parseInt(dev.maskLen, 10) : parseIpNet(chosenIface().ipNet).size;
  openModalIP({ serial: dev.serial, name: dev.hostname, ip: dev.ip, mask: sizeToDottedMask(size) });
}

function openModalIP(d) {
  scans.stop();
  ipDlg = d;
  const iface = chosenIface();
  showType("modalIPdevType", d.serial);
  document.getElementById("modalIPdevName").textContent = d.name;
  document.getElementById("modalIPdevSerial").textContent = d.serial;
  document.getElementById("modalIPifaceName").textContent = iface.name;
  document.getElementById("modalIPifaceIp").textContent = iface.ipNet.split("/")[0];
  document.getElementById("modalIPifaceMask").textContent = sizeToDottedMask(parseIpNet(iface.ipNet).size);
  setIpErrors(NBSP, NBSP);
  const boxes = ipBoxes();
  boxes[0].value = d.ip;
  boxes[1].value = d.mask;
  openModal(ipDialog(), boxes[0], ipKey, () => rowButton(d.serial, "address"));
  boxes[0].select();
  send(toProgram.identify(d.serial, true));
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
    send(toProgram.changeIp(ipDlg.serial, ip, mask));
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
  send(toProgram.identify(serial, false));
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
// Service mode refused by the program because another page holds the device: nothing changed.
const NOTE_REFUSED = "Another page holds this device in service mode; nothing was changed. Close this dialog: once that page has closed, the device can be taken over here.";
// A step the program names as failed: the bar's text, and the note's.
const FAILED_STEP = {
  service: ["Nothing was sent", "This page has not put the device in service mode."],
  image: ["Nothing was sent", "The firmware image cannot be used: see the lines below."],
  switch: ["Switch reconfiguration failed", "The new firmware is on the device, but its switch was not brought in line: see the lines below."],
  ending: ["Nothing was sent", "KelvaWebSrv is ending (asked in its console) and takes no new firmware command."],
};

// The open firmware dialog: { serial, name, version (the device's, as the dialog shows it),
// serviceIp, phase, listed (the images have come), images ([{ file, version }], newest first),
// chosen (the chosen image's file name, or null), width, text (the bar's), stepLog, notes,
// adding (an image is being brought in) }; null when closed.
let frmwDlg = null;
let optionElems = []; // the drawn options of frmwDlg.images, in their order

function frmwDialog() {
  return document.querySelector(".modalFrmw");
}

function updateButton() {
  return document.getElementById("btn-getFrmwSub");
}

function closeFrmwMark() {
  return document.getElementById("close-frmw");
}

function fileList() {
  return document.getElementById("FrmwFiles");
}

function chosenImage(d) {
  return d.images.find((i) => i.file === d.chosen) || null;
}

function closeLocked(d) {
  return d.phase === "updating" || d.phase === "locked";
}

function canUpdate(d) {
  return (d.phase === "ready" || d.phase === "failed") && chosenImage(d) !== null && !d.adding;
}

// Whether the open dialog takes an image now: not while an update runs or one is being added.
function frmwTakesImage() {
  const d = frmwDlg;
  return !!d && !d.adding && d.listed && !closeLocked(d);
}

// An image as the list's trigger shows it: its file name for a type the page does not know,
// else its version.
function imageLabel(d, image) {
  return knownType(typeCodeOf(d.serial)) ? image.version : image.file;
}

function setProgress(width, text) {
  const bar = document.getElementById("frmwProgress");
  bar.style.width = width;
  bar.textContent = NBSP + text;
  const track = bar.parentElement;
  track.setAttribute("aria-valuenow", String(parseInt(width, 10) || 0));
  track.setAttribute("aria-valuetext", text);
}

// The image list: an option for each image (the list widens to the widest), newest first.
function drawImages(d) {
  const box = fileList();
  box.replaceChildren();
  optionElems = d.images.map((image) => {
    const opt = newOption(image.version + " " + NBSP + " " + NBSP + " (" + image.file + ")");
    box.appendChild(opt);
    fitOption(opt);
    opt.addEventListener("click", () => {
      if (frmwDlg !== d) return;
      d.chosen = image.file;
      renderFrmw();
    });
    return opt;
  });
}

// Draws the dialog from its state: the version, the chosen image, Update, the close mark, the
// bar, the failed step's lines and the note.
function renderFrmw() {
  const d = frmwDlg;
  if (!d) return;
  const locked = closeLocked(d);
  const chosen = chosenImage(d);
  document.getElementById("modalFrmwdevVersion").textContent = d.version;
  if (chosen) chooseOption(optionElems[d.images.indexOf(chosen)], imageLabel(d, chosen));
  else clearChoice(fileList());
  document.getElementById("btn-frmwAdd").disabled = !frmwTakesImage();
  const btn = updateButton();
  const can = canUpdate(d);
  if (!can && document.activeElement === btn) frmwDialog().focus(); // keep the keys in the dialog
  btn.disabled = !can;
  const mark = closeFrmwMark();
  mark.classList.toggle("disabled", locked);
  mark.setAttribute("aria-disabled", locked ? "true" : "false");
  let text = d.text;
  if (d.phase === "ready" && text === "0%" && d.listed && !d.images.length) text = BAR_NO_IMAGE;
  setProgress(d.width, text);
  showStepLog(document.getElementById("frmwLog"), d.phase === "failed" || d.phase === "noservice" ? d.stepLog : null);
  const note = document.getElementById("frmwNote");
  const noteText = d.notes.filter(Boolean).join("\n");
  note.classList.toggle("hide", noteText === "");
  if (note.textContent !== noteText) note.textContent = noteText;
}

// The images of a list answer this dialog offers: none older than the device unless the page was
// opened with ?downgrade=yes.
function takeImages(d, images) {
  d.images = newestFirst(images || [], d.version, downgrade);
  drawImages(d);
}

function btnFrmw_clic(dev) {
  if (dialogOpen()) return;
  openModalFrmw(dev);
}

function openModalFrmw(dev) {
  scans.stop();
  const d = {
    serial: dev.serial, name: dev.hostname, version: dev.version, serviceIp: "",
    phase: "entering", listed: false, images: [], chosen: null, width: "0%", text: BAR_ENTERING, stepLog: null, notes: [], adding: false,
  };
  frmwDlg = d;
  frmwFlow.files(typeCodeOf(d.serial)).then((images) => {
    if (frmwDlg !== d) return;
    takeImages(d, images);
    d.chosen = d.images.length ? d.images[0].file : null;
    d.listed = true;
    renderFrmw();
  });
  showType("modalFrmwdevType", d.serial);
  document.getElementById("modalFrmwdevName").textContent = d.name;
  document.getElementById("modalFrmwdevSerial").textContent = d.serial;
  const box = fileList();
  box.style.width = "";
  drawImages(d);
  const mark = logMark();
  frmwFlow.serviceMode(d.serial, true).then((r) => {
    if (frmwDlg !== d) return;
    if (r.ip === null) {
      d.phase = "noservice";
      d.text = r.refused ? capitalized(r.refused) : BAR_NO_SERVICE;
      if (r.refused) d.notes = [NOTE_REFUSED];
      d.stepLog = logSince(mark);
    } else {
      d.serviceIp = r.ip;
      d.phase = "ready";
      d.text = "0%";
    }
    renderFrmw();
  });
  renderFrmw();
  openModal(frmwDialog(), frmwDialog().querySelector(".select__trigger"), frmwKey, () => rowButton(d.serial, "firmware"));
}

// An image brought in while the dialog waits for a choice: the program keeps it, the list is
// asked for again, and the new image is chosen where it fits this device.
function addFrmwImage(file) {
  const d = frmwDlg;
  d.adding = true;
  d.notes = ["Adding " + file.name + "\u2026"];
  renderFrmw();
  addImage(file, typeCodeOf(d.serial)).then((r) => {
    if (frmwDlg !== d) return null;
    d.notes = [r.text];
    if (!r.added) return null;
    return frmwFlow.files(typeCodeOf(d.serial)).then((images) => {
      if (frmwDlg !== d || !images) return;
      takeImages(d, images);
      const offered = d.images.some((i) => i.file === r.file);
      d.chosen = offered ? r.file : d.images.length ? d.images[0].file : null;
      if (!offered) d.notes.push(r.file + " is not offered for this device: its version is older than the device's (see ?downgrade=yes).");
    });
  }).then(() => {
    if (frmwDlg !== d) return;
    d.adding = false;
    renderFrmw();
  });
}

function sendNewFrmwSub() {
  const d = frmwDlg;
  if (!d || !canUpdate(d)) return;
  const image = chosenImage(d);
  const from = d.version;
  d.phase = "updating";
  d.width = "0%";
  d.text = "Rebooting...";
  d.stepLog = null;
  d.notes = [];
  renderFrmw();
  const mark = logMark();
  frmwFlow.update(d.serviceIp, image.file, image.version, (p) => {
    if (frmwDlg !== d) return;
    d.width = p + "%";
    d.text = p === 100 && crossesSwitchBoundary(from, image.version, d.serial) ? BAR_SWITCH : p + "%";
    renderFrmw();
  }).then((result) => {
    if (frmwDlg !== d) return;
    d.notes = [switchLeftNote(result.switchLeft), ...result.switchFailed.map(switchFailedNote), sshNote(result.sshAnswering)];
    if (result.failed === "switch") {
      // The image is on the device all the same; sending it again would not cross 1.8.5 again.
      d.version = image.version;
      d.chosen = null;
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
    d.version = image.version;
    // the image is on the device: another update needs a new choice (no second flash by Enter)
    d.chosen = null;
    confirmFrmw(d, image.version);
    trace("Disable close and update for 15s", new Date().toLocaleTimeString());
    renderFrmw();
    setTimeout(() => {
      if (frmwDlg !== d) return;
      d.phase = "ready";
      trace("Enable close and update", new Date().toLocaleTimeString());
      renderFrmw();
    }, 15000);
  });
}

// The lines of the failed step: for the switch, those after the transfer's end ("Frmw Update:
// Success", or "Frmw Update: Success (3 blocks sent again)").
const TRANSFER_END = / Frmw Update: Success( \(\d+ blocks? sent again\))?$/;

function stepLines(lines, step) {
  if (step !== "switch") return lines;
  const end = lines.findLastIndex((l) => TRANSFER_END.test(l));
  return lines.slice(end + 1);
}

// The only switch the reconfiguration changes; the program leaves every other as it was.
const TPLINK_MODEL = "T2500G-10TS 1.0";

function switchLeftNote(left) {
  const notes = [];
  const other = left.filter((s) => !s.noModelLetter);
  if (other.length) {
    const which = other.map((s) => (s.model === null ? "unknown model" : s.model) + " at " + s.ip).join(", ");
    notes.push((other.length > 1 ? "Switches " : "Switch ") + which + " left as " + (other.length > 1 ? "they were" : "it was") +
      ": the reconfiguration is for " + TPLINK_MODEL + " only.");
  }
  left.filter((s) => s.noModelLetter).forEach((s) => notes.push("The switch at " + s.ip +
    " was left as it was: the device's serial has no model letter (it was never programmed), so no switch script fits it."));
  return notes.join("\n");
}

// A switch that did not take its script, in the program's words: the step and why.
function switchFailedNote(f) {
  return "Switch " + f.ip + " failed at " + f.step + ": " + f.reason + ".";
}

// The switches whose SSH server answered after an upgrade. Whether one took the service key
// cannot be seen from here: only that its server answers.
function sshNote(ips) {
  if (!ips.length) return "";
  return (ips.length > 1 ? "SSH servers answering at " : "SSH server answering at ") + ips.join(" and ") + ".";
}

function capitalized(text) {
  const t = String(text);
  return t.charAt(0).toUpperCase() + t.slice(1);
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
  trace("closeModalFrmw: classes: " + closeFrmwMark().className);
  const d = frmwDlg;
  if (d && closeLocked(d)) {
    trace("Not closing");
    return;
  }
  if (!d) return;
  frmwDlg = null;
  optionElems = [];
  setSelectOpen(fileList().closest(".select"), false);
  closeModal(frmwDialog());
  frmwFlow.serviceMode(d.serial, false); // its answer, if any, ends the request and nothing more
  scans.start();
}

function frmwKey(evt) {
  if (evt.key === "Enter") {
    if (!frmwDlg || !canUpdate(frmwDlg)) return false;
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
  if (ipDlg) send(toProgram.identify(ipDlg.serial, false));
  if (frmwDlg) send(toProgram.serviceMode(frmwDlg.serial, false));
}

// `devices`: the device list's model; `rows`: its view, whose rows in `box` have the buttons that
// open the dialogs.
export function wireDialogs(devices, rows, box) {
  list = devices;
  view = rows;
  createSettingEvents(box, view, { ip: btnIp_clic, frmw: btnFrmw_clic, identify: btnIdent_clic });
  document.getElementById("close-ip").addEventListener("click", closeModalIP);
  document.getElementById("btn-getIpSub").addEventListener("click", sendNewIPSub);
  document.getElementById("close-frmw").addEventListener("click", closeModalFrmw);
  document.getElementById("btn-getFrmwSub").addEventListener("click", sendNewFrmwSub);
  wireImageInput(frmwDialog(), document.getElementById("btn-frmwAdd"), document.getElementById("frmwAddFile"), addFrmwImage, frmwTakesImage);
}
