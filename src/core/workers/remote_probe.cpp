/*
 * Asks a server about a file link before downloading it: one GET for the first byte only, whose
 * answer headers are read into a ResolvedFile with name, type, size, resumability and validators.
 * probe_remote_file returns an error text when the server cannot be reached or refuses. It returns
 * nothing for an HTML page not offered as a file, and the resolved file otherwise. Header values
 * are used only when every byte is a tab or visible ASCII. The name comes from
 * Content-Disposition, then the final URL's last path segment, then "download". hosted_file_client
 * builds the client with the file user agent, timeouts and redirect limit used here.
 */
#include "workers/remote_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "kivo_version.h"
#include "text/ascii.h"
#include "text/unicode.h"
#include "url/url.h"
#include "workers/cookie_files.h"
#include "workers/direct_name.h"
#include "workers/validators.h"

namespace kivo::workers {
namespace {

// Extensions for a name without a dot, by media type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypeExtensions = {{
    {"video/mp4", "mp4"},
    {"image/png", "png"},
    {"audio/mpeg", "mp3"},
    {"image/jpeg", "jpg"},
    {"text/plain", "txt"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/x-msi", "msi"},
    {"application/msword", "doc"},
    {"application/vnd.rar", "rar"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-7z-compressed", "7z"},
    {"application/x-msdownload", "exe"},
    {"application/x-msdos-program", "exe"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
}};

// A header value counts only when every byte is a tab or visible ASCII.
std::optional<std::string_view> readable_header(const net::Response& r, std::string_view name) {
  const std::string* v = r.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::string_view(*v);
}

// An unsigned decimal number with an optional leading '+'; 0 when it is not one or overflows.
std::uint64_t parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This rejects any digit that would push the value past UINT64_MAX, so "18446744073709551616"
    // gives 0 rather than a wrapped number.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Every quote at each end is dropped, not just a matching pair: "\"\"a\"" gives a.
std::string_view strip_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// The text is split at every ';', including one inside a quoted name, and each part is trimmed.
std::vector<std::string_view> disposition_parts(std::string_view disposition) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto semi = disposition.find(';');
    parts.push_back(text::trim(disposition.substr(0, semi)));
    if (semi == std::string_view::npos) return parts;
    disposition.remove_prefix(semi + 1);
  }
}

// The whole filename* pass runs before the filename pass, so the extended form wins. Keys match
// only in all-lowercase or all-uppercase.
std::string name_from_disposition(std::string_view disposition) {
  const auto parts = disposition_parts(disposition);
  for (auto part : parts) {
    if (!part.starts_with("filename*=") && !part.starts_with("FILENAME*=")) continue;
    // Ten is the length of "filename*=". For example, "UTF-8''a%20b.pdf" keeps the third piece,
    // "a%20b.pdf", for decode_form_component.
    std::string_view value = strip_quotes(part.substr(10));
    // charset'language'encoded-name: the encoded name is the third piece.
    auto first = value.find('\'');
    if (first != std::string_view::npos) {
      auto second = value.find('\'', first + 1);
      if (second != std::string_view::npos) value = value.substr(second + 1);
    }
    std::string name = url::decode_form_component(value);
    if (!name.empty()) return name;
  }
  for (auto part : parts) {
    if (!part.starts_with("filename=") && !part.starts_with("FILENAME=")) continue;
    std::string_view value = strip_quotes(text::trim(part.substr(9)));
    if (!value.empty()) return std::string(value);
  }
  return {};
}

std::string last_segment_name(const std::string& address) {
  auto url = url::Url::parse(address);
  if (!url || url->has_opaque_path()) return {};
  std::string_view path = url->path();
  // rfind gives npos for a path without '/', and npos + 1 wraps to 0, so the whole path is used. A
  // path ending in '/' gives an empty name.
  return url::decode_form_component(path.substr(path.rfind('/') + 1));
}

// The answer's ETag, when it gave a readable one.
std::string etag_of(const net::Response& r) {
  const auto value = readable_header(r, "ETag");
  return value ? std::string(text::trim(*value)) : std::string();
}

// The answer's Last-Modified, when it names the file rather than the answer.
std::string last_modified_of(const net::Response& r) {
  const auto value = readable_header(r, "Last-Modified");
  const auto date = readable_header(r, "Date");
  // Both headers must be readable; date_names_the_file decides from the pair.
  if (!value || !date || !date_names_the_file(text::trim(*value), text::trim(*date))) return {};
  return std::string(text::trim(*value));
}

net::Request range_request(const std::string& address, const std::string& referer, const std::string& cookie_text) {
  net::Request request;
  request.url = address;
  // Asking for byte 0 only keeps the probe to one byte, and a 206 answer shows the server honours
  // ranges.
  request.headers.push_back({"Range", "bytes=0-0"});
  if (!referer.empty() && url::is_web_link(referer)) request.headers.push_back({"Referer", referer});
  if (!cookie_text.empty()) {
    // The lambda holds its own copy of cookie_text and builds the Cookie header for each hop's
    // URL, so a redirect gets the cookies that cookie_header picks for its new address.
    request.per_hop = [cookie_text](const url::Url& hop) {
      std::vector<net::Header> extra;
      if (auto value = cookie_header(cookie_text, hop); !value.empty()) extra.push_back({"Cookie", std::move(value)});
      return extra;
    };
  }
  return request;
}

}  // namespace

