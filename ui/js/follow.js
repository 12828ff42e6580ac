// The following screen: the form that follows a channel, the followed channels with their state,
// "Check now", and the side-bar counter. The screen keeps no list of its own: every redraw draws
// what follow_list answers.

const CHANNEL_EXAMPLE = "https://www.youtube.com/@name";
// The channel may take the native side 90 seconds to read; its notice never stays that long.
const READING_NOTICE_MS = 30000;

// Follows a channel; `button` (a search result's bell) stays disabled once it has worked.
async function followChannel(url, kind, button) {
  if (button) button.disabled = true;
  const reading = toast("Reading the channel…", { icon: "bell", timeout: READING_NOTICE_MS });
  try {
    const follow = await call("follow_add", { url, kind });
    toast("Following " + follow.name, {
      icon: "bell",
      sub: "New videos will download by themselves.",
      actions: [{ label: "See list", fn: openFollow }],
    });
    if (state.view === "follow") renderFollows();
    else updateFollowCount();
  } catch (error) {
    if (button) button.disabled = false;
    showError(error);
  } finally {
    reading.remove();
  }
}

function openFollow() {
  state.view = "follow";
  const main = $(".main");
  main.classList.remove("searching");
  main.classList.add("following");
  for (const item of document.querySelectorAll(".nav-item")) item.classList.toggle("active", item.dataset.filter === "follow");
  renderFollows();
}

// Refreshes the side-bar counter (empty for none) and gives the list; a failure counts as none.
async function updateFollowCount() {
  let list = [];
  try {
    const answer = await call("follow_list");
    if (Array.isArray(answer)) list = answer;
  } catch (_) {
    // Drawn as an empty list.
  }
  $("#c-follow").textContent = list.length ? String(list.length) : "";
  return list;
}

function followFacts(f) {
  return [
    f.kind === "audio" ? "Audio only" : "Videos",
    f.lastCheck ? "checked " + ago(f.lastCheck / 1000) : "",
    f.downloaded ? f.downloaded + " downloaded" : "nothing new yet",
  ]
    .filter(Boolean)
    .join(" · ");
}

function followRow(f) {
  const name = String(f.name ?? "");
  const first = [...name.trim()][0];
  return el(
    "div",
    { class: "frow" },
    el("div", { class: "fav", text: first ? first.toUpperCase() : "?" }),
    el(
      "div",
      { class: "finfo" },
      el("b", { text: name }),
      el("small", { text: f.url, title: f.url }),
      el("small", { text: followFacts(f) }),
      f.error ? el("small", { class: "ferr", text: f.error }) : null,
    ),
    el(
      "div",
      { class: "card-actions" },
      actionBtn("external", "Open channel", () => call("open_url", { url: f.url }).catch(showError)),
      actionBtn(
        "trash",
        "Stop following",
        async () => {
          // A removal that could not be saved was not made: the row stays, and the notice says why.
          await call("follow_remove", { id: f.id }).catch(showError);
          renderFollows();
        },
        "danger",
      ),
    ),
  );
}

// Redraws overlap when the list changes quickly: only the latest one draws.
let followRenders = 0;

async function renderFollows() {
  const ticket = ++followRenders;
  const list = await updateFollowCount();
  if (ticket !== followRenders) return;
  const box = $("#followList");
  if (!list.length) {
    fill(
      box,
      el(
        "div",
        { class: "search-empty" },
        icon("bell"),
        el("h3", { text: "Not following anyone yet" }),
        el("p", { text: "Paste a YouTube channel link above — or press the bell on a search result." }),
      ),
    );
    return;
  }
  const byName = [...list].sort((a, b) => String(a.name ?? "").localeCompare(String(b.name ?? "")));
  fill(box, byName.map(followRow));
}

function newVideosText(count, tail) {
  return count + " new video" + (count > 1 ? "s" : "") + tail;
}

function wireFollow() {
  $("#followForm").addEventListener("submit", async (event) => {
    event.preventDefault();
    const input = $("#followInput");
    const link = input.value.trim();
    if (!isUrl(link)) {
      showError("Paste the link of a channel, e.g. " + CHANNEL_EXAMPLE);
      return;
    }
    const button = $("#btnFollow");
    button.disabled = true;
    await followChannel(link, $("#followKind").value);
    button.disabled = false;
    input.value = "";
    renderFollows();
  });
  onClick("#btnFollowCheck", async () => {
    const button = $("#btnFollowCheck");
    button.disabled = true;
    let count = 0;
    try {
      count = Number(await call("follow_check")) || 0;
    } catch (error) {
      showError(error);
    }
    button.disabled = false;
    toast(count > 0 ? newVideosText(count, " added") : "Nothing new", { icon: "bell" });
    renderFollows();
  });
}
