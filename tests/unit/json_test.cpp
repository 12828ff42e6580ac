// Number and string forms of written JSON, and the strict reader.
#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace kivo::json {
namespace {

// Each case checks the exact text, and that std::stod reads it back to the same double. A whole
// value keeps ".0", so 100.0 gives "100.0". Exponent form starts between 1e15 and 1e16 going up,
// and between 0.00001 and 0.000001 going down.
TEST(FormatDouble, ShortestRoundTripWithPointZero) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {33.333333333333336, "33.333333333333336"},
      {1048576.5, "1048576.5"},
      {-42.0, "-42.0"},
      {123456789.0, "123456789.0"},
      {999999999999999.0, "999999999999999.0"},
      {4503599627370497.0, "4503599627370497.0"},
      {-1e21, "-1e21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
    // Here -0.0 and 0.0 compare equal, so only the text comparison above checks the sign of zero.
    EXPECT_EQ(std::stod(format_double(c.value)), c.value) << c.text;
  }
  // Non-finite values have no JSON number form, so both infinity and NaN are written as the
  // literal null.
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_double(std::nan("")), "null");
}

// The writer repairs bad input rather than refusing it: each bad or cut byte gets a replacement of
// its own. A three-byte sequence cut to two bytes yields two replacements, and '/' is left
// unescaped.
TEST(AppendString, EscapesAndRepairsUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"C:\\Media", "\"C:\\\\Media\""},
      {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
      {"bad\xFFhere", "\"bad\xEF\xBF\xBDhere\""},
      {"cut\xE2\x80", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate is not text
  };
  for (const auto& c : cases) {
    // out starts empty, so the expected text is the whole output; append_string adds to whatever
    // out already holds.
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Plain bytes are taken eight at a time: each byte that needs a look must be found wherever it
// falls in such a block, and a text's last few bytes after the blocks too.
TEST(Strings, EveryByteThatNeedsALookIsFoundAtEveryOffset) {
  struct Case {
    std::string written;  // what the text holds at the offset
    std::string read;     // what the reader makes of it; empty: refused
    std::string raw;      // what the writer is given for the same text
  };
  const Case cases[] = {
      {"\\\"", "\"", "\""},
      {"\\\\", "\\", "\\"},
      {"\\n", "\n", "\n"},
      {"\\u0001", std::string("\x01", 1), std::string("\x01", 1)},
      {"\x7f", "\x7f", "\x7f"},
      {" ", " ", " "},
      {"~", "~", "~"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
      {"\t", "", "\t"},
      {std::string("\x1f", 1), "", std::string("\x1f", 1)},
      {"\xFF", "", "\xFF"},
  };
  for (const auto& c : cases) {
    // before runs 0 to 17, placing the case's bytes at every offset of the first two eight-byte
    // blocks and at the start of a third. after varies what follows by 0, 1, 7, 8 or 9 bytes.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (int after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'a'), tail(static_cast<std::size_t>(after), 'z');
        std::string written;
        append_string(written, head + c.raw + tail);
        std::string expected = "\"" + head;
        // Handles only the bytes these cases use, and every other byte passes unchanged. For
        // example '\t' becomes backslash-t and 0xFF becomes the three-byte replacement.
        for (unsigned char b : c.raw) {  // one byte at a time, as the writer once did
          if (b == '"' || b == '\\') expected += {'\\', static_cast<char>(b)};
          else if (b == '\n') expected += "\\n";
          else if (b == '\t') expected += "\\t";
          else if (b == 0x01) expected += "\\u0001";
          else if (b == 0x1f) expected += "\\u001f";
          else if (b == 0xFF) expected += "\xEF\xBF\xBD";
          else expected += static_cast<char>(b);
        }
        expected += tail + "\"";
        EXPECT_EQ(written, expected) << written;

        // The reader is given c.written, not c.raw, inside an array. For the tab, 0x1f and 0xFF
        // cases it must refuse the unescaped byte at every offset, even though the writer escapes
        // the same byte.
        const std::string text = "[\"" + head + c.written + tail + "\"]";
        auto v = parse_strict(text);
        if (c.read.empty()) {
          EXPECT_FALSE(v.has_value()) << text;
        } else {
          ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
          EXPECT_EQ((*v)[0].get<std::string>(), head + c.read + tail) << text;
        }
      }
    }
  }
  // Past the end of the text: refused at every length, never read beyond it.
  for (std::size_t n = 0; n <= 17; ++n) EXPECT_FALSE(parse_strict("[\"" + std::string(n, 'a')).has_value()) << n;
}

// dump sorts object keys at every level, so b, a, c comes out as a, b, c. Ordered keeps insertion
// order. 2.0 keeps ".0" while the integer 1 has none.
TEST(Dump, CompactAndIndentedForms) {
  Value v = Value::parse(R"({"b":[1,2.5,true,null],"a":{"z":"x","y":{}},"c":[]})");
  EXPECT_EQ(dump(v), R"({"a":{"y":{},"z":"x"},"b":[1,2.5,true,null],"c":[]})");
  // The pretty form indents by two spaces and puts a space after each colon.
  EXPECT_EQ(dump_pretty(Value::parse(R"({"k":1,"l":"v"})")), "{\n  \"k\": 1,\n  \"l\": \"v\"\n}");
  Ordered o = Ordered::object();
  o["z"] = 1;
  o["a"] = 2.0;
  EXPECT_EQ(dump(o), R"({"z":1,"a":2.0})");
}

TEST(ParseStrict, AcceptsOneValueWithWhiteSpace) {
  auto v = parse_strict("  {\"a\": [1, {\"b\": null}]}\n\t ");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(dump(*v), R"({"a":[1,{"b":null}]})");
  // Duplicate keys are checked within one object, so the same key in sibling objects is allowed.
  EXPECT_TRUE(parse_strict(R"({"a":{"x":1},"b":{"x":2}})").has_value());  // same key in two objects
  auto escapes = parse_strict(R"(["\u00e9\ud83d\ude00\/\n", -0, 18446744073709551615, -9223372036854775808, 1e-400])");
  ASSERT_TRUE(escapes.has_value()) << escapes.error();
  EXPECT_EQ((*escapes)[0], "\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_EQ((*escapes)[2].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((*escapes)[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ((*escapes)[4].get<double>(), 0.0);
}

// Each text must be refused with a message containing error_part. An empty part matches any
// message, since find("") returns 0.
TEST(ParseStrict, RefusesWhatLenientReadersLetThrough) {
  struct Case {
    std::string text;
    const char* error_part;
  };
  // Covered are trailing text after a whole value, reported with its line, and lone surrogates
  // both high and low. 300 nested arrays go past the reader's depth limit.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"o":{"k":1,"k":1}})", "duplicate key `k`"},
      {"{} {}", "line 1"},
      {"[1,]", ""},
      {"{\"a\":\"\xFF\"}", ""},
      {"", ""},
      {"nul", ""},
      {"1e400", "out of range"},
      {"[01]", "leading zero"},
      {"[1.]", "invalid number"},
      {R"(["\ud800"])", "surrogate"},
      {R"(["\udc00x"])", "surrogate"},
      {R"(["\q"])", "invalid escape"},
      {"[\"a\tb\"]", "control character"},
      {std::string(300, '[') + std::string(300, ']'), "nesting too deep"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    // ASSERT stops at the first accepted text, so error() is never read from a result that holds a
    // value.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << v.error();
  }
}

}  // namespace
}  // namespace kivo::json
