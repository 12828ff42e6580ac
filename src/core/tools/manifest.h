#pragma once
// The maker's tools manifest: which tools exist in which version, where their packages are, and
// the rule that picks the ones this machine needs. Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "tools/tools_state.h"

namespace kivo::tools {

struct ToolEntry {
  std::string id;                   // the key of its version in tools.json; "yt-dlp" is the engine
  std::optional<std::string> name;  // shown in progress and messages; the id when none
  std::string version;
  std::string url;                  // the ZIP package
  std::string sha256;               // of the whole package, hexadecimal (blanks and case ignored)
  std::uint64_t size = 0;           // the package's size, the progress total until the answer gives one
  // File form: the files taken out of the package into the tools folder. Folder form: paths that
  // must exist inside the unpacked folder.
  std::vector<std::string> files;
  std::optional<std::string> kind;  // "dir": folder form
  std::optional<std::string> dir;   // folder form: the folder name's first part (default the id)

  bool folder_form() const { return kind && *kind == "dir"; }
  const std::string& shown_name() const { return name ? *name : id; }
  // The folder a folder-form tool is installed in: (dir or id) + "-" + version.
  std::string folder_name() const { return (dir ? *dir : id) + "-" + version; }
};

struct Manifest {
  std::vector<ToolEntry> tools;  // in installation order
};

// Reads a manifest strictly (object or array form; a listed key twice, a missing required key or a
// mistyped value refuses it) and checks that every value that becomes a path is a plain name.
// The error describes the fault.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// Letters, digits, ".", "_" and "-", and neither "." nor "..".
bool is_plain_name(std::string_view text);

// Whether the entry must be installed: it is missing from the tools folder, tools.json has no
// version for it, or the recorded version differs (for the engine: sorts before the offered one,
// so an engine that updated itself further is kept).
bool needs_install(const ToolEntry& entry, const ToolVersions& versions, const std::filesystem::path& tools_dir);

}  // namespace kivo::tools

template <>
struct kivo::json::RecordInfo<kivo::tools::ToolEntry> {
  using E = kivo::tools::ToolEntry;
  static constexpr std::string_view name = "ToolEntry";
  static constexpr std::size_t min_array = 7;  // `kind` and `dir` may be left off
  static constexpr auto fields = std::tuple{
      required("id", &E::id),         field("name", &E::name),      required("version", &E::version),
      required("url", &E::url),       required("sha256", &E::sha256), required("size", &E::size),
      required("files", &E::files),   field("kind", &E::kind),      field("dir", &E::dir),
  };
  static E defaults() { return E{}; }
};

template <>
struct kivo::json::RecordInfo<kivo::tools::Manifest> {
  using M = kivo::tools::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr std::size_t min_array = 1;
  static constexpr auto fields = std::tuple{required("tools", &M::tools)};
  static M defaults() { return M{}; }
};
