// The player: a finished download plays inside the window through the shell's asset address, or
// goes to the system's own player when the web view cannot play it; search results play in their
// site's embed player.

const PLAY_EXT = ["mp4", "m4v", "webm", "mkv", "mov", "mp3", "m4a", "aac", "wav", "flac", "ogg", "opus"];
const AUDIO_EXT = ["mp3", "m4a", "aac", "wav", "flac", "ogg", "opus"];
const VOLUME_KEY = "qtl.volume";

// `play_file` answers after a look at the disk, which a slow disk makes late. `player.req` numbers
// every file asked for, every item shown and every close: an answer is used only while its number
// is still the current one, so a player closed or replaced meanwhile stays so.
const player = { req: 0 };

// The extension after the last point, lower-cased; empty when there is none.
function pathExt(path) {
  const match = /\.([^.\\/]+)$/.exec(String(path ?? ""));
  return match ? match[1].toLowerCase() : "";
}

function baseName(path) {
  return String(path ?? "").split(/[\\/]/).pop();
}

function isPlayable(job) {
  return job.status === "done" && Boolean(job.file) && PLAY_EXT.includes(pathExt(job.file));
}

// A media element taken out of the page only pauses: it keeps its file, and the web view the
// film's decoder and buffers, for as long as anything holds the element. Without its source it
// lets them go.
function releaseMedia(media) {
  media.pause();
  media.removeAttribute("src");
  media.load();
}

// Lets go of the media in the player's body, which is then drawn anew.
function releasePlayerMedia() {
  for (const media of $("#playBody").querySelectorAll("audio, video")) releaseMedia(media);
}

function closePlayer() {
  player.req += 1;
  const overlay = $("#playOverlay");
  if (overlay.hidden) return;
  releasePlayerMedia();
  const body = $("#playBody");
  body.replaceChildren();
  body.className = "play-body";
  overlay.hidden = true;
}

function showPlayer(title, media, footer, cls) {
  player.req += 1;
  $("#playTitle").textContent = title || "Player";
  releasePlayerMedia();
  const body = $("#playBody");
  body.className = cls ? "play-body " + cls : "play-body";
  fill(body, media);
  fill($("#playFoot"), footer);
  $("#playOverlay").hidden = false;
}

// The stored volume for the next file, and every change kept; storage that fails is left alone.
function keepVolume(media) {
  try {
    const stored = localStorage.getItem(VOLUME_KEY);
    if (stored !== null && stored.trim() !== "") media.volume = Number(stored);
  } catch (_) {
    // not a number between 0 and 1, or no storage: the element keeps its own volume
  }
  media.addEventListener("volumechange", () => {
    try {
      localStorage.setItem(VOLUME_KEY, String(media.volume));
    } catch (_) {
      // the next file starts at the element's own volume
    }
  });
}

// The system's web view on Linux now and then stops a file's time for good soon after play began
// or after a seek, with no event and no error: its buffering waits for a report that never comes.
// A player whose time has stood still for a few seconds while it plays is handed to `restart`
// with the restarts left. They are counted in a row, so that a source that is only slow is not
// restarted forever: a player that then plays on for a while has them all again, for a seek
// later in a long film may stall as the first play did.
const STALL_MS = 4000;
const STALL_RESTARTS = 3;
const STALL_HEALED_SECONDS = 10;

// The seconds of play in a move of the time by `moved` over `ms` of the clock at `rate`: play moves
// the time no faster than the clock, and what moved it further (a seek, or the start where the
// element before stood) was not played.
const playedIn = (moved, ms, rate) => Math.min(moved, (ms / 1000) * rate + 0.25);

function watchForStall(media, restartsLeft, restart) {
  let last = -1;
  let since = performance.now();
  let rate = media.playbackRate;
  let played = 0;
  const timer = setInterval(() => {
    if (!media.isConnected) return clearInterval(timer);
    const now = performance.now();
    const playing = !media.paused && !media.ended && !media.seeking && media.readyState >= HTMLMediaElement.HAVE_METADATA;
    if (!playing || media.currentTime !== last) {
      const moved = media.currentTime - last;
      if (playing && last >= 0 && moved > 0) played += playedIn(moved, now - since, Math.max(rate, media.playbackRate));
      if (played >= STALL_HEALED_SECONDS) restartsLeft = STALL_RESTARTS;
      last = media.currentTime;
      since = now;
      rate = media.playbackRate;
      return;
    }
    if (restartsLeft === 0 || now - since < STALL_MS) return;
    clearInterval(timer);
    restart(restartsLeft - 1);
  }, 1000);
}

function ghostButton(iconName, text, onClick) {
  return el("button", { type: "button", class: "btn btn-ghost", on: { click: onClick } }, icon(iconName), text);
}

