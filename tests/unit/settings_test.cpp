// Settings repairs and settings.json.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/temp_dir.h"

namespace kivo::settings {
namespace {

using kivo::testing::kept_aside;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

TEST(SanitizeSettings, RepairsEachField) {
  struct Case {
    const char* name;
    void (*set)(Settings&);
    bool (*check)(const Settings&);
  };
  const Case cases[] = {
      {"maxConcurrent 0 -> 1", [](Settings& s) { s.maxConcurrent = 0; }, [](const Settings& s) { return s.maxConcurrent == 1; }},
      {"maxConcurrent 20 -> 8", [](Settings& s) { s.maxConcurrent = 20; }, [](const Settings& s) { return s.maxConcurrent == 8; }},
      {"maxConcurrent 8 stays", [](Settings& s) { s.maxConcurrent = 8; }, [](const Settings& s) { return s.maxConcurrent == 8; }},
      {"connections 12 -> 16", [](Settings& s) { s.connections = 12; }, [](const Settings& s) { return s.connections == 16; }},
      {"connections 4 stays", [](Settings& s) { s.connections = 4; }, [](const Settings& s) { return s.connections == 4; }},
      {"scheduleTime 7:30", [](Settings& s) { s.scheduleTime = "7:30"; }, [](const Settings& s) { return s.scheduleTime == "02:00"; }},
      {"scheduleTime 07:60", [](Settings& s) { s.scheduleTime = "07:60"; }, [](const Settings& s) { return s.scheduleTime == "02:00"; }},
      {"scheduleTime 24:00", [](Settings& s) { s.scheduleTime = "24:00"; }, [](const Settings& s) { return s.scheduleTime == "02:00"; }},
      {"scheduleTime leading space", [](Settings& s) { s.scheduleTime = " 07:30"; }, [](const Settings& s) { return s.scheduleTime == "02:00"; }},
      {"scheduleTime 23:59", [](Settings& s) { s.scheduleTime = "23:59"; }, [](const Settings& s) { return s.scheduleTime == "23:59"; }},
      {"scheduleTime 00:00", [](Settings& s) { s.scheduleTime = "00:00"; }, [](const Settings& s) { return s.scheduleTime == "00:00"; }},
      {"scheduleTime +7:30", [](Settings& s) { s.scheduleTime = "+7:30"; }, [](const Settings& s) { return s.scheduleTime == "+7:30"; }},
      {"subLangs drops spaces", [](Settings& s) { s.subLangs = "en, de"; }, [](const Settings& s) { return s.subLangs == "en,de"; }},
      {"subLangs nothing allowed", [](Settings& s) { s.subLangs = "; ;"; }, [](const Settings& s) { return s.subLangs == "en.*"; }},
      {"subLangs 100 letters", [](Settings& s) { s.subLangs = std::string(100, 'a'); }, [](const Settings& s) { return s.subLangs == std::string(80, 'a'); }},
      {"subLangs letters and spaces", [](Settings& s) { s.subLangs.clear(); for (int i = 0; i < 90; ++i) s.subLangs += i < 50 ? "b " : "b"; },
       [](const Settings& s) { return s.subLangs == std::string(80, 'b'); }},
      {"cookiesBrowser Chrome", [](Settings& s) { s.cookiesBrowser = "Chrome"; }, [](const Settings& s) { return s.cookiesBrowser.empty(); }},
      {"cookiesBrowser firefox", [](Settings& s) { s.cookiesBrowser = "firefox"; }, [](const Settings& s) { return s.cookiesBrowser == "firefox"; }},
      {"afterDone Sleep", [](Settings& s) { s.afterDone = "Sleep"; }, [](const Settings& s) { return s.afterDone.empty(); }},
      {"afterDone shutdown", [](Settings& s) { s.afterDone = "shutdown"; }, [](const Settings& s) { return s.afterDone == "shutdown"; }},
      {"audioFormat best", [](Settings& s) { s.audioFormat = "best"; }, [](const Settings& s) { return s.audioFormat == "best"; }},
      {"audioFormat ogg", [](Settings& s) { s.audioFormat = "ogg"; }, [](const Settings& s) { return s.audioFormat == "mp3"; }},
      {"videoFormat MKV", [](Settings& s) { s.videoFormat = "MKV"; }, [](const Settings& s) { return s.videoFormat == "mp4"; }},
      {"defaultQuality 4k", [](Settings& s) { s.defaultQuality = "4k"; }, [](const Settings& s) { return s.defaultQuality == "1080"; }},
      {"defaultQuality 360", [](Settings& s) { s.defaultQuality = "360"; }, [](const Settings& s) { return s.defaultQuality == "360"; }},
      {"defaultKind Audio", [](Settings& s) { s.defaultKind = "Audio"; }, [](const Settings& s) { return s.defaultKind == "video"; }},
      {"speedLimitKb max stays", [](Settings& s) { s.speedLimitKb = 4294967295u; }, [](const Settings& s) { return s.speedLimitKb == 4294967295u; }},
  };
  for (const auto& c : cases) {
    Settings s;
    c.set(s);
    sanitize_settings(s);
    EXPECT_TRUE(c.check(s)) << c.name;
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "settings.json";
  std::filesystem::path fallback = dir / "Downloads" / "KIVO Video Dizadidoru";
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  Settings s = load_settings(file, fallback);
  Settings expected;
  expected.downloadDir = fallback.string();
  EXPECT_EQ(s, expected);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFile, RejectedFileGivesDefaultsAndIsKeptAside) {
  const std::string bad[] = {
      R"({"downloadDir":"/keep/me","maxConcurrent":-1})",
      R"({"downloadDir":"/keep/me","turbo":null})",
      R"({"downloadDir":"/keep/me","turbo":true,"turbo":false})",
      "\xEF\xBB\xBF{\"downloadDir\":\"/keep/me\"}",
      R"({"downloadDir":"/keep/me"} x)",
  };
  std::vector<std::string> kept;
  for (const auto& text : bad) {
    write_file(file, text);
    Settings s = load_settings(file, fallback);
    EXPECT_EQ(s.downloadDir, fallback.string()) << text;
    EXPECT_TRUE(s.autostartInitialized) << "a file was there: not a first start";
    kept.push_back(text);
    EXPECT_EQ(kept_aside(file), kept);
    ASSERT_TRUE(save_settings_file(s, file).has_value());
    EXPECT_EQ(kept_aside(file), kept) << "neither a save nor a later damaged file destroys a rejected one";
  }
}

TEST_F(SettingsFile, LoadRepairsAndBlankFolderFallsBack) {
  write_file(file, R"({"downloadDir":"   ","maxConcurrent":20,"unknown":{"x":[1]}})");
  Settings s = load_settings(file, fallback);
  EXPECT_EQ(s.downloadDir, fallback.string());
  EXPECT_EQ(s.maxConcurrent, 8u);
  EXPECT_TRUE(kept_aside(file).empty());
}

TEST_F(SettingsFile, SavedBytesAreExactAndReadBack) {
  Settings s;
  s.downloadDir = "/home/u/Downloads/KIVO Video Dizadidoru";
  ASSERT_TRUE(save_settings_file(s, dir / "sub" / "settings.json").has_value());
  const std::string expected =
      "{\n"
      "  \"downloadDir\": \"/home/u/Downloads/KIVO Video Dizadidoru\",\n"
      "  \"maxConcurrent\": 3,\n"
      "  \"defaultQuality\": \"1080\",\n"
      "  \"defaultKind\": \"video\",\n"
      "  \"videoFormat\": \"mp4\",\n"
      "  \"audioFormat\": \"mp3\",\n"
      "  \"preferH264\": true,\n"
      "  \"turbo\": true,\n"
      "  \"connections\": 16,\n"
      "  \"embedSubs\": false,\n"
      "  \"subLangs\": \"en.*,hi,ur\",\n"
      "  \"cookiesBrowser\": \"\",\n"
      "  \"closeToTray\": true,\n"
      "  \"watchClipboard\": true,\n"
      "  \"quickAdd\": false,\n"
      "  \"speedLimitKb\": 0,\n"
      "  \"autostartInitialized\": false,\n"
      "  \"extPrompted\": false,\n"
      "  \"lastVersion\": \"\",\n"
      "  \"autoFolders\": true,\n"
      "  \"scheduleTime\": \"02:00\",\n"
      "  \"afterDone\": \"\"\n"
      "}";
  EXPECT_EQ(read_file(dir / "sub" / "settings.json"), expected);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "settings.json.tmp"));
  EXPECT_EQ(load_settings(dir / "sub" / "settings.json", fallback), s);
}

}  // namespace
}  // namespace kivo::settings
