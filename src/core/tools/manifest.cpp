#include "tools/manifest.h"

#include <fmt/format.h>

#include <algorithm>

namespace kivo::tools {
namespace {

std::string not_plain(std::size_t index, std::string_view key, std::string_view value) {
  return fmt::format("tools[{}].{} \"{}\" is not a plain name (letters, digits, \".\", \"_\" and \"-\" only)", index,
                     key, value);
}

// A path inside the tool's folder: plain names joined by "/".
bool is_plain_path(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t begin = 0;;) {
    const auto slash = text.find('/', begin);
    if (!is_plain_name(text.substr(begin, slash == std::string_view::npos ? slash : slash - begin))) return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

// Every value that names something in the tools folder must stay a name there.
std::optional<std::string> check_paths(const Manifest& manifest) {
  for (std::size_t i = 0; i < manifest.tools.size(); ++i) {
    const ToolEntry& e = manifest.tools[i];
    if (!is_plain_name(e.id)) return not_plain(i, "id", e.id);
    // Only a folder-form tool's version becomes part of a name; elsewhere it is just recorded.
    if (e.folder_form() && !is_plain_name(e.version)) return not_plain(i, "version", e.version);
    if (e.dir && !is_plain_name(*e.dir)) return not_plain(i, "dir", *e.dir);
    if (e.folder_form() && !is_plain_name(e.folder_name())) return not_plain(i, "dir", e.folder_name());
    for (const auto& file : e.files)
      if (e.folder_form() ? !is_plain_path(file) : !is_plain_name(file)) return not_plain(i, "files", file);
  }
  return std::nullopt;
}

}  // namespace

bool is_plain_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto manifest = json::read_record_text<Manifest>(text);
  if (!manifest) return manifest;
  if (auto fault = check_paths(*manifest)) return std::unexpected(*fault);
  return manifest;
}

bool needs_install(const ToolEntry& entry, const ToolVersions& versions, const std::filesystem::path& tools_dir) {
  bool missing = false;
  if (entry.folder_form()) {
    auto folder = versions.find(entry.id + ".dir");
    // The recorded folder comes from a file on disk: only a plain name counts as one.
    missing = folder == versions.end() || !is_plain_name(folder->second) ||
              std::ranges::any_of(entry.files, [&](const std::string& f) {
                return !path_exists(tools_dir / folder->second / f);
              });
  } else {
    missing = std::ranges::any_of(entry.files, [&](const std::string& f) { return !path_exists(tools_dir / f); });
  }
  if (missing) return true;
  auto recorded = versions.find(entry.id);
  if (recorded == versions.end()) return true;
  // Byte order: the first differing byte decides, a prefix sorts first.
  if (entry.id == "yt-dlp") return recorded->second < entry.version;
  return recorded->second != entry.version;
}

}  // namespace kivo::tools
