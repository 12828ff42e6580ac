/*
 * Small checks and conversions for the workers: strict decimal parsing with size units and time
 * sections built on it, file-name and argument cleaning, web and YouTube link tests, folder sizes
 * and the list of files a job leaves. `parse_size_unit`, `parse_section` and `parse_non_negative`
 * all go through `parse_decimal`, which checks the whole text's form before converting it. The
 * YouTube hosts sit in one slot behind a mutex; readers get a copy of them.
 */
#include "workers/predicates.h"

#include <mutex>

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "text/unicode.h"
#include "url/url.h"

namespace kivo::workers {
namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only ASCII letters, which is all the words `inf`, `infinity` and `nan` need.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A decimal floating-point number and nothing else: optional sign, digits with an optional
// fraction (at least one digit), optional exponent; or the words inf, infinity and nan in any case.
// Numbers too large for a double read as infinity, too small as zero.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The sign is kept for infinity; a NaN comes back without it.
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals_ascii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // A lone "." or an exponent with no number before it, as in "e5", is refused here.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size() && is_digit(s[i]); ++i)
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  // The sign was taken off above because from_chars does not accept a leading '+'.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Where the first significant digit sits says whether the number overflowed or underflowed.
    std::string_view mantissa = s.substr(0, mantissa_end);
    std::size_t first = mantissa.find_first_of("123456789");
    std::size_t point = mantissa.find('.');
    if (point == std::string_view::npos) point = mantissa.size();
    // The number's decimal order: "123e400" gives 3 - 0 + 400 = 403, so infinity; "0.00012e-400"
    // gives 1 - 5 - 400 = -404, so zero. A mantissa of only zeros has no first digit and gives
    // zero.
    long long magnitude = static_cast<long long>(point) - static_cast<long long>(first) + exponent;
    value = first != std::string_view::npos && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// Control characters and the listed ASCII punctuation become '_'; every code point from 0x80 up is
// kept.
bool is_replaced_in_file_names(char32_t c) {
  if (c < 0x20) return true;
  if (c >= 0x80) return false;
  return std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Matches the whole name, case folded: "con" matches, but "con.txt" does not, and only COM1–COM3
// and LPT1–LPT2 are listed.
bool is_reserved_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kReserved = {"CON",  "PRN",  "AUX",  "NUL", "COM1",
                                                                "COM2", "COM3", "LPT1", "LPT2"};
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  for (auto reserved : kReserved)
    if (upper == reserved) return true;
  return false;
}

// `parents` holds the folders being summed above this one, so a link back up is not followed forever.
std::uint64_t folder_size_below(const fs::path& folder, std::vector<std::pair<dev_t, ino_t>>& parents) {
  // stat follows links, so a folder reached through a link is known by its target's device and
  // inode; one already being summed above counts 0.
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0) return 0;
  for (const auto& p : parents)
    if (p == std::pair(self.st_dev, self.st_ino)) return 0;
  parents.emplace_back(self.st_dev, self.st_ino);

  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a linked folder is walked; anything else is sized with lstat,
    // so a link to a file counts the link itself. An entry whose type cannot be read is sized as a
    // file.
    if (it->is_directory(type_ec)) {
      total += folder_size_below(it->path(), parents);
    } else {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  // Only the folders above are kept, so one folder reached by two paths that are not a loop is
  // counted each time.
  parents.pop_back();
  return total;
}

}  // namespace

bool is_web_link(std::string_view text) {
  // The text is trimmed first; the link needs the http or https scheme and a host.
  auto url = url::Url::parse(text::trim(text));
  return url && (url->scheme() == "http" || url->scheme() == "https") && url->has_host();
}

namespace {
// Guards the hosts slot; `youtube_hosts` hands out a copy, so no caller keeps the lock.
std::mutex youtube_mutex;
YoutubeHosts& youtube_slot() {
  static YoutubeHosts hosts;
  return hosts;
}
}  // namespace

YoutubeHosts youtube_hosts() {
  std::lock_guard lock(youtube_mutex);
  return youtube_slot();
}

void set_youtube_hosts(YoutubeHosts hosts) {
  std::lock_guard lock(youtube_mutex);
  youtube_slot() = std::move(hosts);
}

bool is_youtube_host(std::string_view link) { return is_youtube_host(link, youtube_hosts()); }

bool is_youtube_host(std::string_view link, const YoutubeHosts& hosts) {
  auto url = url::Url::parse(link);
  if (!url || !url->has_host()) return false;
  std::string host(url->host());
  for (char& c : host) c = ascii_lower(c);
  // The host is lower-cased first. With a main domain "x.com", "a.x.com" matches through the dot
  // but "ax.com" does not.
  return host == hosts.main_domain || host == hosts.short_domain || host.ends_with("." + hosts.main_domain);
}