std::string file_user_agent() { return fmt::format("KIVO-Video-Dizadidoru/{} (Linux; file download)", app::kVersion); }

net::HttpClient hosted_file_client() {
  net::ClientOptions options;
  options.user_agent = file_user_agent();
  options.connect_timeout = std::chrono::seconds(8);
  options.total_timeout = std::chrono::seconds(20);
  options.max_redirects = 10;
  return net::HttpClient(std::move(options));
}

Resolution probe_remote_file(net::HttpClient& client, const std::string& address, const std::string& referer,
                             const std::string& cookie_text) {
  auto answer = client.get(range_request(address, referer, cookie_text));
  if (!answer) return std::unexpected(fmt::format("Could not reach the server: {}", answer.error()));
  // A 416 answer to bytes=0-0 means not even byte 0 exists.
  if (answer->status == 416) return std::unexpected(std::string("The server says the file is empty."));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(fmt::format("The server refused the download (HTTP {}).", net::status_words(answer->status)));

  std::string mime;
  if (auto type = readable_header(*answer, "Content-Type")) mime = text::ascii_lower(text::trim(type->substr(0, type->find(';'))));
  const std::string_view disposition = readable_header(*answer, "Content-Disposition").value_or("");

  // attachment is matched in any ASCII case, but filename only in lowercase.
  const bool attachment = text::ascii_lower(disposition).find("attachment") != std::string::npos;
  const bool named = disposition.find("filename") != std::string_view::npos;
  // An HTML answer that is neither an attachment nor named is taken as a web page, and nothing is
  // returned.
  if (!attachment && !named && (mime == "text/html" || mime == "application/xhtml+xml")) return std::nullopt;

  std::uint64_t size = 0;
  if (answer->status == 206) {
    // A 206 answer gives the full size after the last '/'. For example, "bytes 0-0/5000" gives
    // 5000, while "*" or an unreadable size gives 0.
    if (auto range = readable_header(*answer, "Content-Range")) size = parse_u64(text::trim(range->substr(range->rfind('/') + 1)));
  } else if (auto length = readable_header(*answer, "Content-Length")) {
    size = parse_u64(*length);
  }

  std::string name = name_from_disposition(disposition);
  if (name.empty()) name = last_segment_name(answer->final_url);
  if (name.empty()) name = "download";
  // Only a name with no dot at all gets an extension, so "report" with application/pdf becomes
  // "report.pdf".
  if (name.find('.') == std::string::npos) {
    for (const auto& [type, ext] : kTypeExtensions)
      if (mime == type) {
        name += '.';
        name += ext;
        break;
      }
  }

  ResolvedFile file;
  file.url = address;
  if (answer->final_url != address) {
    // A signed address behind a redirect may refuse a second visit; keep it only when it answers.
    auto again = client.get(range_request(answer->final_url, "", cookie_text));
    // The second request sends no referer. If it fails or refuses, the original address is kept.
    if (again && again->status >= 200 && again->status <= 299) file.url = answer->final_url;
  }
  file.name = direct_file_name(name);
  file.mime = std::move(mime);
  file.host = link_host(address);
  file.referer = referer;
  file.size = size;
  // The download counts as resumable only when the server honoured the range.
  file.resumable = answer->status == 206;
  file.etag = etag_of(*answer);
  file.last_modified = last_modified_of(*answer);
  file.validator = validator_of(file.etag, file.last_modified);
  file.condition = condition_of(file.etag, file.last_modified);
  file.answered_from = answer->final_url;
  file.redirected = answer->final_url != address;
  return file;
}

std::string link_host(std::string_view link) {
  auto url = url::Url::parse(link);
  if (!url || !url->has_host()) return {};
  std::string_view host = url->host();
  while (host.starts_with("www.")) host.remove_prefix(4);
  return text::ascii_lower(host);
}

}  // namespace kivo::workers
