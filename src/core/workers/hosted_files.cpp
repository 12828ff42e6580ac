/*
 * Turns a link into a file aria2c can fetch, and builds aria2c's arguments for it.
 * resolve_hosted_file takes one copy of the shared host names, which a mutex guards and
 * set_hosted_services replaces, and picks a resolver by the link's host. Each resolver either
 * builds a direct address or reads the service's HTML page for one, then hands that address to
 * probe_remote_file. A probe that finds a web page rather than a file becomes an error text. Links
 * on any other host are probed as given. Small HTML text helpers serve the page readers.
 */
#include "workers/hosted_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "text/ascii.h"
#include "text/unicode.h"
#include "url/url.h"

namespace kivo::workers {
namespace {

// Compared against the lowercased text after the last dot of the last path segment, so "a.tar.gz"
// matches through "gz" and "a.tar" through "tar".
constexpr std::array<std::string_view, 80> kFileExtensions = {
    "zip",  "rar",  "7z",   "tar",  "gz",   "tgz",  "bz2",  "xz",       "zst", "iso",  "img",   "dmg",  "exe", "msi",
    "msix", "apk",  "apks", "xapk", "ipa",  "deb",  "rpm",  "appimage", "jar", "pdf",  "doc",   "docx", "xls", "xlsx",
    "ppt",  "pptx", "odt",  "ods",  "odp",  "rtf",  "txt",  "csv",      "epub", "mobi", "azw3", "cbz",  "cbr", "psd",
    "ai",   "svg",  "png",  "jpg",  "jpeg", "gif",  "webp", "bmp",      "tif", "tiff", "ttf",   "otf",  "woff2", "bin",
    "dat",  "torrent", "sql", "json", "xml", "srt", "ass",  "mp3",      "flac", "wav", "m4a",   "aac",  "ogg", "opus",
    "mp4",  "mkv",  "avi",  "mov",  "wmv",  "flv",  "webm", "m4v",      "ts",  "3gp"};

// Guards services_slot, whose function-local static is built on first use; every read and write of
// it goes through this lock.
std::mutex services_mutex;
HostedServices& services_slot() {
  static HostedServices services;
  return services;
}

// The domain itself or a host below it; "evilexample.com" is not below "example.com".
bool within_domain(std::string_view host, std::string_view domain) {
  // Example: "dl.example.com" against "example.com": the sizes are 14 and 11, the ends match, and
  // index 14-11-1 = 2 holds '.', so it matches; in "evilexample.com" that index holds 'l'.
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

std::string service_address(const HostedServices& s, std::string_view host, std::string_view path_and_query) {
  std::string out = s.scheme + "://" + std::string(host);
  if (s.port) out += fmt::format(":{}", *s.port);
  out += path_and_query;
  return out;
}

// `u` with its query replaced; the fragment is kept.
std::string with_query(const url::Url& u, std::string_view query) {
  std::string_view href = u.href();
  // Everything from the first '?' or '#' is cut, so any old query goes and the fragment comes back
  // only from u.fragment().
  std::string_view base = href.substr(0, href.find_first_of("?#"));
  std::string out(base);
  out += '?';
  out += query;
  if (auto fragment = u.fragment()) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Standard Base64 with canonical padding; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view in) {
  // Maps one Base64 character to its 6 bits; any other character, '=' included, gives -1 and fails
  // the decode.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is required: a length that is not a multiple of 4 is rejected.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // '=' is accepted only in the last group, at the end: two when the third character is also
    // '=', else one. An '=' anywhere else reaches value() and fails.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = value(in[i + k])) < 0) return std::nullopt;
    // The four 6-bit values make 24 bits; the first byte is always kept, the second unless there
    // are two pads, the third only with no padding.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad == 2) {
      // With two pads only 12 bits carry data, so any of the low 16 set means the last character
      // had stray bits.
      if (n & 0xFFFF) return std::nullopt;  // bits left over: not the canonical form
    } else {
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
      if (pad == 1) {
        if (n & 0xFF) return std::nullopt;
      } else {
        out.push_back(static_cast<char>(n & 0xFF));
      }
    }
  }
  return out;
}

// Text that to_valid_utf8 would change holds bytes that are not valid UTF-8.
bool is_valid_utf8(std::string_view s) { return text::to_valid_utf8(s) == s; }

// The text after `marker` up to the next '"'; nothing when the marker or the closing quote is missing.
std::optional<std::string_view> quoted_after(std::string_view page, std::string_view marker, std::size_t from = 0) {
  // The search starts at `from`. The result excludes the marker and the quote, and is empty when
  // the quote follows the marker at once.
  auto at = page.find(marker, from);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + marker.size();
  auto end = page.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return page.substr(start, end - start);
}

// ---- MediaFire ----

Resolution resolve_mediafire(net::HttpClient& client, const HostedServices& s, const std::string& link,
                             const std::string& host) {
  // Folder links are refused before any request is made.
  if (link.find("/folder/") != std::string::npos)
    return fail("MediaFire folders aren't supported yet — open the folder and use the link of each file.");

  // A host starting with "download" is taken as the file server itself and probed at once, with
  // the service's www root as referer.
  if (host.starts_with("download")) {
    auto file = probe_remote_file(client, link, service_address(s, "www." + s.mediafire, "/"), "");
    if (file && !*file) return fail("MediaFire did not return the file.");
    return file;
  }

  auto page = client.get_text(link);
  if (!page) return std::unexpected(fmt::format("Could not open the MediaFire page: {}", page.error()));
  // Only 4xx and 5xx end the run here; any other status goes on to the page reading.
  if (page->status >= 400 && page->status <= 599)
    return std::unexpected(fmt::format("Could not open the MediaFire page: the server answered HTTP {}", page->status));
  if (!page->body_error.empty()) return fail(page->body_error);
  const std::string_view body = page->body;

  std::optional<std::string> candidate;
  // First choice: the Base64 address in data-scrambled-url. It is kept only if it decodes
  // canonically, is valid UTF-8 and starts with "http".
  if (auto scrambled = quoted_after(body, "data-scrambled-url=\"")) {
    auto decoded = base64_decode(text::trim(*scrambled));
    if (decoded && is_valid_utf8(*decoded) && decoded->starts_with("http")) candidate = std::move(*decoded);
  }
  if (!candidate) {
    // Fallback: each href whose address starts with this scheme and "download" is unescaped in
    // turn, and the first whose host is within the MediaFire domain wins; `from` moves past its
    // closing quote so each anchor is tried once.
    const std::string marker = "href=\"" + s.scheme + "://download";
    for (std::size_t from = 0;;) {
      auto at = body.find(marker, from);
      if (at == std::string_view::npos) break;
      // 6 is the length of `href="`, so the address starts at its scheme.
      const auto start = at + 6;  // after href="
      const auto end = body.find('"', start);
      if (end == std::string_view::npos) break;
      std::string address = html_unescape(body.substr(start, end - start));
      if (within_domain(link_host(address), s.mediafire)) {
        candidate = std::move(address);
        break;
      }
      from = end + 1;
    }
  }
  if (!candidate) {
    // Either of these error markers in the page means a deleted or wrong file; without them the
    // page was read but held no button.
    if (body.find("error.php") != std::string_view::npos || body.find("Invalid or Deleted File") != std::string_view::npos)
      return fail("This MediaFire file was deleted or the link is wrong.");
    return fail("Could not find the download button on the MediaFire page.");
  }

  // The share page goes as referer, as a browser following the button would send it.
  auto file = probe_remote_file(client, *candidate, link, "");
  if (!file) return file;
  if (!*file) return fail("MediaFire returned a web page instead of the file.");
  (*file)->host = "MediaFire";
  return file;
}

// ---- Google Drive ----

// The first "id" parameter, else the segment after the first "d"; either may be empty.
std::optional<std::string> drive_file_id(const url::Url& u) {
  // The query wins over the path. Example: "/file/d/ABC/view" gives "ABC"; a path whose last
  // segment is "d" gives nothing.
  for (const auto& [name, value] : u.query_pairs())
    if (name == "id") return value;
  if (auto segments = u.path_segments()) {
    auto d = std::ranges::find(*segments, "d");
    if (d != segments->end() && d + 1 != segments->end()) return *(d + 1);
  }
  return std::nullopt;
}

Resolution resolve_drive(net::HttpClient& client, const HostedServices& s, const std::string& link) {
  auto u = url::Url::parse(link);
  auto id = u ? drive_file_id(*u) : std::nullopt;
  if (!id) return fail("Unsupported Google Drive link — use the file's share link.");

  // The id comes from the link: encoded, it cannot change the address it is put into.
  const std::string direct = service_address(
      s, s.drive_download, "/download?id=" + url::percent_encode_component(*id) + "&export=download");
  // A file straight away ends here. Only an answer that is a page goes on to reading the
  // confirmation form.
  auto first = probe_remote_file(client, direct, link, "");
  if (!first) return first;
  if (*first) {
    (*first)->host = "Google Drive";
    return first;
  }

  // The same address is fetched again as text, since the probe gave no body to read.
  auto page = client.get_text(direct);
  if (!page) return std::unexpected(page.error());
  if (!page->body_error.empty()) return fail(page->body_error);
  const std::string_view body = page->body;
  // A sign-in page means the file is not shared, which is told apart from the missing form below.
  if (body.find("ServiceLogin") != std::string_view::npos || body.find(s.google_sign_in) != std::string_view::npos)
    return fail("This Google Drive file isn't shared publicly (\"Anyone with the link\").");

  const auto form_at = body.find("id=\"download-form\"");
  if (form_at == std::string_view::npos)
    return fail("Google Drive did not offer the file (quota exceeded or not shared).");
  const auto form_end = body.find("</form>", form_at);
  // Only text up to "</form>" is searched, or the rest of the body when it is never closed, so
  // inputs outside the form are not read.
  const std::string_view form = body.substr(form_at, form_end == std::string_view::npos ? body.npos : form_end - form_at);

  // Without an action attribute the form is posted to "/download" on the download host.
  const std::string action =
      html_unescape(html_attribute(form, "action").value_or(service_address(s, s.drive_download, "/download")));
  auto target = url::Url::parse(action);
  if (!target) return std::unexpected(fmt::format("Google Drive's download form has an invalid address: {}", action));

  std::vector<std::pair<std::string, std::string>> inputs;
  // Every "<input" tag's name and value are collected in page order; 6 skips "<input", and a tag
  // without either attribute is skipped.
  for (std::size_t from = 0;;) {
    auto at = form.find("<input", from);
    if (at == std::string_view::npos) break;
    at += 6;
    auto close = form.find('>', at);
    const std::string_view tag = form.substr(at, close == std::string_view::npos ? form.npos : close - at);
    auto name = html_attribute(tag, "name");
    auto value = html_attribute(tag, "value");
    if (name && value) inputs.emplace_back(std::move(*name), html_unescape(*value));
    if (close == std::string_view::npos) break;
    from = close + 1;
  }
  std::string address = target->href();
  // The form's fields follow any query the action already has, joined by '&'; with no fields the
  // action is used as it is.
  if (!inputs.empty()) {
    std::string query(target->query().value_or(""));
    if (!query.empty()) query += '&';
    query += url::serialize_form(inputs);
    address = with_query(*target, query);
  }

  auto file = probe_remote_file(client, address, link, "");
  if (!file) return file;
  if (!*file) return fail("Google Drive returned a web page instead of the file.");
  (*file)->host = "Google Drive";
  return file;
}

// ---- Dropbox and Pixeldrain ----

Resolution resolve_dropbox(net::HttpClient& client, const std::string& link) {
  auto u = url::Url::parse(link);
  if (!u) return fail("Dropbox did not return the file (is the link shared publicly?)");
  auto pairs = u->query_pairs();
  // Every "dl" parameter is removed and one "dl=1" added at the end; the others keep their order.
  std::erase_if(pairs, [](const auto& p) { return p.first == "dl"; });
  pairs.emplace_back("dl", "1");
  auto file = probe_remote_file(client, with_query(*u, url::serialize_form(pairs)), link, "");
  if (file && !*file) return fail("Dropbox did not return the file (is the link shared publicly?)");
  return file;
}

Resolution resolve_pixeldrain(net::HttpClient& client, const HostedServices& s, const std::string& link) {
  // The id is the text after the first "/u/" up to '/', '?' or '#': ".../u/abc?x" gives "abc".
  auto at = link.find("/u/");
  std::string id;
  if (at != std::string::npos) {
    const std::string rest = link.substr(at + 3);
    id = rest.substr(0, rest.find_first_of("/?#"));
  }
  if (id.empty()) return fail("Unsupported Pixeldrain link (use a /u/ file link).");
  auto file = probe_remote_file(client, service_address(s, s.pixeldrain, "/api/file/" + id + "?download"), link, "");
  if (file && !*file) return fail("Pixeldrain did not return the file.");
  return file;
}

bool is_drive_host(const HostedServices& s, std::string_view host) {
  // Exact host names only, unlike the domain checks used for MediaFire and Dropbox.
  return host == s.google_docs || host == s.drive_share || host == s.drive_download;
}

}  // namespace

