// The voice panel of the search screen: the microphone listens once, the words appear in the
// search box while the user speaks, and what was heard is searched; a failure shows why in the
// panel, with a button to the right settings where one helps.

const voice = {
  on: false, // a recognition is under way (from the press until its answer is handled)
  heard: "", // the words of the last "voice-partial" event
  end: "", // how the user ended it: "", "done", "cancel" or "restart"
  before: "", // the search box's text when it began, put back on cancel or failure
  langs: null, // the answer of voice_languages, asked for once
  starting: false, // the languages are still loading: a press now is the same press again
};

const VOICE_LANG_KEY = "qtl.voiceLang";

const VOICE_ERRORS = {
  privacy: {
    title: "Voice search is turned off in the system settings",
    text: "The system lets programs listen only when speech input is on. Press Open Settings, switch it on, then press the mic again.",
    fix: "speech",
  },
  "mic-blocked": {
    title: "The sound system is blocking the microphone",
    text: "Press Open Settings, switch the microphone on and let programs use it, then press the mic again.",
    fix: "mic",
  },
  "no-mic": { title: "No microphone found", text: "Plug in a microphone or a headset, then press the mic again.", fix: null },
  silence: { title: "Didn't hear anything", text: "Press the mic and say what you are looking for.", fix: null },
};

// The settings page the panel's button opens; null while it shows none.
let voiceFixWhich = null;

async function voiceLangs() {
  if (voice.langs) return;
  let answer = null;
  try {
    answer = await call("voice_languages");
  } catch (_) {
    // Counted as no languages; not asked again in this page's life.
  }
  const list = answer && Array.isArray(answer.list) ? answer.list.filter((entry) => entry && typeof entry.tag === "string" && entry.tag) : [];
  voice.langs = { system: list.length && typeof answer.system === "string" ? answer.system : "", list };
  const select = $("#voiceLang");
  fill(
    select,
    list.map((entry) => el("option", { value: entry.tag, text: typeof entry.name === "string" && entry.name ? entry.name : entry.tag })),
  );
  const stored = readStored(VOICE_LANG_KEY);
  select.value = list.some((entry) => entry.tag === stored) ? stored : voice.langs.system;
  select.hidden = list.length < 2;
}

function voicePanel(mode, title = "", text = "", fix = null) {
  const panel = $("#voicePanel");
  panel.hidden = mode === "closed";
  panel.classList.toggle("err", mode === "err");
  $("#voiceSay").textContent = title;
  $("#voiceHeard").textContent = text;
  $("#voiceOrb").title = mode === "err" ? "Try again" : "Done - search now";
  voiceFixWhich = fix;
  $("#voiceFix").hidden = !fix;
}

function voiceError(err) {
  const row = Object.hasOwn(VOICE_ERRORS, err) ? VOICE_ERRORS[err] : { title: "Voice search didn't work", text: String(err), fix: null };
  voicePanel("err", row.title, row.text, row.fix);
}

function micListening(on) {
  const mic = $("#searchMic");
  mic.classList.toggle("on", on);
  mic.title = on ? "Stop listening" : "Search by voice";
}

async function startVoice() {
  if (voice.on) return;
  // Taken before the first wait, so a second press while the languages load never sends a second
  // voice_listen, and Escape or a language change meanwhile still end this one.
  voice.on = true;
  voice.starting = true;
  voice.heard = "";
  voice.end = "";
  voice.before = $("#searchInput").value;
  hideSugg();
  await voiceLangs();
  voice.starting = false;

  let text = "";
  let failure = null;
  if (voice.end) {
    failure = "canceled"; // ended while the languages loaded: nothing was heard yet
  } else {
    micListening(true);
    voicePanel("listen", "Listening… speak now");
    try {
      const answer = await call("voice_listen", { lang: $("#voiceLang").value || null });
      text = typeof answer === "string" ? answer : "";
    } catch (error) {
      failure = String(error);
    }
  }

  const how = voice.end;
  voice.on = false;
  micListening(false);
  if (how === "restart") {
    startVoice();
    return;
  }
  if (how === "cancel") {
    voicePanel("closed");
    setSearchText(voice.before);
    return;
  }
  if (failure === "canceled") {
    failure = null;
    text = voice.heard;
  } else if (!failure && !text) {
    text = voice.heard;
  }
  text = text.trim().replace(/[.。!?,]+$/u, "").trim();
  if (!failure && !text) failure = "silence";
  if (failure) {
    setSearchText(voice.before);
    voiceError(failure);
    return;
  }
  voicePanel("closed");
  setSearchText(text);
  runSearch();
}

function stopVoice(how) {
  if (!voice.on) {
    if (how === "cancel") voicePanel("closed");
    return;
  }
  voice.end = how;
  call("voice_stop").catch(ignore);
}

function onVoicePartial(payload) {
  if (!voice.on || voice.end) return;
  voice.heard = payload === null || payload === undefined ? "" : String(payload);
  $("#voiceSay").textContent = "Listening…";
  $("#voiceHeard").textContent = voice.heard;
  setSearchText(voice.heard);
}

function wireVoice() {
  const press = () => {
    if (voice.starting) return;
    if (voice.on) stopVoice("done");
    else startVoice();
  };
  onClick("#searchMic", press);
  onClick("#voiceOrb", press);
  onClick("#voiceCancel", () => stopVoice("cancel"));
  onClick("#voiceFix", () => {
    if (voiceFixWhich) call("voice_settings", { which: voiceFixWhich }).catch(showError);
  });
  $("#voiceLang").addEventListener("change", (event) => {
    writeStored(VOICE_LANG_KEY, event.target.value);
    stopVoice("restart");
  });
  // Caught before any element sees it: Escape here only ends listening or closes the panel. A
  // message left open in the search view is out of sight in the other views and keeps no Escape.
  const panelShown = () => !$("#voicePanel").hidden && state.view === "search";
  document.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "Escape" || (!voice.on && !panelShown())) return;
      event.preventDefault();
      event.stopPropagation();
      stopVoice("cancel");
    },
    true,
  );
  $("#searchInput").addEventListener("input", () => {
    if (!voice.on) voicePanel("closed");
  });
  listen("voice-partial", (event) => onVoicePartial(event.payload)).catch(showError);
}
