// The hosted-file resolver per service, against the loopback file server standing in for the
// services (their hosts are "*.localhost" names, which curl sends to the loopback address).
#include "workers/hosted_files.h"

#include <gtest/gtest.h>

#include "support/file_server.h"
#include "support/temp_dir.h"

namespace kivo::workers {
namespace {

using kivo::testing::FileServer;

// Standard base64 with '=' padding, used to build MediaFire's data-scrambled-url value. Trace for
// "ab": n = 0x616200, giving indices 24, 22 and 8, i.e. "YWI", and one '=' for the missing byte,
// so "YWI=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

const json::Value kZip = {{"Content-Type", "application/zip"}};

// Every service host name points at the loopback server over plain http on its port; TearDown
// restores the defaults so later tests use the real hosts.
class HostedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostedServices s;
    s.scheme = "http";
    s.port = server.port();
    s.mediafire = "mediafire.localhost";
    s.google_docs = "docs.localhost";
    s.drive_share = "drive.localhost";
    s.drive_download = "dl-drive.localhost";
    s.google_sign_in = "accounts.localhost";
    s.dropbox = "dropbox.localhost";
    s.pixeldrain = "pixeldrain.localhost";
    set_hosted_services(s);
  }
  void TearDown() override { set_hosted_services({}); }

  // Address on the test server, requested with the given Host name.
  std::string at(const std::string& host, const std::string& path) const { return server.url(path, host); }
  // A route answering with a small file.
  json::Value file_route(const std::string& host, const std::string& path) const {
    // A 4-byte body with range support and a zip content type, which the resolver accepts as a
    // file.
    return {{"host", host}, {"path", path}, {"size", 4}, {"range", true}, {"headers", json::Value::array({{"Content-Type", "application/zip"}})}};
  }
  // An HTML body served as text/html, which the resolver does not accept as a file.
  json::Value page_route(const std::string& host, const std::string& path, const std::string& html) const {
    return {{"host", host}, {"path", path}, {"body", html}, {"headers", json::Value::array({{"Content-Type", "text/html"}})}};
  }
  // Collapses a Resolution into one string: the error text, or a fixed label for each success
  // shape, so a single EXPECT_EQ can check an error message.
  static std::string error_of(const Resolution& r) { return r ? (*r ? "a file" : "a web page") : r.error(); }

  FileServer server;
};

