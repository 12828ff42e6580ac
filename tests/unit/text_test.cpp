// The text helpers: file-name and argument cleaning, the engine's error prefix, numbers, sizes
// and sections.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "text/clean.h"
#include "text/numbers.h"
#include "text/sections.h"
#include "text/unicode.h"

using namespace kivo::text;

namespace {

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string name;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"a:b?c", 180, "a_b_c"},
      {"\"*/<>\\|", 180, "_______"},
      {"tab\there\x01", 180, "tab_here_"},
      {"Title. . ..", 180, "Title"},
      {"  spaced  ", 180, "spaced"},
      {"\u3000wide\u3000", 180, "wide"},
      {"", 180, "download"},
      {" . ", 180, "download"},
      {"..", 180, "download"},
      {"nul", 180, "download"},
      {"COM1", 180, "download"},
      {"cOm1", 180, "download"},
      {"LPT2", 180, "download"},
      {"COM4", 180, "COM4"},
      {"LPT3", 180, "LPT3"},
      {"con.txt", 180, "con.txt"},
      {"Ünïcödé 日本語", 5, "Ünïcö"},     // counted in characters, not bytes
      {"abcd. efgh", 5, "abcd"},           // cut first, then the tail of dots and spaces goes
      {"bad\xff" "byte", 180, "bad\uFFFDbyte"},
      // A name from outside never makes a hidden file.
      {".hidden clip", 180, "hidden clip"},
      {"..  .name.txt", 180, "name.txt"},
      {"../../evil.bin", 180, "_.._evil.bin"},
      {".tar.gz", 180, "tar.gz"},
      {".mp4", 180, "download.mp4"},  // an extension without a stem
      {".bashrc", 180, "download.bashrc"},
      {"...mkv", 180, "download.mkv"},
      {"  mp4", 180, "mp4"},  // no dot: only spaces went
      {". a b", 180, "a b"},  // no extension: a space in it
      {"...", 180, "download"},
      {"." + std::string(300, 'x') + ".mp4", 180, std::string(176, 'x') + ".mp4"},
  };
  for (const auto& tc : cases) EXPECT_EQ(sanitize_file_name(tc.name, tc.max), tc.expected) << tc.name;
}

// A cut keeps every character whole as the reader sees it: an accent with its letter, an emoji
// with its modifiers and the emoji joined to it, a flag with both its letters. What cannot be
// kept whole goes.
TEST(SanitizeFileName, CutsBetweenCharactersAsTheReaderSeesThem) {
  const std::string p = "abcdefghij";                      // 10 bytes before each test piece
  const std::string e_acute = "e\u0301";                   // e and a combining acute: 3 bytes
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 4+3+4+3+4 bytes
  const std::string thumb = "\U0001F44D\U0001F3FD";        // with a skin tone: 4+4 bytes
  const std::string heart = "\u2764\uFE0F";                // with a variation selector: 3+3 bytes
  const std::string flag = "\U0001F1E9\U0001F1EA";         // two regional indicators: 4+4 bytes
  const std::string devanagari = "\u0915\u093E";           // a letter and its vowel sign: 3+3 bytes
  std::string zalgo = "e";
  for (int i = 0; i < 10; ++i) zalgo += "\u0301";
  struct Case {
    const char* what;
    std::string name;
    std::size_t max_bytes;  // the stem keeps this less its extension
    std::string expected;
  } cases[] = {
      {"before a combining accent", p + e_acute + ".txt", 15, p + ".txt"},
      {"after it", p + e_acute + ".txt", 17, p + e_acute + ".txt"},
      {"between two accents", p + e_acute + "\u0323b.txt", 17, p + ".txt"},
      {"inside a joined emoji", p + family + ".png", 22, p + ".png"},
      {"right after a joiner", p + family + ".png", 21, p + ".png"},
      {"after the whole joined emoji", p + family + "x.png", 32, p + family + ".png"},
      {"before a skin tone", p + thumb + "y.png", 18, p + ".png"},
      {"before a variation selector", p + heart + "y.png", 17, p + ".png"},
      {"inside the second flag", p + flag + flag + ".png", 26, p + flag + ".png"},
      {"before a spacing vowel sign", p + devanagari + ".txt", 17, p + ".txt"},
      {"no extension", "ab" + e_acute + "cd", 3, "ab"},
      {"nothing left whole", zalgo + ".txt", 14, "download.txt"},
  };
  for (const auto& tc : cases) EXPECT_EQ(sanitize_file_name(tc.name, 180, tc.max_bytes), tc.expected) << tc.what;
  EXPECT_EQ(sanitize_file_name("ab" + e_acute + "cd", 3), "ab") << "cut by characters";
}

// The cap counts characters, and a file name's bytes bound it too: two-byte characters reach
// 255 bytes before 180 characters.
TEST(SanitizeFileName, LongTitleIsCutToTheCap) {
  std::string title;
  for (int i = 0; i < 300; ++i) title += "é";
  EXPECT_EQ(sanitize_file_name(title, 180, 1000).size(), 180u * 2);
  EXPECT_EQ(sanitize_file_name(title, 180).size(), 127u * 2);
  EXPECT_EQ(sanitize_file_name(std::string(300, 'x'), 180), std::string(180, 'x'));
}

