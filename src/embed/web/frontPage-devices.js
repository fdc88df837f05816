// The device list's view: the rows of the list's model (frontPage-list.js), drawn from it and
// brought up to date as it tells of its changes; the row buttons; the filter box with its
// "shown n of N" and the column headings that sort; the list's export as CSV. Texts that come
// from devices (host names, serials, versions, addresses) go in as text, never as markup.
//
// A site may have a thousand devices. New rows are copies of a finished row of the same look,
// whose texts are then set, and they go into the page once a frame, together; rows away from the
// top of the list stay plain (their texts without buttons) until they come near the screen.
import { csvText, localStamp, macText, maskText, nameSafe, typeCodeOf } from "./frontPage-net.js";
import { deviceList, knownType, sameAddress, typeLook } from "./frontPage-list.js";
import { SORT_COLUMNS } from "./frontPage-filter.js";
import { NBSP, downloadText, el } from "./frontPage-ui.js";

const badgeTemplates = {};

// The badge of a serial's type, or the text "undefined" for a type the page does not know; the
// badge begins with a non-breaking space unless `bare`.
export function typeBadge(serial, bare) {
  const code = typeCodeOf(serial);
  const look = typeLook(code);
  if (look === null) return document.createTextNode("undefined");
  const key = bare ? code + " " : code;
  if (!badgeTemplates[key]) {
    const b = el("b", "dev-badge", (bare ? "" : NBSP) + look[0]);
    b.appendChild(el("sup", look[1] === "x" ? "sup-x" : "", look[1]));
    badgeTemplates[key] = b;
  }
  return badgeTemplates[key].cloneNode(true);
}

// ------------------------------------------------------------------ a row

// The wrench on the address and firmware buttons. The style sheet draws it (a vector drawing
// used as a mask, filled in the colour of `monkey_wrench` or `monkey_wrench_hi`): a row then
// costs a few plain elements instead of a vector graphic each.
const WRENCH_HTML = '<span class="svg" aria-hidden="true"><span class="monkey_wrench"></span></span>';

// New rows and buttons are copies of these, made once.
let wrenchTemplate = null;
let rowTemplate = null;
const CELL_COLS = ["col1", "col2", "col3", "col4", "col6", "col7", "col8", "col9", "col10"];
// Positions of the cells in a row.
const C2 = 1, C3 = 2, C4 = 3, C6 = 4, C7 = 5, C8 = 6, C9 = 7, C10 = 8;

function rowButton(className, label) {
  const btn = el("button", className);
  btn.type = "button";
  btn.setAttribute("aria-label", label);
  return btn;
}

function wrenchButton(label) {
  if (!wrenchTemplate) {
    wrenchTemplate = rowButton("setting", "");
    wrenchTemplate.innerHTML = WRENCH_HTML;
  }
  const btn = wrenchTemplate.cloneNode(true);
  btn.setAttribute("aria-label", label);
  return btn;
}

function identifyButton(serial, on) {
  const btn = rowButton(on ? "setting identify setting_on" : "setting identify", "Identify " + serial);
  btn.textContent = "i";
  btn.setAttribute("aria-pressed", on ? "true" : "false");
  return btn;
}

// The look of an identify button: on or off.
function setIdentifyLook(btn, on) {
  btn.classList.toggle("setting_on", on);
  btn.setAttribute("aria-pressed", on ? "true" : "false");
}

// The usual address shapes (four octets, with or without the mask length) as copies of a
// template whose elements then take their texts; any other shape element by element.
const addressTemplates = {};

function fillAddress(cell, m) {
  const p = m.parts;
  const shape = p.length >> 1; // how many parts
  if (shape === 7 || shape === 9) {
    if (!addressTemplates[shape]) {
      const t = el("template");
      t.innerHTML = shape === 7 ? "<a></a>.<a></a>.<a></a>.<a></a>" : "<a></a>.<a></a>.<a></a>.<a></a> /<a></a>";
      addressTemplates[shape] = t.content;
    }
    const copy = addressTemplates[shape].cloneNode(true);
    const anchors = copy.children;
    for (let i = 0, k = 0; i < p.length; i += 4, k++) {
      anchors[k].textContent = p[i];
      if (p[i + 1]) anchors[k].className = "iperr";
    }
    cell.replaceChildren(copy);
    return;
  }
  cell.replaceChildren();
  for (let i = 0; i < p.length; i += 2) {
    cell.appendChild(p[i + 1] === null ? document.createTextNode(p[i]) : el("a", p[i + 1] ? "iperr" : "", p[i]));
  }
}