HostedServices hosted_services() {
  // A copy is returned, so a later set_hosted_services cannot change hosts a caller is already
  // using.
  std::lock_guard lock(services_mutex);
  return services_slot();
}

void set_hosted_services(HostedServices services) {
  // The YouTube hosts are passed on before the lock is taken; the lock is held only for the
  // assignment.
  set_youtube_hosts(services.youtube);
  std::lock_guard lock(services_mutex);
  services_slot() = std::move(services);
}

Resolution resolve_hosted_file(const std::string& link, const std::string& referer, const std::string& cookie_text) {
  // One copy serves the whole resolution, so every host it uses comes from one setting.
  const HostedServices s = hosted_services();
  auto client = hosted_file_client();
  const std::string host = link_host(link);
  if (within_domain(host, s.mediafire)) return resolve_mediafire(client, s, link, host);
  if (is_drive_host(s, host)) return resolve_drive(client, s, link);
  if (within_domain(host, s.dropbox)) return resolve_dropbox(client, link);
  if (host == s.pixeldrain) return resolve_pixeldrain(client, s, link);
  // Cookies go only to a link with a host; a link without one is probed without them.
  return probe_remote_file(client, link, referer, host.empty() ? std::string() : cookie_text);
}

bool is_hosted_file_link(const std::string& link) {
  const HostedServices s = hosted_services();
  const std::string host = link_host(link);
  // A link without a host is never a hosted file. A Docs link needs "/uc" anywhere in it.
  if (host.empty()) return false;
  return within_domain(host, s.mediafire) || host == s.drive_share || host == s.drive_download ||
         (host == s.google_docs && link.find("/uc") != std::string::npos) || within_domain(host, s.dropbox) ||
         host == s.pixeldrain;
}

