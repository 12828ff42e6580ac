// The window's own player plays the files the program downloads and makes: a finished download's
// card is double-clicked in the real window under Xvfb, the web view plays the file through the
// system's GStreamer from the loopback media server, reaches play, runs on and plays to its end,
// and a film's picture is drawn in the player. With a decoder missing, the player shows its
// failure view instead and the file's case fails. Films of a hundred megabytes and of a gigabyte,
// seeked on their timeline or with their index at their end, play on from where they were sent.
//
// While it plays, no process of the program holds a copy of the file: the web view's on-disk
// buffering would copy a film of many gigabytes into /var/tmp, and now and then left the player
// paused for good right after it began (time held at 0, no error).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/desktop_shell.h"
#include "support/media_files.h"

namespace kivo {
namespace {

using testing::Running;
using testing::run_ffmpeg;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// A film's colour, which its picture in the player shows.
constexpr int kFilmColour[3] = {0x1E, 0x90, 0xFF};

struct MediaCase {
  std::string name;                 // the test's
  std::string file;
  bool film = false;                // a picture with its sound, else a sound alone
  std::vector<std::string> codecs;  // ffmpeg's options for the output's streams
  int seconds = 3;
};

// High profile, as the sites send it.
const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p"};
const std::vector<std::string> kAac = {"-c:a", "aac", "-b:a", "96k"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The film's colour and a tone, or the tone alone, for the case's seconds in the file's container.
void make_media(const std::filesystem::path& path, const MediaCase& media) {
  const auto seconds = std::to_string(media.seconds);
  std::vector<std::string> args;
  if (media.film) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%02X%02X%02X", kFilmColour[0], kFilmColour[1], kFilmColour[2]);
    args = {"-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=320x240:r=25:d=" + seconds};
  }
  args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:d=" + seconds});
  args.insert(args.end(), media.codecs.begin(), media.codecs.end());
  args.insert(args.end(), {"-shortest", path.string()});
  run_ffmpeg(args);
}

std::string case_name(const ::testing::TestParamInfo<MediaCase>& info) { return info.param.name; }
void PrintTo(const MediaCase& c, std::ostream* out) { *out << c.file; }

const MediaCase kCases[] = {
    // What a download gives with the settings as they come (MP4 with H.264 preferred, MP3), and M4A.
    {"Mp4WithH264AndAac", "Clip.mp4", true, joined(kH264, kAac)},
    {"Mp3", "Song.mp3", false, {"-c:a", "libmp3lame", "-b:a", "128k"}},
    {"M4aWithAac", "Song.m4a", false, kAac},
    // Without the H.264 preference the sites send AV1 or VP9 with Opus; MKV, MOV, M4V and WebM.
    {"Mp4WithAv1AndOpus", "Clip AV1.mp4", true, {"-c:v", "libaom-av1", "-cpu-used", "8", "-c:a", "libopus"}},
    {"MkvWithVp9AndOpus", "Clip.mkv", true, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}},
    {"MovWithH264AndAac", "Clip.mov", true, joined(kH264, kAac)},
    {"M4vWithH264AndAac", "Clip.m4v", true, joined(kH264, kAac)},
    {"WebmWithVp8AndVorbis", "Clip.webm", true, {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libvorbis"}},
    // The other sounds: a download's original sound, and what the converter makes.
    {"Aac", "Song.aac", false, kAac},
    {"Wav", "Song.wav", false, {"-c:a", "pcm_s16le"}},
    {"Flac", "Song.flac", false, {"-c:a", "flac"}},
    {"OggWithVorbis", "Song.ogg", false, {"-c:a", "libvorbis"}},
    {"Opus", "Song.opus", false, {"-c:a", "libopus"}},
};

class DesktopPlayerTest : public testing::DesktopWindowTest {
 protected:
  // The program started with `media` finished in its list; its card's rows on the screen, from
  // the top to the bottom, once it is drawn. `env` adds to the program's environment.
  struct OpenList {
    std::unique_ptr<Running> running;
    Geometry place;
    std::optional<std::pair<int, int>> card;
  };
  // `make` makes the file in place of make_media.
  OpenList open_list(const MediaCase& media, const std::map<std::string, std::string>& env = {},
                     const std::function<void(const std::filesystem::path&)>& make = {}) {
    const auto path = home / "Downloads" / media.file;
    std::filesystem::create_directories(path.parent_path());
    if (make) {
      make(path);
    } else {
      make_media(path, media);
    }
    write_file(data / "jobs.json", R"([{"id":"job","title":")" + media.file + R"(","kind":")" +
                                       (media.film ? "video" : "audio") + R"(","status":"done","file":")" +
                                       path.string() + R"(","fileName":")" + media.file + R"(","created":1,"finished":1}])");
    auto command = program({});
    for (const auto& [name, value] : env) command.env[name] = value;
    OpenList list{start_command(std::move(command)), {}, {}};
    const auto id = window(true);
    if (!id) return list;
    list.place = geometry(*id);
    // Down a column just inside the cards' left edge: the link bar, then the card.
    if (auto found = drawn_rows(list.place, 2); found.size() == 2) list.card = found[1];
    return list;
  }

