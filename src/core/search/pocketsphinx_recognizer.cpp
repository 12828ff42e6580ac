// The offline recogniser: PocketSphinx with an installed model and its default dictation grammar
// (the model's n-gram language model).
#include <fmt/format.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <mutex>

#include "search/voice.h"

namespace kivo::search {
namespace {

class PocketSphinx final : public Recognizer {
 public:
  PocketSphinx(cmd_ln_t* config, ps_decoder_t* decoder) : config_(config), decoder_(decoder) {
    ps_start_utt(decoder_);
  }
  ~PocketSphinx() override {
    if (!ended_) ps_end_utt(decoder_);
    ps_free(decoder_);
    cmd_ln_free_r(config_);
  }

  void feed(std::span<const std::int16_t> samples) override {
    ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
  }
  bool in_speech() override { return ps_get_in_speech(decoder_) != 0; }
  std::string hypothesis() override {
    std::int32_t score = 0;
    const char* hyp = ps_get_hyp(decoder_, &score);
    return hyp ? hyp : "";
  }
  std::string finish() override {
    ps_end_utt(decoder_);
    ended_ = true;
    return hypothesis();
  }

 private:
  cmd_ln_t* config_;
  ps_decoder_t* decoder_;
  bool ended_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Recognizer>, std::string> load_pocketsphinx(const SpeechModel& model) {
  // The library would otherwise write its progress to the program's standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm",
                                 model.language_model.c_str(), "-dict", model.dictionary.c_str(), "-logfn",
                                 "/dev/null", "-samprate", "16000", nullptr);
  if (!config) return std::unexpected(fmt::format("the speech model {} could not be read", model.tag));
  ps_decoder_t* decoder = ps_init(config);
  if (!decoder) {
    cmd_ln_free_r(config);
    return std::unexpected(fmt::format("the speech model {} could not be loaded", model.tag));
  }
  return std::make_unique<PocketSphinx>(config, decoder);
}

}  // namespace kivo::search
