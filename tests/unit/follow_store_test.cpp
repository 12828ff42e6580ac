// follows.json: the strict reading of the Follow record, the exact written text, loading,
// saving through the temporary file, and removal.
#include <gtest/gtest.h>

#include "follow/store.h"
#include "support/journal_replacements.h"
#include "support/temp_dir.h"

namespace kivo::follow {
namespace {

using kivo::testing::kept_aside;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

// Every field holds a non-default value: a quote in the name tests escaping, lastNew is negative,
// and downloaded sits at the 32-bit unsigned maximum.
Follow sample() {
  Follow f;
  f.id = "f1700000000000";
  f.url = "https://www.youtube.com/@Name";
  f.name = "Name \"quoted\"";
  f.kind = "audio";
  f.seen = {"a1", "b2"};
  f.added = 1700000000000;
  f.lastCheck = 1700000000500;
  f.lastNew = -5;
  f.downloaded = 4294967295u;
  f.error = "ERROR";
  return f;
}

// The expected text uses a two-space indent and a fixed key order, writes an empty seen as "[]",
// and has no line break after the closing bracket.
TEST(FollowsJson, WritesEveryKeyInOrderIndentedWithoutAFinalLineBreak) {
  Follow bare;
  bare.id = "f2";
  EXPECT_EQ(follows_json({sample(), bare}),
            "[\n"
            "  {\n"
            "    \"id\": \"f1700000000000\",\n"
            "    \"url\": \"https://www.youtube.com/@Name\",\n"
            "    \"name\": \"Name \\\"quoted\\\"\",\n"
            "    \"kind\": \"audio\",\n"
            "    \"seen\": [\n"
            "      \"a1\",\n"
            "      \"b2\"\n"
            "    ],\n"
            "    \"added\": 1700000000000,\n"
            "    \"lastCheck\": 1700000000500,\n"
            "    \"lastNew\": -5,\n"
            "    \"downloaded\": 4294967295,\n"
            "    \"error\": \"ERROR\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"f2\",\n"
            "    \"url\": \"\",\n"
            "    \"name\": \"\",\n"
            "    \"kind\": \"\",\n"
            "    \"seen\": [],\n"
            "    \"added\": 0,\n"
            "    \"lastCheck\": 0,\n"
            "    \"lastNew\": 0,\n"
            "    \"downloaded\": 0,\n"
            "    \"error\": \"\"\n"
            "  }\n"
            "]");
  // An empty list is written as "[]" with no line breaks.
  EXPECT_EQ(follows_json({}), "[]");
  // Parsing the written text gives back equal follows, so the format loses nothing.
  EXPECT_EQ(parse_follows_json(follows_json({sample(), bare})).value(), (std::vector<Follow>{sample(), bare}));
}

// Keys may come in any order, missing keys take their defaults, unknown keys with nested values
// are skipped, and whitespace around the array is accepted.
TEST(FollowsJson, ReadsLeniently) {
  auto partial = parse_follows_json(R"([{"kind":"video","name":"N","url":"u","id":"f1","extra":{"x":[1,{}]}}])");
  ASSERT_TRUE(partial.has_value()) << partial.error();
  ASSERT_EQ(partial->size(), 1u);
  const Follow& f = partial->front();
  EXPECT_EQ(f.id, "f1");
  EXPECT_EQ(f.kind, "video");
  EXPECT_TRUE(f.seen.empty());
  EXPECT_EQ(f.error, "");
  // All three time stamps default to 0 when absent.
  EXPECT_EQ(f.added + f.lastCheck + f.lastNew, 0);
  EXPECT_EQ(f.downloaded, 0u);
  EXPECT_EQ(follows_json(*partial).find("extra"), std::string::npos) << "unknown keys are not written back";
  EXPECT_EQ(parse_follows_json(" [ ] \n").value().size(), 0u);
}

// Each text breaks one rule: downloaded must be a whole number in 32-bit unsigned range, the time
// stamps must be integers written without a fraction or exponent and fit in int64, strings and
// seen must be the right type, keys must not repeat, every element must be an object, nothing may
// follow the array, the top level must be an array, stray bytes before the array or inside a
// string are refused, and empty input is refused.
TEST(FollowsJson, OneBadValueRefusesTheWholeFile) {
  const char* cases[] = {
      R"([{"downloaded":-1}])",
      R"([{"downloaded":4294967296}])",
      R"([{"added":1.5}])",
      R"([{"added":1.0}])",
      R"([{"lastCheck":1e3}])",
      R"([{"lastNew":9223372036854775808}])",
      R"([{"error":null}])",
      R"([{"seen":null}])",
      R"([{"seen":"a"}])",
      R"([{"seen":["a",null]}])",
      R"([{"seen":["a",1]}])",
      R"([{"id":"f1","id":"f2"}])",
      R"([{"kind":3}])",
      R"([{"id":"f1"},7])",
      R"([{"id":"f1"}] [])",
      R"({"id":"f1"})",
      "\xEF\xBB\xBF[]",
      "[{\"name\":\"\xFF\"}]",
      "",
  };
  // The streamed text names the failing input in the test output.
  for (const char* text : cases) EXPECT_FALSE(parse_follows_json(text).has_value()) << text;
  // One good follow beside the bad one does not survive either.
  EXPECT_FALSE(parse_follows_json(R"([{"id":"f1"},{"id":"f2","added":1.5}])").has_value());
}

// A missing file loads as an empty list and writes nothing; the first save writes "[]" and leaves
// no temporary file behind.
TEST(FollowStoreFile, LoadsSavesAndKeepsAnUnreadableFileAside) {
  TempDir dir;
  auto missing = load_follows(dir.path());
  EXPECT_EQ(missing->path, dir / "follows.json");
  EXPECT_TRUE(list_follows(*missing).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "follows.json")) << "nothing is written at load";
  save_follows(*missing);
  EXPECT_EQ(read_file(dir / "follows.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(dir / "follows.json.tmp"));

  write_file(dir / "follows.json", follows_json({sample()}));
  EXPECT_EQ(list_follows(*load_follows(dir.path())), std::vector<Follow>{sample()});

  const std::string broken = R"([{"id":"f1"},{"id":"f2","error":null}])";
  write_file(dir / "follows.json", broken);
  auto store = load_follows(dir.path());
  EXPECT_TRUE(list_follows(*store).empty());
  // An unreadable file loads as an empty list, and its old content is moved aside whole, which
  // kept_aside returns.
  EXPECT_EQ(kept_aside(dir / "follows.json"), std::vector<std::string>{broken}) << "the old content is kept for the user";
  save_follows(*store);
  EXPECT_EQ(read_file(dir / "follows.json"), "[]");
}

// With a folder occupying follows.json.tmp, the save picks a different temporary name and still
// succeeds.
TEST(FollowStoreFile, ATakenTemporaryNameIsPassedByAndAFailedSaveIsReported) {
  TempDir dir;
  write_file(dir / "follows.json", "[]");
  auto store = load_follows(dir.path());
  std::filesystem::create_directory(dir / "follows.json.tmp");
  store->list.push_back(sample());
  ASSERT_TRUE(save_follows(*store));
  EXPECT_EQ(read_file(dir / "follows.json"), follows_json({sample()}));

  // A folder at follows.json itself cannot be replaced: the save says so and the list stays.
  std::filesystem::remove(dir / "follows.json");
  // A folder with content at follows.json cannot be replaced by a file.
  std::filesystem::create_directories(dir / "follows.json" / "inside");
  store->list.push_back(sample());
  auto failed = save_follows(*store);
  ASSERT_FALSE(failed);
  // The failed save is reported with a fixed prefix, and the in-memory list still holds both
  // follows.
  EXPECT_TRUE(failed.error().starts_with("Could not save the followed channels: ")) << failed.error();
  EXPECT_EQ(list_follows(*store).size(), 2u);
  // remove_follow saves even when nothing matches, so with the save blocked it reports failure.
  EXPECT_FALSE(remove_follow(*store, "nobody"));
}

// Files larger than 4 MiB (4u << 20 = 4,194,304 bytes) must load back whole; in the first case, 90
// names of 50,000 bytes already come to 4.5 MB.
TEST(FollowStoreFile, WhatTheProgramWroteIsReadBackWhole) {
  struct Case {
    const char* name;
    std::size_t follows;
    std::size_t name_bytes;
    std::size_t seen;
  } cases[] = {
      {"90 follows with long names (4.5 MB)", 90, 50'000, 300},
      {"1,000 channels", 1000, 80, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = load_follows(dir.path());
    for (std::size_t i = 0; i < c.follows; ++i) {
      Follow f = sample();
      f.id = "f" + std::to_string(i);
      f.name = std::string(c.name_bytes, 'n');
      f.seen.clear();
      // Each seen id takes about 20 bytes on its own indented line, so 1,000 follows × 300 ids
      // come to roughly 6 MB.
      for (std::size_t k = 0; k < c.seen; ++k) f.seen.push_back("video-id-" + std::to_string(k));
      store->list.push_back(f);
    }
    ASSERT_TRUE(save_follows(*store));
    const auto bytes = std::filesystem::file_size(dir / "follows.json");
    EXPECT_GT(bytes, 4u << 20) << "more than the small state files may hold";
    auto again = load_follows(dir.path());
    EXPECT_EQ(list_follows(*again), list_follows(*store));
    // Nothing was kept aside, so the load accepted the large file rather than treating it as
    // unreadable.
    EXPECT_TRUE(kept_aside(dir / "follows.json").empty());
  }
}

// Only exact, case-sensitive matches are removed, duplicates included: both "f1" go while "F1"
// stays.
TEST(FollowStoreFile, RemoveDropsEveryFollowWithThatExactIdAndSaves) {
  TempDir dir;
  auto store = load_follows(dir.path());
  for (const char* id : {"f1", "f2", "F1", "f1", "f3"}) {
    Follow f;
    f.id = id;
    store->list.push_back(f);
  }
  remove_follow(*store, "f1");
  std::vector<std::string> left;
  for (const auto& f : list_follows(*store)) left.push_back(f.id);
  EXPECT_EQ(left, (std::vector<std::string>{"f2", "F1", "f3"}));
  EXPECT_EQ(parse_follows_json(read_file(dir / "follows.json")).value().size(), 3u);

  // With the file deleted, removing an id that does not exist still saves and recreates it.
  std::filesystem::remove(dir / "follows.json");
  remove_follow(*store, "nobody");
  EXPECT_EQ(list_follows(*store).size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir / "follows.json")) << "saved even when nothing was removed";
}

// A removal that follows.json cannot take (a folder at its name) is answered with why and not
// made: the list stays as the file holds it. Once the file can be written, the removal is taken.
TEST(FollowStoreFile, ARemovalThatCannotBeSavedIsNotMade) {
  TempDir dir;
  Follow a = sample(), b = sample();
  b.id = "f2";
  write_file(dir / "follows.json", follows_json({a, b}));
  auto store = load_follows(dir.path());
  std::filesystem::remove(dir / "follows.json");
  std::filesystem::create_directories(dir / "follows.json" / "inside");
  // The save fails against the folder, so the removal is undone in memory as well.
  auto refused = remove_follow(*store, a.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not save the followed channels: ")) << refused.error();
  EXPECT_EQ(list_follows(*store), (std::vector<Follow>{a, b}));
  std::filesystem::remove_all(dir / "follows.json");
  // With the folder gone, the same call succeeds, and a fresh load from disk agrees with the
  // store.
  ASSERT_TRUE(remove_follow(*store, a.id));
  EXPECT_EQ(list_follows(*store), std::vector<Follow>{b});
  EXPECT_EQ(list_follows(*load_follows(dir.path())), std::vector<Follow>{b});
}

// follows.json emptied, replaced, deleted or written over by another program while the program
// runs is written again at the next check with the list the program holds, whether the file was
// the one the start found or one a save wrote; a save that failed is written once it can be. An
// older copy put back is a list the next start reads: it stays, as a hand edit does.
TEST(FollowStoreFile, AFollowsFileChangedUnderTheProgramIsWrittenAgain) {
  // Every replacement from kJournalReplacements is tried twice: once on the file as the start
  // found it, and once on a file a save has written.
  for (const auto& c : kivo::testing::kJournalReplacements) {
    for (const bool saved : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (saved ? ", after a save" : ", as the start found it"));
      TempDir dir;
      const auto file = dir / "follows.json";
      Follow b = sample();
      b.id = "f2";
      write_file(file, follows_json({sample(), b}));
      auto store = load_follows(dir.path());
      if (saved) {
        ASSERT_TRUE(remove_follow(*store, "f2"));
      }
      const std::string own = read_file(file);
      // Called on the file the program itself wrote, keep_follows_file leaves the text byte for
      // byte as it was.
      keep_follows_file(*store);
      EXPECT_EQ(read_file(file), own) << "its own is left as it is";
      const std::string older = follows_json({});
      // Someone else puts an empty list in place of the file.
      c.replace(file, older);
      keep_follows_file(*store);
      // symlink_status does not follow links, so this shows the path ends up a regular file even
      // where the replacement left a link.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
      // Replacements marked leaves_older keep the empty list, as a hand edit would; all others are
      // rewritten with the list the store holds.
      EXPECT_EQ(list_follows(*load_follows(dir.path())),
                c.leaves_older ? std::vector<Follow>{} : list_follows(*store));
      // Where the replacement pointed a link elsewhere, the file at the other end keeps the older
      // text.
      if (std::filesystem::exists(kivo::testing::elsewhere(file))) {
        EXPECT_EQ(read_file(kivo::testing::elsewhere(file)), older) << "a link's target is left alone";
      }
    }
  }
  // The folder blocks both the save and the first keep_follows_file; once it is removed, the next
  // keep writes the list held in memory.
  TempDir dir;
  auto store = load_follows(dir.path());
  std::filesystem::create_directories(dir / "follows.json" / "inside");
  store->list.push_back(sample());  // as a check changes the list
  ASSERT_FALSE(save_follows(*store));
  keep_follows_file(*store);
  std::filesystem::remove_all(dir / "follows.json");
  keep_follows_file(*store);
  EXPECT_EQ(list_follows(*load_follows(dir.path())), std::vector<Follow>{sample()});
}

}  // namespace
}  // namespace kivo::follow