std::string sanitize_file_name(std::string_view name, std::size_t max_chars) {
  std::string out;
  std::size_t taken = 0;
  // `max_chars` counts code points, not bytes: `taken` goes up once for each code point read.
  for (std::size_t i = 0; i < name.size() && taken < max_chars; ++taken) {
    char32_t c = text::next_code_point(name, i);
    text::append_utf8(out, is_replaced_in_file_names(c) ? U'_' : c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  std::string_view trimmed = text::trim(out);
  if (trimmed.empty() || is_reserved_device_name(trimmed)) return "download";
  return std::string(trimmed);
}

std::string filter_arg_chars(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (char c : text) {
    // Here `max_chars` counts the bytes kept; any other character is dropped, not replaced.
    if (out.size() >= max_chars) break;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
    if (alnum || c == '*' || c == ',' || c == '-' || c == '.' || c == '_') out += c;
  }
  return out;
}

std::string strip_error_prefix(std::string_view text) {
  static constexpr std::string_view kPrefix = "ERROR: ";
  std::string out;
  // Cuts every "ERROR: ", not only the first: "ERROR: a ERROR: b" gives "a b". When none is found,
  // substr with npos takes the rest.
  for (std::size_t at = 0;;) {
    std::size_t found = text.find(kPrefix, at);
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    at = found + kPrefix.size();
  }
}

std::optional<double> parse_size_unit(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, double>, 4> kUnits = {
      {{"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0}, {"TiB", 1099511627776.0}}};
  std::string_view number = text::trim(text);
  double factor = 1;
  bool has_unit = false;
  // Every unit is three letters, so three are cut: "1.5 MiB" gives 1.5 × 1048576 = 1572864. With
  // no unit, a single trailing 'B' is dropped, as in "512B".
  if (number.size() > 2) {
    for (auto [unit, unit_factor] : kUnits) {
      if (number.ends_with(unit)) {
        factor = unit_factor;
        number = text::trim(number.substr(0, number.size() - 3));
        has_unit = true;
        break;
      }
    }
  }
  if (!has_unit && number.ends_with('B')) number.remove_suffix(1);
  auto value = parse_decimal(number);
  if (!value) return std::nullopt;
  return factor * *value;
}

std::optional<std::pair<double, double>> parse_section(std::string_view text) {
  std::string_view s = text::trim(text);
  // Splits at the first dash, so a start written with a minus fails to parse. The end must lie
  // more than 0.2 above the start, so "10-10.1" is refused; NaN fails both tests.
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_decimal(text::trim(s.substr(0, dash)));
  auto end = parse_decimal(text::trim(s.substr(dash + 1)));
  if (!start || !end || !(*start >= 0) || !(*end > *start + 0.2)) return std::nullopt;
  return std::pair(*start, *end);
}

std::string section_label(double start, double end) {
  // Rounds to whole seconds; negatives and NaN give 0, and values past the uint64 range give its
  // maximum.
  auto whole_seconds = [](double v) -> std::uint64_t {
    double r = std::round(v);
    if (!(r > 0)) return 0;
    if (r >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
  };
  auto bound = [&](double v) {
    std::uint64_t s = whole_seconds(v);
    // 75.4 gives "1m15s", and 3725 gives "1h02m05s", so the label reads "1m15s-1h02m05s".
    if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
    return fmt::format("{}h{:02}m{:02}s", s / 3600, s % 3600 / 60, s % 60);
  };
  return bound(start) + "-" + bound(end);
}

std::optional<double> parse_non_negative(std::string_view text) {
  auto value = parse_decimal(text::trim(text));
  // Infinity and NaN are refused along with negatives.
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return *value;
}

std::uint64_t folder_size(const fs::path& folder) {
  std::error_code ec;
  // A path that is not a folder, or cannot be checked, gives 0.
  if (!fs::is_directory(folder, ec)) return 0;
  std::vector<std::pair<dev_t, ino_t>> parents;
  return folder_size_below(folder, parents);
}

std::vector<fs::path> result_candidates(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // An entry without a file name is kept. Otherwise cookies.txt, control and torrent files and
    // names starting with a dot are left out, compared in lower case.
    if (!path.has_filename()) {
      out.push_back(path);
      continue;
    }
    std::string name = path.filename().string();
    for (char& c : name) c = ascii_lower(c);
    if (name == "cookies.txt" || name.ends_with(".aria2") || name.ends_with(".torrent") || name.starts_with("."))
      continue;
    out.push_back(path);
  }
  return out;
}

}  // namespace kivo::workers
