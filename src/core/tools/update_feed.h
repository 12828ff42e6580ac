#pragma once
// The update feed (the JSON document at the updater's endpoint) and the version rule: an update
// is offered when the feed's "version" is a higher semantic version than the running one. The
// package for this system is the feed's "platforms" entry "linux-x86_64": its "url" (https only)
// and its "signature" (base64 of a minisign signature file). Any thread.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kivo::tools {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// A semantic version: major.minor.patch, an optional pre-release after "-" and build data after
// "+" (which plays no part in the order).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers

  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// Reads a version text; a leading "v" is allowed. Nothing when it is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

struct UpdateOffer {
  std::string version;               // the feed's version text
  std::optional<std::string> notes;  // the release notes, when the feed has text there
  std::string url;                   // the package
  std::string signature;             // base64 of the package's minisign signature file
};

// Nothing when the feed's version is not above `running`; the error names what is wrong with a
// feed that offers an update it does not describe fully.
std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(const json::Value& feed,
                                                                        const SemVer& running);

}  // namespace kivo::tools