function fillButtonCell(cell, btn) {
  cell.replaceChildren();
  if (btn) cell.appendChild(btn);
}

function ipButtonFor(m) {
  return m.ipButton ? wrenchButton("Change IP of " + m.serial) : null;
}

function frmwButtonFor(m) {
  return m.frmwButton ? wrenchButton("Update firmware of " + m.serial) : null;
}

function identifyButtonFor(m) {
  return m.identifyButton ? identifyButton(m.serial, m.identify) : null;
}

// A new row, element by element: a wrapper element holding the device element with its nine
// cells.
function buildRow(m) {
  if (!rowTemplate) {
    rowTemplate = el("div");
    const r = el("div", "row handledDevice");
    CELL_COLS.forEach((col) => r.appendChild(el("div", "cell " + col)));
    rowTemplate.appendChild(r);
  }
  const wrapper = rowTemplate.cloneNode(true);
  const c = wrapper.firstElementChild.children;
  c[0].appendChild(typeBadge(m.serial));
  c[C2].textContent = m.hostname;
  c[C2].title = m.hostname;
  fillButtonCell(c[C3], ipButtonFor(m));
  fillAddress(c[C4], m);
  fillButtonCell(c[C6], frmwButtonFor(m));
  c[C7].textContent = m.version;
  c[C8].textContent = m.serial;
  fillButtonCell(c[C9], identifyButtonFor(m));
  c[C10].textContent = "1";
  return wrapper;
}

// What a row looks like apart from its texts: the type badge, the buttons and the identify
// state, the address's shape and error marks. Rows of one look are copies of one finished row;
// null for an address of an unusual shape, whose row is made element by element.
function lookOf(m) {
  const p = m.parts;
  const n = p.length >> 1;
  if (n !== 7 && n !== 9) return null;
  const code = typeCodeOf(m.serial);
  let key = (knownType(code) ? code : "?") + (m.ipButton ? "1" : "0") + (m.frmwButton ? "1" : "0") +
    (m.identifyButton ? (m.identify ? "2" : "1") : "0") + n;
  for (let i = 1; i < p.length; i += 4) key += p[i] ? "1" : "0";
  return key;
}

const finishedRows = new Map(); // look -> a finished row of that look

// Gives an element whose text a copy will set a text node, empty if need be.
function withText(elem) {
  if (!elem.firstChild) elem.appendChild(document.createTextNode(""));
}

// A new row for a device: a copy of a finished row of its look, whose text nodes then take the
// device's texts.
function newRow(m) {
  const look = lookOf(m);
  if (look === null) return buildRow(m);
  let proto = finishedRows.get(look);
  if (!proto) {
    proto = buildRow(m);
    const c = proto.firstChild.children;
    [c[C2], c[C7], c[C8]].concat(Array.from(c[C4].children)).forEach(withText);
    finishedRows.set(look, proto);
  }
  const wrapper = proto.cloneNode(true);
  let c = wrapper.firstChild.firstChild.nextSibling; // col2
  c.firstChild.data = m.hostname;
  c.title = m.hostname;
  c = c.nextSibling; // col3
  if (m.ipButton) c.firstChild.setAttribute("aria-label", "Change IP of " + m.serial);
  c = c.nextSibling; // col4: the address's elements and the texts between them
  for (let a = c.firstChild, i = 0; i < m.parts.length; i += 4) {
    a.firstChild.data = m.parts[i];
    a = a.nextSibling;
    if (a) a = a.nextSibling;
  }
  c = c.nextSibling; // col6
  if (m.frmwButton) c.firstChild.setAttribute("aria-label", "Update firmware of " + m.serial);
  c = c.nextSibling; // col7
  c.firstChild.data = m.version;
  c = c.nextSibling; // col8
  c.firstChild.data = m.serial;
  c = c.nextSibling; // col9
  if (m.identifyButton) c.firstChild.setAttribute("aria-label", "Identify " + m.serial);
  return wrapper;
}