TEST_F(HostedFilesTest, MediaFireSharePagesLeadToTheFile) {
  // Spaces surround the encoded target in the attribute, and the link still resolves to it.
  const std::string scrambled_target = at("download7.mediafire.localhost", "/real/x.zip");
  server.routes(json::Value::array({
      page_route("www.mediafire.localhost", "/file/a/x.zip/file",
                 "<a data-scrambled-url=\" " + base64(scrambled_target) + " \" href=\"x\">Download</a>"),
      page_route("www.mediafire.localhost", "/file/b/y.zip/file",
                 "<a data-scrambled-url=\"not*base64\"></a>"
                 "<a href=\"http://download9.evilmediafire.localhost:" + std::to_string(server.port()) + "/bad.zip\">x</a>"
                 "<a href=\"http://download9.mediafire.localhost:" + std::to_string(server.port()) + "/good.zip?a=1&amp;b=2\">y</a>"),
      page_route("www.mediafire.localhost", "/file/c/gone/file", "<h1>Invalid or Deleted File.</h1>"),
      page_route("www.mediafire.localhost", "/file/d/odd/file", "<h1>Something else</h1>"),
      page_route("www.mediafire.localhost", "/file/e/page/file",
                 "<a href=\"http://download2.mediafire.localhost:" + std::to_string(server.port()) + "/page\">y</a>"),
      page_route("download2.mediafire.localhost", "/page", "<html>"),
      {{"host", "www.mediafire.localhost"}, {"path", "/file/g/cut/file"}, {"body", "<html>"},
       {"headers", json::Value::array({{"Content-Length", "100"}, {"Connection", "close"}})}},
      file_route("download7.mediafire.localhost", "/real/x.zip"),
      file_route("download9.mediafire.localhost", "/good.zip?a=1&b=2"),
      file_route("download5.mediafire.localhost", "/direct/z.zip"),
  }));
  const std::string share = at("www.mediafire.localhost", "/file/a/x.zip/file");
  auto scrambled = resolve_hosted_file(share, "https://ignored.test/", "");
  ASSERT_TRUE(scrambled && *scrambled) << error_of(scrambled);
  EXPECT_EQ((*scrambled)->host, "MediaFire");
  EXPECT_EQ((*scrambled)->url, scrambled_target);
  // The share page becomes the Referer, and the caller's Referer is ignored.
  EXPECT_EQ((*scrambled)->referer, share);

  // The bad scrambled value falls back to the page's links; the lookalike host is passed over, and
  // &amp; is unescaped, so the request goes to good.zip?a=1&b=2.
  auto href = resolve_hosted_file(at("www.mediafire.localhost", "/file/b/y.zip/file"), "", "");
  ASSERT_TRUE(href && *href) << error_of(href);
  EXPECT_EQ((*href)->url, at("download9.mediafire.localhost", "/good.zip?a=1&b=2"));

  EXPECT_EQ(error_of(resolve_hosted_file(at("www.mediafire.localhost", "/file/c/gone/file"), "", "")),
            "This MediaFire file was deleted or the link is wrong.");
  EXPECT_EQ(error_of(resolve_hosted_file(at("www.mediafire.localhost", "/file/d/odd/file"), "", "")),
            "Could not find the download button on the MediaFire page.");
  EXPECT_EQ(error_of(resolve_hosted_file(at("www.mediafire.localhost", "/file/e/page/file"), "", "")),
            "MediaFire returned a web page instead of the file.");
  // No route answers this path, so opening the page fails with the prefixed message.
  EXPECT_TRUE(error_of(resolve_hosted_file(at("www.mediafire.localhost", "/file/f/missing"), "", ""))
                  .starts_with("Could not open the MediaFire page: "));
  // A Content-Length of 100 with a short body and a closed connection makes the read fail partway
  // through.
  const auto cut = error_of(resolve_hosted_file(at("www.mediafire.localhost", "/file/g/cut/file"), "", ""));
  EXPECT_FALSE(cut.starts_with("Could not open the MediaFire page") || cut.starts_with("a ") || cut.empty())
      << "an unreadable page gives the client's description alone: " << cut;
  EXPECT_EQ(error_of(resolve_hosted_file(at("www.mediafire.localhost", "/folder/abc"), "", "")),
            "MediaFire folders aren't supported yet — open the folder and use the link of each file.");

  // A link straight to a download host is treated as an ordinary host named by its host name, yet
  // the request carries MediaFire's root page as its Referer.
  server.routes(json::Value::array({file_route("download5.mediafire.localhost", "/direct/z.zip")}));
  auto direct = resolve_hosted_file(at("download5.mediafire.localhost", "/direct/z.zip"), "", "");
  ASSERT_TRUE(direct && *direct) << error_of(direct);
  EXPECT_EQ((*direct)->host, "download5.mediafire.localhost");
  EXPECT_EQ(server.log()[0]["headers"]["referer"], at("www.mediafire.localhost", "/"));
}

