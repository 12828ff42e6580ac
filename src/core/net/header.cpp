/*
 * Turns the three HTTP date forms into Unix seconds by splitting the text on spaces, checking the
 * shape of each word, and converting the result through std::chrono's civil calendar. Each helper
 * in the anonymous namespace returns nothing for any malformed piece, so parse_http_date fails as
 * a whole rather than guessing. The file also looks up a header by name, ignoring case, and puts a
 * few refusal statuses into words.
 */
#include "net/header.h"

#include <array>
#include <chrono>

#include "text/ascii.h"

namespace kivo::net {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The words of `text` between runs of spaces.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    // Runs of spaces collapse, so the space-padded day in "Nov  6" still comes out as the single
    // word "6".
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find(' ');
    words.push_back(text.substr(0, end));
    // With no space left, the last word ran to the end, so the whole remainder is consumed and the
    // loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return words;
}

// A number of one to four digits and nothing else.
std::optional<int> small_number(std::string_view s) {
  // Four digits at most keeps n within int; the callers' size checks enforce the exact field
  // widths.
  if (s.empty() || s.size() > 4) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (!text::is_ascii_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<unsigned> month_of(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (name == kMonths[i]) return static_cast<unsigned>(i + 1);
  return std::nullopt;
}

// "08:49:37" in seconds of the day.
std::optional<int> time_of_day(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  const auto h = small_number(s.substr(0, 2)), m = small_number(s.substr(3, 2)), sec = small_number(s.substr(6, 2));
  // Second 60 is accepted for a leap second; unix_time simply adds it, so 23:59:60 lands on the
  // next day's first second.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

bool day_name(std::string_view s) {
  // Only the shape is checked, not the actual name, so "Sun" and "Sunday" both pass.
  if (s.size() < 3) return false;
  for (char c : s)
    if (!text::is_ascii_alpha(c)) return false;
  return true;
}

std::optional<std::int64_t> unix_time(int year, unsigned month, int day, int seconds) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days past the end of the month, such as 31 Apr, or 29 Feb in a common year.
  if (!date.ok()) return std::nullopt;
  // 6 Nov 1994 is 9075 days after the epoch; 9075 * 86400 + 31777 (08:49:37) gives 784111777.
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + seconds;
}

}  // namespace

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    // The first match wins; later headers with the same name are never seen.
    if (text::iequals_ascii(header.name, name)) return &header.value;
  }
  return nullptr;
}

std::string status_words(long status) {
  switch (status) {
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 429:
      return "429 Too Many Requests";
    default:
      // Any other status comes back as the bare number, e.g. 500 gives "500".
      return std::to_string(status);
  }
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  const auto w = words_of(text);
  if (w.size() == 5 && day_name(w[0])) {
    // Sun Nov  6 08:49:37 1994
    const auto month = month_of(w[1]);
    const auto day = small_number(w[2]);
    const auto seconds = time_of_day(w[3]);
    const auto year = small_number(w[4]);
    // The day may have one or two digits (the padded "6"), but the year must have exactly four.
    if (!month || !day || w[2].size() > 2 || !seconds || !year || w[4].size() != 4) return std::nullopt;
    return unix_time(*year, *month, *day, *seconds);
  }
  if (w.size() == 6 && w[0].ends_with(',') && day_name(w[0].substr(0, w[0].size() - 1)) && w[5] == "GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto day = small_number(w[1]);
    const auto month = month_of(w[2]);
    const auto year = small_number(w[3]);
    const auto seconds = time_of_day(w[4]);
    if (!day || w[1].size() > 2 || !month || !year || w[3].size() != 4 || !seconds) return std::nullopt;
    return unix_time(*year, *month, *day, *seconds);
  }
  if (w.size() == 4 && w[0].ends_with(',') && day_name(w[0].substr(0, w[0].size() - 1)) && w[3] == "GMT") {
    // Sunday, 06-Nov-94 08:49:37 GMT
    const std::string_view date = w[1];
    // The date word must be dd-Mon-yy: nine characters, with dashes at positions 2 and 6.
    if (date.size() != 9 || date[2] != '-' || date[6] != '-') return std::nullopt;
    const auto day = small_number(date.substr(0, 2));
    const auto month = month_of(date.substr(3, 3));
    const auto year = small_number(date.substr(7, 2));
    const auto seconds = time_of_day(w[2]);
    if (!day || !month || !year || !seconds) return std::nullopt;
    // A two-digit year more than 50 years ahead of now is of the century before.
    const int this_year = static_cast<int>(
        std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())).year());
    // This keeps the current century: with this_year 2030, "94" gives 2094, which is past 2080, so
    // it becomes 1994, while "40" stays 2040.
    int full = this_year / 100 * 100 + *year;
    if (full > this_year + 50) full -= 100;
    return unix_time(full, *month, *day, *seconds);
  }
  return std::nullopt;
}

}  // namespace kivo::net
