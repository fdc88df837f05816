// Small pieces of the page that every part uses: making elements, the drop-down lists (the
// interface list and the firmware dialog's version list), the box of a failed step's log lines,
// downloads, and the page's address options.

export const NBSP = "\u00a0";

// true when the page's address has "downgrade=yes": older images are offered as well.
export const downgrade = new URLSearchParams(window.location.search).getAll("downgrade").includes("yes");

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// An element with attributes.
export function el2(tag, className, text, attrs) {
  const e = el(tag, className, text);
  if (attrs) Object.keys(attrs).forEach((k) => e.setAttribute(k, attrs[k]));
  return e;
}

// ------------------------------------------------------------------ drop-down lists

// Makes `option` the chosen one of its list and shows `text` in the list's trigger.
export function chooseOption(option, text) {
  const box = option.parentElement;
  clearChoice(box);
  option.classList.add("selected");
  option.setAttribute("aria-selected", "true");
  box.closest(".select").querySelector(".select__trigger span").textContent = text;
}

// Takes the choice off a list: no option chosen, an empty trigger.
export function clearChoice(box) {
  Array.from(box.children).forEach((o) => {
    o.classList.remove("selected");
    o.setAttribute("aria-selected", "false");
  });
  box.closest(".select").querySelector(".select__trigger span").textContent = "";
}

// A new option of a drop-down list, with the identity that list navigation by keyboard needs.
let optionCount = 0;
export function newOption(text) {
  const opt = el("div", "custom-option", text);
  opt.id = "opt" + ++optionCount;
  opt.setAttribute("role", "option");
  opt.setAttribute("aria-selected", "false");
  return opt;
}

// Widens the list box when the new option is wider than it, then lets the option fill its line.
export function fitOption(option) {
  const box = option.parentElement;
  option.style.display = "inline-block";
  const w = option.getBoundingClientRect().width;
  if (w > box.getBoundingClientRect().width) box.style.width = Math.ceil(w) + "px";
  option.style.display = "";
}

// Drop-down lists: a click toggles a list, a click outside closes it. From the keyboard, on the
// list's trigger: Space or an arrow opens it, the arrows move through the options, Enter or
// Space chooses one, Escape closes the list (and only the list), Tab leaves it closed. Enter on
// a closed list is the dialog's.
export function setSelectOpen(s, open) {
  s.classList.toggle("open", open);
  const trigger = s.querySelector(".select__trigger");
  trigger.setAttribute("aria-expanded", open ? "true" : "false");
  if (!open) {
    trigger.removeAttribute("aria-activedescendant");
    s.querySelectorAll(".custom-option.active").forEach((o) => o.classList.remove("active"));
  }
}

function setActiveOption(s, opt) {
  s.querySelectorAll(".custom-option.active").forEach((o) => o.classList.remove("active"));
  if (!opt) return;
  opt.classList.add("active");
  opt.scrollIntoView({ block: "nearest" });
  s.querySelector(".select__trigger").setAttribute("aria-activedescendant", opt.id);
}

// A key on a list's trigger; true when the list took it.
export function selectKey(evt) {
  const trigger = evt.target.closest ? evt.target.closest(".select__trigger") : null;
  if (!trigger) return false;
  const s = trigger.closest(".select");
  const options = Array.from(s.querySelectorAll(".custom-option"));
  const open = s.classList.contains("open");
  const active = s.querySelector(".custom-option.active") || s.querySelector(".custom-option.selected");
  const at = options.indexOf(active);
  const key = evt.key;
  if (!open && (key === " " || key === "ArrowDown" || key === "ArrowUp")) {
    setSelectOpen(s, true);
    setActiveOption(s, active || options[0]);
  } else if (open && (key === "ArrowDown" || key === "ArrowUp")) {
    const next = options[Math.max(0, Math.min(options.length - 1, at + (key === "ArrowDown" ? 1 : -1)))];
    setActiveOption(s, next);
  } else if (open && (key === "Enter" || key === " ")) {
    if (active) active.click(); // chooses it; the click reaches the list, which closes
    else setSelectOpen(s, false);
  } else if (open && key === "Escape") {
    setSelectOpen(s, false);
  } else if (open && key === "Tab") {
    setSelectOpen(s, false);
    return false;
  } else {
    return false;
  }
  evt.preventDefault();
  evt.stopPropagation();
  return true;
}

export function wireDropDowns() {
  const selects = document.querySelectorAll(".select");
  selects.forEach((s) => {
    s.addEventListener("click", () => setSelectOpen(s, !s.classList.contains("open")));
  });
  window.addEventListener("click", (evt) => {
    selects.forEach((s) => {
      if (!s.contains(evt.target)) setSelectOpen(s, false);
    });
  });
}

// ------------------------------------------------------------------ other pieces

// Shows the log lines of a failed step in `box` (a pre element), or hides it for null.
export function showStepLog(box, lines) {
  if (!box) return;
  const text = lines === null || lines === undefined ? null : lines.length ? lines.join("\n") : "(the program logged nothing during this step)";
  box.classList.toggle("hide", text === null);
  box.tabIndex = text === null ? -1 : 0; // it may scroll: the keyboard must reach it
  if (text !== null && box.textContent !== text) box.textContent = text;
}

export function downloadText(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type: type }));
  const a = el("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ------------------------------------------------------------------ the page's console notes

// What the page notes about its own course (the connection's events, the firmware dialog's
// locks) goes to the browser's console: the lines a technician's support asks for when a page
// misbehaves. They are the page's only console lines.
export function trace(...args) {
  console.log(...args);
}
