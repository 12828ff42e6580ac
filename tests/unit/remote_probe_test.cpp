// The remote-file probe against the loopback file server.
#include "workers/remote_probe.h"

#include <gtest/gtest.h>

#include "support/file_server.h"
#include "url/url.h"

namespace kivo::workers {
namespace {

using kivo::testing::FileServer;

class RemoteProbeTest : public ::testing::Test {
 protected:
  // A Resolution is an error text, or a value that is empty for a web page and otherwise holds the
  // ResolvedFile. That is why the tests check r && *r.
  Resolution probe(const std::string& path, const std::string& referer = "", const std::string& cookies = "") {
    return probe_remote_file(client, server.url(path), referer, cookies);
  }
  FileServer server;
  net::HttpClient client = hosted_file_client();
};

TEST_F(RemoteProbeTest, NamesTheFile) {
  // Each case gives a path, its headers and the expected name. filename* wins over filename and is
  // percent-decoded as UTF-8, and the parameter name matches in any case. An empty filename* falls
  // back to filename, whose + stays as is. A name without an extension gets one from the
  // Content-Type. Characters like : and ? become _. Without a usable disposition, the name comes
  // from the decoded path, or is download plus an extension when the path ends in /.
  struct Case {
    const char* path;
    json::Value headers;
    const char* name;
  } cases[] = {
      {"/n1", {{"Content-Disposition", "attachment; filename=\"plain.zip\"; filename*=UTF-8''caf%C3%A9.zip"}}, "caf\u00e9.zip"},
      {"/n2", {{"Content-Disposition", "attachment; FILENAME*=\"x%20y+z.bin\""}}, "x y z.bin"},
      {"/n3", {{"Content-Disposition", "attachment; filename*=; filename=\"My+File.zip\""}}, "My+File.zip"},
      {"/n4", {{"Content-Disposition", "attachment; filename=report"}, {"Content-Type", "application/pdf"}}, "report.pdf"},
      {"/n5", {{"Content-Disposition", "attachment; filename=\"a:b?.tar.gz\""}}, "a_b_.tar.gz"},
      {"/dl/My%20Video.mp4", json::Value::array(), "My Video.mp4"},
      {"/dir/", {{"Content-Type", "application/zip"}}, "download.zip"},
      {"/dir2/", {{"Content-Type", "application/octet-stream"}}, "download"},
      {"/readme", {{"Content-Type", "Text/Plain; charset=utf-8"}}, "readme.txt"},
      // A disposition with a byte outside visible ASCII is ignored as a whole.
      {"/from-address.bin", {{"Content-Disposition", "attachment; filename=\"\u00e9t\u00e9.zip\""}}, "from-address.bin"},
  };
  json::Value routes = json::Value::array();
  for (const auto& c : cases) {
    json::Value headers = json::Value::array();
    // The headers become name and value pairs, the form the route list uses.
    for (const auto& [k, v] : c.headers.items()) headers.push_back({k, v});
    routes.push_back({{"path", c.path}, {"headers", headers}, {"body", "x"}});
  }
  server.routes(routes);
  for (const auto& c : cases) {
    auto r = probe(c.path);
    // r is false on an error and *r is false for a web page, so the message says which one
    // happened.
    ASSERT_TRUE(r && *r) << c.path << (r ? " web page" : " " + r.error());
    EXPECT_EQ((*r)->name, c.name) << c.path;
  }
}

TEST_F(RemoteProbeTest, ReadsSizesAndResumability) {
  server.routes(json::Value::parse(R"([
    {"path": "/ranged.bin", "size": 1048576, "range": true, "headers": [["Content-Type", "Application/Octet-Stream; x=1"]]},
    {"path": "/star.bin", "size": 10, "range": true, "total": "*"},
    {"path": "/whole.bin", "size": 5000}])"));
  // A ranged answer gives the total size and makes the file resumable. The MIME type is
  // lower-cased and stripped of parameters, and host is the link's host.
  auto ranged = probe("/ranged.bin");
  ASSERT_TRUE(ranged && *ranged);
  EXPECT_EQ(**ranged, (ResolvedFile{.url = server.url("/ranged.bin"), .name = "ranged.bin",
                                    .mime = "application/octet-stream", .host = "127.0.0.1", .referer = "",
                                    .size = 1048576, .resumable = true, .answered_from = server.url("/ranged.bin")}));
  auto star = probe("/star.bin");
  ASSERT_TRUE(star && *star);
  // A total of * in the range answer gives no size, but the file is still resumable.
  EXPECT_EQ((*star)->size, 0u);
  EXPECT_TRUE((*star)->resumable);
  auto whole = probe("/whole.bin");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size, 5000u);
  // Without range support, the size comes from the whole answer and the file cannot be resumed.
  EXPECT_FALSE((*whole)->resumable);
  // The probe asks for a single byte to learn the size and range support without fetching the
  // body.
  EXPECT_EQ(server.log()[0]["headers"]["range"], "bytes=0-0");
}

// The validator tells a resumed download whether its part is still of the server's file; the
// condition has a server refuse aria2c's requests once its file is another. A weak or malformed
// ETag never passes If-Match, so the date stands in for it. A date that is not before the
// answer's own names no file: it is neither kept nor sent.
TEST_F(RemoteProbeTest, KeepsTheServersETagElseItsLastModified) {
  server.routes(json::Value::parse(R"([
    {"path": "/both", "size": 8, "range": true,
     "headers": [["Last-Modified", "Tue, 02 Jan 2024 10:00:00 GMT"], ["ETag", "\"v2\""]]},
    {"path": "/dated", "size": 8, "range": true, "headers": [["Last-Modified", "Tue, 02 Jan 2024 10:00:00 GMT"]]},
    {"path": "/weak", "size": 8, "headers": [["ETag", "W/\"5-abc\""]]},
    {"path": "/weak-dated", "size": 8,
     "headers": [["ETag", "W/\"5-abc\""], ["Last-Modified", "Tue, 02 Jan 2024 10:00:00 GMT"]]},
    {"path": "/bare", "size": 8, "headers": [["ETag", "5-abc"], ["Last-Modified", "Tue, 02 Jan 2024 10:00:00 GMT"]]},
    {"path": "/moved", "redirect": "/both"},
    {"path": "/neither", "size": 8, "range": true},
    {"path": "/unreadable", "size": 8, "headers": [["ETag", "\"\u00e9\""]]},
    {"path": "/ahead", "size": 8, "range": true,
     "headers": [["ETag", "W/\"5-abc\""], ["Last-Modified", "Fri, 01 Jan 2100 00:00:00 GMT"]]},
    {"path": "/ahead-alone", "size": 8, "range": true, "headers": [["Last-Modified", "Fri, 01 Jan 2100 00:00:00 GMT"]]}])"));
  const std::string date = "Tue, 02 Jan 2024 10:00:00 GMT";
  // A weak ETag is kept as the validator, but only the date can make a condition. An unquoted ETag
  // is treated the same way. An ETag with a non-ASCII byte is dropped, and with no date nothing is
  // kept. A future date is dropped, which leaves a weak ETag with no condition.
  const struct {
    const char* path;
    std::string validator, condition;
  } cases[] = {
      {"/both", "ETag: \"v2\"", "If-Match: \"v2\""},
      {"/dated", "Last-Modified: " + date, "If-Unmodified-Since: " + date},
      {"/weak", "ETag: W/\"5-abc\"", ""},
      {"/weak-dated", "ETag: W/\"5-abc\"", "If-Unmodified-Since: " + date},
      {"/bare", "ETag: 5-abc", "If-Unmodified-Since: " + date},
      {"/moved", "ETag: \"v2\"", "If-Match: \"v2\""},  // the final answer's
      {"/neither", "", ""},
      {"/unreadable", "", ""},
      {"/ahead", "ETag: W/\"5-abc\"", ""},
      {"/ahead-alone", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = probe(c.path);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->validator, c.validator);
    EXPECT_EQ((*r)->condition, c.condition);
    // Through a redirect, the validator and answered_from belong to the final answer, /both.
    EXPECT_EQ((*r)->answered_from, server.url(std::string_view(c.path) == "/moved" ? "/both" : c.path));
    EXPECT_EQ((*r)->redirected, std::string_view(c.path) == "/moved");
  }
}

TEST_F(RemoteProbeTest, ErrorsAndTheWebPageVerdict) {
  server.routes(json::Value::parse(R"([
    {"path": "/empty", "body": "", "range": true},
    {"path": "/forbidden", "status": 403},
    {"path": "/busy", "status": 503},
    {"path": "/page", "headers": [["Content-Type", "text/html; charset=utf-8"]], "body": "<html>"},
    {"path": "/xhtml", "headers": [["Content-Type", "application/xhtml+xml"]], "body": "<html>"},
    {"path": "/ranged-page", "headers": [["Content-Type", "text/html"]], "body": "<html>", "range": true},
    {"path": "/attached", "headers": [["Content-Type", "text/html"], ["Content-Disposition", "Attachment"]], "body": "<html>"},
    {"path": "/named", "headers": [["Content-Type", "text/html"], ["Content-Disposition", "inline; filename=a.html"]], "body": "<html>"}])"));
  // A zero-length body is an error, not a file.
  EXPECT_EQ(probe("/empty"), Resolution(std::unexpected(std::string("The server says the file is empty."))));
  // A refusal the page can explain carries HTTP's words for it.
  EXPECT_EQ(probe("/forbidden"),
            Resolution(std::unexpected(std::string("The server refused the download (HTTP 403 Forbidden)."))));
  // /missing has no route, so the server answers 404.
  EXPECT_EQ(probe("/missing"),
            Resolution(std::unexpected(std::string("The server refused the download (HTTP 404 Not Found)."))));
  // For 503, the message gives the code with no reason phrase.
  EXPECT_EQ(probe("/busy"), Resolution(std::unexpected(std::string("The server refused the download (HTTP 503)."))));
  // An HTML or XHTML type makes a web page even when the server takes ranges. The verdict is a
  // success that holds no file.
  for (const char* page : {"/page", "/xhtml", "/ranged-page"}) {
    auto r = probe(page);
    ASSERT_TRUE(r) << page << r.error();
    EXPECT_FALSE(*r) << page << " is a web page";
  }
  // A disposition of attachment, in any case, or one naming a file makes even an HTML answer a
  // file.
  for (const char* file : {"/attached", "/named"}) {
    auto r = probe(file);
    EXPECT_TRUE(r && *r) << file << " is a file";
  }
  // Nothing listens on loopback port 1, so the connection fails with the fixed prefix.
  auto unreachable = probe_remote_file(client, "http://127.0.0.1:1/x.zip", "", "");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach the server: ")) << unreachable.error();
}

TEST_F(RemoteProbeTest, KeepsTheRedirectTargetOnlyWhenItAnswersASecondTime) {
  server.routes(json::Value::parse(R"([
    {"path": "/go", "redirect": "/signed.zip"},
    {"path": "/go-open", "redirect": "/open.zip"},
    {"path": "/signed.zip", "once": true, "size": 4, "range": true},
    {"path": "/signed.zip", "status": 403},
    {"path": "/open.zip", "size": 4, "range": true}])"));
  // /signed.zip answers only once and then refuses. Because the second look is refused, the probe
  // keeps /go as the link but takes the name from the target.
  auto signed_file = probe("/go", "https://page.test/from");
  ASSERT_TRUE(signed_file && *signed_file);
  EXPECT_EQ((*signed_file)->url, server.url("/go"));
  EXPECT_EQ((*signed_file)->name, "signed.zip");
  EXPECT_EQ((*signed_file)->referer, "https://page.test/from");

  auto open_file = probe("/go-open", "https://page.test/from");
  ASSERT_TRUE(open_file && *open_file);
  // The open target also answers the second look, so its address replaces the redirecting one.
  EXPECT_EQ((*open_file)->url, server.url("/open.zip"));
  auto log = server.log();
  // The six requests are /go, /signed.zip, its refused second look, /go-open, /open.zip, and its
  // second look.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[3]["headers"]["referer"], "https://page.test/from");
  EXPECT_EQ(log[4]["headers"]["referer"], "https://page.test/from") << "the Referer goes with every hop";
  EXPECT_FALSE(log[5]["headers"].contains("referer")) << "the second look sends no Referer";
  EXPECT_EQ(log[5]["headers"]["range"], "bytes=0-0");
}

TEST_F(RemoteProbeTest, CookiesArePickedAgainForEveryHost) {
  server.routes(json::Value::parse(R"([
    {"path": "/c1", "host": "127.0.0.1", "redirect": ")" + server.url("/c2.zip", "localhost") + R"("},
    {"path": "/c2.zip", "host": "localhost", "size": 4, "range": true}])"));
  // These are Netscape cookie lines: domain, subdomain flag, path, secure flag, expiry, name,
  // value, separated by tabs.
  const std::string cookies =
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tfirst\t1\n"
      "localhost\tFALSE\t/\tFALSE\t0\tsecond\t2\n"
      "localhost\tFALSE\t/\tTRUE\t0\tsecure\t3\n";
  auto r = probe("/c1", "not a link", cookies);
  ASSERT_TRUE(r && *r) << (r ? "web page" : r.error());
  auto log = server.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["headers"]["cookie"], "first=1");
  EXPECT_EQ(log[1]["headers"]["cookie"], "second=2") << "never the first host's cookie, never a secure one over http";
  EXPECT_EQ(log[2]["headers"]["cookie"], "second=2");
  EXPECT_FALSE(log[0]["headers"].contains("referer")) << "a referer that is no web link is not sent";
}

TEST(RemoteProbeHelpersTest, PercentDecodeAndLinkHost) {
  struct {
    const char* in;
    const char* out;
  } decode[] = {{"a%20b", "a b"}, {"a+b", "a b"}, {"%C3%A9", "\u00e9"}, {"100%", "100%"}, {"%4", "%4"},
                {"%zz1", "%zz1"}, {"%41%4a%4A", "AJJ"}, {"%FF", "\uFFFD"}};
  // + becomes a space. A % without two hex digits stays as it is. Either hex case works, and bytes
  // that are not UTF-8 give U+FFFD.
  for (const auto& c : decode) EXPECT_EQ(url::decode_form_component(c.in), c.out) << c.in;

  struct {
    const char* link;
    const char* host;
  } hosts[] = {{"https://www.www.Example.com/x", "example.com"}, {"http://DL.Example.com:8080", "dl.example.com"},
               {"not a link", ""}, {"mailto:a@b.c", ""}, {"https://wwwx.test/", "wwwx.test"}};
  for (const auto& c : hosts) EXPECT_EQ(link_host(c.link), c.host) << c.link;
}

}  // namespace
}  // namespace kivo::workers
