// The activity log: the program's log lines, as its console has them, pushed to the page after
// "logSubscribe". The page keeps the newest ACTIVITY_KEPT; a line's number counts every line
// since the page loaded, so that a step can take the lines written while it ran (logMark,
// logSince).
import { el } from "./frontPage-ui.js";

const ACTIVITY_KEPT = 2000;
const activity = { lines: [], total: 0, shown: 0, pending: false, open: false };

export function onLogLine(line) {
  if (typeof line !== "string") return;
  activity.lines.push(line);
  activity.total++;
  if (activity.lines.length > ACTIVITY_KEPT) activity.lines.splice(0, activity.lines.length - ACTIVITY_KEPT);
  if (activity.open && !activity.pending) {
    activity.pending = true;
    requestAnimationFrame(renderActivity);
  }
}

export function logMark() {
  return activity.total;
}

// The lines written since logMark() gave `mark` (those the page still keeps).
export function logSince(mark) {
  const first = activity.total - activity.lines.length;
  return activity.lines.slice(Math.max(0, mark - first));
}

// Adds the lines that came since the last drawing; keeps the view at the newest line when it
// was there.
function renderActivity() {
  activity.pending = false;
  const box = document.getElementById("activityLines");
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  const first = activity.total - activity.lines.length;
  const from = Math.max(activity.shown, first);
  const frag = document.createDocumentFragment();
  for (let n = from; n < activity.total; n++) frag.appendChild(el("div", "activity-line", activity.lines[n - first]));
  box.appendChild(frag);
  activity.shown = activity.total;
  while (box.childElementCount > ACTIVITY_KEPT) box.firstElementChild.remove();
  if (atEnd) box.scrollTop = box.scrollHeight;
}

function toggleActivity() {
  const open = (activity.open = !activity.open);
  const toggle = document.getElementById("activityToggle");
  toggle.setAttribute("aria-expanded", open ? "true" : "false");
  const box = document.getElementById("activityLines");
  box.classList.toggle("hide", !open);
  if (open) {
    box.replaceChildren();
    activity.shown = 0;
    renderActivity();
    box.scrollTop = box.scrollHeight;
  }
}

export function wireActivity() {
  document.getElementById("activityToggle").addEventListener("click", toggleActivity);
}