// The address as one text, as a plain row shows it.
function addressPlain(m) {
  let t = "";
  for (let i = 0; i < m.parts.length; i += 2) t += m.parts[i];
  return t;
}

const plainRows = new Map(); // type code -> a plain row of that type

// A plain row: the device's texts in their cells (the type badge, the name, the address as one
// text, the version, the serial and the fresh mark), without the buttons and the address's
// elements of its own, which `fillRow` adds when the row comes near the screen. Find and copy
// reach a plain row as they reach a finished one.
function plainRow(m) {
  const code = typeCodeOf(m.serial);
  const key = knownType(code) ? code : "?";
  let proto = plainRows.get(key);
  if (!proto) {
    proto = buildRow(m);
    const c = proto.firstChild.children;
    [c[C2], c[C3], c[C4], c[C6], c[C7], c[C8], c[C9]].forEach((cell) => cell.replaceChildren());
    c[C2].removeAttribute("title");
    plainRows.set(key, proto);
  }
  // the cells' texts go in as new text nodes, which the script never holds
  const wrapper = proto.cloneNode(true);
  const c = wrapper.firstChild.children;
  c[C2].textContent = m.hostname; // (its title comes with the buttons)
  c[C4].textContent = addressPlain(m);
  c[C7].textContent = m.version;
  c[C8].textContent = m.serial;
  return wrapper;
}

// Gives a plain row its buttons, the address's elements and the name's title.
function fillRow(wrapper, m) {
  const c = wrapper.firstChild.children;
  c[C2].title = m.hostname;
  fillButtonCell(c[C3], ipButtonFor(m));
  fillAddress(c[C4], m);
  fillButtonCell(c[C6], frmwButtonFor(m));
  fillButtonCell(c[C9], identifyButtonFor(m));
}

// Brings a row (`o` the device it shows; `full`: finished, not plain) to what the device `m`
// shows now, touching only what changed.
function patchRow(wrapper, full, o, m) {
  const c = wrapper.firstChild.children;
  if (m.hostname !== o.hostname) {
    c[C2].textContent = m.hostname;
    if (full) c[C2].title = m.hostname;
  }
  if (m.version !== o.version) c[C7].textContent = m.version;
  const sameAddr = sameAddress(m, o);
  if (!full) {
    if (!sameAddr) c[C4].textContent = addressPlain(m);
    return;
  }
  if (m.ipButton !== o.ipButton) fillButtonCell(c[C3], ipButtonFor(m));
  if (!sameAddr) fillAddress(c[C4], m);
  if (m.frmwButton !== o.frmwButton) fillButtonCell(c[C6], frmwButtonFor(m));
  if (m.identifyButton !== o.identifyButton) {
    fillButtonCell(c[C9], identifyButtonFor(m));
  } else if (m.identifyButton && m.identify !== o.identify) {
    setIdentifyLook(c[C9].firstChild, m.identify);
  }
}

// The row of a judged device (judge of frontPage-list.js), apart from any list.
export function rowOf(device) {
  return newRow(device);
}

// ------------------------------------------------------------------ the list

// Rows this near the top of what the list shows are finished as they come; the others are plain
// until they come near the screen (a row is 30 pixels high: two screens' worth).
const TOP_ROWS = 60;