  // A double click on a card plays its file.
  void double_click(const Geometry& place, const std::pair<int, int>& card) const {
    tool("xdotool", {"mousemove", std::to_string(place.x + 600), std::to_string((card.first + card.second) / 2),
                     "click", "--repeat", "2", "1"});
  }

  // The list's rows, from the top, as the first and last line of each stretch of card colour
  // (#141821, dark theme) down a column just inside the cards' left edge; the first is the link bar.
  std::vector<std::pair<int, int>> rows(const Geometry& place) const {
    const auto shot = home / "list.png";
    tool("import", {"-window", "root", shot.string()});
    std::vector<std::pair<int, int>> found;
    int length = 0;
    const auto pixels = column(shot, place.x + 236 + 22 + 8, place.y, place.height);
    for (int y = 0; y < static_cast<int>(pixels.size()); ++y) {
      length = pixels[y] == "141821" ? length + 1 : 0;
      if (length == 20) found.emplace_back(place.y + y - 19, place.y + y);
      if (length > 20) found.back().second = place.y + y;
    }
    return found;
  }

  // The rows once `count` of them are drawn.
  std::vector<std::pair<int, int>> drawn_rows(const Geometry& place, std::size_t count) const {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    auto found = rows(place);
    while (found.size() != count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      found = rows(place);
    }
    return found;
  }

  // The console's next report about the player's media that names `file`, or of its failure
  // view; nothing once the deadline passed. Every line read is kept.
  std::optional<std::string> next_report(Running& running, const std::string& file, Clock::time_point deadline) {
    const std::string named = " \"" + file + "\" at ";
    while (Clock::now() < deadline) {
      auto line = running.line(deadline - Clock::now());
      if (!line) break;
      console_.push_back(*line);
      const auto at = line->find("kivo-report: media ");
      if (at != std::string::npos && (event_of(*line).starts_with("failure view") || line->find(named) != std::string::npos))
        return line;
    }
    return std::nullopt;
  }

  // What a report says of the media: "playing video ...", "time video ...", "failure view".
  static std::string event_of(const std::string& report) {
    return report.substr(report.find("kivo-report: media ") + 19);
  }