TEST(FilterArgChars, Table) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* expected;
  } cases[] = {
      {"en.*, de; fr", 80, "en.*,defr"},
      {"en-US,pt_BR", 80, "en-US,pt_BR"},
      {"a\"b$(c)`d'", 80, "abcd"},
      {"éa", 80, "a"},
      {"abcdef", 3, "abc"},
      {"  a  b  c  d", 3, "abc"},
  };
  for (const auto& tc : cases) EXPECT_EQ(filter_arg_chars(tc.text, tc.max), tc.expected) << tc.text;
}

TEST(StripErrorPrefix, Table) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"ERROR: Video unavailable", "Video unavailable"},
      {"[youtube] x: ERROR: Sign in ERROR: twice", "[youtube] x: Sign in twice"},
      {"no prefix", "no prefix"},
      {"ERROR:no space", "ERROR:no space"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(strip_error_prefix(tc.text), tc.expected) << tc.text;
}

TEST(ParseSizeUnit, Table) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {" 1.5GiB ", 1610612736.0},
      {"12MiB", 12582912.0},
      {"12 MiB", 12582912.0},
      {"3KiB", 3072.0},
      {"1TiB", 1099511627776.0},
      {"500B", 500.0},
      {"0B", 0.0},
      {"42", 42.0},
      {"B", std::nullopt},
      {"", std::nullopt},
      {"12MB", std::nullopt},
      {"3kB", std::nullopt},
      {"12mib", std::nullopt},
      {"GiB", std::nullopt},
      {"1.5.2MiB", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_size_unit(tc.text), tc.expected) << tc.text;
}

TEST(ParseNonNegative, Table) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {" 12.5 ", 12.5},
      {"0", 0.0},
      {"-0", 0.0},
      {"+3", 3.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"007", 7.0},
      {"123456789012345", 123456789012345.0},       // the longest whole number read digit by digit
      {"12345678901234567890", 12345678901234567890.0},  // longer ones go through the general reading
      {"1e-400", 0.0},  // too small for a double: zero
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"1e400", std::nullopt},  // too large: infinity
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_non_negative(tc.text), tc.expected) << tc.text;
  EXPECT_FALSE(std::signbit(*parse_non_negative("0")));
}

TEST(ToValidUtf8, Table) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 ok \xE2\x82\xAC", "caf\xC3\xA9 ok \xE2\x82\xAC"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"cut \xE2\x82", "cut \uFFFD"},            // a cut-off character counts once
      {"\xE2\x82x\xC3", "\uFFFDx\uFFFD"},
      {"kept \xEF\xBF\xBD", "kept \xEF\xBF\xBD"},  // a real U+FFFD stays as it is
      {"\xED\xA0\x80z", "\uFFFD\uFFFD\uFFFDz"},  // a surrogate is no character
  };
  for (const auto& tc : cases) EXPECT_EQ(to_valid_utf8(tc.text), tc.expected) << tc.text;
  std::string out = "kept|";
  append_valid_utf8(out, "a\xFF");
  EXPECT_EQ(out, "kept|a\uFFFD");
}

TEST(CutUtf8, NeverSplitsACharacter) {
  const std::string mixed = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xAC";  // 1, 2, 3 and 4 bytes
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, "a\xC3\xA9\xE6\x97\xA5"},
      {9, "a\xC3\xA9\xE6\x97\xA5"}, {10, mixed}, {400, mixed},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(cut_utf8(mixed, bytes), expected) << bytes;
}

TEST(ParseSection, Table) {
  using Pair = std::pair<double, double>;
  struct Case {
    const char* text;
    std::optional<Pair> expected;
  } cases[] = {
      {"10-20", Pair{10, 20}},
      {" 1.5 - 90.25 ", Pair{1.5, 90.25}},
      {"0-0.3", Pair{0, 0.3}},
      {"0-0.2", std::nullopt},  // must be longer than 0.2 s
      {"20-10", std::nullopt},
      {"-5-10", std::nullopt},  // the split takes the sign
      {"10", std::nullopt},
      {"a-b", std::nullopt},
      {"10-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_section(tc.text), tc.expected) << tc.text;
}

TEST(SectionLabel, Table) {
  struct Case {
    double start, end;
    const char* expected;
  } cases[] = {
      {65.2, 150, "1m05s-2m30s"},
      {0, 59.5, "0m00s-1m00s"},   // halves round away from zero
      {3599.4, 3725, "59m59s-1h02m05s"},
      {-4, 0.4, "0m00s-0m00s"},   // clamped at zero
      {36000, 360000, "10h00m00s-100h00m00s"},
  };
  for (const auto& tc : cases) EXPECT_EQ(section_label(tc.start, tc.end), tc.expected) << tc.start << "-" << tc.end;
}

}  // namespace
