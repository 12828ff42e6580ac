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

constexpr std::size_t kNameCap = 200;  // characters
// A file name holds 255 bytes here, and a multi-byte script reaches that well before the cap in
// characters. The finishing step may still add " (9999)" when the name is taken.
constexpr std::size_t kNameBytes = 255 - 7;

}  // namespace

std::span<const ConversionPreset> conversion_presets() { return kPresets; }

const ConversionPreset* find_preset(std::string_view id) {
  for (const auto& p : kPresets)
    if (p.id == id) return &p;
  return nullptr;
}

std::string output_file_name(const std::filesystem::path& source, const ConversionPreset& preset,
                             std::string_view label) {
  std::string stem = source.stem().string();
  if (text::to_valid_utf8(stem) != stem) stem = "converted";
  std::string suffix(preset.suffix);
  std::string extension = source.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  // clip.mp4 to "mp4" must not come out as clip.mp4 again.
  if (suffix.empty() && !extension.empty() && text::iequals_ascii(extension, preset.extension)) suffix = " (converted)";
  std::string tail = suffix;
  if (!label.empty()) tail += " (" + std::string(label) + ")";
  tail += "." + std::string(preset.extension);
  std::string name = text::sanitize_file_name(stem + tail, kNameCap);
  if (name.ends_with(tail) && name.size() <= kNameBytes) return name;
  // Only the stem gives way: the suffix, the part and the file type must stay readable.
  std::string cut(text::cut_utf8(text::sanitize_file_name(stem, kNameCap - tail.size()), kNameBytes - tail.size()));
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '.')) cut.pop_back();
  return (cut.empty() ? "converted" : cut) + tail;
}

}  // namespace kivo::convert