  // The console's next report about the player's media `what` ("playing", "time" ...) for `file`;
  // nothing when the player failed first (an error, or its failure view) or the deadline passed.
  std::optional<std::string> media_report(Running& running, const std::string& what, const std::string& file) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (const auto line = next_report(running, file, deadline)) {
      const auto event = event_of(*line);
      if (event.starts_with("failure view")) return what == "failure view" ? line : std::nullopt;
      if (event.starts_with("error")) return std::nullopt;
      if (event.starts_with(what + " ")) return line;
    }
    return std::nullopt;
  }

  // The last report about the player's media `what` for `file` that the console has said so far.
  std::optional<std::string> last_report(const std::string& what, const std::string& file) const {
    for (auto line = console_.rbegin(); line != console_.rend(); ++line)
      if (line->find("kivo-report: media " + what + " ") != std::string::npos &&
          line->find(" \"" + file + "\" at ") != std::string::npos)
        return *line;
    return std::nullopt;
  }

  // The media's time in a report ("... at 18.28 s ...").
  static double seconds_at(const std::string& report) {
    const auto at = report.rfind("\" at ");
    return at == std::string::npos ? -1 : std::stod(report.substr(at + 5));
  }

  // What the console said of `file`, for a failure's message.
  std::string reports_of(const std::string& file) const {
    std::string text;
    for (const auto& line : console_)
      if (line.find("\"" + file + "\"") != std::string::npos || line.find("failure view") != std::string::npos)
        text += "\n  " + line;
    return text.empty() ? " nothing" : text;
  }

  // The player that was just opened plays `media` to its end: the start of play, a whole second
  // played (a film then with its picture's size), and a film's picture in the middle of the window.
  void expect_plays(Running& running, const Geometry& place, const MediaCase& media) {
    const auto playing = media_report(running, "playing", media.file);
    ASSERT_TRUE(playing) << "the player never played it; the page's reports:" << reports_of(media.file);
    EXPECT_NE(playing->find(std::string("playing ") + (media.film ? "video" : "audio")), std::string::npos) << *playing;
    auto time = media_report(running, "time", media.file);
    ASSERT_TRUE(time) << "its time did not run on; the page's reports:" << reports_of(media.file);
    // On a busy machine a film's first picture may come after its first whole second of sound.
    while (media.film && time && time->find("(0x0)") != std::string::npos)
      time = media_report(running, "time", media.file);
    ASSERT_TRUE(time) << "no picture while it played; the page's reports:" << reports_of(media.file);
    for (const auto& file : open_files(running.child().pid()))
      EXPECT_EQ(file.find("WebKit-Media-"), std::string::npos) << "the web view copies the file it plays to " << file;
    if (media.film) {
      EXPECT_NE(time->find("(320x240)"), std::string::npos) << "the picture's size: " << *time;
      const auto shot = home / "playing.png";
      tool("import", {"-window", "root", shot.string()});
      const int x = place.x + place.width / 2;
      const int y = place.y + place.height / 2;
      EXPECT_TRUE(film_colour_at(shot, x, y)) << "the middle of the window shows " << pixel(shot, x, y);
    }
    ASSERT_TRUE(media_report(running, "ended", media.file))
        << "it did not play to its end; the page's reports:" << reports_of(media.file);
  }

  // The file names held open by the program and every process it started, which WebKit's media
  // copies would be among.
  static std::vector<std::string> open_files(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the name in brackets may hold spaces.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<std::string> files;
    std::vector<pid_t> todo{root};
    std::set<pid_t> seen;
    while (!todo.empty()) {
      const pid_t pid = todo.back();
      todo.pop_back();
      if (!seen.insert(pid).second) continue;
      for (pid_t child : children[pid]) todo.push_back(child);
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec) files.push_back(target.string());
      }
    }
    return files;
  }

  bool film_colour_at(const std::filesystem::path& shot, int x, int y) const { return film_colour(pixel(shot, x, y)); }

  static bool film_colour(const std::string& hex) {
    if (hex.size() != 6) return false;
    for (int i = 0; i < 3; ++i)
      if (std::abs(std::stoi(hex.substr(2 * i, 2), nullptr, 16) - kFilmColour[i]) > 40) return false;
    return true;
  }

  // Reads the page's reports about `file`, whose time stands at `from`, until it has played on
  // past `seconds`: empty then, else what came first (its end, a jump of its time, an error, the
  // failure view) or that nothing did. A player that takes the end of what it was sent for the
  // end of the film jumps to the film's end and ends there.
  std::string plays_past(Running& running, const std::string& file, double from, double seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(90) + std::chrono::seconds(static_cast<int>(seconds - from));
    double last = from;
    while (const auto line = next_report(running, file, deadline)) {
      const auto event = event_of(*line);
      if (event.starts_with("failure view") || event.starts_with("error") || event.starts_with("ended")) return *line;
      if (!event.starts_with("time ")) continue;
      // Reports come each whole second played: more than a few seconds on is a jump.
      const double now = seconds_at(*line);
      if (now > last + 3) return "its time jumped from " + std::to_string(last) + " s: " + *line;
      last = std::max(last, now);
      if (now >= seconds) return {};
    }
    return "it never played past " + std::to_string(seconds) + " s";
  }

  // Where the player's timeline is on the screen while its controls show over the film.
  struct Timeline {
    int left = 0, right = 0, y = 0;
  };
  // Down the middle of the film, the controls' bar is what is not film within it, and the
  // timeline the rows in the bar that differ from its top; along the timeline's row, the longest
  // run that differs from the bar's top (the time on either side is text, broken by gaps).
  std::optional<Timeline> timeline(const Geometry& place) const {
    const auto shot = home / "controls.png";
    tool("import", {"-window", "root", shot.string()});
    const auto down = column(shot, place.x + place.width / 2, place.y, place.height);
    int y = static_cast<int>(down.size()) - 1;
    while (y >= 0 && !film_colour(down[y])) --y;
    while (y >= 0 && film_colour(down[y])) --y;
    const int bar_bottom = y;
    while (y >= 0 && !film_colour(down[y])) --y;
    const int bar_top = y + 1;
    if (y < 0 || bar_bottom - bar_top < 8 || bar_bottom - bar_top > 80) return std::nullopt;
    const auto& plain = down[bar_top + 2];
    int first = bar_top + 2;
    while (first < bar_bottom && down[first] == plain) ++first;
    int last = first;
    while (last < bar_bottom && down[last + 1] != plain) ++last;
    if (first >= bar_bottom) return std::nullopt;
    const int track = (first + last) / 2;
    const auto along = row(shot, place.x, place.y + track, place.width);
    const auto above = row(shot, place.x, place.y + bar_top + 2, place.width);
    Timeline found{.y = place.y + track};
    for (int x = 0, run = 0; x < static_cast<int>(std::min(along.size(), above.size())); ++x) {
      run = along[x] != above[x] ? run + 1 : 0;
      if (run > found.right - found.left) found = {place.x + x - run + 1, place.x + x, found.y};
    }
    if (found.right - found.left < place.width / 4) return std::nullopt;
    return found;
  }

  // Clicks the player's timeline at `fraction` of its length, as a user seeks; the time the
  // player went to, once it says it is there.
  std::optional<double> seek(Running& running, const Geometry& place, const std::string& file, double fraction) {
    // The controls show while the pointer moves over the film.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::optional<Timeline> bar;
    for (int jiggle = 0; !bar && Clock::now() < deadline; ++jiggle) {
      tool("xdotool", {"mousemove", std::to_string(place.x + place.width / 2 + jiggle % 2),
                       std::to_string(place.y + place.height / 2)});
      bar = timeline(place);
    }
    if (!bar) {
      ADD_FAILURE() << "the player's controls never showed";
      return std::nullopt;
    }
    const int x = bar->left + static_cast<int>(fraction * (bar->right - bar->left));
    tool("xdotool", {"mousemove", std::to_string(x), std::to_string(bar->y), "click", "1"});
    const auto seeked = media_report(running, "seeked", file);
    if (!seeked) {
      ADD_FAILURE() << "the click on the timeline did not seek; the page's reports:" << reports_of(file);
      return std::nullopt;
    }
    return seconds_at(*seeked);
  }
};

