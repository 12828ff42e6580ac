#pragma once
// URLs parsed and written the way web browsers do, with form-encoded query pairs and path segments.
// Hosts go through IDNA (non-transitional) to their ASCII form. Any thread; a Url is an immutable value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::url {

class Url {
 public:
  // Parses `input` (absolute, or relative to `base`). Nothing when `input` is not a valid URL.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The whole serialised URL ("href"); always ASCII.
  const std::string& href() const { return href_; }
  // Scheme in lower case, without the colon: "https".
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // The serialised host ("example.com", "xn--nxasmq6b.com", "127.0.0.1", "[::1]"); empty when none.
  std::string_view host() const;
  bool has_host() const { return has_host_; }
  // The port when one is given and not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  std::string_view path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The query without "?", nothing when there is none (an empty query "?" gives "").
  std::optional<std::string_view> query() const;
  // The fragment without "#", nothing when there is none.
  std::optional<std::string_view> fragment() const;

  // The path's segments, percent-decoded to raw bytes; nothing for an opaque path.
  std::optional<std::vector<std::string>> path_segments() const;
  // The query read as application/x-www-form-urlencoded pairs (empty when there is no query).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

 private:
  std::string href_;
  // Offsets into href_: scheme_end_ is the ":" after the scheme; each *_begin_/*_end_ pair spans a
  // component without its delimiters; empty spans where a component is absent.
  std::size_t scheme_end_ = 0, username_begin_ = 0, username_end_ = 0, password_begin_ = 0, password_end_ = 0,
              host_begin_ = 0, host_end_ = 0, path_begin_ = 0, path_end_ = 0, query_begin_ = 0, query_end_ = 0,
              fragment_begin_ = 0;
  bool has_host_ = false, opaque_path_ = false, has_query_ = false, has_fragment_ = false;
  std::optional<std::uint16_t> port_;
  friend class Parser;
};

// True for an absolute http or https URL with a host, white space around it ignored.
bool is_web_link(std::string_view text);

// application/x-www-form-urlencoded: parse a byte string into pairs ("+" is a space, escapes are
// decoded, invalid UTF-8 becomes U+FFFD), and serialise pairs (space becomes "+").
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);
// One name or value of form data decoded as parse_form decodes it.
std::string decode_form_component(std::string_view part);

// Percent-decodes bytes ("%41" -> "A"); malformed escapes are kept as they are.
std::string percent_decode(std::string_view input);
// Percent-encodes every byte that is not an ASCII letter, digit, or one of "-._~".
std::string percent_encode_component(std::string_view input);

}  // namespace kivo::url
