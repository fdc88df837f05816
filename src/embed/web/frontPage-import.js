// Firmware images brought in from the page: "Add image…" in a dialog, or a file dropped onto it,
// goes to the program (a POST to "/frmw"), which checks it, names it from its marker and keeps it
// in its folder of images. The program decides; the page says in words what happened.

const LIMIT = 16 * 1024 * 1024;

function post(bytes, type, replace) {
  const q = new URLSearchParams();
  if (type) q.set("type", type);
  if (replace) q.set("replace", "yes");
  const query = q.toString();
  return fetch("/frmw" + (query ? "?" + query : ""), {
    method: "POST", body: bytes, cache: "no-store", headers: { "Content-Type": "application/octet-stream" },
  }).then((r) => r.json().catch(() => null).then((json) => ({ status: r.status, json: json })),
    () => ({ status: 0, json: null }));
}

// Sends `file` (a File) for a device of type code `type` ("" for any model), asking first before
// an image of the same name and other content is replaced. Resolves with { added, file, model,
// version, text }: `added` when the image is in the folder now (new, replaced or there already).
export async function addImage(file, type) {
  if (file.size > LIMIT) return { added: false, text: "Not added: " + file.name + " is larger than 16 MiB." };
  const bytes = await file.arrayBuffer();
  let a = await post(bytes, type, false);
  if (a.status === 409 && a.json) {
    if (!window.confirm("Replace " + a.json.File + "?")) return { added: false, text: a.json.File + " was kept as it was." };
    a = await post(bytes, type, true);
  }
  const j = a.json;
  if (!j || typeof j.Result !== "string") {
    return { added: false, text: a.status === 403 ? "Not added: the program refused the request." : "Not added: no answer from the program." };
  }
  const done = (text) => ({ added: true, file: String(j.File), model: String(j.Model), version: String(j.Version), text: text });
  switch (j.Result) {
    case "added": return done("Added " + j.File + " (" + j.Model + " " + j.Version + ").");
    case "replaced": return done("Replaced " + j.File + " (" + j.Model + " " + j.Version + ").");
    case "same": return done(j.File + " is there already.");
    default: return { added: false, text: "Not added: " + String(j.Reason || "the program refused it") + "." };
  }
}

const carriesFiles = (evt) => !!evt.dataTransfer && Array.from(evt.dataTransfer.types || []).includes("Files");

// `dialog` takes an image from its "Add image…" `button` (through the file `input`) and from a
// file dropped onto it; `onFile(file)` gets it, when `open()` says the dialog takes one now.
export function wireImageInput(dialog, button, input, onFile, open) {
  button.addEventListener("click", () => { if (open()) input.click(); });
  input.addEventListener("change", () => {
    const f = input.files && input.files[0];
    input.value = "";
    if (f && open()) onFile(f);
  });
  dialog.addEventListener("dragover", (evt) => {
    if (!carriesFiles(evt) || !open()) return;
    evt.preventDefault();
    evt.dataTransfer.dropEffect = "copy";
    dialog.classList.add("drop-target");
  });
  dialog.addEventListener("dragleave", (evt) => {
    if (!dialog.contains(evt.relatedTarget)) dialog.classList.remove("drop-target");
  });
  dialog.addEventListener("drop", (evt) => {
    dialog.classList.remove("drop-target");
    if (!carriesFiles(evt)) return;
    evt.preventDefault();
    const f = evt.dataTransfer.files[0];
    if (f && open()) onFile(f);
  });
}

// A file dropped anywhere else does not make the browser leave the page for it.
export function keepDroppedFiles() {
  for (const kind of ["dragover", "drop"]) {
    window.addEventListener(kind, (evt) => { if (carriesFiles(evt)) evt.preventDefault(); });
  }
}
