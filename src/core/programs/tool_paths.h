#pragma once
// Where the outside programs live: the tools folder, tools.json (which versions are installed, and
// where a folder-form tool sits) and the engine inside it. Reads the disk on every call. Any thread.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kivo::programs {

// The folders every outside program's command line is built from.
struct Folders {
  std::filesystem::path tools;  // the tools folder: the engine, ffmpeg, ffprobe, aria2c, deno
  std::filesystem::path data;   // the data folder: the engine's cache, analysis files

  bool operator==(const Folders&) const = default;
};

// tool id -> installed version; "<id>.dir" -> the folder of a folder-form tool.
using ToolVersions = std::map<std::string, std::string>;

// tools.json's text: an object of texts.
std::expected<ToolVersions, std::string> parse_tool_versions(std::string_view text);
// tools.json of the tools folder; a missing one gives an empty map, and so does one that cannot be
// read as an object of texts, which is kept aside (fs/state_file.h) so that the next write does
// not silently drop what it held.
ToolVersions load_tool_versions(const std::filesystem::path& tools_dir);

// Where the tool `name` ("yt-dlp", "ffmpeg", "ffprobe", "aria2c", "deno") lives in `tools_dir`.
std::filesystem::path tool_path(const std::filesystem::path& tools_dir, std::string_view name);

// The engine: <tools>/<yt-dlp.dir>/yt-dlp when tools.json names a folder holding it, else
// <tools>/yt-dlp (which need not exist).
std::filesystem::path engine_exe_path(const std::filesystem::path& tools_dir);

// The tool `name` is present in `tools_dir`.
bool tool_installed(const std::filesystem::path& tools_dir, std::string_view name);
// The engine is present where engine_exe_path says.
bool engine_installed(const std::filesystem::path& tools_dir);

}  // namespace kivo::programs
