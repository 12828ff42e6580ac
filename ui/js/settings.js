// The settings record as the page changes it: saves go out one at a time, each built from the
// record of the last answer plus its own change, so two quick changes never undo each other; the
// controls show the stored record with the changes still on their way laid over it.

const ver = { info: null, updating: null }; // the last version_info answer; an update under way

// Numeric comparison of version texts: 1.0.10 > 1.0.9, 1.0 == 1.0.0, "" == 0.
function cmpVer(a, b) {
  const numbers = (text) => String(text ?? "").split(/\D+/).filter(Boolean).map(Number);
  const x = numbers(a);
  const y = numbers(b);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const p = x[i] || 0;
    const q = y[i] || 0;
    if (p !== q) return p > q ? 1 : -1;
  }
  return 0;
}

const settingsSaves = { last: Promise.resolve(), pending: [] };

function shownSettings() {
  return Object.assign({}, state.settings, ...settingsSaves.pending.map((entry) => entry.patch));
}

// Writes the record into the page's controls.
function fillSettings() {
  const s = shownSettings();
  showAfterDone(s.afterDone);
}

// A save before the settings arrived would send defaults for every key and reset them all.
function saveSettings(patch) {
  if (!state.settings) return Promise.reject("The settings have not been loaded yet.");
  const entry = { patch };
  settingsSaves.pending.push(entry);
  fillSettings();
  const save = settingsSaves.last.then(async () => {
    try {
      state.settings = await call("save_settings", { settings: { ...state.settings, ...patch } });
      return state.settings;
    } finally {
      settingsSaves.pending.splice(settingsSaves.pending.indexOf(entry), 1);
      fillSettings();
    }
  });
  settingsSaves.last = save.catch(ignore);
  return save;
}
