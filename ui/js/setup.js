// The first-run screen: while the outside programs are set up it covers the window with one row
// per tool, fed by the "tools" events, and gives way to the page once the tools are ready, or shows
// the setup's error with "Try again".

// Tool id -> its row: { row, label, value, fill }. Rows stay for the page's life; a later attempt
// updates them by id.
const setupRows = new Map();

function setupRow(id) {
  let r = setupRows.get(id);
  if (!r) {
    const label = el("b");
    const value = el("span");
    const barFill = el("i");
    const row = el("div", { class: "tool-row" }, el("div", null, label, value), el("div", { class: "bar" }, barFill));
    r = { row, label, value, fill: barFill };
    setupRows.set(id, r);
    $("#setupTools").append(row);
  }
  return r;
}

const SETUP_PHASE_TEXT = { done: "Ready", verify: "Checking…", install: "Installing…" };

function onToolProgress(p) {
  const r = setupRow(p.id);
  r.label.textContent = p.name + " " + p.version;
  const percent = p.total ? Math.min(100, (p.received * 100) / p.total) : 0;
  r.fill.style.width = (p.phase === "done" ? 100 : percent) + "%";
  r.row.classList.toggle("done", p.phase === "done");
  r.value.textContent =
    SETUP_PHASE_TEXT[p.phase] ?? fmtBytes(p.received) + (p.total ? " / " + fmtBytes(p.total) : "");
}

// A setup that ended without error but left a needed program missing is no success: the page
// would start without its tools.
const SETUP_INCOMPLETE = "The setup finished, but some of the programs KIVO needs are still missing.";

async function runSetup() {
  $("#setup").hidden = false;
  $("#setupErr").hidden = true;
  $("#setupRetry").hidden = true;
  try {
    await call("setup_tools");
    const snapshot = await call("get_state");
    if (!snapshot.ready) throw SETUP_INCOMPLETE;
  } catch (error) {
    $("#setupErr").textContent = String(error);
    $("#setupErr").hidden = false;
    $("#setupRetry").hidden = false;
    return;
  }
  state.ready = true;
  $("#setup").hidden = true;
  takePending();
  checkClipboard();
  setTimeout(maybePromptExtension, 800);
}
