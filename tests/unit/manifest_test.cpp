// The tools manifest: strict reading in both forms, plain names where values become paths, and
// the rule that picks the tools to install.
#include "tools/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/value.h"
#include "support/temp_dir.h"
#include "tools/progress.h"

namespace kivo::tools {
namespace {

using testing::TempDir;
using testing::write_file;

// A complete object-form entry with a display name and two files, wrapped by manifest_with where a
// test needs a whole manifest.
constexpr std::string_view kEntry =
    R"({"id": "ffmpeg", "name": "FFmpeg", "version": "7.1", "url": "https://x/ffmpeg.zip", "sha256": "ab",
        "size": 94371840, "files": ["ffmpeg", "ffprobe"]})";

// The entry text is pasted in unchecked, so broken entries reach parse_manifest exactly as
// written.
std::string manifest_with(std::string_view entry) { return R"({"tools": [)" + std::string(entry) + "]}"; }

TEST(ManifestTest, ReadsBothFormsAndIgnoresUnknownKeys) {
  // Object form with kind "dir" and a dir key. The unknown "extra" key in the entry and the
  // top-level "comment" must both be accepted.
  auto object = parse_manifest(R"({"tools": [{"id": "yt-dlp", "version": "2025.01.15", "url": "https://x/e.zip",
      "sha256": "AB ", "size": 1, "files": ["yt-dlp"], "kind": "dir", "dir": "yt-dlp", "extra": {"a": 1}}],
      "comment": "ignored"})");
  ASSERT_TRUE(object) << object.error();
  ASSERT_EQ(object->tools.size(), 1u);
  const ToolEntry& e = object->tools[0];
  // With no name given, shown_name falls back to the id.
  EXPECT_EQ(e.shown_name(), "yt-dlp") << "no name: the id is shown";
  EXPECT_TRUE(e.folder_form());
  // The folder name joins id and version with a hyphen: "yt-dlp" + "-" + "2025.01.15".
  EXPECT_EQ(e.folder_name(), "yt-dlp-2025.01.15");

  // Array form: the tools list is the first item of the outer array. Each tool is positional (id,
  // name or null, version, url, sha256, size, files), and the six-item case below shows a shorter
  // tool is refused.
  auto array = parse_manifest(R"([[["deno", null, "2.1", "https://x/deno.zip", "cd", 5, ["deno"]]]])");
  ASSERT_TRUE(array) << array.error();
  ASSERT_EQ(array->tools.size(), 1u);
  EXPECT_EQ(array->tools[0].id, "deno");
  EXPECT_EQ(array->tools[0].size, 5u);
  // Without kind "dir" the entry is not in folder form, yet folder_name still yields "deno-2.1".
  EXPECT_FALSE(array->tools[0].folder_form());
  EXPECT_EQ(array->tools[0].folder_name(), "deno-2.1");

  auto named = parse_manifest(manifest_with(kEntry));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->tools[0].shown_name(), "FFmpeg");
  EXPECT_EQ(named->tools[0].files, (std::vector<std::string>{"ffmpeg", "ffprobe"}));
}

// Each case pairs a bad manifest with a fragment its error must contain. Messages are matched by
// substring, so wording around the fragment may change.
TEST(ManifestTest, RefusesWhatWouldMakeItAmbiguousOrUnsafe) {
  struct Case {
    std::string text;
    std::string_view fault;
  } cases[] = {
      {R"({"tools": [], "tools": []})", "duplicate key `tools`"},
      {manifest_with(R"({"id": "a", "id": "b", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": []})"),
       "duplicate key `id`"},
      {manifest_with(R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "files": []})"),
       "missing field `size` in struct ToolEntry"},
      {manifest_with(R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "size": -1, "files": []})"),
       "expected u64"},
      {manifest_with(R"({"id": 7, "version": "1", "url": "u", "sha256": "s", "size": 1, "files": []})"),
       "expected a string"},
      {manifest_with(R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": [1]})"),
       "expected a string (item 0)"},
      {manifest_with(R"(["a", null, "1", "u", "s", 1])"), "invalid length 6"},
      {R"({"tools": {}})", "expected a sequence"},
      {"{}", "missing field `tools`"},
      {"<html>", "expected"},
      {manifest_with(R"({"id": "../evil", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": []})"),
       R"(tools[0].id "../evil" is not a plain name)"},
      {manifest_with(R"({"id": "a", "version": "1/2", "url": "u", "sha256": "s", "size": 1, "files": [],
                         "kind": "dir"})"),
       R"(tools[0].version "1/2")"},
      {manifest_with(R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": [], "dir": ".."})"),
       "tools[0].dir"},
      {manifest_with(R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": ["bin/a"]})"),
       R"(tools[0].files "bin/a")"},
      {manifest_with(R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": ["x/../../a"],
                         "kind": "dir"})"),
       "tools[0].files"},
      {manifest_with(R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": ["."]})"),
       "tools[0].files"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    // Every case must fail; the manifest text is printed so a wrongly accepted case is easy to
    // find.
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.fault), std::string::npos) << c.text << "\n -> " << m.error();
  }
  // "bin/a" is refused in file form (see the cases) but accepted in folder form, where a file may
  // be a nested path of plain names; "x/../../a" is refused even there.
  auto nested = parse_manifest(manifest_with(
      R"({"id": "a", "version": "1", "url": "u", "sha256": "s", "size": 1, "files": ["bin/a"], "kind": "dir"})"));
  EXPECT_TRUE(nested) << "a folder-form path of plain names is fine: " << nested.error();

  // A file-form tool's version is only recorded, never part of a name: any text will do.
  for (std::string_view version : {"2.1.4 (full)", "7.1+git", "1/2", "../x"}) {
    // The doubled braces are fmt escapes. The version goes through json::Value(...).dump(), so
    // quotes and other special characters arrive as a valid JSON string.
    auto any = parse_manifest(manifest_with(fmt::format(
        R"({{"id": "a", "version": {}, "url": "u", "sha256": "s", "size": 1, "files": ["a"]}})",
        json::Value(version).dump())));
    ASSERT_TRUE(any) << version << ": " << any.error();
    // The version is kept verbatim, "../x" included, because a file-form tool never builds a path
    // from it.
    EXPECT_EQ(any->tools[0].version, version);
  }
}

