// The page's dialogs share this: one open at a time; while it is open the rest of the page is
// inert, focus moves into it and, when it closes, back to where the dialog says; Enter and
// Escape go to the open dialog only.
import { selectKey } from "./frontPage-ui.js";

// The open dialog: { dialog, onKey(evt) -> whether it acted, returnFocus() -> element or null },
// or null.
let open = null;
const inerted = [];

export function dialogOpen() {
  return open !== null;
}

// Shows `dialog` over the inert page and puts the focus on `focusTarget`.
export function openModal(dialog, focusTarget, onKey, returnFocus) {
  open = { dialog: dialog, onKey: onKey, returnFocus: returnFocus };
  const banner = document.getElementById("connBanner");
  Array.from(document.body.children).forEach((child) => {
    if (child === dialog || child === banner || child.inert) return;
    child.inert = true;
    inerted.push(child);
  });
  dialog.classList.add("show-modal");
  focusTarget.focus();
}

// Hides the open dialog, makes the page live again and gives the focus back.
export function closeModal(dialog) {
  dialog.classList.remove("show-modal");
  inerted.splice(0).forEach((child) => { child.inert = false; });
  const back = open && open.dialog === dialog ? open.returnFocus : null;
  open = null;
  const target = back ? back() : null;
  if (target) target.focus();
}

function isButton(elem) {
  return elem instanceof HTMLButtonElement;
}

// Enter and Escape act only in the open dialog, on the element that has the focus there (or on
// the page itself, when the focus has left a control that was disabled). Enter on a button is
// the button's own. A key that is acted on goes no further.
function onKey(evt) {
  if (selectKey(evt)) return;
  if (!open) return;
  const t = evt.target;
  if (t !== document.body && t !== document.documentElement && !open.dialog.contains(t)) return;
  if (evt.key === "Enter" && isButton(t)) return;
  if (open.onKey(evt)) {
    evt.preventDefault();
    evt.stopPropagation();
  }
}

export function wireModal() {
  document.addEventListener("keydown", onKey, true);
}
