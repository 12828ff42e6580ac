/*
 * Finds the complete speech models under a folder and picks one by language. find_speech_models
 * reads each subfolder with read_model, and bcp47 normalises the folder names into tags.
 * system_speech_model chooses by the tag from locale_language_tag: the exact tag first, then the
 * primary language, then the first model. language_display_name turns a tag into English words
 * using two small tables.
 */
#include "search/speech_models.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "text/ascii.h"

namespace kivo::search {
namespace {

// "en-us" or "en_US" as "en-US": language in lower case, a two-letter region in upper case.
std::string bcp47(std::string_view name) {
  std::string tag = text::ascii_lower(name);
  std::ranges::replace(tag, '_', '-');
  const auto dash = tag.find('-');
  // Only a two-letter region is upper-cased: "en_us" gives "en-US", while "zh-hans" stays in lower
  // case.
  if (dash != std::string::npos && tag.size() - dash - 1 == 2)
    for (std::size_t i = dash + 1; i < tag.size(); ++i) tag[i] = static_cast<char>(tag[i] & ~0x20);
  return tag;
}

std::string primary(std::string_view tag) { return text::ascii_lower(tag.substr(0, tag.find('-'))); }

std::optional<SpeechModel> read_model(const std::filesystem::path& folder) {
  std::error_code ec;
  SpeechModel m;
  m.tag = bcp47(folder.filename().string());
  std::vector<std::filesystem::path> lms;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    // When there are several candidate acoustic folders or dictionaries, the first one the
    // iterator yields is kept, and that order is unspecified.
    if (entry.is_directory(ec) && std::filesystem::is_regular_file(entry.path() / "mdef", ec)) {
      if (m.acoustic.empty()) m.acoustic = entry.path();
    } else if (name.ends_with(".dict")) {
      if (m.dictionary.empty()) m.dictionary = entry.path();
    } else if ((name.ends_with(".lm.bin") || name.ends_with(".lm") || name.ends_with(".lm.DMP")) &&
               name.find("-phone") == std::string::npos) {
      lms.push_back(entry.path());
    }
  }
  // Sorting makes the chosen language model stable: the smallest path wins, whatever order the
  // folder lists them in.
  std::ranges::sort(lms);
  if (!lms.empty()) m.language_model = lms.front();
  // A folder that cannot be read yields no entries, and so no model.
  if (m.acoustic.empty() || m.dictionary.empty() || m.language_model.empty()) return std::nullopt;
  return m;
}

}  // namespace

std::vector<SpeechModel> find_speech_models(const std::filesystem::path& root) {
  std::vector<SpeechModel> models;
  std::error_code ec;
  // An unreadable root leaves the iterator at its end and the result empty.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec))
    if (entry.is_directory(ec))
      if (auto m = read_model(entry.path())) models.push_back(std::move(*m));
  std::ranges::sort(models, {}, &SpeechModel::tag);
  return models;
}

std::string locale_language_tag() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view v = value;
    v = v.substr(0, v.find_first_of(".@"));
    // The first variable that is set and non-empty decides, even when it is C or POSIX; a later
    // LANG is then not looked at. "sr_RS@latin" becomes "sr-RS".
    if (v == "C" || v == "POSIX" || v.empty()) return {};
    return bcp47(v);
  }
  return {};
}

std::optional<SpeechModel> speech_model_for(const std::vector<SpeechModel>& models, std::string_view tag) {
  for (const auto& m : models)
    if (text::ascii_lower(m.tag) == text::ascii_lower(tag)) return m;
  return std::nullopt;
}

std::optional<SpeechModel> system_speech_model(const std::vector<SpeechModel>& models, std::string_view locale_tag) {
  if (models.empty()) return std::nullopt;
  if (auto exact = speech_model_for(models, locale_tag)) return exact;
  if (!locale_tag.empty())
    for (const auto& m : models)
      if (primary(m.tag) == primary(locale_tag)) return m;
  return models.front();
}

std::string language_display_name(std::string_view tag) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLanguages = {{
      {"ca", "Catalan"}, {"de", "German"}, {"el", "Greek"}, {"en", "English"}, {"es", "Spanish"}, {"fa", "Persian"},
      {"fr", "French"}, {"hi", "Hindi"}, {"it", "Italian"}, {"kz", "Kazakh"}, {"nl", "Dutch"}, {"pt", "Portuguese"},
      {"ru", "Russian"}, {"uk", "Ukrainian"}, {"vi", "Vietnamese"}, {"zh", "Chinese"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRegions = {{
      {"BR", "Brazil"}, {"CN", "China"}, {"DE", "Germany"}, {"ES", "Spain"}, {"FR", "France"}, {"GB", "United Kingdom"},
      {"IN", "India"}, {"IT", "Italy"}, {"MX", "Mexico"}, {"PT", "Portugal"}, {"RU", "Russia"}, {"US", "United States"},
  }};
  const std::string normal = bcp47(tag);
  const std::string lang = primary(normal);
  auto name = std::ranges::find(kLanguages, lang, &std::pair<std::string_view, std::string_view>::first);
  if (name == kLanguages.end()) return {};
  std::string out(name->second);
  if (const auto dash = normal.find('-'); dash != std::string::npos) {
    const std::string_view region = std::string_view(normal).substr(dash + 1);
    auto r = std::ranges::find(kRegions, region, &std::pair<std::string_view, std::string_view>::first);
    // A region missing from the table is shown as its code: "en-AU" gives "English (AU)", while
    // "pt_br" gives "Portuguese (Brazil)".
    out += " (" + std::string(r == kRegions.end() ? region : r->second) + ")";
  }
  return out;
}

}  // namespace kivo::search