TEST_F(HostedFilesTest, GoogleDriveLinksUseTheDirectAddressAndTheDownloadForm) {
  // The form action contains &amp;, which must be unescaped before the request is made.
  const std::string form_action = at("dl-drive.localhost", "/download?id=BIG&amp;export=download");
  server.routes(json::Value::array({
      file_route("dl-drive.localhost", "/download?id=ID1&export=download"),
      file_route("dl-drive.localhost", "/download?id=a%26b%3Dc&export=download"),
      page_route("dl-drive.localhost", "/download?id=BIG&export=download",
                 "<p>too big</p><form id=\"download-form\" action=\"" + form_action +
                     "\" method=\"get\"><input type=\"hidden\" name=\"confirm\" value=\"t\">"
                     "<input type=\"hidden\" name=\"uuid\" value=\"u&amp;1\"><input type=\"submit\" value=\"Download\">"
                     "</form><input name=\"after\" value=\"no\">"),
      file_route("dl-drive.localhost", "/download?id=BIG&export=download&confirm=t&uuid=u%261"),
      page_route("dl-drive.localhost", "/download?id=PRIVATE&export=download", "<a href=\"https://accounts.localhost/x\">"),
      page_route("dl-drive.localhost", "/download?id=QUOTA&export=download", "<p>Quota exceeded</p>"),
      page_route("dl-drive.localhost", "/download?id=LOOP&export=download",
                 "<form id=\"download-form\"><input name=\"id\" value=\"LOOP\"><input name=\"x\" value=\"1\"></form>"),
      page_route("dl-drive.localhost", "/download?id=LOOP&x=1", "<html>"),
      file_route("dl-drive.localhost", "/download?id=&export=download"),
      {{"host", "dl-drive.localhost"}, {"path", "/download?id=CUT&export=download"}, {"body", "<html>"},
       {"headers", json::Value::array({{"Content-Type", "text/html"}, {"Content-Length", "100"}, {"Connection", "close"}})}},
  }));
  // All three share-link forms map to the same direct download address, and each link becomes its
  // own Referer.
  for (const std::string& link : std::vector<std::string>{at("drive.localhost", "/file/d/ID1/view?usp=sharing"), at("drive.localhost", "/open?id=ID1"),
                                 at("docs.localhost", "/uc?id=ID1&export=download")}) {
    auto r = resolve_hosted_file(link, "", "");
    ASSERT_TRUE(r && *r) << link << ": " << error_of(r);
    EXPECT_EQ((*r)->host, "Google Drive");
    EXPECT_EQ((*r)->url, at("dl-drive.localhost", "/download?id=ID1&export=download"));
    EXPECT_EQ((*r)->referer, link);
  }
  // The '=' in the path id comes out as %3D in the query, matching the a%26b%3Dc route.
  auto odd_id = resolve_hosted_file(at("drive.localhost", "/file/d/a%26b=c/view"), "", "");
  EXPECT_TRUE(odd_id && *odd_id) << "the id is encoded into the address: " << error_of(odd_id);

  // BIG's page holds a form: its hidden inputs are appended to the action, "u&amp;1" becomes
  // u%261, and the input after the closing form tag is left out.
  auto big = resolve_hosted_file(at("drive.localhost", "/file/d/BIG/view"), "", "");
  ASSERT_TRUE(big && *big) << error_of(big);
  EXPECT_EQ((*big)->url, at("dl-drive.localhost", "/download?id=BIG&export=download&confirm=t&uuid=u%261"));
  EXPECT_EQ((*big)->host, "Google Drive");

  // A page linking to the sign-in host gets the not-shared message; QUOTA's plain page gets the
  // generic one.
  EXPECT_EQ(error_of(resolve_hosted_file(at("drive.localhost", "/file/d/PRIVATE/view"), "", "")),
            "This Google Drive file isn't shared publicly (\"Anyone with the link\").");
  EXPECT_EQ(error_of(resolve_hosted_file(at("drive.localhost", "/file/d/QUOTA/view"), "", "")),
            "Google Drive did not offer the file (quota exceeded or not shared).");
  EXPECT_EQ(error_of(resolve_hosted_file(at("drive.localhost", "/file/d/LOOP/view"), "", "")),
            "Google Drive returned a web page instead of the file.")
      << "a form without an action goes to the download host's /download";
  const auto cut = error_of(resolve_hosted_file(at("drive.localhost", "/file/d/CUT/view"), "", ""));
  EXPECT_FALSE(cut.starts_with("Google Drive") || cut.starts_with("a ") || cut.empty())
      << "an unreadable page gives the client's description alone: " << cut;

  // The first "id" parameter decides even when empty; a "d" segment needs one after it.
  for (const char* path : {"/open?id=&id=ID1", "/file/d//view"}) {
    auto empty_id = resolve_hosted_file(at("drive.localhost", path), "", "");
    ASSERT_TRUE(empty_id && *empty_id) << path << ": " << error_of(empty_id);
    EXPECT_EQ((*empty_id)->url, at("dl-drive.localhost", "/download?id=&export=download")) << path;
  }
  // Folder links, and a "d" segment with nothing after it, get the unsupported-link message.
  for (const char* path : {"/drive/folders/x", "/file/d"})
    EXPECT_EQ(error_of(resolve_hosted_file(at("drive.localhost", path), "", "")),
              "Unsupported Google Drive link — use the file's share link.")
        << path;
}

