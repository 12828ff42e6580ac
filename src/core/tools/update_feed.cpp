/*
 * Parses semantic versions and decides from the update feed whether a newer package is offered.
 * parse_semver turns a version text into a SemVer, whose ordering compares the three numbers and
 * then the pre-release identifiers. read_update_feed parses the feed's version and compares it
 * with the running one. Only for a higher version does it require a platform entry with an https
 * url and a signature. Build data after "+" is checked for form and then dropped.
 */
#include "tools/update_feed.h"

#include <charconv>

#include "url/url.h"

namespace kivo::tools {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// A numeric part: digits without a leading zero (except "0" itself).
std::optional<std::uint64_t> number_of(std::string_view s) {
  // Leading zeros are refused so that "01" and "1" cannot both name one number. A value above
  // 2^64-1 makes from_chars report an error and is refused too.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Always gives at least one part: "" gives one empty part and "a..b" gives an empty middle part,
// which the callers' identifier checks then refuse.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers; the others by their
// ASCII bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  // Without leading zeros a longer digit string is the larger number, so "9" < "10" by length;
  // equal lengths compare bytewise.
  if (an && bn) return a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

// The pointer refers into `object` and stays valid only while it does; a member that is not a
// string counts as absent.
const std::string* text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  // The numbers decide first, in major, minor, patch order.
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (pre_release.empty() || other.pre_release.empty())
    return other.pre_release.size() == pre_release.size() ? std::strong_ordering::equal
           : pre_release.empty()                          ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
  // Identifiers compare pairwise. When one list is a prefix of the other the longer ranks higher,
  // so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.
  for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i)
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  return pre_release.size() <=> other.pre_release.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part is split off first, since it may itself hold '-'. For "v1.2.3-rc.1+b.5" it
  // checks "b" and "5" and leaves "1.2.3-rc.1", whose pre-release becomes ["rc", "1"] and numbers
  // 1, 2, 3.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // The first '-' starts the pre-release, so "1.0.0-rc-1" has the single identifier "rc-1". A
      // numeric identifier with a leading zero, such as "01", is refused.
      if (!is_identifier(part) || (is_digits(part) && !number_of(part))) return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number_of(numbers[i]);
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  return v;
}

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(const json::Value& feed,
                                                                        const SemVer& running) {
  if (!feed.is_object()) return std::unexpected(std::string("The update feed is not a JSON object."));
  const std::string* version = text_member(feed, "version");
  if (!version) return std::unexpected(std::string("The update feed names no version."));
  auto offered = parse_semver(*version);
  if (!offered) return std::unexpected("The update feed's version is not a valid version: " + *version);
  // A version at or below the running one ends the reading here, before the platforms are looked
  // at, so an incomplete feed is no error when it offers nothing new.
  if (*offered <= running) return std::optional<UpdateOffer>();

  UpdateOffer offer;
  offer.version = *version;
  if (const std::string* notes = text_member(feed, "notes")) offer.notes = *notes;
  auto platforms = feed.find("platforms");
  const json::Value* entry = nullptr;
  if (platforms != feed.end() && platforms->is_object()) {
    auto it = platforms->find(kUpdatePlatform);
    if (it != platforms->end() && it->is_object()) entry = &*it;
  }
  if (!entry) return std::unexpected("The update feed offers no package for " + std::string(kUpdatePlatform) + ".");
  const std::string* url = text_member(*entry, "url");
  const std::string* signature = text_member(*entry, "signature");
  if (!url || !signature) return std::unexpected(std::string("The update feed's package has no address or signature."));
  auto parsed = url::Url::parse(*url);
  // Only https is accepted, and the url stored is the parsed form's href rather than the feed's
  // own text.
  if (!parsed || parsed->scheme() != "https")
    return std::unexpected("The update package is not offered over https: " + *url);
  offer.url = parsed->href();
  offer.signature = *signature;
  return offer;
}

}  // namespace kivo::tools
