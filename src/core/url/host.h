#pragma once
// Host parsing for the URL parser: IPv6 literals, IPv4 in all its historic forms, domains through
// IDNA, and opaque hosts of non-special schemes. Internal to kivo::url. Any thread.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::url {

// Parses a host as written between "//" (or userinfo) and the port or path, and returns it
// serialised ("example.com", "127.0.0.1", "[::1]", or an opaque host percent-encoded). `opaque` is
// true for non-special schemes. Nothing when the host is invalid.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

// A domain (percent-decoded UTF-8) in its lower-case ASCII form, through non-transitional IDNA.
// Nothing when IDNA refuses it, it maps to nothing, or the result holds a character no domain may hold.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace kivo::url