class DesktopPlayerFormats : public DesktopPlayerTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(DesktopPlayerFormats, AFinishedDownloadPlaysInTheWindow) {
  auto list = open_list(GetParam());
  ASSERT_TRUE(list.card) << "the file's card is not drawn";
  double_click(list.place, *list.card);
  expect_plays(*list.running, list.place, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Files, DesktopPlayerFormats, ::testing::ValuesIn(kCases), case_name);

// Where no decoder takes a film's picture its sound would play on under an empty frame, without
// an error: the player shows its failure view instead, with the way to the system's player.
TEST_F(DesktopPlayerTest, AFilmWhosePictureCannotBeDecodedShowsTheFailureView) {
  const MediaCase film{"", "Clip.mp4", true, joined(kH264, kAac)};
  // As on a system without an H.264 decoder: GStreamer never picks an element of rank none.
  auto list = open_list(film, {{"GST_PLUGIN_FEATURE_RANK", "avdec_h264:NONE,openh264dec:NONE"}});
  ASSERT_TRUE(list.card) << "the file's card is not drawn";
  double_click(list.place, *list.card);
  EXPECT_TRUE(media_report(*list.running, "failure view", film.file))
      << "no failure view; the page's reports:" << reports_of(film.file);
}

// A source that stops giving data leaves the player waiting with its time standing still. A few
// seconds on, the player gives way to a new one, which goes on from where the first stood once
// the source gives again. The source is the program's media server: the program is stopped
// meanwhile (the web view's own processes run on).
TEST_F(DesktopPlayerTest, APlayerWhoseSourceStopsGivesWayToOneThatGoesOnFromWhereItStood) {
  // Long enough that the web view has not read it all ahead when the source stops.
  const MediaCase song{"", "Long.wav", false, {"-c:a", "pcm_s16le", "-ac", "2"}, 240};
  auto list = open_list(song);
  ASSERT_TRUE(list.card) << "the file's card is not drawn";
  double_click(list.place, *list.card);
  ASSERT_TRUE(media_report(*list.running, "playing", song.file))
      << "it never played; the page's reports:" << reports_of(song.file);

  const pid_t program = list.running->child().pid();
  ASSERT_EQ(::kill(program, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{program};
  ASSERT_TRUE(media_report(*list.running, "waiting", song.file))
      << "it never ran out of data; the page's reports:" << reports_of(song.file);
  ASSERT_TRUE(media_report(*list.running, "loadstart", song.file))
      << "no new player took over; the page's reports:" << reports_of(song.file);
  const double stood = seconds_at(*last_report("waiting", song.file));
  ::kill(program, SIGCONT);

  const auto playing = media_report(*list.running, "playing", song.file);
  ASSERT_TRUE(playing) << "the new player never played; the page's reports:" << reports_of(song.file);
  EXPECT_NEAR(seconds_at(*playing), stood, 0.1) << *playing;
  std::optional<std::string> time;
  do time = media_report(*list.running, "time", song.file);
  while (time && seconds_at(*time) < stood + 1);
  EXPECT_TRUE(time) << "its time did not run on; the page's reports:" << reports_of(song.file);
}

// Films far past any slice an answer could be cut at, fetched by ranges as the web view fetches
// a seek or an index at a film's end: each plays on from where it was sent and never ends early.
// The films are of one colour at a high constant rate, made in seconds: five minutes of some
// 100 MB, as a site's film of that length comes, and a gigabyte of 800 s.
class DesktopPlayerLargeFilms : public DesktopPlayerTest {
 protected:
  // The program with a film made by `make` in its list, and its player opened on it and playing.
  std::optional<OpenList> playing(const std::string& file, int seconds,
                                  const std::function<void(const std::filesystem::path&)>& make) {
    const MediaCase film{"", file, true, {}, seconds};
    auto list = open_list(film, {}, make);
    if (!list.card) {
      ADD_FAILURE() << "the file's card is not drawn";
      return std::nullopt;
    }
    double_click(list.place, *list.card);
    if (!media_report(*list.running, "playing", file)) {
      ADD_FAILURE() << "it never played; the page's reports:" << reports_of(file);
      return std::nullopt;
    }
    return list;
  }
};

TEST_F(DesktopPlayerLargeFilms, AFilmSeekedToItsMiddlePlaysOnFromThere) {
  const std::string file = "Index first.mp4";
  auto list = playing(file, 300, [](const auto& path) { testing::make_large_film(path, 10, 30, true, "2500k"); });
  ASSERT_TRUE(list);
  const auto at = seek(*list->running, list->place, file, 0.5);
  ASSERT_TRUE(at);
  EXPECT_NEAR(*at, 150, 40) << "a click in the middle of the timeline";
  // Past what 8 MiB hold of it.
  EXPECT_EQ(plays_past(*list->running, file, *at, *at + 40), "")
      << "after the seek to " << *at << " s; the page's reports:" << reports_of(file);
}

TEST_F(DesktopPlayerLargeFilms, AFilmWithItsIndexAtItsEndPlaysOn) {
  const std::string file = "Index last.mp4";
  auto list = playing(file, 300, [](const auto& path) { testing::make_large_film(path, 10, 30, false, "2500k"); });
  ASSERT_TRUE(list);
  EXPECT_EQ(plays_past(*list->running, file, 0, 40), "") << "the page's reports:" << reports_of(file);
}

TEST_F(DesktopPlayerLargeFilms, AGigabyteFilmPlaysOnFromEachPlaceItIsSeekedTo) {
  const std::string file = "Gigabyte.mp4";
  auto list = playing(file, 800, [](const auto& path) { testing::make_large_film(path, 10, 80, true, "10M"); });
  ASSERT_TRUE(list);
  ASSERT_GT(std::filesystem::file_size(home / "Downloads" / file), 1000u * 1000 * 1000);
  // Forward, back, and far forward.
  for (double fraction : {0.6, 0.2, 0.9}) {
    const auto at = seek(*list->running, list->place, file, fraction);
    ASSERT_TRUE(at) << fraction;
    EXPECT_NEAR(*at, fraction * 800, 80) << "a click at " << fraction << " of the timeline";
    EXPECT_EQ(plays_past(*list->running, file, *at, *at + 15), "")
        << "after the seek to " << *at << " s; the page's reports:" << reports_of(file);
  }
}

}  // namespace
}  // namespace kivo
