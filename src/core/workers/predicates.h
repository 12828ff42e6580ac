#pragma once
// Small text, number and folder tests shared by the download workers, the queue, conversion and
// settings. They never fail: unusable input gives false, nothing, 0 or "download". Any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::workers {

// The host names that count as YouTube's: the main domain (and every host below it) and the
// short-link domain.
struct YoutubeHosts {
  std::string main_domain = "youtube.com";
  std::string short_domain = "youtu.be";
};

// True for an absolute http or https URL with a host, white space around it ignored.
bool is_web_link(std::string_view text);

// True when the link's host is one of `hosts` (ASCII case ignored) or a host below the main domain.
bool is_youtube_host(std::string_view link, const YoutubeHosts& hosts);
// The same with the hosts in use for the whole process.
bool is_youtube_host(std::string_view link);
// The YouTube hosts in use (a copy), and their replacement (for tests, before any use).
YoutubeHosts youtube_hosts();
void set_youtube_hosts(YoutubeHosts hosts);

// A file name safe on every file system: at most `max_chars` characters, the characters
// " * / : < > ? \ | and controls replaced by '_', no trailing spaces or dots, no reserved
// device name; "download" when nothing usable is left.
std::string sanitize_file_name(std::string_view name, std::size_t max_chars);

// Only the ASCII letters, digits and * , - . _ of `text`, at most `max_chars` of them.
std::string filter_arg_chars(std::string_view text, std::size_t max_chars);

// `text` without any "ERROR: " the engine put in front of its messages.
std::string strip_error_prefix(std::string_view text);

// Bytes from a size such as "1.5GiB", "12 MiB" or "500B" (units are powers of 1024 and
// case-sensitive); nothing when it does not read as one.
std::optional<double> parse_size_unit(std::string_view text);

// A section "start-end" in seconds; nothing unless 0 <= start and end > start + 0.2.
std::optional<std::pair<double, double>> parse_section(std::string_view text);

// The label of a section in file names, such as "1m05s-2m30s" or "1h02m05s-1h03m00s".
std::string section_label(double start, double end);

// A decimal number (sign, fraction, exponent allowed) that is finite and not negative.
std::optional<double> parse_non_negative(std::string_view text);

// The total size of the files below `folder` (links to folders followed); 0 when it cannot be listed.
std::uint64_t folder_size(const std::filesystem::path& folder);

// The entries of `folder` that may be a download's result: not cookies.txt, not *.aria2 or
// *.torrent, not hidden. In listing order; empty when it cannot be listed.
std::vector<std::filesystem::path> result_candidates(const std::filesystem::path& folder);

}  // namespace kivo::workers
