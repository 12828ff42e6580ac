// The desktop shell on a virtual X display (Xvfb): the window comes up with its title, size and
// background, stays hidden with --minimized until a second start brings it forward, the window's
// close button hides it or ends the program with jobs saved, the page shows the jobs it asked
// for through the window's bridge (the answers handed over by the web process's module), under its
// content security policy, and again after its web process is killed, and the first-run screen's
// logo glows without a cut edge.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "platform/os/file_io.h"
#include "platform/os/process.h"
#include "support/descriptors.h"
#include "support/desktop_shell.h"
#include "support/held_port.h"
#include "support/fake_panel.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace kivo {
namespace {

using testing::on_path;
using testing::read_file;
using testing::Running;
using testing::write_file;
using Clock = std::chrono::steady_clock;
constexpr const char* kTitle = testing::kWindowTitle;

// The window's tests, with the close button that a window manager would send.
class DesktopShellTest : public testing::DesktopWindowTest {
 protected:
  // What the window manager's close button sends.
  void request_close(unsigned long id) const {
    Display* display = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, id, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
  }
};

TEST_F(DesktopShellTest, WindowAppearsWithItsTitleSizeAndBackground) {
  auto running = start();
  auto id = window(true);
  ASSERT_TRUE(id) << "no visible window";
  EXPECT_EQ(tool("xdotool", {"getwindowname", std::to_string(*id)}), kTitle);
  const auto place = geometry(*id);
  EXPECT_EQ(place.width, 1140);
  EXPECT_EQ(place.height, 760);

  const auto shot = home / "screen.png";
  tool("import", {"-window", "root", shot.string()});
  ASSERT_TRUE(std::filesystem::exists(shot));
  // A point near the bottom of the main area shows the page's (and the window's) background.
  EXPECT_EQ(pixel(shot, place.x + 400, place.y + 745), "0B0D12");
}

// The first-run screen at the smallest window: the logo's glow fades out whole above the logo,
// with no straight edge where a filter's region would cut it off.
TEST_F(DesktopShellTest, TheFirstRunLogosGlowFadesOutWhole) {
  // No tools on PATH and no maker's server: the first-run screen stays up with its error.
  std::filesystem::create_directories(home / "no-tools");
  auto command = program({});
  command.env["PATH"] = (home / "no-tools").string();
  auto running = start_command(std::move(command));
  auto id = window(true);
  ASSERT_TRUE(id) << "no visible window";
  tool("xdotool", {"windowsize", std::to_string(*id), "880", "600"});

  struct Rgb {
    int r, g, b;
  };
  const auto rgb = [](const std::string& hex) {
    return Rgb{std::stoi(hex.substr(0, 2), nullptr, 16), std::stoi(hex.substr(2, 2), nullptr, 16),
               std::stoi(hex.substr(4, 2), nullptr, 16)};
  };
  // Down the window's middle column: the screen above the logo's square, from 60 pixels above its
  // top edge (the first pixel of the square's own violet), once the window has its new size and
  // two pictures in a row agree.
  const auto shot = home / "setup.png";
  std::vector<Rgb> above;
  std::string last;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < deadline) {
    const auto geometry = tool("xdotool", {"getwindowgeometry", "--shell", std::to_string(*id)});
    if (geometry.find("WIDTH=880\nHEIGHT=600") != std::string::npos) {
      auto value = [&](const std::string& key) {
        auto at = geometry.find(key + "=");
        return std::stoi(geometry.substr(at + key.size() + 1));
      };
      tool("import", {"-window", "root", shot.string()});
      const auto pixels = column(shot, value("X") + 440, value("Y"), 600);
      std::string now;
      for (const auto& p : pixels) now += p;
      const auto top = std::ranges::find_if(pixels, [&](const std::string& p) {
        const auto c = rgb(p);
        return c.b > 0xC0 && c.b - c.r > 0x60;
      });
      if (now == last && top - pixels.begin() >= 60) {
        for (auto p = top - 60; p != top - 2; ++p) above.push_back(rgb(*p));
        break;
      }
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(above.empty()) << "the first-run screen's logo at 880 x 600";
  // The glow shows (it is lighter next to the logo than 60 pixels up) and changes by a step or two
  // from one pixel to the next, as a blur does.
  EXPECT_GT(above.back().b, above.front().b + 8);
  for (std::size_t i = 1; i < above.size(); ++i) {
    const auto& a = above[i - 1];
    const auto& b = above[i];
    const int step = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    EXPECT_LE(step, 3) << (above.size() + 2 - i) << " pixels above the logo";
  }
}

// A process below the program: its id, program file and environment.
struct Descendant {
  std::uint32_t pid = 0;
  std::string program;
  std::string environment;
};

// Processes come and go while they are looked at: what a vanished one leaves unread stays empty.
std::vector<Descendant> descendants(std::uint32_t pid) {
  const auto read_proc = [](const std::filesystem::path& file) {
    return platform::os::read_file(file, 1 << 20).value_or("");
  };
  std::vector<Descendant> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && task != end;
       task.increment(ec)) {
    std::istringstream children(read_proc(task->path() / "children"));
    for (std::uint32_t child = 0; children >> child;) {
      const auto proc = std::filesystem::path("/proc") / std::to_string(child);
      std::error_code link_ec;
      out.push_back({child, std::filesystem::read_symlink(proc / "exe", link_ec).string(), read_proc(proc / "environ")});
      auto below = descendants(child);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

// The web view's processes load the program's font configuration, which includes the system's own
// and then gives each of the page's missing Windows fonts the family the page ends with.
TEST_F(DesktopShellTest, TheWebViewLoadsTheProgramsFontConfiguration) {
  auto running = start();
  const auto file = data / "webview-fonts.conf";
  const auto text = read_file(file);
  EXPECT_NE(text.find("<include ignore_missing=\"yes\">/"), std::string::npos) << text;
  EXPECT_NE(text.find("<string>Segoe UI</string></test>"), std::string::npos) << text;
  const std::string nul(1, '\0');
  const std::string entry = nul + "FONTCONFIG_FILE=" + file.string() + nul;
  int web_processes = 0;
  for (const auto& [pid, program, environment] : descendants(running->child().pid())) {
    if (!program.ends_with("WebKitWebProcess")) continue;
    ++web_processes;
    EXPECT_NE((nul + environment).find(entry), std::string::npos);
  }
  EXPECT_GE(web_processes, 1);
}

// No socket the program listens on (the player's media server, the browser bridge, the socket a
// second start hands over on), nor the locks on its data folder, passes to the processes the window
// starts: WebKit's web and network processes at the start, nor a web process started again later,
// when all of them are open.
TEST_F(DesktopShellTest, TheWindowsProcessesHoldNoSocketTheProgramListensOnNorItsLock) {
  testing::HeldPort bridge;
  bridge.release();
  auto command = program({});
  command.env["KIVO_BRIDGE_PORTS"] = std::to_string(bridge.port());
  auto running = start_command(std::move(command));
  const auto pid = running->child().pid();

  // The program's listening sockets, once the bridge is among them.
  std::set<std::string> listening;
  std::size_t tcp = 0;
  const auto bridge_listens = [&] {
    std::set<std::string> all_tcp, bridges;
    for (const auto& socket : testing::tcp_sockets()) {
      all_tcp.insert(socket.target);
      if (socket.listening && socket.own_port == bridge.port()) bridges.insert(socket.target);
    }
    listening.clear();
    for (const auto& d : testing::descriptors_of(static_cast<pid_t>(pid), testing::listening_sockets()))
      listening.insert(d.target);
    tcp = static_cast<std::size_t>(
        std::ranges::count_if(listening, [&](const std::string& target) { return all_tcp.contains(target); }));
    return std::ranges::any_of(listening, [&](const std::string& target) { return bridges.contains(target); });
  };
  ASSERT_TRUE(testing::eventually(bridge_listens, std::chrono::seconds(60))) << "the bridge never listened";
  EXPECT_EQ(tcp, 2u) << "the media server and the bridge";
  EXPECT_GE(listening.size(), tcp + 1) << "and the single instance's socket";
  const auto lock_file = std::filesystem::canonical(data / "instance.lock").string();
  const auto locked_folder = std::filesystem::canonical(data).string();
  EXPECT_EQ(testing::descriptors_of(static_cast<pid_t>(pid), {lock_file}).size(), 1u) << "the program holds its lock";
  EXPECT_EQ(testing::descriptors_of(static_cast<pid_t>(pid), {locked_folder}).size(), 1u)
      << "and the data folder's own";
  listening.insert(lock_file);
  listening.insert(locked_folder);

  // No process below the program holds any of them; gives the number of web processes. A child
  // that still runs the program's own file is one just forked, before it closes what it does not
  // need and starts its program: its descriptors are the program's own until then.
  std::error_code ec;
  const auto own_program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  const auto check_descendants = [&](const char* when) {
    int web = 0;
    for (const auto& process : descendants(pid)) {
      if (process.program == own_program) continue;
      web += process.program.ends_with("WebKitWebProcess");
      for (const auto& d : testing::descriptors_of(static_cast<pid_t>(process.pid), listening))
        ADD_FAILURE() << process.program << " holds " << d.target << " " << when;
    }
    return web;
  };
  EXPECT_GE(check_descendants("at the start"), 1);

  // A web process started while everything is open.
  std::set<std::uint32_t> killed;
  for (const auto& process : descendants(pid))
    if (process.program.ends_with("WebKitWebProcess") && ::kill(static_cast<pid_t>(process.pid), SIGKILL) == 0)
      killed.insert(process.pid);
  ASSERT_FALSE(killed.empty());
  const auto new_web_process = [&] {
    return std::ranges::any_of(descendants(pid), [&](const Descendant& process) {
      return process.program.ends_with("WebKitWebProcess") && !killed.contains(process.pid);
    });
  };
  ASSERT_TRUE(testing::eventually(new_web_process, std::chrono::seconds(90))) << "no web process came back";
  EXPECT_GE(check_descendants("after a new web process started"), 1);
}

// Under an umask that takes the owner's own bits, everything the program and its web view's
// processes write (the web view's storage, the desktop files, the data folder) can still be read
// by its owner: otherwise the next start could not read the page's storage nor see autostart on.
TEST_F(DesktopShellTest, UnderAnUmaskThatTakesTheOwnersBitsTheOwnerReadsEverythingWritten) {
  std::unique_ptr<Running> running;
  {
    testing::ScopedUmask umask(0477);
    running = start();
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return !std::filesystem::is_empty(data / "webview", ec) && !ec &&
           std::filesystem::exists(home / ".local/share/applications/net.kivo.dizadidoru.desktop");
  })) << "the web view's storage and the link scheme's handler are written";
  ASSERT_EQ(::kill(static_cast<pid_t>(running->child().pid()), SIGTERM), 0);
  EXPECT_EQ(running->exit_code(testing::kStateDeadline), 0);
  EXPECT_EQ(testing::unreadable_by_owner(home.path()), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(home / ".config/autostart/net.kivo.dizadidoru.desktop"));
}

TEST_F(DesktopShellTest, MinimizedStartStaysHiddenUntilASecondStartBringsItForward) {
  auto first = start({"--minimized"});
  ASSERT_TRUE(window(false)) << "the window exists";
  EXPECT_FALSE(window(true, std::chrono::milliseconds(500))) << "but is not shown";

  Running second(program({"diziri://add?url=https%3A%2F%2Fexample.com%2Fv"}));
  EXPECT_EQ(second.exit_code(testing::kStateDeadline), 0);
  EXPECT_TRUE(window(true)) << "the hand-over shows the window";
}

TEST_F(DesktopShellTest, CloseHidesToTheTrayByDefault) {
  auto running = start();
  auto id = window(true);
  ASSERT_TRUE(id);
  request_close(*id);
  const auto deadline = Clock::now() + testing::kStateDeadline;
  while (window(true, {}) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(window(true, {})) << "hidden";
  EXPECT_FALSE(running->exit_code(std::chrono::milliseconds(300))) << "still running";
}

TEST_F(DesktopShellTest, CloseWithCloseToTrayOffEndsWithZeroAndJobsSaved) {
  write_file(data / "settings.json", R"({"closeToTray": false})");
  write_file(data / "jobs.json", "[ {\"id\": \"a\", \"status\": \"queued\"} ]");
  auto running = start();
  auto id = window(true);
  ASSERT_TRUE(id);
  request_close(*id);
  EXPECT_EQ(running->exit_code(testing::kStateDeadline), 0);
  const auto jobs = read_file(data / "jobs.json");
  EXPECT_EQ(jobs.find("[{\"id\":\"a\""), 0u) << jobs;
  EXPECT_NE(jobs.find("\"status\":\"paused\""), std::string::npos) << jobs;
}

std::string string_property(GVariant* all, const char* name) {
  const gchar* text = nullptr;
  return g_variant_lookup(all, name, "&s", &text) ? text : "<missing>";
}

TEST_F(DesktopShellTest, TrayItemShowsTheWindowOnALeftClickAndOpensItsMenuOnTheRight) {
  if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  testing::FakePanel panel;
  ASSERT_TRUE(panel.start(home / "bus"));
  auto command = program({"--minimized"});
  command.env["DBUS_SESSION_BUS_ADDRESS"] = panel.address();
  auto running = start_command(command);
  auto item = panel.wait_for_item(0);
  ASSERT_TRUE(item) << "the tray item never registered";
  EXPECT_EQ(item->path, "/StatusNotifierItem");

  GVariant* all = panel.call(*item, "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(all, nullptr);
  GVariant* properties = g_variant_get_child_value(all, 0);
  EXPECT_EQ(string_property(properties, "Id"), "net.kivo.dizadidoru.tray");
  EXPECT_EQ(string_property(properties, "Title"), kTitle);
  EXPECT_EQ(string_property(properties, "Status"), "Active");
  EXPECT_EQ(string_property(properties, "Category"), "ApplicationStatus");
  EXPECT_EQ(string_property(properties, "IconName"), "kivo-tray");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(string_property(properties, "IconThemePath")) /
                                      "kivo-tray.png"));
  gboolean is_menu = TRUE;
  EXPECT_TRUE(g_variant_lookup(properties, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu) << "a left click must reach the item, not open the menu";
  const gchar* menu_path = nullptr;
  EXPECT_TRUE(g_variant_lookup(properties, "Menu", "&o", &menu_path));
  GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_GE(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_GT(width, 0);
  EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(width) * height * 4);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  GVariant* tooltip = g_variant_lookup_value(properties, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  const gchar* tip = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &tip);
  EXPECT_STREQ(tip, kTitle);
  g_variant_unref(tooltip);
  g_variant_unref(properties);
  g_variant_unref(all);

  std::vector<std::string> labels;
  for (const auto& entry : panel.menu(*item)) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open KIVO Video Dizadidoru", "Pause all downloads",
                                               "Resume all downloads", "-", "Quit"}));

