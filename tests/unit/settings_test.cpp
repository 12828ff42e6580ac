// Settings repairs and settings.json.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/journal_replacements.h"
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
  // Each case sets one field, sanitizes, and checks only that field. maxConcurrent is clamped to
  // 1..8, scheduleTime falls back to 02:00 for the malformed times shown, and unknown or wrongly
  // cased choices reset to their defaults. In the letters-and-spaces case, 50 "b " and 40 "b" give
  // 90 b's once spaces go, which are then cut to 80.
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

// fallback is the download folder used whenever the file gives no usable one.
class SettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "settings.json";
  std::filesystem::path fallback = dir / "Downloads" / "KIVO Video Dizadidoru";
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  // With no file, the defaults come back with downloadDir set to the fallback, and loading does
  // not create the file.
  Settings s = load_settings(file, fallback);
  Settings expected;
  expected.downloadDir = fallback.string();
  EXPECT_EQ(s, expected);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFile, RejectedFileGivesDefaultsAndIsKeptAside) {
  // Each text is rejected whole even though its downloadDir is valid. The faults are a negative
  // count, a null, a duplicate key, bytes before the opening brace, and text after the object.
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
    // kept_aside lists every copy moved aside so far, so this checks that each rejected file is
    // added and that none replaces an earlier one.
    EXPECT_EQ(kept_aside(file), kept);
    ASSERT_TRUE(save_settings_file(s, file).has_value());
    EXPECT_EQ(kept_aside(file), kept) << "neither a save nor a later damaged file destroys a rejected one";
  }
}

TEST_F(SettingsFile, LoadRepairsAndBlankFolderFallsBack) {
  // The file is accepted despite an unknown key: maxConcurrent 20 is repaired to 8, and a
  // downloadDir of only spaces falls back to the fallback folder.
  write_file(file, R"({"downloadDir":"   ","maxConcurrent":20,"unknown":{"x":[1]}})");
  Settings s = load_settings(file, fallback);
  EXPECT_EQ(s.downloadDir, fallback.string());
  EXPECT_EQ(s.maxConcurrent, 8u);
  EXPECT_TRUE(kept_aside(file).empty());
}

TEST_F(SettingsFile, SavedBytesAreExactAndReadBack) {
  Settings s;
  s.downloadDir = "/home/u/Downloads/KIVO Video Dizadidoru";
  // The save creates the missing sub folder. The expected bytes are two-space indented, with keys
  // in a fixed order and no trailing newline.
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
  // No settings.json.tmp may be left beside the saved file, and the file loads back as an equal
  // Settings.
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "settings.json.tmp"));
  EXPECT_EQ(load_settings(dir / "sub" / "settings.json", fallback), s);
}

// The live settings change once settings.json holds the change: one that cannot be written (a
// folder at its name, which no save can replace) is answered with why and changes nothing, not
// even for this run. A change that must hold whatever the disk says (apply) holds, and the file
// takes it once it can.
TEST_F(SettingsFile, AChangeThatCannotBeSavedIsNotMade) {
  Settings start;
  start.downloadDir = "/keep/me";
  start.maxConcurrent = 2;
  ASSERT_TRUE(save_settings_file(start, file));
  SettingsStore store(start, file);
  std::filesystem::remove(file);
  // A directory now stands at the file's path, so no save can replace it.
  std::filesystem::create_directories(file / "inside");
  Settings changed = start;
  changed.maxConcurrent = 5;
  auto refused = store.apply_and_save(changed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not save the settings: ")) << refused.error();
  // The refused change leaves the live settings exactly as they started.
  EXPECT_EQ(store.snapshot(), start);

  changed.afterDone = "sleep";
  EXPECT_EQ(store.apply(changed), changed) << "taken whatever the disk says";
  EXPECT_EQ(store.snapshot(), changed);
  std::filesystem::remove_all(file);
  // keep_file, run once the directory is gone, writes the live settings that apply took earlier.
  store.keep_file();
  EXPECT_EQ(load_settings(file, fallback), changed) << "written once it can be";

  changed.maxConcurrent = 6;
  ASSERT_TRUE(store.apply_and_save(changed));
  EXPECT_EQ(store.snapshot(), changed);
  EXPECT_EQ(load_settings(file, fallback), changed);
}

// settings.json emptied, replaced, deleted or written over by another program while the program
// runs is written again at the next check with the live settings, whether the file was the one
// the start found or one a save wrote; the file the start found is left as it is while it stays
// (its values repaired only in memory), and a link's target is left alone. An older copy put back
// is a record the next start reads: it stays, as a hand edit does.
TEST_F(SettingsFile, ASettingsFileChangedUnderTheProgramIsWrittenAgain) {
  // Every replacement in kJournalReplacements is tried on the file the start loaded and on one
  // written by a save. The loaded file still holds maxConcurrent 20, which shows the repair stayed
  // in memory. After each replacement keep_file must leave a regular file, not a link.
  for (const auto& c : kivo::testing::kJournalReplacements) {
    for (const bool saved : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (saved ? ", after a save" : ", as the start found it"));
      TempDir here;
      const auto path = here / "settings.json";
      const std::string found = R"({"downloadDir":"/keep/me","maxConcurrent":20})";
      write_file(path, found);
      SettingsStore store(load_settings(path, fallback), path);
      if (saved) {
        Settings s = store.snapshot();
        s.turbo = false;
        ASSERT_TRUE(store.apply_and_save(s));
      }
      store.keep_file();
      EXPECT_EQ(read_file(path), saved ? settings_json(store.snapshot()) : found) << "its own is left as it is";
      const std::string older = settings_json(Settings{});
      c.replace(path, older);
      store.keep_file();
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
      // Replacements marked leaves_older keep the older copy, which the next load then reads; all
      // others are overwritten with the live settings.
      if (c.leaves_older) {
        EXPECT_EQ(read_file(path), older);
        EXPECT_EQ(load_settings(path, fallback).maxConcurrent, Settings{}.maxConcurrent) << "the copy is read";
        continue;
      }
      EXPECT_EQ(read_file(path), settings_json(store.snapshot()));
      EXPECT_EQ(load_settings(path, fallback), store.snapshot());
      // Where the replacement made a link, the file it pointed to must still hold the older text.
      if (std::filesystem::exists(kivo::testing::elsewhere(path))) {
        EXPECT_EQ(read_file(kivo::testing::elsewhere(path)), older) << "a link's target is left alone";
      }
    }
  }
}

}  // namespace
}  // namespace kivo::settings
