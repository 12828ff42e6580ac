// The dates HTTP carries, and when an answer's Last-Modified names its file.
#include "workers/validators.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/header.h"

namespace kivo::workers {
namespace {

TEST(HttpDateTest, ReadsTheThreeFormsHttpAllows) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2028 12:00:00 GMT", 1835438400},
      {"Sat, 31 Feb 2024 12:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nv 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::parse_http_date(c.text), c.seconds) << c.text;
}

// A date made at the answer (a download script's "now") or within the second the file was last
// written may stand for two contents: it names the file only a second or more before the Date.
TEST(ValidatorsTest, ALastModifiedNamesTheFileOnlyASecondOrMoreBeforeTheAnswer) {
  const std::string date = "Tue, 02 Jan 2024 10:00:00 GMT";
  const struct {
    const char* last_modified;
    std::string date;
    bool names;
  } cases[] = {
      {"Tue, 02 Jan 2024 10:00:00 GMT", date, false},  // the answer's own time
      {"Tue, 02 Jan 2024 10:00:05 GMT", date, false},  // ahead of it
      {"Tue, 02 Jan 2024 09:59:59 GMT", date, true},
      {"Mon, 01 Jan 2024 10:00:00 GMT", date, true},
      {"Monday, 01-Jan-24 10:00:00 GMT", date, true},
      {"Mon, 01 Jan 2024 10:00:00 GMT", "", false},  // no Date to judge it by
      {"Mon, 01 Jan 2024 10:00:00 GMT", "soon", false},
      {"last week", date, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(date_names_the_file(c.last_modified, c.date), c.names) << c.last_modified << " / " << c.date;
}

}  // namespace
}  // namespace kivo::workers