// The view of a device list in the container `box`: `entries()` gives the list's entries in their
// order. `lazy`: rows away from the top of the list stay plain until they come near the screen
// (the page's own list); otherwise every row is finished at once. `onCounts()`, when given, is
// called at most once a frame after the number of devices, or of those shown, may have changed.
//
// What an entry's row is, in the entry's `drawn`: { row (the wrapper element), full (finished,
// not plain), placed (in `box`), freshText (the text node of the fresh mark), device (what the
// row shows) }. Rows of new entries are made, and new rows and rows that move go into `box`, once
// a frame, together, or at once when something needs a row; every other change is drawn at once.
export function listView(box, entries, lazy, onCounts) {
  let framePending = false;
  let unplaced = false; // an entry has no row yet, or its row is not in `box`
  let counted = true; // onCounts() has seen the list as it is
  let topStale = false; // which rows are near the top may have changed
  const ofWrapper = new WeakMap(); // wrapper element -> entry
  const near = lazy ? new IntersectionObserver((seen) => {
    seen.forEach((s) => {
      if (s.isIntersecting) finish(ofWrapper.get(s.target));
    });
  }, { rootMargin: "100% 0px" }) : null;

  function draw(e, full) {
    const row = full ? newRow(e.device) : plainRow(e.device);
    const freshText = row.firstChild.lastChild.firstChild;
    if (!e.fresh) freshText.data = "0";
    if (!e.shown) row.hidden = true;
    e.drawn = { row: row, full: full, placed: false, freshText: freshText, device: e.device };
    ofWrapper.set(row, e);
    if (!full) near.observe(row);
  }

  // Finishes a plain row.
  function finish(e) {
    if (!e || !e.drawn || e.drawn.full) return;
    e.drawn.full = true;
    fillRow(e.drawn.row, e.drawn.device);
    near.unobserve(e.drawn.row);
  }

  // Finishes the plain rows among the first TOP_ROWS rows the filter shows.
  function finishTop() {
    topStale = false;
    if (!near) return;
    const order = entries();
    let n = 0;
    for (let i = 0; i < order.length && n < TOP_ROWS; i++) {
      if (!order[i].shown) continue;
      finish(order[i]);
      n++;
    }
  }

  // Rows for the entries that have none: finished near the top of what the list shows.
  function drawNew() {
    let shownAt = 0;
    for (const e of entries()) {
      if (!e.drawn) draw(e, !near || shownAt < TOP_ROWS);
      if (e.shown) shownAt++;
    }
  }

  function nextFrame() {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      place();
      if (!counted && onCounts) onCounts();
      counted = true;
    });
  }

  // Makes the rows the entries lack and puts the rows not in `box` yet into their places; rows
  // that go in side by side go in together.
  function place() {
    if (!unplaced) return;
    unplaced = false;
    drawNew();
    const order = entries();
    let run = []; // rows that go in before `next`, last first
    let next = null;
    const putRun = () => {
      if (!run.length) return;
      run.reverse();
      if (next) next.before(...run);
      else box.append(...run);
      run = [];
    };
    for (let i = order.length - 1; i >= 0; i--) {
      const d = order[i].drawn;
      if (d.placed) {
        putRun();
        next = d.row;
        continue;
      }
      d.placed = true;
      run.push(d.row);
    }
    putRun();
    finishTop();
  }

  function unplace() {
    unplaced = true;
    nextFrame();
  }

  return {
    // what the list tells
    added: unplace,
    changed: (e) => {
      const d = e.drawn;
      if (!d) return;
      patchRow(d.row, d.full, d.device, e.device);
      d.device = e.device;
    },
    freshened: (e) => {
      if (e.drawn) e.drawn.freshText.data = e.fresh ? "1" : "0";
    },
    removed: (e) => {
      const d = e.drawn;
      if (!d) return;
      if (!d.full) near.unobserve(d.row);
      d.row.remove();
    },
    moved: (e) => {
      if (e.drawn) {
        e.drawn.row.remove();
        e.drawn.placed = false;
      }
      unplace();
    },
    shownChanged: (e) => {
      if (e.drawn) e.drawn.row.hidden = !e.shown;
      topStale = true;
    },
    reordered: () => {
      drawNew();
      const order = entries();
      order.forEach((e) => { e.drawn.placed = true; });
      unplaced = false;
      box.replaceChildren(...order.map((e) => e.drawn.row));
      finishTop();
    },
    countsChanged: () => {
      if (topStale) finishTop();
      counted = false;
      if (onCounts) nextFrame();
    },
    // Makes and puts in the rows that wait for the next frame now.
    place: place,
    // The row button of an entry, "address" or "firmware", finished; null when the row has none.
    button: (e, which) => {
      if (!e.drawn) place();
      if (!e.drawn) return null;
      finish(e);
      return e.drawn.row.firstChild.children[which === "address" ? C3 : C6].querySelector(".setting");
    },
    // The entry of the row that holds `elem`, or null.
    entryAt: (elem) => {
      const dev = elem.closest(".handledDevice");
      return (dev && ofWrapper.get(dev.parentElement)) || null;
    },
  };
}