TEST_F(HostedFilesTest, DropboxAndPixeldrainRewriteTheLink) {
  server.routes(json::Value::array({
      file_route("www.dropbox.localhost", "/s/abc/f.zip?x=1&y=a+b&dl=1"),
      file_route("dropbox.localhost", "/s/plain/g.zip?dl=1"),
      page_route("dropbox.localhost", "/s/private/h.zip?dl=1", "<html>"),
      file_route("pixeldrain.localhost", "/api/file/ID7?download"),
      page_route("pixeldrain.localhost", "/api/file/PAGE?download", "<html>"),
  }));
  const std::string shared = at("www.dropbox.localhost", "/s/abc/f.zip?dl=0&x=1&dl=0&y=a%20b");
  const std::string cookies = "dropbox.localhost\tTRUE\t/\tFALSE\t0\tsession\tsecret\n";
  auto dropbox = resolve_hosted_file(shared, "https://caller.test/", cookies);
  ASSERT_TRUE(dropbox && *dropbox) << error_of(dropbox);
  EXPECT_EQ((*dropbox)->host, "dropbox.localhost");
  auto log = server.log();
  // The caller's Referer and cookie file are not used for the service; its Referer is the shared
  // link itself.
  EXPECT_EQ(log[0]["headers"]["referer"], shared) << "the services send their own Referer";
  EXPECT_FALSE(log[0]["headers"].contains("cookie")) << "and no cookie";

  // A link with no query gets "?dl=1" appended.
  auto plain = resolve_hosted_file(at("dropbox.localhost", "/s/plain/g.zip"), "", "");
  EXPECT_TRUE(plain && *plain) << error_of(plain);
  EXPECT_EQ(error_of(resolve_hosted_file(at("dropbox.localhost", "/s/private/h.zip"), "", "")),
            "Dropbox did not return the file (is the link shared publicly?)");

  // /u/ID becomes /api/file/ID?download, and the link's own query and fragment are dropped.
  auto pixel = resolve_hosted_file(at("pixeldrain.localhost", "/u/ID7?embed#top"), "", "");
  ASSERT_TRUE(pixel && *pixel) << error_of(pixel);
  EXPECT_EQ((*pixel)->url, at("pixeldrain.localhost", "/api/file/ID7?download"));
  EXPECT_EQ(error_of(resolve_hosted_file(at("pixeldrain.localhost", "/u/PAGE"), "", "")),
            "Pixeldrain did not return the file.");
  // List links are refused.
  EXPECT_EQ(error_of(resolve_hosted_file(at("pixeldrain.localhost", "/l/list1"), "", "")),
            "Unsupported Pixeldrain link (use a /u/ file link).");
}

TEST_F(HostedFilesTest, OtherHostsGetTheCallersRefererAndTheirOwnCookies) {
  server.routes(json::Value::array({file_route("127.0.0.1", "/any/file.bin"), file_route("evilmediafire.localhost", "/f.zip")}));
  // Netscape cookie-file lines (domain, subdomain flag, path, secure, expiry, name, value); only
  // the line for the request's host is sent.
  const std::string cookies =
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tmine\t1\n"
      ".elsewhere.test\tTRUE\t/\tFALSE\t0\ttheirs\t2\n";
  auto r = resolve_hosted_file(server.url("/any/file.bin"), "https://page.test/a", cookies);
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ((*r)->host, "127.0.0.1");
  auto log = server.log();
  EXPECT_EQ(log[0]["headers"]["cookie"], "mine=1");
  EXPECT_EQ(log[0]["headers"]["referer"], "https://page.test/a");

  // A host that merely ends in the service's letters is an ordinary host.
  auto lookalike = resolve_hosted_file(at("evilmediafire.localhost", "/f.zip"), "", "");
  ASSERT_TRUE(lookalike && *lookalike) << error_of(lookalike);
  EXPECT_EQ((*lookalike)->host, "evilmediafire.localhost");
  EXPECT_FALSE(is_hosted_file_link(at("evilmediafire.localhost", "/f.zip")));
}

// Real host names: a host qualifies only when it is the service's domain or a subdomain it
// accepts, and only on paths the service supports, so a docs document link and cdn.pixeldrain do
// not count.
TEST(HostedFileLinksTest, RecognisesServiceLinksAndFileExtensions) {
  struct {
    const char* link;
    bool hosted;
  } hosted[] = {
      {"https://www.mediafire.com/file/abc/x.zip/file", true}, {"https://download123.mediafire.com/x/y.zip", true},
      {"https://evilmediafire.com/file/x", false},             {"https://mediafire.com.evil.test/file/x", false},
      {"https://drive.google.com/file/d/ID/view", true},       {"https://drive.usercontent.google.com/download?id=1", true},
      {"https://docs.google.com/uc?id=ID", true},              {"https://docs.google.com/document/d/ID/edit", false},
      {"https://www.dropbox.com/s/x/y.zip?dl=0", true},         {"https://dl.dropbox.com/s/x", true},
      {"https://notdropbox.com/s/x", false},                   {"https://pixeldrain.com/u/abc", true},
      {"https://cdn.pixeldrain.com/u/abc", false},             {"https://example.com/a.zip", false},
      {"not a link", false},
  };
  for (const auto& c : hosted) EXPECT_EQ(is_hosted_file_link(c.link), c.hosted) << c.link;

  struct {
    const char* link;
    bool file;
  } ext[] = {
      {"https://a.test/Setup.EXE?x=1", true},      {"https://a.test/dl/archive.tar.gz", true},
      {"https://a.test/download.php?f=a.zip", false}, {"https://a.test/a.zip#frag", true},
      {"https://a.test/video.mp4/", false},           {"https://a.test/noext", false},
      {"https://a.test/movie.MKV", true},             {"https://a.test/page.html", false},
      {"https://a.test/a%2Ezip", false},              {"mailto:x@y.zip", false},
      {"https://a.test/app.AppImage", true},          {"https://a.test/.zip", true},
  };
  // The extension is read case-insensitively from the last path segment, ignoring the query and
  // fragment; a trailing slash, an encoded dot, ".html" or a non-web scheme gives false, while a
  // bare ".zip" counts.
  for (const auto& c : ext) EXPECT_EQ(has_file_extension(c.link), c.file) << c.link;
}

