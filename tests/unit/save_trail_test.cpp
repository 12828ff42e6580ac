// What a save cut short left outside its job's temporary folder is taken back as its record names
// it: a claim only while it is still the save's own, the hidden copy and a folder being filled
// whole; and the record goes once a save no longer names anything.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "clock/clock.h"
#include "queue/save_trail.h"
#include "support/temp_dir.h"

namespace kivo::queue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::names_in;

// Each case fakes one way a save was cut short, runs take_back_save on that job's temp folder, and
// compares what remains in the target folder. In every case the record must be gone afterwards.
TEST(SaveTrailTest, WhatASaveCutShortLeftIsTakenBackWhileItIsStillItsOwn) {
  const std::string id = "18f0000000001";
  // The hidden copy's name comes from the job id, so cases can both create it and expect it.
  const std::string copy = hidden_copy_name(id);
  struct Case {
    const char* what;
    // Records and makes what the save left in `folder`, its record in `temp`.
    std::function<void(const fs::path& temp, const fs::path& folder)> cut_short;
    std::set<std::string> left;  // what stays in `folder`
  };
  // Writes a raw record by hand, so a case can set fields SaveTrail itself would not, such as an
  // old claim time or a fill folder away from the copy.
  const auto record = [](const fs::path& temp, const std::string& text) { write_file(temp / kSaveRecordName, text); };
  const Case cases[] = {
      {"an empty claim made just after its record",
       [&](const fs::path& temp, const fs::path& folder) {
         // The claim is recorded before the empty file exists, the order a save follows, so the
         // file can be taken back even if the save stops right after creating it.
         SaveTrail(temp, id).claim(folder / "clip.mp4");
         write_file(folder / "clip.mp4", "");
       },
       {}},
      {"an empty folder claimed",
       [&](const fs::path& temp, const fs::path& folder) {
         SaveTrail(temp, id).claim(folder / "Show");
         fs::create_directories(folder / "Show");
       },
       {}},
      {"a claim the result was renamed over",
       [&](const fs::path& temp, const fs::path& folder) {
         SaveTrail(temp, id).claim(folder / "clip.mp4");
         // Content in the claimed file shows the result landed there, so it is no longer the
         // save's empty claim and stays.
         write_file(folder / "clip.mp4", "the film");
       },
       {"clip.mp4"}},
      {"a claimed folder someone filled",
       [&](const fs::path& temp, const fs::path& folder) {
         SaveTrail(temp, id).claim(folder / "Show");
         write_file(folder / "Show" / "e01.bin", "x");
       },
       {"Show"}},
      {"an empty file made long after the record (another program's)",
       [&](const fs::path& temp, const fs::path& folder) {
         // claimedAt is in seconds. Now minus 3600 puts the claim an hour before the empty file
         // appears, so the file is judged another program's and kept.
         record(temp, R"({"claim":")" + (folder / "clip.mp4").string() + R"(","claimedAt":)" +
                          std::to_string(clock::now_ms() / 1000 - 3600) + "}");
         write_file(folder / "clip.mp4", "");
       },
       {"clip.mp4"}},
      {"the hidden copy of a file",
       [&](const fs::path& temp, const fs::path& folder) {
         SaveTrail(temp, id).copy(folder);
         write_file(folder / copy, "half a fil");
       },
       {}},
      {"the hidden copy of a folder, and the folder being filled from it",
       [&](const fs::path& temp, const fs::path& folder) {
         SaveTrail trail(temp, id);
         trail.copy(folder);
         write_file(folder / copy / "extras" / "notes.txt", "notes");
         trail.fill(folder / "Show");
         write_file(folder / "Show" / "e01.bin", "episode");
       },
       {}},
      {"a folder to fill named anywhere but beside the copy",
       [&](const fs::path& temp, const fs::path& folder) {
         // copyIn names a folder other than the one holding Show, so the fill entry is not
         // honoured and the user's folder stays.
         record(temp, R"({"copyIn":")" + (folder / "elsewhere").string() + R"(","fill":")" + (folder / "Show").string() +
                          R"("})");
         write_file(folder / "Show" / "e01.bin", "the user's");
       },
       {"Show"}},
      {"a record that cannot be read",
       [&](const fs::path& temp, const fs::path& folder) {
         // The record is cut off mid-value and cannot be parsed. Nothing it might name is removed,
         // yet the record file itself is still deleted.
         record(temp, "{\"claim\":");
         write_file(folder / "clip.mp4", "");
       },
       {"clip.mp4"}},
      {"no record",
       [&](const fs::path&, const fs::path& folder) {
         // With no record, a file carrying the hidden copy's name is not attributed to this save
         // and survives.
         write_file(folder / copy, "another run's copy, not named by any record");
       },
       {copy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A fresh TempDir per case keeps cases apart. temp is the job folder under .kivo-temp and
    // folder is the sibling Videos folder.
    const fs::path temp = dir / ".kivo-temp" / id, folder = dir / "Videos";
    fs::create_directories(temp);
    fs::create_directories(folder);
    c.cut_short(temp, folder);
    take_back_save(temp, id);
    EXPECT_EQ(names_in(folder), c.left);
    EXPECT_FALSE(fs::exists(temp / kSaveRecordName)) << "the record goes with what it named";
  }
}

// The record lives while the trail names anything: clearing the claim leaves it for the copy, and
// clearing the copy too deletes the file.
TEST(SaveTrailTest, TheRecordGoesOnceTheSaveNamesNothing) {
  TempDir dir;
  SaveTrail trail(dir.path(), "a1");
  trail.claim(dir / "clip.mp4");
  trail.copy(dir / "Videos");
  EXPECT_TRUE(fs::exists(dir.path() / kSaveRecordName));
  trail.claim(std::nullopt);
  EXPECT_TRUE(fs::exists(dir.path() / kSaveRecordName)) << "the copy is still named";
  trail.copy(std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / kSaveRecordName));
}

}  // namespace
}  // namespace kivo::queue
