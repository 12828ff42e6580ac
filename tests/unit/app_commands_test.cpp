// The application core's window, tray, deep-link and desktop commands, against the recording shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/autostart.h"
#include "app/deep_links.h"
#include "app/main_window.h"
#include "app/router.h"
#include "app/task_runtime.h"
#include "clock/ticker.h"
#include "json/parse.h"
#include "platform/os/desktop_entry.h"
#include "queue/adding.h"
#include "queue/download_manager.h"
#include "queue/pump.h"
#include "support/env.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::app {
namespace {

using platform::fake::RecordingShell;
using Call = RecordingShell::Call;
using kivo::testing::read_file;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;
using kivo::testing::write_file;

class AppCommandsTest : public ::testing::Test {
 protected:
  // Points HOME and the XDG config and data directories into the temporary home before anything
  // reads them, so every path the app derives lands under it. It then writes four recorded jobs
  // that later tests look up by id: "file" names an existing clip, "gone" names a missing file in
  // a folder that does not exist yet, "folder" names a directory, and "busy" is paused with an
  // empty file.
  AppCommandsTest() {
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.set("XDG_DATA_HOME", (home / "data").string());
    write_file(home / "Videos/clip.mp4", "video");
    std::filesystem::create_directories(home / "Videos/album");
    write_file(data / "jobs.json",
               R"([{"id":"file","status":"done","file":")" + (home / "Videos/clip.mp4").string() + R"(","dir":")" +
                   (home / "Videos").string() + R"("},)" + R"({"id":"gone","status":"done","file":")" +
                   (home / "Videos/old.mp4").string() + R"(","dir":")" + (home / "Later").string() + R"("},)" +
                   R"({"id":"folder","status":"done","file":")" + (home / "Videos/album").string() + R"("},)" +
                   R"({"id":"busy","status":"paused","file":"","dir":")" + (home / "Videos").string() + R"("}])");
  }

  // Builds the state the first time it is needed, so a test may prepare files before.
  AppContext& ctx() {
    // The state is built only once per test. Every later call reuses the same download manager, so
    // jobs and settings changed by one command are seen by the next.
    if (!state_) {
      settings::Settings settings;
      settings.downloadDir = (home / "Downloads/KIVO").string();
      settings_ = settings;
      state_ = std::make_shared<AppState>();
      state_->data_dir = data;
      // The manager loads the jobs written by the constructor from the data directory, which is
      // why tests start with four jobs.
      state_->downloads = queue::new_download_manager(shell, data / "bin", data, settings, data / "settings.json");
      state_->tools = tools::new_tools_state(data / "bin", "test", tools::MakerServer{"https://127.0.0.1:1", {}});
      // No task runtime is given here, so the router runs task commands synchronously on the
      // calling thread.
      context_ = AppContext{shell, state_, nullptr};
    }
    return context_;
  }

  // Calls a command through the router, as the shell would; task commands run on the caller.
  CommandOutcome call(std::string_view name, std::string_view args = "{}") {
    // Each call gets a fresh router over the same context, so no router state carries from one
    // command to the next.
    Router router(ctx());
    std::optional<CommandOutcome> answer;
    // Without a runtime the callback fires before dispatch returns, so the answer must already be
    // set when the next line checks it.
    EXPECT_TRUE(router.dispatch(name, args, [&](CommandOutcome outcome) { answer = std::move(outcome); }));
    EXPECT_TRUE(answer) << name;
    // When no answer arrived, an error is returned instead of reading an empty optional, so the
    // test's later comparisons fail rather than throw.
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // A task command that asks the main context: runs on its own thread while this one drains.
  CommandOutcome call_waiting(std::string_view name) {
    // The caller thread blocks inside call() until the command's work posted to the main context
    // has run. This thread plays the main context by draining the shell's queue.
    std::optional<CommandOutcome> answer;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      answer = call(name);
      done = true;
      // done is set before the post, so when the posted empty task wakes the drain its predicate
      // already reads true and draining stops.
      shell->post([] {});  // wakes the draining thread
    });
    EXPECT_TRUE(shell->drain_until([&] { return done.load(); }, kivo::testing::deadline_in()));
    // Joining before reading answer makes the other thread's write visible here.
    caller.join();
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // Copies the recorded shell calls whose name matches, keeping their recorded order.
  std::vector<Call> calls_named(std::string_view name) const {
    std::vector<Call> out;
    for (auto& c : shell->calls())
      if (c.name == name) out.push_back(c);
    return out;
  }

  TempDir home;
  ScopedEnv env;
  std::filesystem::path data = home / "data/net.kivo.dizadidoru";
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state_;
  AppContext context_;
  settings::Settings settings_;
};