TEST(ManifestTest, PlainNames) {
  // "..." counts as plain while "." and ".." do not; both slash kinds, spaces, colons, newlines,
  // non-ASCII text and the empty string are refused.
  for (std::string_view good : {"ffmpeg", "yt-dlp", "2025.01.15", "a_b-C.9", "..."}) EXPECT_TRUE(is_plain_name(good)) << good;
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a b", "C:", "ä", "a\nb"})
    EXPECT_FALSE(is_plain_name(bad)) << bad;
}

TEST(NeedsInstallTest, SelectsMissingUnrecordedAndOutdatedTools) {
  // Layout for all cases: ffmpeg and ffprobe at the top and the yt-dlp engine inside yt-dlp-B;
  // there is no ffplay.
  TempDir dir;
  write_file(dir / "ffmpeg", "x");
  write_file(dir / "ffprobe", "x");
  write_file(dir / "yt-dlp-B" / "yt-dlp", "x");
  // File form: reinstall on any difference from the recorded version (older included), on a
  // missing listed file, or on no record. An empty files list never counts as missing.
  auto file_form = [](std::string id, std::string version, std::vector<std::string> files) {
    ToolEntry e;
    e.id = std::move(id);
    e.version = std::move(version);
    e.files = std::move(files);
    return e;
  };
  // Folder form: reinstall only if the manifest version sorts after the recorded one ("2025.10"
  // after "2025.1", a prefix sorting first). The "yt-dlp.dir" record must also name a plain folder
  // holding the engine.
  auto engine = [&](std::string version) {
    ToolEntry e = file_form("yt-dlp", std::move(version), {"yt-dlp"});
    e.kind = "dir";
    return e;
  };
  struct Case {
    ToolEntry entry;
    ToolVersions versions;
    bool expected;
    const char* why;
  } cases[] = {
      {file_form("ffmpeg", "7.1", {"ffmpeg", "ffprobe"}), {{"ffmpeg", "7.1"}}, false, "current"},
      {file_form("ffmpeg", "7.1", {"ffmpeg", "ffprobe"}), {{"ffmpeg", "7.0"}}, true, "another version"},
      {file_form("ffmpeg", "7.0", {"ffmpeg", "ffprobe"}), {{"ffmpeg", "7.1"}}, true, "any difference counts"},
      {file_form("ffmpeg", "7.1", {"ffmpeg", "ffplay"}), {{"ffmpeg", "7.1"}}, true, "a file is missing"},
      {file_form("ffmpeg", "7.1", {"ffmpeg"}), {}, true, "no version recorded"},
      {file_form("deno", "2.1", {}), {{"deno", "2.1"}}, false, "no files never makes it missing"},
      {engine("2025.01.15"), {{"yt-dlp", "2025.02.01"}, {"yt-dlp.dir", "yt-dlp-B"}}, false, "engine already newer"},
      {engine("2025.02.01"), {{"yt-dlp", "2025.01.15"}, {"yt-dlp.dir", "yt-dlp-B"}}, true, "engine older"},
      {engine("2025.10"), {{"yt-dlp", "2025.1"}, {"yt-dlp.dir", "yt-dlp-B"}}, true, "a prefix sorts first"},
      {engine("2025.02.01"), {{"yt-dlp", "2025.02.01"}}, true, "no folder recorded"},
      {engine("2025.02.01"), {{"yt-dlp", "2025.02.01"}, {"yt-dlp.dir", "yt-dlp-A"}}, true, "folder lacks the engine"},
      {engine("2025.02.01"), {{"yt-dlp", "2025.02.01"}, {"yt-dlp.dir", "../yt-dlp-B"}}, true, "not a plain folder"},
  };
  // `why` names the rule each case exercises, so a failure points to the branch at fault.
  for (const auto& c : cases) EXPECT_EQ(needs_install(c.entry, c.versions, dir.path()), c.expected) << c.why;
}

// Keys must come out in the struct's declaration order with no spaces, as the exact string shows.
TEST(ToolProgressTest, IsWrittenWithItsKeysInDeclarationOrder) {
  ToolProgress p{.id = "ffmpeg", .name = "FFmpeg", .version = "7.1", .phase = "download", .received = 0,
                 .total = 94371840, .index = 0, .count = 3};
  EXPECT_EQ(json::write_record(p), R"({"id":"ffmpeg","name":"FFmpeg","version":"7.1","phase":"download",)"
                                   R"("received":0,"total":94371840,"index":0,"count":3})");
}

}  // namespace
}  // namespace kivo::tools