async function playJob(job) {
  const req = ++player.req;
  let path;
  try {
    path = await call("play_file", { id: job.id });
  } catch (error) {
    showError(error);
    return;
  }
  if (req !== player.req) return;
  const address = assetUrl(path);
  const audio = AUDIO_EXT.includes(pathExt(path));
  const inSystemPlayer = () => {
    closePlayer();
    call("open_file", { id: job.id }).catch(showError);
  };
  const failed = () => {
    releasePlayerMedia();
    fill(
      $("#playBody"),
      el(
        "div",
        { class: "play-err" },
        icon("alert"),
        el("p", null, el("b", { text: "This file's format can't play inside KIVO." })),
        el("button", { type: "button", class: "btn btn-primary", on: { click: inSystemPlayer } }, icon("play"), "Play in the default player"),
      ),
    );
  };

  // A new media element for the file that plays from `at` once the file's metadata is read, not
  // through autoplay: an element that is to play from the start makes the system's web view
  // download the whole file again into a copy under /var/tmp before it plays, which for a film
  // doubles its size on the disk and now and then leaves the player paused for good. A play that
  // is refused (the player closed first) needs nothing: a file that cannot play raises its error
  // event. A stalled element gives way to a new one, so that the web view starts afresh from the
  // file's metadata, as at the first play.
  const mediaFrom = (at, restartsLeft) => {
    const media = audio
      ? el("audio", { src: address, controls: true, preload: "metadata" })
      : el("video", { src: address, controls: true, preload: "metadata", playsInline: true });
    // Only the element in the player speaks: one that gave way lets go of its file without a word.
    media.addEventListener("error", () => media.isConnected && failed());
    if (!audio) {
      // A picture the web view cannot decode raises no error while the sound plays on. The
      // system's web view may announce the metadata before it knows the picture's size, and on a
      // busy machine its first picture may come well after the sound began, so a film is judged
      // once this element has played a second and a half without one. Its position tells nothing
      // of that: an element that takes over from a stalled one starts where that one stood.
      let played = 0;
      let last = null; // the time and the clock at the last report of play
      const judgePicture = () => {
        if (media.videoWidth || job.kind === "audio") return media.removeEventListener("timeupdate", judgePicture);
        const at = media.currentTime;
        const clock = performance.now();
        if (last && !media.seeking && at > last.at) played += playedIn(at - last.at, clock - last.clock, media.playbackRate);
        last = { at, clock };
        if (played < 1.5) return;
        media.removeEventListener("timeupdate", judgePicture);
        media.pause();
        failed();
      };
      media.addEventListener("timeupdate", judgePicture);
      media.addEventListener("playing", () => (last = { at: media.currentTime, clock: performance.now() }));
      media.addEventListener("seeking", () => (last = null));
    }
    keepVolume(media);
    media.addEventListener(
      "loadedmetadata",
      () => {
        if (at) media.currentTime = at;
        media.play().catch(() => {});
      },
      { once: true },
    );
    watchForStall(media, restartsLeft, (left) => {
      const next = mediaFrom(media.currentTime, left);
      next.muted = media.muted;
      media.replaceWith(next);
      releaseMedia(media);
    });
    return media;
  };

  const media = mediaFrom(0, STALL_RESTARTS);
  const cover = typeof job.thumbnail === "string" && /^https?:/i.test(job.thumbnail);
  const shown = audio
    ? el(
        "div",
        { class: "play-audio" },
        cover ? el("img", { src: job.thumbnail, referrerpolicy: "no-referrer", alt: "" }) : thumbEl(null, 0, "audio"),
        media,
      )
    : media;

  const footer = [
    el("div", { class: "grow" }, icon(audio ? "music" : "video"), el("span", { text: baseName(path), title: path })),
    ghostButton("external", "Default player", inSystemPlayer),
    ghostButton("folder", "Folder", () => call("open_folder", { id: job.id }).catch(ignore)),
    canConvert(job)
      ? ghostButton("convert", "Convert", () => {
          closePlayer();
          openConvert({ id: job.id, path: job.file, title: job.title, thumbnail: job.thumbnail, duration: job.duration });
        })
      : null,
  ];
  showPlayer(job.title, shown, footer);
}

// ---- Site links ----

const YOUTUBE_VIDEO = /(?:youtube\.com\/(?:watch\?v=|shorts\/)|youtu\.be\/)([A-Za-z0-9_-]{6,})/;
const SOUNDCLOUD_LINK = /soundcloud\.com\//i;

function embedUrl(result) {
  const link = String((result && result.url) ?? "");
  const video = YOUTUBE_VIDEO.exec(link);
  if (video) return "https://www.youtube-nocookie.com/embed/" + video[1] + "?autoplay=1&rel=0&modestbranding=1";
  if (SOUNDCLOUD_LINK.test(link))
    return "https://w.soundcloud.com/player/?url=" + encodeURIComponent(link) + "&auto_play=true&visual=true&show_comments=false";
  return null;
}

function previewResult(result) {
  const address = embedUrl(result);
  if (!address) {
    call("open_url", { url: result.url }).catch(ignore);
    return;
  }
  const soundcloud = address.startsWith("https://w.soundcloud.com/");
  const site = soundcloud ? "SoundCloud" : "YouTube";
  const frame = el("iframe", {
    src: address,
    allow: "autoplay; encrypted-media; picture-in-picture; fullscreen",
    allowfullscreen: true,
    referrerpolicy: "strict-origin-when-cross-origin",
  });
  const afmt = defaults().afmt || "mp3";
  const audioButton = el("button", { type: "button", class: "btn btn-ghost" }, icon("music"), afmt === "best" ? "Audio" : afmt.toUpperCase());
  audioButton.addEventListener("click", () => quickAudio(result, audioButton));
  const footer = [
    el("div", { class: "grow" }, el("span", { class: "muted", text: "Doesn't start? Some videos can only be watched on " + site + "." })),
    ghostButton("external", "Open on site", () => call("open_url", { url: result.url }).catch(ignore)),
    audioButton,
    el(
      "button",
      {
        type: "button",
        class: "btn btn-primary",
        on: {
          click: () => {
            closePlayer();
            openAdd({ url: result.url });
          },
        },
      },
      icon("download"),
      "Download",
    ),
  ];
  showPlayer(result.title, frame, footer, soundcloud ? "sc" : null);
}
