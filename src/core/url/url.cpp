/*
 * Url accessors cut views out of href_ using the stored offsets, so each view lives only as long
 * as its Url; query and fragment use flags to tell an absent part from an empty one. Path segments
 * and query pairs are decoded again on each call. parse_form splits form data and hands each part
 * to decode_form_component, serialize_form writes pairs back with kFormSet, and percent_decode and
 * percent_encode_component wrap the byte helpers of percent.h.
 */
#include "url/url.h"

#include "text/unicode.h"
#include "url/percent.h"

namespace kivo::url {

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

std::string_view Url::host() const { return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_); }

std::string_view Url::path() const { return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_); }

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(href_).substr(query_begin_, query_end_ - query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  // The fragment is the last component, so its span runs to the end of href_ and needs no end
  // offset.
  return std::string_view(href_).substr(fragment_begin_);
}

std::optional<std::vector<std::string>> Url::path_segments() const {
  if (opaque_path_) return std::nullopt;
  std::vector<std::string> segments;
  std::string_view rest = path();
  // Each step drops one byte as the separator and cuts at the next "/": "/a/%62/" gives "a", "b"
  // and a last empty segment, while an empty path gives none.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before each segment
    std::size_t end = rest.find('/');
    segments.push_back(percent_decode(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return segments;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  auto q = query();
  return q ? parse_form(*q) : std::vector<std::pair<std::string, std::string>>{};
}

bool is_web_link(std::string_view text) {
  auto url = Url::parse(text::trim(text));
  return url && (url->scheme() == "http" || url->scheme() == "https") && url->has_host();
}

std::string decode_form_component(std::string_view part) {
  // "+" is a space in form data; then escapes are decoded and the bytes read as UTF-8.
  std::string plus_free(part);
  // The "+" swap comes before decoding, so "a+b%2B" becomes "a b+" and an escaped plus stays a
  // plus.
  for (char& c : plus_free)
    if (c == '+') c = ' ';
  std::string decoded;
  decoded.reserve(plus_free.size());
  append_decoded(decoded, plus_free);
  // Scrubbing comes after decoding because escapes can produce bytes that are not UTF-8: "%FF"
  // decodes to the single byte 0xFF, which becomes U+FFFD.
  return utf8_scrub(decoded);
}

namespace {

void append_form_part(std::string& out, std::string_view part) {
  for (char c : part) {
    // Space is also in kFormSet, so it must be caught here or it would come out as "%20"; a
    // literal "+" is in the set and becomes "%2B".
    if (c == ' ') out.push_back('+');
    else append_encoded(out, static_cast<unsigned char>(c), kFormSet);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    std::size_t amp = input.find('&');
    std::string_view item = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    // Empty items from "&&" or a trailing "&" are skipped; only the first "=" splits, so "a=b=c"
    // gives ("a", "b=c") and "a" gives ("a", "").
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    pairs.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return pairs;
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    append_form_part(out, name);
    // The "=" is written even for an empty value, so ("a", "") serialises as "a=".
    out.push_back('=');
    append_form_part(out, value);
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  append_decoded(out, input);
  return out;
}

std::string percent_encode_component(std::string_view input) {
  // The set starts from the C0 set (controls, DEL, bytes >= 0x80) and adds each printable byte
  // other than letters, digits and "-._~", so "a b/é" is written "a%20b%2F%C3%A9".
  static constexpr ByteSet kUnreserved = [] {
    ByteSet set = kC0ControlSet;
    for (int c = 0x20; c < 0x7F; ++c) {
      char ch = static_cast<char>(c);
      if (!is_ascii_alpha(ch) && !is_ascii_digit(ch) && ch != '-' && ch != '.' && ch != '_' && ch != '~')
        set = set.with(std::string_view(&ch, 1));
    }
    return set;
  }();
  std::string out;
  out.reserve(input.size());
  append_encoded(out, input, kUnreserved);
  return out;
}

}  // namespace kivo::url
