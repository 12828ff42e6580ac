#pragma once
// The conversion presets the converter offers, and the name a converted file gets. Plain data.
// Any thread.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kivo::convert {

struct ConversionPreset {
  std::string_view id;         // what the page sends; kept in the job's `format`
  std::string_view extension;  // of the output file, without the dot
  std::string_view suffix;     // put after the source's stem in the output name; may be empty
  bool audio_only = false;     // no picture in the output; the source needs a sound track
};

// All presets, in the order the converter lists them (video formats first, then audio).
std::span<const ConversionPreset> conversion_presets();

// The preset with exactly this id (letter case counts), or nullptr.
const ConversionPreset* find_preset(std::string_view id);

// The converted file's name (no folder): the source's stem ("converted" when it is not valid
// text), the preset's suffix or " (converted)" when the name would otherwise be the source's own,
// the part's `label` in brackets when one is given, and the preset's extension; made safe for file
// systems, at most 200 characters and short enough in bytes to be saved even with a number added.
// Only the stem is cut, and never inside a character.
std::string output_file_name(const std::filesystem::path& source, const ConversionPreset& preset,
                             std::string_view label = {});

}  // namespace kivo::convert
