#pragma once
// The speech models installed for the offline recogniser: one folder per language under the models
// folder (Debian's /usr/share/pocketsphinx/model), named after its language ("en-us"), holding
// the acoustic model (a folder with "mdef"), a pronunciation dictionary (*.dict) and a word
// language model (*.lm.bin, *.lm or *.lm.DMP; the phonetic "-phone" one is not for dictation).
// Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::search {

inline constexpr const char* kDefaultSpeechModels = "/usr/share/pocketsphinx/model";

struct SpeechModel {
  std::string tag;  // BCP 47, such as "en-US"
  std::filesystem::path acoustic;
  std::filesystem::path dictionary;
  std::filesystem::path language_model;
};

// The complete models under `root`, ordered by tag.
std::vector<SpeechModel> find_speech_models(const std::filesystem::path& root);

// The user's language as a BCP 47 tag from LC_ALL, LC_MESSAGES or LANG ("de_AT.UTF-8" gives
// "de-AT"); empty for C and POSIX.
std::string locale_language_tag();

// The model voice search listens with when no language is asked for: the one of the user's
// language (its region too when possible), else the first installed; none when none is.
std::optional<SpeechModel> system_speech_model(const std::vector<SpeechModel>& models, std::string_view locale_tag);

// The model for `tag` (ASCII case ignored); none when it is not installed.
std::optional<SpeechModel> speech_model_for(const std::vector<SpeechModel>& models, std::string_view tag);

// An English name for a tag, such as "English (United States)"; empty when the language is not known.
std::string language_display_name(std::string_view tag);

}  // namespace kivo::search
