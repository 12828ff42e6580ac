#include "convert/presets.h"

#include <array>

#include "text/ascii.h"
#include "text/clean.h"
#include "text/unicode.h"

namespace kivo::convert {
namespace {

constexpr std::array<ConversionPreset, 15> kPresets = {{
    {"mp4", "mp4", "", false},
    {"mp4_720", "mp4", " (720p)", false},
    {"mp4_480", "mp4", " (480p)", false},
    {"small16", "mp4", " (16 MB)", false},
    {"small100", "mp4", " (100 MB)", false},
    {"gif", "gif", "", false},
    {"3gp", "3gp", "", false},
    {"avi", "avi", "", false},
    {"mkv", "mkv", "", false},
    {"mp3_320", "mp3", "", true},
    {"mp3_192", "mp3", " (192k)", true},
    {"mp3_128", "mp3", " (128k)", true},
    {"m4a", "m4a", "", true},
    {"wav", "wav", "", true},
    {"flac", "flac", "", true},
}};

constexpr std::size_t kNameCap = 200;

}  // namespace

std::span<const ConversionPreset> conversion_presets() { return kPresets; }

const ConversionPreset* find_preset(std::string_view id) {
  for (const auto& p : kPresets)
    if (p.id == id) return &p;
  return nullptr;
}

std::string output_file_name(const std::filesystem::path& source, const ConversionPreset& preset) {
  std::string stem = source.stem().string();
  if (text::to_valid_utf8(stem) != stem) stem = "converted";
  std::string suffix(preset.suffix);
  std::string extension = source.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  // clip.mp4 to "mp4" must not come out as clip.mp4 again.
  if (suffix.empty() && !extension.empty() && text::iequals_ascii(extension, preset.extension)) suffix = " (converted)";
  const std::string tail = "." + std::string(preset.extension);
  std::string name = text::sanitize_file_name(stem + suffix + tail, kNameCap);
  // A long stem must not push the extension past the cap: the file type follows from it.
  if (!name.ends_with(tail)) name = text::sanitize_file_name(stem + suffix, kNameCap - tail.size()) + tail;
  return name;
}

}  // namespace kivo::convert