  // The right and the middle button show nothing; the panel draws the menu itself.
  for (const char* click : {"ContextMenu", "SecondaryActivate"}) {
    GVariant* reply = panel.call(*item, "org.kde.StatusNotifierItem", click, g_variant_new("(ii)", 10, 10));
    ASSERT_NE(reply, nullptr) << click;
    g_variant_unref(reply);
  }
  EXPECT_FALSE(window(true, std::chrono::milliseconds(500))) << "no click but the left one shows the window";
  GVariant* reply = panel.call(*item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_TRUE(window(true)) << "a left click shows the window";

  panel.click(*item, "Quit");  // the program may end before it answers
  EXPECT_EQ(running->exit_code(testing::kStateDeadline), 0) << "Quit from the menu ends the program";
}

TEST_F(DesktopShellTest, TrayFallsBackToTheIndicatorWhenTheWatcherRefusesTheItem) {
  if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  testing::FakePanel panel;
  ASSERT_TRUE(panel.start(home / "bus", true, true));
  auto command = program({});
  command.env["DBUS_SESSION_BUS_ADDRESS"] = panel.address();
  auto running = start_command(command);
  auto ours = panel.wait_for_item(0);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->path, "/StatusNotifierItem");
  // The indicator library offers an item of its own (and, refused too, its own fall-back).
  auto indicator = panel.wait_for_item(1);
  ASSERT_TRUE(indicator) << "the indicator never took over";
  EXPECT_NE(indicator->path, "/StatusNotifierItem");
  EXPECT_TRUE(window(true)) << "the program runs on";
  EXPECT_FALSE(running->exit_code(std::chrono::milliseconds(300)));
}