bool has_file_extension(const std::string& link) {
  auto u = url::Url::parse(link);
  if (!u || u->has_opaque_path()) return false;
  const std::string_view path = u->path();
  // With no '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
  const std::string segment = text::ascii_lower(path.substr(path.rfind('/') + 1));
  const auto dot = segment.rfind('.');
  if (dot == std::string::npos) return false;
  return std::ranges::find(kFileExtensions, std::string_view(segment).substr(dot + 1)) != kFileExtensions.end();
}

std::string file_type_label(const std::string& name) {
  const auto dot = name.rfind('.');
  // A leading dot as in ".profile" gives "FILE"; "a.tar.gz" gives "GZ"; a name ending in '.' gives
  // an empty label. Only ASCII a–z are raised.
  if (dot == std::string::npos || dot == 0) return "FILE";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return ext;
}

std::vector<std::string> aria2c_args(const ResolvedFile& file, const std::filesystem::path& folder,
                                     const std::string& file_name, unsigned connections, std::uint32_t speed_limit_kb,
                                     const std::string& cookie_file) {
  std::vector<std::string> args = {
      "--dir=" + folder.string(),
      "--out=" + file_name,
      fmt::format("--max-connection-per-server={}", connections),
      fmt::format("--split={}", connections),
      "--min-split-size=1M",
      "--continue=true",
      // The control file stays when the file is complete, marking every piece in: should the
      // program end or the save fail before the file is in place, the next run knows it whole.
      "--force-save=true",
      "--file-allocation=none",
      "--auto-file-renaming=false",
      "--allow-overwrite=true",
      "--max-tries=5",
      "--retry-wait=3",
      "--console-log-level=warn",
      "--summary-interval=0",
      // A file that turns out to be a torrent or metalink is kept as a file, never acted on.
      "--follow-torrent=false",
      "--follow-metalink=false",
      "--user-agent=" + file_user_agent(),
  };
  // Sent with every request, a retry's too: a server whose file was replaced during the download
  // refuses the request rather than send bytes of the new file after those of the old.
  if (!file.condition.empty()) args.push_back("--header=" + file.condition);
  // The referer is passed only when it is a web link.
  if (url::is_web_link(file.referer)) args.push_back("--referer=" + file.referer);
  // 0 means no limit; the value is given to aria2c in K units.
  if (speed_limit_kb != 0) args.push_back(fmt::format("--max-overall-download-limit={}K", speed_limit_kb));
  std::error_code ec;
  // A cookie file that does not exist, or whose existence cannot be checked (the error lands in
  // ec), is left out.
  if (!cookie_file.empty() && std::filesystem::exists(cookie_file, ec))
    args.push_back("--load-cookies=" + cookie_file);
  // The address comes last, after every option.
  args.push_back(file.url);
  return args;
}

std::string html_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}};
  std::string out(text);
  // Each entity gets its own full pass, building a new string; within one pass a replacement is
  // not searched again.
  for (const auto& [entity, replacement] : kEntities) {
    std::string next;
    std::string_view rest = out;
    for (auto at = rest.find(entity); at != std::string_view::npos; at = rest.find(entity)) {
      next += rest.substr(0, at);
      next += replacement;
      rest.remove_prefix(at + entity.size());
    }
    next += rest;
    out = std::move(next);
  }
  return out;
}

std::optional<std::string> html_attribute(std::string_view snippet, std::string_view name) {
  auto value = quoted_after(snippet, std::string(name) + "=\"");
  if (!value) return std::nullopt;
  // The value is returned as written in the page; it is not unescaped here.
  return std::string(*value);
}

}  // namespace kivo::workers