// A device list (deviceList of frontPage-list.js) judging answers against the network that
// `ipNetOf()` gives at the time, drawn in `box` (listView above; `onCounts(list)`): { list, view,
// clear(), add(device) }, clear and add for the program's "discoveryClear" and "discoveryAdd".
// The rows waiting for the next frame go in before a scan begins.
export function shownList(box, ipNetOf, lazy, onCounts) {
  let list = null;
  const view = listView(box, () => list.entries(), lazy, onCounts ? () => onCounts(list) : null);
  list = deviceList(ipNetOf, view);
  return {
    list: list,
    view: view,
    clear: () => {
      view.place();
      list.clear();
    },
    add: (device) => list.add(device),
  };
}

// ------------------------------------------------------------------ row buttons

// The row buttons of the list in `box`, for all rows, present and future: `on.ip(device)`,
// `on.frmw(device)` and `on.identify(device)` for the address button, the firmware button and
// the identify button (`view.entryAt` gives a button's entry). A click is taken before the
// elements inside the button see it and goes no further; the wrench lights up while the pointer
// is over its button or the button has the focus.
export function createSettingEvents(box, view, on) {
  box.addEventListener("click", (evt) => {
    const btn = settingOf(evt.target);
    if (!btn) return;
    evt.stopPropagation();
    const e = view.entryAt(btn);
    if (!e) return;
    if (btn.classList.contains("identify")) on.identify(e.device);
    else if (btn.closest(".col3")) on.ip(e.device);
    else if (btn.closest(".col6")) on.frmw(e.device);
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

// ------------------------------------------------------------------ the list's controls

// The filter box and its "shown n of N", and the column headings that sort: a click sorts by
// the column, a second click the other way round.
export function wireListControls(list) {
  const box = document.getElementById("devFilter");
  box.addEventListener("input", () => list.setFilter(box.value));
  const heads = Array.from(document.querySelectorAll(".head-row .sort-head"));
  heads.forEach((btn) => {
    const column = SORT_COLUMNS[btn.closest(".cell").classList[1]];
    const title = btn.textContent;
    btn.addEventListener("click", () => {
      const now = list.sortedBy();
      list.setSort(column, now.column === column ? !now.descending : false);
      const sorted = list.sortedBy();
      heads.forEach((h) => {
        const mine = h === btn;
        h.classList.toggle("sorted-asc", mine && !sorted.descending);
        h.classList.toggle("sorted-desc", mine && sorted.descending);
        if (mine) h.setAttribute("aria-label", title + ", sorted " + (sorted.descending ? "descending" : "ascending"));
        else h.removeAttribute("aria-label");
      });
    });
  });
  showCounts(list);
}

// "shown n of N" beside the filter box.
export function showCounts(list) {
  const [shown, all] = list.counts();
  document.getElementById("devShown").textContent = "shown " + shown + " of " + all;
}

// ------------------------------------------------------------------ export

const EXPORT_HEAD = ["Type", "Name", "Address", "Mask", "Version", "Serial", "MACs"];

// The device list as shown (the devices the filter shows, in the list's order), as a CSV file
// named after the interface and the time.
export function exportCsv(list, ifaceName) {
  const rows = list.devices(true).map((d) =>
    [typeCodeOf(d.serial), d.hostname, d.ip, maskText(d.maskBytes), d.version, d.serial, d.macs.map(macText).join(" ")]);
  const name = "kelva-devices_" + nameSafe(ifaceName) + "_" + localStamp(new Date(), true) + ".csv";
  downloadText(name, csvText([EXPORT_HEAD].concat(rows)), "text/csv;charset=utf-8");
}