TEST_F(DesktopShellTest, ThePageShowsItsJobsThroughTheWindowsBridgeUnderItsPolicy) {
  write_file(data / "jobs.json",
             R"([{"id":"a","title":"First song","kind":"audio","format":"mp3","status":"done","created":1,"total":1000},)"
             R"({"id":"b","title":"Second clip","kind":"video","quality":"720","status":"error","error":"HTTP Error 403","created":2},)"
             R"({"id":"c","title":"Third file","kind":"file","fileName":"c.zip","status":"paused","progress":40,"created":3}])");
  auto running = start();
  auto id = window(true);
  ASSERT_TRUE(id) << "no visible window";
  const auto place = geometry(*id);

  // Down a column just inside the cards' left edge: the link bar and one stretch of card colour
  // (#141821, dark theme) per job, once get_state has answered and the list is drawn.
  const auto shot = home / "page.png";
  auto card_runs = [&] {
    tool("import", {"-window", "root", shot.string()});
    int runs = 0;
    int length = 0;
    for (const auto& pixel : column(shot, place.x + 236 + 22 + 8, place.y, 700)) {
      length = pixel == "141821" ? length + 1 : 0;
      if (length == 20) ++runs;
    }
    return runs;
  };
  // A busy machine may take a good while before WebKit's first paint of the list.
  auto drawn_runs = [&] {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    int runs = card_runs();
    while (runs < 4 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      runs = card_runs();
    }
    return runs;
  };
  EXPECT_EQ(drawn_runs(), 4) << "the link bar and three cards";
  // The side bar is drawn in its dark colour: the page is not blank.
  EXPECT_EQ(pixel(shot, place.x + 5, place.y + 300), "0F1218");

  // No script or style was refused by the policy, and no script failed.
  for (auto line = running->line(std::chrono::milliseconds(300)); line; line = running->line(std::chrono::milliseconds(300)))
    console_.push_back(*line);
  // The answers came through the web process's module, not the script calls it stands in for.
  const auto module_ready = [&] {
    return std::ranges::count_if(console_, [](const std::string& line) {
      return line.find("messages go to the page through the web process's module") != std::string::npos;
    });
  };
  EXPECT_EQ(module_ready(), 1);

  // A crashed page comes back with its list.
  int killed = 0;
  for (const auto& process : descendants(running->child().pid())) {
    if (process.program.ends_with("WebKitWebProcess") && ::kill(static_cast<pid_t>(process.pid), SIGKILL) == 0) ++killed;
  }
  ASSERT_GE(killed, 1);
  bool drawn_again = false;
  while (!drawn_again) {
    auto line = running->line(std::chrono::seconds(90));
    if (!line) break;
    console_.push_back(*line);
    drawn_again = line->find("kivo-report: mark list drawn") != std::string::npos;
  }
  EXPECT_TRUE(drawn_again) << "the page came back and drew its list";
  EXPECT_EQ(module_ready(), 2) << "the new web process's module took over again";
  EXPECT_EQ(drawn_runs(), 4) << "the link bar and three cards, again";
  for (const auto& line : console_) {
    EXPECT_EQ(line.find("SECURITY"), std::string::npos) << line;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
}

// A long answer (get_state on a few hundred jobs) goes to the page in a sealed memory file that
// the web process's module maps, not as a string message: it arrives whole, at the start and when
// asked again.
TEST_F(DesktopShellTest, ALongListReachesThePageWhole) {
  constexpr int kJobs = 400;  // some 110 KB of answer, well past where the file road starts
  std::string jobs = "[";
  for (int i = 0; i < kJobs; ++i) {
    if (i) jobs += ',';
    jobs += R"({"id":"job-)" + std::to_string(i) + R"(","title":"Clip number )" + std::to_string(i) +
            R"( with a title long enough to fill its card's line","kind":"video","quality":"1080","status":"done",)"
            R"("url":"https://example.com/watch?v=)" + std::to_string(i) + R"(","created":)" + std::to_string(i + 1) +
            R"(,"total":123456789})";
  }
  write_file(data / "jobs.json", jobs + "]");
  auto command = program({});
  command.env["KIVO_REPORT_BRIDGE"] = "2";  // two rounds of get_state once the list is drawn
  auto running = start_command(std::move(command));
  std::optional<std::string> bridge;
  bool drawn = false;
  while (!bridge) {
    auto line = running->line(std::chrono::seconds(90));
    if (!line) break;
    console_.push_back(*line);
    drawn = drawn || line->find("kivo-report: mark list drawn") != std::string::npos;
    if (line->find("kivo-report: bridge get_state") != std::string::npos) bridge = *line;
  }
  EXPECT_TRUE(drawn) << "the first get_state reached the page";
  ASSERT_TRUE(bridge) << "get_state asked again never answered";
  EXPECT_NE(bridge->find("(" + std::to_string(kJobs) + " jobs)"), std::string::npos) << *bridge;
  for (const auto& line : console_) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

}  // namespace
}  // namespace kivo
