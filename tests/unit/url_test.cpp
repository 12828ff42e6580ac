// URL parsing and serialisation, host forms, form-encoded pairs and percent-encoding. The broad
// comparison with a browser-grade parser lives in tests/node/url_diff.test.mjs; these cases pin the
// corners it cannot check and the parts of the API it does not see.
#include <gtest/gtest.h>

#include <random>

#include "url/url.h"

namespace kivo::url {
namespace {

struct ParseCase {
  const char* input;
  const char* base;  // nullptr: parsed on its own
  const char* href;  // nullptr: the input must be refused
};

// Parses the base first, if the case has one, then the input against it. For accepted inputs it
// also checks that the resulting href parses back to itself. An ASSERT here returns from this
// helper only, so the calling loop goes on to the next case.
void expect_parses(const ParseCase& c) {
  std::optional<Url> base;
  if (c.base) {
    base = Url::parse(c.base);
    ASSERT_TRUE(base) << "base " << c.base;
  }
  auto url = Url::parse(c.input, base ? &*base : nullptr);
  if (!c.href) {
    // gtest builds the message only when the check fails, which is exactly when url holds a value,
    // so href() is read only then.
    EXPECT_FALSE(url) << c.input << " gave " << url->href();
    return;
  }
  ASSERT_TRUE(url) << c.input;
  EXPECT_EQ(url->href(), c.href) << c.input;
  // A serialised URL reads back as itself.
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again) << url->href();
  EXPECT_EQ(again->href(), url->href());
}

TEST(UrlParse, SchemesSlashesAndWhitespace) {
  const ParseCase cases[] = {
      {"http:example.com", nullptr, "http://example.com/"},
      {"HTTP://EXAMPLE.COM/A", nullptr, "http://example.com/A"},
      {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
      {"http:////example.com///", nullptr, "http://example.com///"},
      {"sc:\\\\x\\y", nullptr, "sc:\\\\x\\y"},
      {"  \x01http://x/ \x1f", nullptr, "http://x/"},
      {"ht\ttp://ex\nam\rple.com/a\tb", nullptr, "http://example.com/ab"},
      {"http://x/a b?c d#e f", nullptr, "http://x/a%20b?c%20d#e%20f"},
      {"1a:b", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"sc://", nullptr, "sc://"},
      {"sc:", nullptr, "sc:"},
      // Malformed UTF-8 reads as U+FFFD.
      {"http://x/\xff", nullptr, "http://x/%EF%BF%BD"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, UserinfoAndPorts) {
  // Only the last "@" ends the userinfo; earlier ones and any second ":" are escaped. An empty
  // user and password vanish. Ports are read as numbers, so "0000021" is ftp's default and is
  // dropped, as is 80 for http but not for https. 65536 and anything longer are out of range.
  const ParseCase cases[] = {
      {"http://a:b@x/", nullptr, "http://a:b@x/"},
      {"http://a@b@x/", nullptr, "http://a%40b@x/"},
      {"http://a:b:c@x/", nullptr, "http://a:b%3Ac@x/"},
      {"http://:@x/", nullptr, "http://x/"},
      {"http://ü:[@x/", nullptr, "http://%C3%BC:%5B@x/"},
      {"http://@/", nullptr, nullptr},
      {"http://x:80/", nullptr, "http://x/"},
      {"https://x:80/", nullptr, "https://x:80/"},
      {"ftp://x:0000021/", nullptr, "ftp://x/"},
      {"http://x:65535/", nullptr, "http://x:65535/"},
      {"http://x:65536/", nullptr, nullptr},
      {"http://x:99999999999999999999999/", nullptr, nullptr},
      {"http://x:8a/", nullptr, nullptr},
      {"http://x:/", nullptr, "http://x/"},
      {"sc://x:80/", nullptr, "sc://x:80/"},
      {"http://[::1]:80/", nullptr, "http://[::1]/"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Hosts) {
  // Non-ASCII hosts become punycode A-labels after percent-decoding. Undecodable bytes, a decoded
  // space, "%" or "^", and a label that does not decode to valid non-ASCII text are all refused.
  // The multibyte separator in "example…jp" becomes a dot, as the expected href shows.
  const ParseCase cases[] = {
      {"http://ÉXAMPLE.com/", nullptr, "http://xn--xample-9ua.com/"},
      {"http://faß.de/", nullptr, "http://xn--fa-hia.de/"},
      {"https://XN--BCHER-KVA.ch", nullptr, "https://xn--bcher-kva.ch/"},
      {"http://xn--a/", nullptr, nullptr},
      {"http://ex%41mple.com/", nullptr, "http://example.com/"},
      {"http://%C3%A9.com/", nullptr, "http://xn--9ca.com/"},
      {"http://%C3.com/", nullptr, nullptr},
      {"http://example\xE3\x80\x82jp/", nullptr, "http://example.jp/"},
      {"http://\xC2\xAD/", nullptr, nullptr},
      {"http://a%20b/", nullptr, nullptr},
      {"http://a%25b/", nullptr, nullptr},
      {"http://a^b/", nullptr, nullptr},
      // Hyphens are not checked, with or without non-ASCII letters.
      {"http://-x-.com/", nullptr, "http://-x-.com/"},
      {"http://-é.com/", nullptr, "http://xn----bga.com/"},
      {"http://é-.com/", nullptr, "http://xn----9fa.com/"},
      {"http://ab--é.com/", nullptr, "http://xn--ab---epa.com/"},
      {"http://é_b.com/", nullptr, "http://xn--_b-9ia.com/"},
      {"http://é*b.com/", nullptr, "http://xn--*b-9ia.com/"},
      {"http://a\xE2\x80\x8C" "b/", nullptr, nullptr},  // a joiner needs a context
      // A-labels stand for what they decode to, and must decode to a valid non-ASCII label.
      {"http://xn----9FA.com/", nullptr, "http://xn----9fa.com/"},
      {"http://xn--*b-9ia.com/", nullptr, "http://xn--*b-9ia.com/"},
      {"http://xn--ab-.com/", nullptr, nullptr},
      {"http://xn--.com/", nullptr, nullptr},
      {"http://xn---9ca.com/", nullptr, nullptr},
      {"http://xn--1ug.com/", nullptr, nullptr},
      {"http://xn--n3h.com/", nullptr, nullptr},  // a snowman: libidn2 refuses symbols
      // Opaque hosts of other schemes keep their case and escape controls only.
      {"sc://ÉX%41/", nullptr, "sc://%C3%89X%41/"},
      {"sc://a b/", nullptr, nullptr},
      {"sc://[::1]/", nullptr, "sc://[::1]/"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Ipv4) {
  // Parts may be hex or octal, and the last part fills all remaining bytes. "0x7f.1" is 127, then
  // 1 spread over three bytes: 127.0.0.1. 2130706433 is 127·2^24 + 1. "08" fails as octal. A host
  // whose last label is numeric must parse as IPv4, so "foo.0x" is refused, while "0x1g" is not
  // numeric and stays a name.
  const ParseCase cases[] = {
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://017700000001/", nullptr, "http://127.0.0.1/"},
      {"http://127.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://4294967296/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://256.0.0.1/", nullptr, nullptr},
      {"http://1.2.65536/", nullptr, nullptr},
      {"http://08/", nullptr, nullptr},
      {"http://1..2/", nullptr, nullptr},
      {"http://foo.0x/", nullptr, nullptr},
      {"http://foo.09/", nullptr, nullptr},
      {"http://1.example/", nullptr, "http://1.example/"},
      {"http://0x1g/", nullptr, "http://0x1g/"},
      {"sc://1.2.3.4.5/", nullptr, "sc://1.2.3.4.5/"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Ipv6) {
  // Serialisation compresses the longest run of zero groups, taking the first run on a tie
  // ("1:0:0:2:0:0:3:4"), and never a single zero. An embedded IPv4 is written as two hex groups:
  // 1.2 becomes 0x0102 and 3.4 becomes 0x0304, giving "102:304".
  const ParseCase cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},
      {"http://[1:0:1:0:1:0:1:0]/", nullptr, "http://[1:0:1:0:1:0:1:0]/"},
      {"http://[::]/", nullptr, "http://[::]/"},
      {"http://[1::]/", nullptr, "http://[1::]/"},
      {"http://[ABCD::EF]/", nullptr, "http://[abcd::ef]/"},
      {"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
      {"http://[::1.2.3]/", nullptr, nullptr},
      {"http://[::01.2.3.4]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[12345::]/", nullptr, nullptr},
      {"http://[:1]/", nullptr, nullptr},
      {"http://[1:]/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      {"http://[::1]x/", nullptr, nullptr},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, PathsQueriesAndFragments) {
  // Dot segments, including "%2e" forms, are removed and never climb above the root. The path and
  // query escape different sets: "|" passes in a path and "^" passes in a query, and "'" is
  // escaped in a query only for special schemes. A path that would start with "//" without a host
  // is kept apart by a "/." prefix.
  const ParseCase cases[] = {
      {"http://x/a/./b/../c", nullptr, "http://x/a/c"},
      {"http://x/a/%2e/b/%2E%2e/c", nullptr, "http://x/a/c"},
      {"http://x/a/..", nullptr, "http://x/"},
      {"sc://h/..", nullptr, "sc://h/"},  // ".." leaves an empty last segment, as for http
      {"..", "sc://h/a", "sc://h/"},
      {"http://x/../../a", nullptr, "http://x/a"},
      {"http://x/a\"b<c>d`e{f}g^h|i", nullptr, "http://x/a%22b%3Cc%3Ed%60e%7Bf%7Dg%5Eh|i"},
      {"sc://x/a^b", nullptr, "sc://x/a%5Eb"},
      {"http://x/?a'b\"c^d", nullptr, "http://x/?a%27b%22c^d"},
      {"sc://x/?a'b", nullptr, "sc://x/?a'b"},
      {"http://x/#a`b c<d", nullptr, "http://x/#a%60b%20c%3Cd"},
      {"http://x/?é#é", nullptr, "http://x/?%C3%A9#%C3%A9"},
      {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
      {"sc:/a/..//b", nullptr, "sc:/.//b"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, OpaquePaths) {
  // An opaque path takes no relative reference except a fragment. Of the spaces before "?" or "#",
  // only the last is escaped, so "sc:a  ?q" keeps one space and encodes the other.
  const ParseCase cases[] = {
      {"mailto:x@y.com?subject=hi there", nullptr, "mailto:x@y.com?subject=hi%20there"},
      {"javascript:alert('a b')", nullptr, "javascript:alert('a b')"},
      {"sc:a\x01\x7f" "é", nullptr, "sc:a%01%7F%C3%A9"},
      // A space that would end the path before "?" or "#" is escaped.
      {"sc:a  ?q", nullptr, "sc:a %20?q"},
      {"sc:a #f", nullptr, "sc:a%20#f"},
      {"#f", "sc:opaque", "sc:opaque#f"},
      {"x", "sc:opaque", nullptr},
      {"?q", "mailto:a@b", nullptr},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, FileUrls) {
  // A drive letter with "|" becomes "C:", localhost is dropped, and ".." stops at the drive
  // letter. File URLs take no port and no userinfo, and relative inputs against a file base keep
  // its drive.
  const ParseCase cases[] = {
      {"file:///C|/a", nullptr, "file:///C:/a"},
      {"file://C:/a", nullptr, "file:///C:/a"},
      {"file:c:\\a\\b", nullptr, "file:///c:/a/b"},
      {"file:///C:/a/../../..", nullptr, "file:///C:/"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"file://host/x", nullptr, "file://host/x"},
      {"file://x/C:/y", nullptr, "file://x/C:/y"},
      {"file:", nullptr, "file:///"},
      {"file://host:80/", nullptr, nullptr},
      {"file://user@host/", nullptr, nullptr},
      {"x", "file:///C:/a/b", "file:///C:/a/x"},
      {"/x", "file:///C:/a/b", "file:///C:/x"},
      {"..", "file:///C:/", "file:///C:/"},
      {"C|/x", "file://h/a/b", "file://h/C:/x"},
      {"/C|/x", "file://h/a/b", "file://h/C:/x"},
      {"//h/x", "file:///C:/a", "file://h/x"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Relative) {
  // "?q" replaces only the query and "" drops only the fragment. "http:x" against an http base is
  // relative, but "https:x" switches scheme and reads x as the host. Without a base, "x" is
  // refused.
  const ParseCase cases[] = {
      {"../x", "http://a/b/c/d", "http://a/b/x"},
      {"\\x", "http://a/b/c", "http://a/x"},
      {"\\x", "sc://a/b/c", "sc://a/b/\\x"},
      {"//h:81/x", "https://a/", "https://h:81/x"},
      {"?q", "http://u:p@a:99/b?c#d", "http://u:p@a:99/b?q"},
      {"#f", "http://a/b?c#d", "http://a/b?c#f"},
      {"", "http://a/b?c#d", "http://a/b?c"},
      {"http:x", "http://a/b/c", "http://a/b/x"},
      {"https:x", "http://a/b/c", "https://x/"},
      {"x", nullptr, nullptr},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParts, AccessorsSpanTheirComponents) {
  // Accessors return the serialised parts: the username stays percent-encoded, the host is
  // lowercased and the path is not decoded.
  auto url = Url::parse("https://us%20er:pw@Example.COM:8443/a/b%2Fc?x=1&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_TRUE(url->has_host());
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b%2Fc");
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->query(), "x=1&y");
  EXPECT_EQ(url->fragment(), "frag");

  // "?" with nothing after it gives an empty query, while an absent "#" gives nullopt; the two are
  // told apart.
  auto bare = Url::parse("sc:/.//p?");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_host());
  EXPECT_EQ(bare->host(), "");
  EXPECT_EQ(bare->username(), "");
  EXPECT_EQ(bare->path(), "//p");  // without the "/." that keeps it from reading as a host
  EXPECT_EQ(bare->query(), "");
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_EQ(bare->port(), std::nullopt);

  // The empty fragment after "#" is kept as "" here, and an opaque path has no segments at all
  // (nullopt).
  auto mail = Url::parse("mailto:a@b#");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "a@b");
  EXPECT_EQ(mail->query(), std::nullopt);
  EXPECT_EQ(mail->fragment(), "");
  EXPECT_EQ(mail->path_segments(), std::nullopt);

  auto user_only = Url::parse("http://u@h/");
  ASSERT_TRUE(user_only);
  EXPECT_EQ(user_only->username(), "u");
  EXPECT_EQ(user_only->password(), "");
}

TEST(UrlParts, PathSegmentsAndQueryPairs) {
  // Segments are percent-decoded, so "%2F" becomes a "/" inside one segment, and empty segments,
  // including the trailing one, are kept. In query pairs "+" means a space, "&&" adds nothing, a
  // name without "=" has an empty value and "=v" has an empty name.
  auto url = Url::parse("http://h/a%20b//c%2Fd/?q=a+b%26c&&flag&=v&k=%E2%82%AC");
  ASSERT_TRUE(url);
  using Segments = std::vector<std::string>;
  EXPECT_EQ(url->path_segments(), (Segments{"a b", "", "c/d", ""}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(url->query_pairs(), (Pairs{{"q", "a b&c"}, {"flag", ""}, {"", "v"}, {"k", "\xE2\x82\xAC"}}));
  // A URL with a host but no path yields an empty list, not nullopt.
  EXPECT_EQ(Url::parse("sc://h")->path_segments(), Segments{});
  EXPECT_EQ(Url::parse("http://h/")->query_pairs(), Pairs{});
}

TEST(Form, ParseAndSerialize) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Only the first "=" splits a pair, and malformed escapes such as "%zz" and "%4" are kept as
  // written.
  EXPECT_EQ(parse_form("a=1&b=2=3&&c&%zz=%4"), (Pairs{{"a", "1"}, {"b", "2=3"}, {"c", ""}, {"%zz", "%4"}}));
  // "%2B" decodes to "+", while a bare "+" and "%20" both become spaces.
  EXPECT_EQ(parse_form("%2B+%20=+"), (Pairs{{"+  ", " "}}));
  EXPECT_EQ(parse_form("x=%FF"), (Pairs{{"x", "\xEF\xBF\xBD"}}));  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(parse_form(""), Pairs{});

  // Spaces become "+", and only "*-._" and alphanumerics pass unescaped; "~!'()" and a literal "+"
  // are all encoded.
  EXPECT_EQ(serialize_form({{"a b", "c+d"}, {"é", "*-._~!'()"}, {"", ""}}),
            "a+b=c%2Bd&%C3%A9=*-._%7E%21%27%28%29&=");
  const Pairs round{{"k y", "v&=%+/?"}, {"x", ""}};
  EXPECT_EQ(parse_form(serialize_form(round)), round);
}

TEST(Percent, DecodeAndEncode) {
  // Incomplete or non-hex escapes stay literal. In "%%41" the first "%" stays and "%41" becomes
  // "A".
  EXPECT_EQ(percent_decode("%41%62%2f%"), "Ab/%");
  EXPECT_EQ(percent_decode("%4g%%41"), "%4g%A");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percent_encode_component("aZ09-._~ /?&é"), "aZ09-._~%20%2F%3F%26%C3%A9");
  // Unlike parse_form, decoding gives back the raw bytes, invalid UTF-8 included, with no
  // replacement character.
  EXPECT_EQ(percent_decode(percent_encode_component("\x01\xff+ x")), "\x01\xff+ x");
}

// Random bytes and random mixes of URL syntax must never crash the parser, and whatever it
// accepts must serialise to something that parses back to itself.
TEST(UrlParse, SurvivesRandomInput) {
  // A fixed seed makes every run draw the same 30000 inputs, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  const char* pieces[] = {"http:", "file:", "sc:", "//", "/", "\\", "[", "]", ":", "@", "?", "#", "%", "%2e",
                          ".", "..", "0x", "1", "255", "é", "xn--", "-", "C|", " ", "\t", "\xff", "\xE3\x80\x82"};
  auto base = Url::parse("http://u:p@h:81/a/b?q#f");
  auto file_base = Url::parse("file:///C:/a/b");
  ASSERT_TRUE(base && file_base);
  for (int i = 0; i < 30000; ++i) {
    std::string input;
    std::size_t len = rng() % 40;
    for (std::size_t k = 0; k < len; ++k) {
      // Odd rounds use raw bytes, even rounds join syntax pieces, and the base cycles through
      // none, http and file.
      if (i % 2) input += static_cast<char>(rng() & 0xFF);
      else input += pieces[rng() % std::size(pieces)];
    }
    const Url* bases[] = {nullptr, &*base, &*file_base};
    auto url = Url::parse(input, bases[i % 3]);
    if (!url) continue;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << url->href();
    ASSERT_EQ(again->href(), url->href());
  }
}

// Only http and https links with a host count, after trimming ASCII and Unicode white space around
// the text.
TEST(IsWebLink, Table) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"https://example.com/watch?v=1", true},
      {"  https://example.com/a \t\n", true},
      {"\u00A0\u3000https://example.com\u2028", true},  // Unicode white space is trimmed too
      {"HTTP://EXAMPLE.COM/Path", true},
      {"http://127.0.0.1:8080/x", true},
      {"ftp://example.com/file", false},
      {"mailto:someone@example.com", false},
      {"https:", false},
      {"example.com/watch", false},
      {"", false},
      {"   ", false},
      {"file:///home/u/a.mp4", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(is_web_link(tc.text), tc.expected) << tc.text;
}

}  // namespace
}  // namespace kivo::url