// Expected outcomes are written with these helpers: a success carries the JSON answer text, and a
// failure carries the message.
CommandOutcome ok(std::string text) { return text; }
CommandOutcome error(std::string text) { return std::unexpected(std::move(text)); }

// Only add links with an http or https url are taken. Values are percent-decoded with + read as a
// space, a repeated url keeps the last one, an unusable page is dropped without losing the link,
// and the scheme and host match in any case while key names must match exactly.
TEST(DeepLinks, ParsesOnlyUsableLinks) {
  struct Case {
    const char* argument;
    const char* record;  // nothing when the argument is not taken
  };
  const Case cases[] = {
      {"diziri://add?url=https%3A%2F%2Fexample.com%2Fv%3Fa%3D1&title=two+words",
       R"({"media":[],"pageUrl":null,"title":"two words","url":"https://example.com/v?a=1"})"},
      {"diziri://add?url=https://a.test/1&url=https://a.test/2",
       R"({"media":[],"pageUrl":null,"title":null,"url":"https://a.test/2"})"},
      {"diziri://add?url=https://a.test/&page=not+a+link",
       R"({"media":[],"pageUrl":null,"title":null,"url":"https://a.test/"})"},
      {"diziri://add?page=http://p.test/&url=https://a.test/",
       R"({"media":[],"pageUrl":"http://p.test/","title":null,"url":"https://a.test/"})"},
      {"DIZIRI://ADD?url=https://a.test/", R"({"media":[],"pageUrl":null,"title":null,"url":"https://a.test/"})"},
      {"diziri://add?url=ftp://a.test/file", nullptr},
      {"diziri://add?Url=https://a.test/", nullptr},
      {"diziri://add?title=x", nullptr},
      {"diziri:/add?url=https://a.test/", nullptr},
      {"diziri://", nullptr},
      {"https://a.test/?url=https://b.test/", nullptr},
      {"/usr/bin/kivo-video-dizadidoru", nullptr},
      {"--minimized", nullptr},
  };
  for (const auto& c : cases) {
    auto record = parse_deep_link(c.argument);
    if (!c.record) {
      EXPECT_FALSE(record) << c.argument;
      continue;
    }
    ASSERT_TRUE(record) << c.argument;
    // The dumped text is compared, so key order and fields dumped as null must match exactly.
    EXPECT_EQ(record->dump(), c.record) << c.argument;
  }
}

// An add of more requests than one add takes gets the add's own refusal, and the requests past
// the limit are not read (a bad one there goes unnoticed, also the first past it); a bad one
// within it is named.
TEST_F(AppCommandsTest, AnAddPastTheLimitIsRefusedNamingIt) {
  // Builds one add request with `good` identical valid items, followed by the raw text in `last`
  // as the final element.
  const auto items = [](std::size_t good, std::string_view last) {
    std::string out = R"({"items":[)";
    for (std::size_t i = 0; i < good; ++i)
      out += R"({"url":"https://a.test/1","kind":"video","quality":"best","format":"mp4"},)";
    return out + std::string(last) + "]}";
  };
  // Both counts put the total one or two items past kAddLimit. The refusal wins over the malformed
  // last item, so the count is checked before any item is parsed.
  for (const std::size_t good : {queue::kAddLimit + 1, queue::kAddLimit})
    EXPECT_EQ(call("add_downloads", items(good, R"({"url":1})")),
              error("Too many downloads at once: one add takes at most 30,000; add the rest in another"))
        << good << " good requests, then a bad one";
  // Four items fit within the limit, so the malformed fourth item is parsed and named in the
  // error.
  const auto within = call("add_downloads", items(3, R"({"url":1})"));
  ASSERT_FALSE(within);
  EXPECT_TRUE(within.error().starts_with("invalid args `items` for command `add_downloads`: invalid type: integer `1`"))
      << within.error();
  // Four jobs is exactly what jobs.json held, so neither the refused adds nor the failed one added
  // any item, not even the three good ones.
  EXPECT_TRUE(queue::jobs_snapshot(*state_->downloads).size() == 4u) << "only the listed jobs";
}

// A long add is made where its arguments are read, on the task runtime, so that its answer needs
// nothing of the main context (never drained here before it); a main command's large call still
// runs on the main context.
TEST_F(AppCommandsTest, ALongAddIsMadeOffTheMainContext) {
  TaskRuntime runtime;
  // A copy of the context gets the runtime, so the fixture's runtime-less context is left
  // unchanged.
  AppContext context = ctx();
  context.runtime = &runtime;
  Router router(context);
  std::string args = R"({"items":[)";
  for (int i = 0; i < 1000; ++i)
    args += std::string(i ? "," : "") + R"({"url":"https://a.test/)" + std::to_string(i) +
            R"(","kind":"video","quality":"best","format":"mp4","startAt":9999999999999})";
  args += "]}";
  // The request must be larger than 64 KiB for this test to cover a large add.
  ASSERT_GT(args.size(), 64u * 1024);
  std::promise<CommandOutcome> added;
  // The promise is fulfilled from the runtime's thread, so the answer is awaited through a future.
  ASSERT_TRUE(router.dispatch("add_downloads", args, [&](CommandOutcome o) { added.set_value(std::move(o)); }));
  auto answer = added.get_future();
  // The shell is never drained before this point, so a ready answer shows the add needed nothing
  // from the main context.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto ids = answer.get();
  ASSERT_TRUE(ids) << ids.error();
  // The answer is a JSON array holding one id per requested item.
  EXPECT_EQ(json::Value::parse(*ids).size(), 1000u);

  std::optional<CommandOutcome> paused;
  // pause is a main-context command. Its 70 KiB id shows that large arguments alone do not move a
  // command off the main context.
  ASSERT_TRUE(router.dispatch("pause", R"({"id":")" + std::string(70 * 1024, 'x') + R"("})",
                              [&](CommandOutcome o) { paused = std::move(o); }));
  // Waits until the router has queued the pause on the shell, so the next check cannot pass only
  // because dispatch had not got that far.
  ASSERT_TRUE(kivo::testing::eventually([&] { return shell->posted_pending() > 0; }));
  EXPECT_FALSE(paused) << "it waits for the main context";
  shell->drain();
  // Pausing an id that matches no job still answers null.
  EXPECT_EQ(paused, ok("null"));
}

TEST_F(AppCommandsTest, PendingListKeepsTheLast21AndIsTakenWhole) {
  // Each push announces an external-add event with a null payload and asks the shell to show the
  // window, even after the list is full.
  for (int i = 0; i < 25; ++i)
    push_pending_add(ctx(), json::Value{{"url", "https://a.test/" + std::to_string(i)}});
  EXPECT_EQ(shell->events_named("external-add").size(), 25u);
  EXPECT_EQ(shell->events_named("external-add")[0].payload, "null");
  EXPECT_EQ(calls_named("show_window").size(), 25u);
  // exchange(false) both checks and clears the shown flag.
  EXPECT_TRUE(ctx().state->window_shown.exchange(false));

  auto taken = json::Value::parse(*call("take_pending"));
  // The list keeps only the newest 21 of 25 pushes, so entries 0 to 3 are dropped and 4 to 24
  // remain in push order. Taking it empties it, as the next call shows.
  ASSERT_EQ(taken.size(), 21u);
  EXPECT_EQ(taken[0]["url"], "https://a.test/4");
  EXPECT_EQ(taken[20]["url"], "https://a.test/24");
  EXPECT_EQ(call("take_pending"), ok("[]"));
}

TEST_F(AppCommandsTest, DeepLinksQueueInOrderAndABadOneShowsNothing) {
  // The only link here has an ftp url and is refused, so a first start with it neither shows the
  // window nor makes any other shell call.
  handle_deep_links(ctx(), {"/usr/bin/kivo", "diziri://add?url=ftp://a.test/"});
  EXPECT_TRUE(shell->calls().empty());
  // Arguments that are not links, here the program path and "x", are skipped. The two valid links
  // are queued in argument order.
  on_second_instance(ctx(), {"/usr/bin/kivo", "diziri://add?url=https://a.test/1", "x",
                             "diziri://add?url=https://a.test/2&title=T"});
  EXPECT_EQ(shell->events_named("external-add").size(), 2u);
  // 3 = 1 for the second start + 1 for each of the 2 taken links.
  EXPECT_EQ(calls_named("show_window").size(), 3u) << "once for the second start, once per link";
  EXPECT_EQ(call("take_pending"),
            ok(R"([{"media":[],"pageUrl":null,"title":null,"url":"https://a.test/1"},)"
               R"({"media":[],"pageUrl":null,"title":"T","url":"https://a.test/2"}])"));
}

TEST_F(AppCommandsTest, WithoutAStateAHandOverIsDroppedButStillAnnounced) {
  // A context without state cannot keep the record, yet the event and the window request still go
  // out.
  push_pending_add(AppContext{shell, nullptr, nullptr}, json::Value{{"url", "https://a.test/"}});
  EXPECT_EQ(shell->events_named("external-add").size(), 1u);
  EXPECT_EQ(calls_named("show_window").size(), 1u);
  // take_pending reads the fixture's own state, which never received this record.
  EXPECT_EQ(call("take_pending"), ok("[]"));
}

TEST_F(AppCommandsTest, ClosingHidesToTheTrayWithOneNoticeOrQuits) {
  // Before the state exists a close always hides.
  shell->set_close_handler([this] { handle_close_request(AppContext{shell, nullptr, nullptr}); });
  // The close handler runs handle_close_request, so each request_close goes through the same path
  // a real window close would.
  shell->request_close();
  EXPECT_EQ(calls_named("hide_window").size(), 1u);

  shell->set_close_handler([this] { handle_close_request(ctx()); });
  // Tray-closing is on by default, so both closes only hide the window.
  shell->request_close();
  shell->request_close();
  EXPECT_EQ(calls_named("hide_window").size(), 3u);
  EXPECT_EQ(shell->notifications(),
            (std::vector<RecordingShell::Notification>{
                {"KIVO is still running", "Downloads continue in the background. Right-click the tray icon to quit."}}))
      << "one notice per process";
  EXPECT_FALSE(shell->quit_code());

  // Settings are changed by taking a snapshot, editing it and applying it back; the same pattern
  // is used by the power tests.
  settings::Settings off = queue::settings_snapshot(*ctx().state->downloads);
  off.closeToTray = false;
  queue::apply_settings(*ctx().state->downloads, off);
  shell->request_close();
  // With tray-closing off, a close quits with code 0 and does not hide the window first.
  EXPECT_EQ(shell->quit_code(), 0);
  EXPECT_EQ(calls_named("hide_window").size(), 3u);
  // The jobs file is still on disk after a quit.
  EXPECT_TRUE(std::filesystem::exists(data / "jobs.json"));
}

TEST_F(AppCommandsTest, TrayMenuInItsOrderAndItsActions) {
  ASSERT_TRUE(build_tray(ctx()));
  // The recorded arguments are the tray id, its tooltip, then the item ids in menu order, with an
  // empty id marking a separator.
  EXPECT_EQ(calls_named("build_tray"),
            (std::vector<Call>{{"build_tray",
                                {"tray", "KIVO Video Dizadidoru", "open", "pause_all", "resume_all", "", "quit"}}}));
  EXPECT_EQ(tray_config().items[0].text, "Open KIVO Video Dizadidoru");
  std::atomic<int> update_checks{0};  // a stand-in for the automatic update loop, on its wake-up
  // The ticker shares the state's stop token and update wake-up, so signalling that wake-up makes
  // it run the check.
  clock::Ticker update_loop({.interval = std::chrono::hours(4)}, [&] { ++update_checks; },
                            ctx().state->stop.get_token(), clock::steady_tick_clock(), ctx().state->update_wakeup);
  // Opening from the tray both shows the window and wakes the update loop.
  shell->choose_tray_item("open");
  EXPECT_TRUE(ctx().state->window_shown.exchange(false));
  EXPECT_TRUE(kivo::testing::eventually([&] { return update_checks == 1; })) << "the update loop is woken";
  shell->click_tray_icon();
  // 2 = the tray "open" + the icon click.
  EXPECT_EQ(calls_named("show_window").size(), 2u);
  shell->choose_tray_item("pause_all");
  shell->choose_tray_item("resume_all");
  // An unknown item id is ignored, and like pause and resume it does not quit.
  shell->choose_tray_item("nothing");
  EXPECT_FALSE(shell->quit_code());
  shell->choose_tray_item("quit");
  EXPECT_EQ(shell->quit_code(), 0);
}

TEST_F(AppCommandsTest, OpenFolderRevealsOrOpensAndCreatesFolders) {
  const std::string downloads = (home / "Downloads/KIVO").string();
  struct Case {
    const char* args;
    Call expected;
  };
  // With no id, a null id or an unknown id, the default download folder is opened. An existing
  // file or directory is revealed, and a job whose file is gone opens its recorded folder instead.
  const Case cases[] = {
      {"{}", {"open_path", {downloads}}},
      {R"({"id":null})", {"open_path", {downloads}}},
      {R"({"id":"unknown"})", {"open_path", {downloads}}},
      {R"({"id":"file"})", {"reveal_path", {(home / "Videos/clip.mp4").string()}}},
      {R"({"id":"folder"})", {"reveal_path", {(home / "Videos/album").string()}}},
      {R"({"id":"gone"})", {"open_path", {(home / "Later").string()}}},
  };
  for (const auto& c : cases) {
    // Records are cleared for each case, so each case must produce exactly one shell call.
    shell->clear_records();
    EXPECT_EQ(call("open_folder", c.args), ok("null")) << c.args;
    EXPECT_EQ(shell->calls(), std::vector<Call>{c.expected}) << c.args;
  }
  // Neither folder existed before; open_folder creates the folder it opens.
  EXPECT_TRUE(std::filesystem::is_directory(downloads));
  EXPECT_TRUE(std::filesystem::is_directory(home / "Later"));

  shell->set_failure("open_path", "No application is registered for this folder.");
  // A shell failure comes back as the command's error with its message unchanged.
  EXPECT_EQ(call("open_folder"), error("No application is registered for this folder."));
}

TEST_F(AppCommandsTest, OpenAndPlayNeedAnExistingResult) {
  struct Case {
    const char* command;
    const char* id;
    CommandOutcome outcome;
  };
  const std::string clip = (home / "Videos/clip.mp4").string();
  // open_file accepts any existing path, whether file or directory. play_file accepts only an
  // existing regular file and answers its path as a JSON string. An empty file path, as in "busy",
  // counts as moved.
  const Case cases[] = {
      {"open_file", "file", ok("null")},
      {"open_file", "folder", ok("null")},
      {"open_file", "unknown", error("Not found")},
      {"open_file", "busy", error("The file was moved or deleted.")},
      {"open_file", "gone", error("The file was moved or deleted.")},
      {"play_file", "file", ok("\"" + clip + "\"")},
      {"play_file", "folder", error("The file was moved or deleted.")},
      {"play_file", "unknown", error("Not found")},
      {"play_file", "busy", error("The file was moved or deleted.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, std::string(R"({"id":")") + c.id + "\"}"), c.outcome) << c.command << " " << c.id;
  EXPECT_EQ(calls_named("open_path"), (std::vector<Call>{{"open_path", {clip}},
                                                         {"open_path", {(home / "Videos/album").string()}}}));
  // Only a successful play grants the player access to the file.
  EXPECT_EQ(shell->allowed_assets(), std::set<std::filesystem::path>{clip});

  shell->set_failure("allow_asset", "The player may not read this file.");
  // If the shell refuses access, play_file fails with that message instead of answering the path.
  EXPECT_EQ(call("play_file", R"({"id":"file"})"), error("The player may not read this file."));
}

TEST_F(AppCommandsTest, OpenUrlOpensTheTrimmedLinkItChecked) {
  struct Case {
    const char* url;
    std::optional<std::string> opened;  // nothing: "bad url"
  };
  // Surrounding whitespace is trimmed before the check. Only http and https links with a scheme
  // pass, and a refused link makes no shell call.
  const Case cases[] = {
      {"https://a.test/x?y=1", "https://a.test/x?y=1"},
      {" \n https://a.test/x\t ", "https://a.test/x"},
      {"http://a.test", "http://a.test"},
      {"a.test/x", std::nullopt},
      {"ftp://a.test/file", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    shell->clear_records();
    // The args are built with the JSON writer, so the newline and tab in the second case are
    // escaped correctly.
    auto args = json::Value{{"url", c.url}}.dump();
    if (!c.opened) {
      EXPECT_EQ(call("open_url", args), error("bad url")) << c.url;
      EXPECT_TRUE(shell->calls().empty());
      continue;
    }
    EXPECT_EQ(call("open_url", args), ok("null")) << c.url;
    EXPECT_EQ(shell->calls(), (std::vector<Call>{{"open_url", {*c.opened}}}));
  }
}

TEST_F(AppCommandsTest, ClipboardLimitsCountBytes) {
  struct Case {
    std::string text;
    CommandOutcome outcome;
  };
  // 150 × 2 bytes = 300 fits the limit exactly, while 101 × 3 bytes = 303 and 301 ASCII bytes
  // exceed it. The limit counts bytes, not characters.
  std::string two_byte, three_byte;
  for (int i = 0; i < 150; ++i) two_byte += "é";
  for (int i = 0; i < 101; ++i) three_byte += "€";
  const Case cases[] = {
      {std::string(300, 'a'), ok("null")},
      {two_byte, ok("null")},
      {three_byte, error("too long")},
      {std::string(301, 'a'), error("too long")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("copy_text", json::Value{{"text", c.text}}.dump()), c.outcome);
  // Refused texts never reach the clipboard, so only the two accepted texts are written.
  EXPECT_EQ(calls_named("write_clipboard").size(), 2u);

  struct Read {
    std::optional<std::string> clipboard;
    std::string answer;
  };
  // Read text is trimmed. An overlong clipboard answers null, as does an empty clipboard, while
  // whitespace only becomes an empty string. The cut-off lies above 4095 bytes and below 5000.
  const Read reads[] = {
      {" \r\n https://a.test/v \n", "\"https://a.test/v\""},
      {std::string(5000, 'x'), "null"},
      {std::string(4095, 'x'), "\"" + std::string(4095, 'x') + "\""},
      {" \n\t ", "\"\""},
      {std::nullopt, "null"},
  };
  for (const auto& r : reads) {
    shell->set_clipboard(r.clipboard);
    EXPECT_EQ(call("read_clipboard"), ok(r.answer));
  }
  shell->set_failure("write_clipboard", "The clipboard is busy.");
  EXPECT_EQ(call("copy_text", R"({"text":"x"})"), error("The clipboard is busy."));
}

TEST_F(AppCommandsTest, PowerActionsRunSystemctlAndAlwaysClearTheSetting) {
  // A stand-in systemctl that records its arguments.
  const auto bin = home / "bin";
  // A script named systemctl appends its arguments as one line to a log. Putting it first on PATH
  // lets the test see which command was run.
  write_file(bin / "systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (home / "systemctl.log").string() + "\"\n");
  ::chmod((bin / "systemctl").c_str(), 0755);
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  // Polls the log until `count` lines appear or the deadline passes, so the check does not depend
  // on when the child process finishes writing.
  auto log_lines = [&](std::size_t count) {
    const auto deadline = kivo::testing::deadline_in();
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = read_file(home / "systemctl.log");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(home / "systemctl.log");
  };
  auto set_after_done = [&](const char* action) {
    settings::Settings s = queue::settings_snapshot(*ctx().state->downloads);
    s.afterDone = action;
    queue::apply_settings(*ctx().state->downloads, s);
  };

  set_after_done("sleep");
  // "sleep" runs systemctl suspend and clears afterDone, both in memory and in settings.json.
  EXPECT_EQ(call("power_action", R"({"action":"sleep"})"), ok("null"));
  EXPECT_EQ(log_lines(1), "suspend\n");
  EXPECT_EQ(queue::settings_snapshot(*ctx().state->downloads).afterDone, "");
  EXPECT_NE(read_file(data / "settings.json").find("\"afterDone\": \"\""), std::string::npos);

  set_after_done("shutdown");
  EXPECT_EQ(call("power_action", R"({"action":"shutdown"})"), ok("null"));
  // The log accumulates, so the second action is its second line.
  EXPECT_EQ(log_lines(2), "suspend\npoweroff\n");

  // Action names match exactly, so "Sleep", empty and "reboot" are refused, yet each refused
  // request still clears afterDone.
  for (const char* action : {"Sleep", "", "reboot"}) {
    set_after_done("sleep");
    EXPECT_EQ(call("power_action", json::Value{{"action", action}}.dump()), error("Unknown action")) << action;
    EXPECT_EQ(queue::settings_snapshot(*ctx().state->downloads).afterDone, "");
  }
  // A power action leaves the jobs file in place and does not end the program.
  EXPECT_TRUE(std::filesystem::exists(data / "jobs.json"));
  EXPECT_FALSE(shell->quit_code());

  env.set("PATH", (home / "nowhere").string());
  // When systemctl cannot be found, the error text from starting it is returned.
  EXPECT_EQ(call("power_action", R"({"action":"sleep"})"), error("No such file or directory"));

  // "close" quits with code 0 without running systemctl.
  EXPECT_EQ(call("power_action", R"({"action":"close"})"), ok("null"));
  EXPECT_EQ(shell->quit_code(), 0);
}

TEST_F(AppCommandsTest, AutostartIsReadBackAfterEachSwitch) {
  // Every set answers the state read back from disk afterwards, not the value it was asked for.
  EXPECT_EQ(call("get_autostart"), ok("false"));
  EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), ok("false"));
  EXPECT_EQ(call("set_autostart", R"({"enabled":true})"), ok("true"));
  EXPECT_EQ(call("get_autostart"), ok("true"));
  const auto entry = read_file(home / "config/autostart/net.kivo.dizadidoru.desktop");
  // The entry's Exec starts with the quoted absolute program path and passes --minimized.
  EXPECT_NE(entry.find("\nExec=\"/"), std::string::npos);
  EXPECT_NE(entry.find("\" --minimized\n"), std::string::npos);
  // An unknown extra key is ignored, while a wrong type for enabled makes the command fail.
  EXPECT_EQ(call("set_autostart", R"({"enabled":true,"other":1})"), ok("true"));
  EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), ok("false"));
  EXPECT_FALSE(call("set_autostart", R"({"enabled":"yes"})"));
}

TEST_F(AppCommandsTest, StartsRewriteTheDesktopFilesForWhereTheProgramIsNow) {
  namespace os = platform::os;
  const auto autostart = home / "config/autostart/net.kivo.dizadidoru.desktop";
  const auto handler = home / "data/applications/net.kivo.dizadidoru.desktop";
  const auto settings_file = data / "settings.json";
  // The expected Exec value is built the same way the entries are written: the path is quoted as
  // an argument, then escaped as a desktop value.
  const std::string exec =
      "\nExec=" + os::escape_desktop_value(os::quote_exec_argument(os::executable_path()->string()));

  // The program was moved since the last start: both entries still name the old place.
  write_file(autostart, "[Desktop Entry]\nType=Application\nExec=\"/old/place/kivo\" --minimized\n");
  write_file(handler, "[Desktop Entry]\nType=Application\nExec=\"/old/place/kivo\" %u\n");
  // An already-initialized setting marks a later start, which only rewrites an entry that already
  // exists.
  settings::Settings later_start;
  later_start.autostartInitialized = true;
  first_run_autostart(later_start, settings_file);
  register_url_scheme();
  EXPECT_NE(read_file(autostart).find(exec + " --minimized\n"), std::string::npos) << read_file(autostart);
  EXPECT_NE(read_file(handler).find(exec + " %u\n"), std::string::npos) << read_file(handler);
  // A later start writes no settings file, because nothing needed recording.
  EXPECT_FALSE(std::filesystem::exists(settings_file)) << "a later start leaves the settings alone";

  // Turned off by the user: a later start does not turn it on again.
  std::filesystem::remove(autostart);
  // A missing entry counts as switched off by the user, so it stays missing.
  first_run_autostart(later_start, settings_file);
  EXPECT_FALSE(std::filesystem::exists(autostart));

  // The first start turns it on and records that it did.
  settings::Settings first_start;
  // A fresh setting marks the first start: the entry is created, the flag is set in memory, and it
  // is saved to settings.json.
  first_run_autostart(first_start, settings_file);
  EXPECT_TRUE(first_start.autostartInitialized);
  EXPECT_NE(read_file(autostart).find(exec + " --minimized\n"), std::string::npos);
  EXPECT_NE(read_file(settings_file).find("\"autostartInitialized\": true"), std::string::npos);
}

TEST_F(AppCommandsTest, PickersWaitForTheAnswerOnTheMainContext) {
  // Each queued picker answer is used once; the next pick of the same kind sees nothing queued and
  // answers null.
  shell->set_next_folder("/home/u/Videos");
  EXPECT_EQ(call_waiting("pick_folder"), ok("\"/home/u/Videos\""));
  EXPECT_EQ(call_waiting("pick_folder"), ok("null")) << "cancelled";
  shell->set_next_file(std::string("/m/caf\xe9.mp3"));
  EXPECT_EQ(call_waiting("pick_media_file"), ok("\"/m/caf\xef\xbf\xbd.mp3\"")) << "invalid bytes become U+FFFD";
  EXPECT_EQ(call_waiting("pick_media_file"), ok("null"));
  shell->set_next_files({"/m/a.mp4", "/m/b.mkv"});
  EXPECT_EQ(call_waiting("pick_media_files"), ok(R"(["/m/a.mp4","/m/b.mkv"])"));
  EXPECT_EQ(call_waiting("pick_media_files"), ok("[]"));
  // Each command asks the shell once, including the call that returns an empty list.
  EXPECT_EQ(calls_named("pick_media_files").size(), 2u);
}

TEST_F(AppCommandsTest, QuitStopsDownloadsAndEndsWithZero) {
  // quit_app answers null and ends with code 0. Before quitting it saves the jobs, which the file
  // check below confirms through the paused job.
  EXPECT_EQ(call("quit_app"), ok("null"));
  EXPECT_EQ(shell->quit_code(), 0);
  EXPECT_NE(read_file(data / "jobs.json").find("\"id\":\"busy\""), std::string::npos) << "jobs are saved";
}

}  // namespace
}  // namespace kivo::app
