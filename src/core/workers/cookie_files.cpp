/*
 * Parses cookie text in the Netscape format line by line and joins the cookies that match one
 * request into the value of a Cookie header. cookie_header derives the target once from the
 * address, cookie_file_lines splits the text and filters the lines, and match_cookie_line checks
 * the domain and secure flags of each line. read_cookie_text loads a file with a size cap and
 * gives empty text for anything that is not valid UTF-8.
 */
#include "workers/cookie_files.h"

#include "fs/state_file.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace kivo::workers {
namespace {

// Lines with this prefix look like comments but carry cookies, so the prefix is stripped from the
// domain rather than the line being skipped.
constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
// Browsers keep thousands of cookies; far more than that is not a cookie file.
constexpr std::size_t kCookieFileLimit = 32u << 20;

bool is_true(std::string_view field) { return text::ascii_lower(field) == "true"; }

// Every tab splits, so n tabs give n+1 fields and adjacent tabs give empty fields; an empty line
// gives one empty field.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// The dot check keeps "notexample.com" from matching the domain "example.com". For host
// "a.example.com" with the flag TRUE, the host ends with the domain and the preceding character is
// '.', so it matches.
bool domain_matches(const std::string& host, const std::string& domain, bool sub_domains) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return sub_domains && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

CookieTarget cookie_target(const url::Url& address) {
  CookieTarget target;
  target.host = text::ascii_lower(address.host());
  target.secure = address.scheme() == "https";
  return target;
}

std::optional<std::string> match_cookie_line(std::string_view line, const CookieTarget& target) {
  auto fields = split_tabs(line);
  // Fields after the seventh are ignored.
  if (fields.size() < 7) return std::nullopt;
  std::string_view domain = fields[0];
  while (domain.starts_with(kHttpOnlyPrefix)) domain.remove_prefix(kHttpOnlyPrefix.size());
  while (domain.starts_with('.')) domain.remove_prefix(1);
  if (!domain_matches(target.host, text::ascii_lower(domain), is_true(fields[1]))) return std::nullopt;
  // fields[3] is the secure flag; the path in fields[2] and the expiry in fields[4] are never
  // read.
  if (is_true(fields[3]) && !target.secure) return std::nullopt;
  std::string pair(fields[5]);
  pair += '=';
  pair += fields[6];
  return pair;
}

std::vector<std::string> cookie_file_lines(std::string_view text, const CookieTarget& target) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Only a line followed by a newline loses a trailing CR; a last line with no newline keeps it.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) continue;
    if (line.starts_with('#') && !line.starts_with(kHttpOnlyPrefix)) continue;
    if (auto pair = match_cookie_line(line, target)) out.push_back(std::move(*pair));
  }
  return out;
}

std::string read_cookie_text(const std::filesystem::path& file) {
  auto bytes = fs::read_whole(file, kCookieFileLimit);
  // to_valid_utf8 returns the input unchanged only when it is already valid, so any difference
  // rejects the whole file; a failed read also gives empty text.
  if (!bytes || text::to_valid_utf8(*bytes) != *bytes) return {};
  return std::move(*bytes);
}

std::string cookie_header(std::string_view text, const url::Url& address) {
  // Empty text gives an empty header without any parsing.
  if (text.empty()) return {};
  std::string header;
  for (const auto& pair : cookie_file_lines(text, cookie_target(address))) {
    if (!header.empty()) header += "; ";
    header += pair;
  }
  return header;
}

}  // namespace kivo::workers
