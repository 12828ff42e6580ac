/*
 * Tests parse_semver's ordering and refusal rules, and read_update_feed, which takes a JSON feed
 * and the running version. It returns either an error text, an empty result when nothing newer is
 * offered, or an offer carrying the linux-x86_64 package's address and signature. The feed helper
 * builds one document whose linux-x86_64 entry each case can swap out, so cases differ only in the
 * part under test.
 */
#include "tools/update_feed.h"

#include <gtest/gtest.h>

namespace kivo::tools {
namespace {

TEST(SemVer, OrderFollowsSemanticVersioning) {
  // Each version is below the next.
  const char* ascending[] = {"0.9.99",      "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "1.0.9",
                             "1.0.10",      "1.0.18",        "1.0.19-rc.1",   "1.0.19",           "1.1.0",
                             "2.0.0",       "10.0.0"};
  // Each neighbouring pair is compared: 17 versions give 16 checks, and together they pin the
  // whole order. Numeric parts compare as numbers (1.0.9 < 1.0.10), and a pre-release sorts below
  // its release.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after "+" plays no part in the order, and a leading "v" is accepted, so both
  // lines read as equal to the bare version.
  EXPECT_EQ(*parse_semver("1.0.18+build.7"), *parse_semver("1.0.18"));
  EXPECT_EQ(*parse_semver("v1.0.18"), *parse_semver("1.0.18"));
}

TEST(SemVer, OnlySemanticVersionsAreRead) {
  // Refused: fewer or more than three numbers, leading zeros in a numeric part, empty or illegal
  // identifiers, surrounding whitespace, a sign, and a number too large to hold.
  for (const char* bad : {"", "1", "1.0", "1.0.18.1", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-a..b", "1.0.0-01",
                          "1.0.0+", "1.0.0-a_b", " 1.0.0", "1.0.0 ", "-1.0.0", "1.0.99999999999999999999"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

// The second argument becomes the linux-x86_64 entry, which read_update_feed picks in these tests;
// nullptr makes that entry null.
json::Value feed(std::string version, json::Value entry = {{"url", "https://kivo.net/u/kivo.zip"}, {"signature", "c2ln"}}) {
  return {{"version", std::move(version)},
          {"notes", "Faster."},
          {"pub_date", "2026-01-02T03:04:05Z"},
          {"platforms", {{"windows-x86_64", {{"url", "https://kivo.net/u/kivo.msi"}, {"signature", "d2lu"}}},
                         {"linux-x86_64", std::move(entry)}}}};
}

TEST(UpdateFeed, ANewerVersionIsOfferedWithThisSystemsPackage) {
  const auto running = *parse_semver("1.0.18");
  auto offer = read_update_feed(feed("1.0.19"), running);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.0.19");
  EXPECT_EQ((*offer)->notes, "Faster.");
  EXPECT_EQ((*offer)->url, "https://kivo.net/u/kivo.zip");
  EXPECT_EQ((*offer)->signature, "c2ln");

  json::Value no_notes = feed("1.0.19");
  // A null notes field reads as no notes, not as an error.
  no_notes["notes"] = nullptr;
  EXPECT_EQ((*read_update_feed(no_notes, running))->notes, std::nullopt);
}

TEST(UpdateFeed, TheSameOrAnOlderVersionOffersNothing) {
  const auto running = *parse_semver("1.0.18");
  // Equal, older and pre-release versions, with or without a "v", all give an empty offer.
  for (const char* version : {"1.0.18", "1.0.17", "1.0.18-rc.9", "0.99.0", "v1.0.18"}) {
    auto offer = read_update_feed(feed(version, nullptr), running);  // the entry is not even looked at
    ASSERT_TRUE(offer.has_value()) << version << ": " << offer.error();
    EXPECT_FALSE(offer->has_value()) << version;
  }
}

TEST(UpdateFeed, AFeedThatCannotBeUsedIsAnError) {
  const auto running = *parse_semver("1.0.18");
  struct Case {
    json::Value document;
    std::string error;
  } cases[] = {
      {json::Value::array({"1.0.19"}), "The update feed is not a JSON object."},
      {{{"notes", "x"}}, "The update feed names no version."},
      {{{"version", 119}}, "The update feed names no version."},
      {feed("next"), "The update feed's version is not a valid version: next"},
      {feed("1.0.19", nullptr), "The update feed offers no package for linux-x86_64."},
      {feed("1.0.19", {{"url", "https://kivo.net/u/kivo.zip"}}), "The update feed's package has no address or signature."},
      {feed("1.0.19", {{"url", "http://kivo.net/u/kivo.zip"}, {"signature", "c2ln"}}),
       "The update package is not offered over https: http://kivo.net/u/kivo.zip"},
      {feed("1.0.19", {{"url", "kivo.zip"}, {"signature", "c2ln"}}), "The update package is not offered over https: kivo.zip"},
  };
  for (const auto& c : cases) {
    auto offer = read_update_feed(c.document, running);
    // A document that reads without error compares as "read", which no case expects, so each case
    // must fail with exactly its message.
    EXPECT_EQ(offer ? "read" : offer.error(), c.error) << c.document.dump();
  }
}

}  // namespace
}  // namespace kivo::tools
