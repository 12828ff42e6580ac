// A state file kept at its name by the beat: what the start would read stays, whoever wrote it;
// anything else is written again with the program's state; a refused write is tried again on a
// slow beat and when the name changes; a state the program holds whatever the disk says is owed
// to the file.
#include "fs/known_state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace kivo::fs {
namespace {

using namespace std::chrono_literals;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;
using IfRefused = KnownStateFile::IfRefused;

// What the start of these tests reads: a text that begins with "record", of at most kLimit bytes.
constexpr std::size_t kLimit = 64;
bool accepts(std::string_view text) { return text.starts_with("record"); }
KnownStateFile kept(const std::filesystem::path& file, std::chrono::milliseconds retry = kRefusedWriteRetry) {
  return KnownStateFile(file, kLimit, accepts, 2s, retry);
}

TEST(KnownStateFile, WhatTheStartWouldReadStaysAndAnythingElseIsWrittenAgain) {
  struct Case {
    const char* name;
    void (*put)(const std::filesystem::path& file);
    const char* after;  // what the name holds after the beat
  };
  const Case cases[] = {
      {"a record renamed into place",
       [](const std::filesystem::path& f) {
         write_file(f.string() + "~", "record by hand");
         std::filesystem::rename(f.string() + "~", f);
       },
       "record by hand"},
      {"a record written over in place", [](const std::filesystem::path& f) { write_file(f, "record by hand"); },
       "record by hand"},
      {"a record of the program's own length written in place",
       [](const std::filesystem::path& f) { write_file(f, "record of mine"); }, "record of mine"},
      {"emptied", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 0); }, "record of ours"},
      {"removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, "record of ours"},
      {"a text the start refuses", [](const std::filesystem::path& f) { write_file(f, "{\"broken"); },
       "record of ours"},
      {"a record past the size limit",
       [](const std::filesystem::path& f) { write_file(f, "record " + std::string(kLimit, 'x')); }, "record of ours"},
      {"a link to a record",
       [](const std::filesystem::path& f) {
         write_file(f.string() + ".elsewhere", "record elsewhere");
         std::filesystem::remove(f);
         std::filesystem::create_symlink(f.filename().string() + ".elsewhere", f);
       },
       "record of ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "state.json";
    auto known = kept(file);
    ASSERT_TRUE(known.save("record of ours", IfRefused::unchanged));
    c.put(file);
    for (int beat = 0; beat < 3; ++beat) {
      known.keep([] { return std::string("record of ours"); });
      EXPECT_EQ(read_file(file), c.after) << "beat " << beat;
      struct stat st {};
      EXPECT_TRUE(::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
    if (std::filesystem::exists(file.string() + ".elsewhere")) {
      EXPECT_EQ(read_file(file.string() + ".elsewhere"), "record elsewhere") << "a link's target is left alone";
    }
    // What stays is known as it stands: taken away in turn, the program's state takes its place,
    // and a change of the program's saves over it.
    std::filesystem::resize_file(file, 0);
    known.keep([] { return std::string("record of ours"); });
    EXPECT_EQ(read_file(file), "record of ours");
    write_file(file, "record by hand");
    known.keep([] { return std::string("record of ours"); });
    ASSERT_TRUE(known.save("record changed", IfRefused::unchanged));
    EXPECT_EQ(read_file(file), "record changed");
  }
}

// A write the beat could not make (here a state past the size limit, refused the way a full disk
// refuses it: nothing at the name changes) is not tried at every beat, but again once `retry` has
// passed, or at once when the name shows something new.
TEST(KnownStateFile, ARefusedWriteIsTriedAgainOnASlowBeatAndWhenTheNameChanges) {
  struct Case {
    const char* name;
    std::chrono::milliseconds retry;
    bool name_changes;
    bool written;  // at the beat after the refusal
  };
  const Case cases[] = {
      {"the slow beat not yet come", 1h, false, false},
      {"the slow beat come", 0ms, false, true},
      {"the name changed before the slow beat", 1h, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "state.json";
    auto known = kept(file, c.retry);
    ASSERT_TRUE(known.save("record of ours", IfRefused::unchanged));
    std::filesystem::remove(file);
    std::string state = "record " + std::string(kLimit, 'x');
    known.keep([&] { return state; });
    EXPECT_FALSE(std::filesystem::exists(file)) << "refused";
    state = "record that fits";  // space returns
    if (c.name_changes) write_file(file, "");
    known.keep([&] { return state; });
    EXPECT_EQ(read_file(file), c.written ? state : "") << "the beat after";
    EXPECT_EQ(std::filesystem::exists(file), c.written || c.name_changes);
  }
}

// A save that fails: a change that is then not made leaves a record someone else wrote as it is;
// a state the program holds all the same is owed to the file, and the beat writes it over that.
TEST(KnownStateFile, OnlyAStateHeldWhateverTheDiskSaysIsOwedToTheFile) {
  struct Case {
    const char* name;
    IfRefused if_refused;
    const char* after;
  };
  const Case cases[] = {
      {"a change not made", IfRefused::unchanged, "record by hand"},
      {"a state held all the same", IfRefused::owed, "record held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "state.json";
    auto known = kept(file);
    ASSERT_TRUE(known.save("record of ours", IfRefused::unchanged));
    write_file(file, "record by hand");
    const std::string state = c.if_refused == IfRefused::owed ? "record held" : "record of ours";
    known.keep([&] { return state; });
    EXPECT_FALSE(known.save("record " + std::string(kLimit, 'x'), c.if_refused)) << "past the limit";
    known.keep([&] { return state; });
    EXPECT_EQ(read_file(file), c.after);
  }
}

}  // namespace
}  // namespace kivo::fs
