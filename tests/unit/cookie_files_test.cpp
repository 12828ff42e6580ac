// Picking the cookies of a Netscape cookie text for one request.
#include "workers/cookie_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kivo::workers {
namespace {

// Joins the seven cookie fields with tabs in the order domain, subdomain flag, path, secure flag,
// expiry, name, value; every field is plain text, so malformed values such as an expiry of "soon"
// can be written too.
std::string line(const std::string& domain, const std::string& sub, const std::string& path, const std::string& secure,
                 const std::string& expiry, const std::string& name, const std::string& value) {
  return domain + "\t" + sub + "\t" + path + "\t" + secure + "\t" + expiry + "\t" + name + "\t" + value;
}

// Each case pairs one line with one request target, and want is the "name=value" text that
// match_cookie_line must give, or nullopt when the cookie must stay out of the request.
TEST(CookieFilesTest, PicksByHostAndSecureFlag) {
  const CookieTarget https_site{"shop.example.com", true};
  const CookieTarget http_site{"shop.example.com", false};
  // The same host as https_site without its first label, used to check that a domain cookie also
  // reaches the domain itself.
  const CookieTarget apex{"example.com", true};
  const CookieTarget www{"www.example.com", true};
  struct Case {
    std::string line;
    CookieTarget target;
    std::optional<std::string> want;
  } cases[] = {
      // Domain cookies reach the domain and every host below it.
      {line(".example.com", "TRUE", "/", "FALSE", "0", "a", "1"), https_site, "a=1"},
      {line(".example.com", "TRUE", "/", "FALSE", "0", "a", "1"), apex, "a=1"},
      {line("#HttpOnly_.example.com", "TRUE", "/", "FALSE", "0", "h", "2"), https_site, "h=2"},
      {line(".EXAMPLE.com", "TRUE", "/", "FALSE", "0", "c", "3"), https_site, "c=3"},
      // A host-only cookie goes to its exact host only.
      {line("example.com", "FALSE", "/", "FALSE", "0", "a", "1"), apex, "a=1"},
      {line("example.com", "FALSE", "/", "FALSE", "0", "a", "1"), https_site, std::nullopt},
      {line("example.com", "FALSE", "/", "FALSE", "0", "a", "1"), www, std::nullopt},
      {line("www.example.com", "FALSE", "/", "FALSE", "0", "w", "1"), www, "w=1"},
      // A label boundary is needed: the tail of a longer name is another site.
      {line("ample.com", "TRUE", "/", "FALSE", "0", "a", "1"), apex, std::nullopt},
      {line("other.com", "TRUE", "/", "FALSE", "0", "a", "1"), apex, std::nullopt},
      // Secure cookies only over https.
      {line(".example.com", "TRUE", "/", "TRUE", "0", "s", "1"), https_site, "s=1"},
      {line(".example.com", "TRUE", "/", "TRUE", "0", "s", "1"), http_site, std::nullopt},
      // Path and expiry play no part.
      {line(".example.com", "TRUE", "/account", "FALSE", "0", "p", "1"), https_site, "p=1"},
      {line(".example.com", "TRUE", "", "FALSE", "1", "e", "1"), https_site, "e=1"},
      {line(".example.com", "TRUE", "/", "FALSE", "soon", "e", "1"), apex, "e=1"},
      // Name and value come untrimmed from fields 6 and 7; fields after them are ignored.
      {line(".example.com", "TRUE", "/", "FALSE", "0", " n", "v w") + "\textra", apex, " n=v w"},
      {".example.com\tTRUE\t/\tFALSE\t0\tsix", apex, std::nullopt},
  };
  // The table has no case names, so the line and host in the message show which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(match_cookie_line(c.line, c.target), c.want) << c.line << " -> " << c.target.host;
}

// The text mixes CRLF and LF endings, an empty line, a line of spaces, a commented-out cookie and
// a cookie of another domain; only the two .example.com cookies may come out, and in the order the
// file gives them.
TEST(CookieFilesTest, ReadsTheWholeTextInFileOrder) {
  const std::string text =
      "# Netscape HTTP Cookie File\r\n"
      "\r\n"
      "   \n" +
      line(".example.com", "TRUE", "/", "FALSE", "0", "a", "1") + "\r\n" +
      "# .example.com\tTRUE\t/\tFALSE\t0\tcommented\tx\n" + line(".other.com", "TRUE", "/", "FALSE", "0", "x", "9") +
      "\n" + line("#HttpOnly_.example.com", "TRUE", "/", "FALSE", "0", "b", "2");  // no final LF
  const CookieTarget target{"example.com", true};
  // The #HttpOnly_ line is the last one and has no line break, yet it still gives b=2, so a
  // leading "#HttpOnly_" is not read as a comment.
  EXPECT_EQ(cookie_file_lines(text, target), (std::vector<std::string>{"a=1", "b=2"}));

  // The address's upper-case host still matches the lower-case cookie domain, and cookie_header
  // joins the matches with "; ".
  auto address = url::Url::parse("https://EXAMPLE.com/x");
  EXPECT_EQ(cookie_header(text, *address), "a=1; b=2");
  // No match and an empty text both give an empty header rather than an error.
  EXPECT_EQ(cookie_header(text, *url::Url::parse("https://nothing.test/")), "");
  EXPECT_EQ(cookie_header("", *address), "");
}

TEST(CookieFilesTest, TargetOfAnAddressKeepsItsRealHost) {
  // Port, path, query and the case of scheme and host are all dropped: the target keeps the
  // lower-cased host, and secure is false for the http scheme.
  auto t = cookie_target(*url::Url::parse("HTTP://WWW.Example.COM:8080/a/b?q=1"));
  EXPECT_EQ(t.host, "www.example.com");
  EXPECT_FALSE(t.secure);
  EXPECT_TRUE(cookie_target(*url::Url::parse("https://a.test")).secure);
}

// read_cookie_text gives the file's bytes when they read as text, and an empty string both for a
// byte such as \xff and for a missing file, so a bad file yields no cookies rather than a failure.
TEST(CookieFilesTest, ReadsCookieFilesAsTextOrNothing) {
  kivo::testing::TempDir dir;
  kivo::testing::write_file(dir / "good.txt", "a\tb");
  kivo::testing::write_file(dir / "bad.txt", "a\xff");
  EXPECT_EQ(read_cookie_text(dir / "good.txt"), "a\tb");
  EXPECT_EQ(read_cookie_text(dir / "bad.txt"), "");
  EXPECT_EQ(read_cookie_text(dir / "missing.txt"), "");
}

}  // namespace
}  // namespace kivo::workers