// The label is the last extension in upper case; a name whose only dot is the leading one gets
// "FILE".
TEST(HostedFileLinksTest, LabelsAndHtmlHelpers) {
  EXPECT_EQ(file_type_label("a.zip"), "ZIP");
  EXPECT_EQ(file_type_label("a.tar.gz"), "GZ");
  EXPECT_EQ(file_type_label("README"), "FILE");
  EXPECT_EQ(file_type_label(".hidden"), "FILE");
  EXPECT_EQ(file_type_label(".config.json"), "JSON");

  // The last case shows "&amp;lt;" ending as a plain "<".
  EXPECT_EQ(html_unescape("a&amp;b &quot;q&quot; &#39;s&#39; &lt;t&gt; &amp;lt;"), "a&b \"q\" 's' <t> <");
  EXPECT_EQ(html_attribute(R"(<input data-name="x" name="y">)", "name"), "x") << "a longer name ending alike matches";
  // A value with no closing quote, or a missing attribute, gives nullopt.
  EXPECT_EQ(html_attribute(R"(<input name="y)", "name"), std::nullopt);
  EXPECT_EQ(html_attribute(R"(<input value="1">)", "name"), std::nullopt);
}

// Options come in a fixed order with the URL last; the Referer, the speed limit in K and the
// cookie file are inserted after the fixed options only when given.
TEST(HostedFileLinksTest, Aria2cArguments) {
  kivo::testing::TempDir dir;
  ResolvedFile file{.url = "https://files.test/a.zip", .name = "a.zip", .referer = ""};
  auto plain = aria2c_args(file, "/tmp/job", "a.zip", 1, 0, "");
  const std::vector<std::string> want = {
      "--dir=/tmp/job",          "--out=a.zip",          "--max-connection-per-server=1",
      "--split=1",               "--min-split-size=1M",  "--continue=true",
      "--force-save=true",       "--file-allocation=none",  "--auto-file-renaming=false",
      "--allow-overwrite=true",
      "--max-tries=5",           "--retry-wait=3",       "--console-log-level=warn",
      "--summary-interval=0",    "--follow-torrent=false", "--follow-metalink=false",
      "--user-agent=" + file_user_agent(), "https://files.test/a.zip"};
  EXPECT_EQ(plain, want);

  kivo::testing::write_file(dir / "cookies.txt", "x");
  file.referer = "https://page.test/";
  auto full = aria2c_args(file, "/tmp/job", "b.zip", 8, 512, (dir / "cookies.txt").string());
  // Three additions: the Referer, the 512K limit and the cookie file.
  ASSERT_EQ(full.size(), want.size() + 3);
  EXPECT_EQ(full[2], "--max-connection-per-server=8");
  EXPECT_EQ(full[3], "--split=8");
  EXPECT_EQ(full[17], "--referer=https://page.test/");
  EXPECT_EQ(full[18], "--max-overall-download-limit=512K");
  EXPECT_EQ(full[19], "--load-cookies=" + (dir / "cookies.txt").string());
  EXPECT_EQ(full.back(), file.url);
  // Only the Referer is added, since the cookie file does not exist and the limit is 0.
  EXPECT_EQ(aria2c_args(file, "/tmp/job", "b.zip", 8, 0, (dir / "missing.txt").string()).size(), want.size() + 1)
      << "a cookie file that does not exist is not passed";
}

}  // namespace
}  // namespace kivo::workers
