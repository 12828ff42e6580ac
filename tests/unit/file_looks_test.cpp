// When a server's validators name its file, and what a look at the server tells of a file a run
// fetched.
#include "workers/file_looks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kivo::workers {
namespace {

const std::string kOld = "Tue, 02 Jan 2024 10:00:00 GMT";
const std::string kNew = "Wed, 03 Jan 2024 10:00:00 GMT";

// A file as an answer describes it: a ranged one of a zip unless said otherwise.
ResolvedFile described(std::uint64_t size, std::string etag, std::string last_modified,
                       std::string mime = "application/zip", bool resumable = true,
                       std::string answered_from = "http://127.0.0.1/a.zip", bool redirected = false) {
  ResolvedFile f{.url = "http://127.0.0.1/a.zip", .name = "a.zip", .mime = std::move(mime), .size = size,
                 .resumable = resumable, .etag = std::move(etag), .last_modified = std::move(last_modified),
                 .answered_from = std::move(answered_from), .redirected = redirected};
  settle_validators(f);
  return f;
}

Resolution answer(const ResolvedFile& f) { return std::optional(f); }

TEST(FileLooksTest, AValidatorCountsOnlyWhereASecondAnswerRepeatsIt) {
  const ResolvedFile first = described(100, "\"a\"", kOld);
  const struct {
    const char* what;
    Resolution again;
    std::string validator, condition;
  } cases[] = {
      {"both repeated", answer(first), "ETag: \"a\"", "If-Match: \"a\""},
      {"an ETag new at each answer", answer(described(100, "\"b\"", kOld)), "Last-Modified: " + kOld,
       "If-Unmodified-Since: " + kOld},
      {"a date new at each answer", answer(described(100, "\"a\"", kNew)), "ETag: \"a\"", "If-Match: \"a\""},
      {"another machine's copy", answer(described(100, "\"b\"", kNew)), "", ""},
      {"a machine without an ETag", answer(described(100, "", kOld)), "Last-Modified: " + kOld,
       "If-Unmodified-Since: " + kOld},
      // The file itself changed between the two: its validators may still name it.
      {"another size", answer(described(101, "\"b\"", kNew)), "ETag: \"a\"", "If-Match: \"a\""},
      {"another type", answer(described(100, "\"b\"", kNew, "text/plain")), "ETag: \"a\"", "If-Match: \"a\""},
      {"a 200 to the range", answer(described(100, "\"b\"", kNew, "application/zip", false)), "ETag: \"a\"",
       "If-Match: \"a\""},
      {"a web page", Resolution(std::nullopt), "ETag: \"a\"", "If-Match: \"a\""},
      {"no answer", Resolution(std::unexpected(std::string("Could not reach the server: timeout"))), "ETag: \"a\"",
       "If-Match: \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResolvedFile file = first;
    keep_repeated_validators(file, c.again);
    EXPECT_EQ(file.validator, c.validator);
    EXPECT_EQ(file.condition, c.condition);
  }
}

// Only an answer that describes a file as the first look did (ranged, with a total, of its type)
// tells anything, and only the size and the validator the run trusts are compared.
TEST(FileLooksTest, ALookTellsOfAnotherFileOnlyByAnAnswerLikeTheFirst) {
  const ResolvedFile both = described(100, "\"a\"", kOld);
  const ResolvedFile dated = described(100, "", kOld);  // its ETag named answers
  const ResolvedFile bare = described(100, "", "");     // known by its size alone
  const struct {
    const char* what;
    ResolvedFile fetched;
    Resolution now;
    Look look;
  } cases[] = {
      {"the same file", both, answer(both), Look::same},
      {"another size", both, answer(described(120, "\"a\"", kOld)), Look::another},
      {"another ETag", both, answer(described(100, "\"b\"", kOld)), Look::another},
      {"another date beside the same ETag", both, answer(described(100, "\"a\"", kNew)), Look::same},
      {"no ETag now", both, answer(described(100, "", kNew)), Look::same},
      {"another ETag beside the trusted date", dated, answer(described(100, "\"b\"", kOld)), Look::same},
      {"another trusted date", dated, answer(described(100, "\"b\"", kNew)), Look::another},
      {"other validators, the size alone trusted", bare, answer(described(100, "\"b\"", kNew)), Look::same},
      {"another size, the size alone trusted", bare, answer(described(99, "\"b\"", kNew)), Look::another},
      {"an expired link's text", both, answer(described(23, "", "", "text/plain")), Look::untold},
      {"an expired link's JSON in a 200", both, answer(described(19, "", "", "application/json", false)),
       Look::untold},
      {"a 200 to the range", both, answer(described(120, "\"b\"", kNew, "application/zip", false)), Look::untold},
      {"no total size", both, answer(described(0, "\"b\"", kNew)), Look::untold},
      {"a web page", both, Resolution(std::nullopt), Look::untold},
      {"a refusal", both, Resolution(std::unexpected(std::string("The server refused the download (HTTP 410)."))),
       Look::untold},
      {"a first look without ranges", described(100, "\"a\"", kOld, "application/zip", false),
       answer(described(120, "\"b\"", kNew)), Look::untold},
      // A one-time link that sends later visits on to its "expired" clip.
      {"an answer from another path", both,
       answer(described(300, "\"b\"", kNew, "application/zip", true, "http://127.0.0.1/expired.zip")), Look::untold},
      {"an answer from another host", both,
       answer(described(300, "\"b\"", kNew, "application/zip", true, "http://127.0.0.2/a.zip")), Look::untold},
      {"an answer from another port", both,
       answer(described(300, "\"b\"", kNew, "application/zip", true, "http://127.0.0.1:8080/a.zip")), Look::untold},
      // A tokened link sends every visit on to its file under a new token.
      {"the same path with another token", described(100, "\"a\"", kOld, "application/zip", true, "http://127.0.0.1/a.zip?t=1", true),
       answer(described(120, "\"a\"", kOld, "application/zip", true, "http://127.0.0.1/a.zip?t=2", true)), Look::another},
      {"the file's own address after a redirect", described(100, "\"a\"", kOld, "application/zip", true, "http://127.0.0.1/a.zip", true),
       answer(described(120, "\"a\"", kOld)), Look::another},
      // A one-time link that answered itself, then sends later visits on to its "expired" clip
      // at its own path.
      {"a redirect the first look did not take, to another query", both,
       answer(described(300, "\"b\"", kNew, "application/zip", true, "http://127.0.0.1/a.zip?id=expired", true)),
       Look::untold},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_look(c.fetched, c.now), c.look) << c.what;
}

TEST(FileLooksTest, TwoAnswersAreAlikeInWhatTheRunTrusts) {
  const ResolvedFile both = described(100, "\"a\"", kOld);
  const ResolvedFile bare = described(100, "", "");
  const ResolvedFile changed = described(120, "\"b\"", kNew);
  const struct {
    const char* what;
    const ResolvedFile& fetched;
    ResolvedFile second;
    bool alike;
  } cases[] = {
      {"the same answer", both, changed, true},
      {"another ETag", both, described(120, "\"c\"", kNew), false},
      {"another date beside the same ETag", both, described(120, "\"b\"", kOld), true},
      {"another size", both, described(121, "\"b\"", kNew), false},
      {"another ETag, the size alone trusted", bare, described(120, "\"c\"", kOld), true},
      {"another size, the size alone trusted", bare, described(121, "\"b\"", kNew), false},
  };
  for (const auto& c : cases) EXPECT_EQ(alike(c.fetched, changed, c.second), c.alike) << c.what;
}

}  // namespace
}  // namespace kivo::workers
