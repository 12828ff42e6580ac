// The offline recogniser: PocketSphinx with an installed model and its default dictation grammar
// (the model's n-gram language model).
#include <fmt/format.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <string>
#include <vector>

#include "kivo_library_names.h"
#include "platform/os/shared_library.h"
#include "search/voice.h"

namespace kivo::search {
namespace {

namespace os = platform::os;

// The recogniser's functions (and those of its base library), loaded on first use.
struct SphinxApi {
  // Filled by bind_sphinx: the first eight come from the recogniser library, the last three from
  // its base library.
  decltype(&::ps_args) ps_args;
  decltype(&::ps_init) ps_init;
  decltype(&::ps_free) ps_free;
  decltype(&::ps_start_utt) ps_start_utt;
  decltype(&::ps_end_utt) ps_end_utt;
  decltype(&::ps_process_raw) ps_process_raw;
  decltype(&::ps_get_in_speech) ps_get_in_speech;
  decltype(&::ps_get_hyp) ps_get_hyp;
  decltype(&::cmd_ln_init) cmd_ln_init;
  decltype(&::cmd_ln_free_r) cmd_ln_free_r;
  decltype(&::err_set_logfp) err_set_logfp;
};
using SphinxLibraries = os::LazyLibraries<SphinxApi>;

// The libraries come in the order given at construction, recogniser first and base second; at()
// throws if either is absent.
std::expected<SphinxApi, std::string> bind_sphinx(const std::vector<os::SharedLibrary>& libraries) {
  const auto& ps = libraries.at(0);
  const auto& base = libraries.at(1);
  SphinxApi api{};
  auto bound = os::all_bound({
      ps.bind(api.ps_args, "ps_args"),
      ps.bind(api.ps_init, "ps_init"),
      ps.bind(api.ps_free, "ps_free"),
      ps.bind(api.ps_start_utt, "ps_start_utt"),
      ps.bind(api.ps_end_utt, "ps_end_utt"),
      ps.bind(api.ps_process_raw, "ps_process_raw"),
      ps.bind(api.ps_get_in_speech, "ps_get_in_speech"),
      ps.bind(api.ps_get_hyp, "ps_get_hyp"),
      base.bind(api.cmd_ln_init, "cmd_ln_init"),
      base.bind(api.cmd_ln_free_r, "cmd_ln_free_r"),
      base.bind(api.err_set_logfp, "err_set_logfp"),
  });
  // The log target is only set once the whole table is bound.
  if (!bound) return std::unexpected(bound.error());
  // The library would otherwise write its progress to the program's standard error.
  api.err_set_logfp(nullptr);
  return api;
}

// Holds one utterance: the constructor opens it, finish closes it, and the destructor closes it
// only when finish has not.
class PocketSphinx final : public Recognizer {
 public:
  PocketSphinx(const SphinxApi& api, cmd_ln_t* config, ps_decoder_t* decoder)
      : api_(api), config_(config), decoder_(decoder) {
    api_.ps_start_utt(decoder_);
  }
  // Frees in the reverse order of creation: first the utterance if it is still open, then the
  // decoder, then its configuration.
  ~PocketSphinx() override {
    if (!ended_) api_.ps_end_utt(decoder_);
    api_.ps_free(decoder_);
    api_.cmd_ln_free_r(config_);
  }

  void feed(std::span<const std::int16_t> samples) override {
    // FALSE, FALSE means search as the samples arrive and treat them as part of a longer
    // utterance, so in_speech and hypothesis can be read between feeds.
    api_.ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
  }
  bool in_speech() override { return api_.ps_get_in_speech(decoder_) != 0; }
  std::string hypothesis() override {
    std::int32_t score = 0;
    // The score is ignored, and a null hypothesis (nothing recognised yet) reads as "".
    const char* hyp = api_.ps_get_hyp(decoder_, &score);
    return hyp ? hyp : "";
  }
  std::string finish() override {
    // The utterance is ended before reading, so the returned text is the final hypothesis.
    api_.ps_end_utt(decoder_);
    ended_ = true;
    return hypothesis();
  }

 private:
  // Refers to the table held by the libraries object, which is not copied, so that object must
  // outlive the recogniser.
  const SphinxApi& api_;
  cmd_ln_t* config_;
  ps_decoder_t* decoder_;
  bool ended_ = false;
};

std::expected<std::unique_ptr<Recognizer>, std::string> load_with(SphinxLibraries& libraries,
                                                                   const SpeechModel& model) {
  auto loaded = libraries.get();
  if (!loaded) return std::unexpected(fmt::format("the speech recogniser is not available: {}", loaded.error()));
  const SphinxApi& api = **loaded;
  // The argument list ends with nullptr. TRUE makes an unknown argument an error, -logfn sends the
  // log to /dev/null, and -samprate fixes the input at 16000 Hz.
  cmd_ln_t* config = api.cmd_ln_init(nullptr, api.ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm",
                                 model.language_model.c_str(), "-dict", model.dictionary.c_str(), "-logfn",
                                 "/dev/null", "-samprate", "16000", nullptr);
  if (!config) return std::unexpected(fmt::format("the speech model {} could not be read", model.tag));
  ps_decoder_t* decoder = api.ps_init(config);
  // The configuration is freed here only when the decoder fails; on success both pass to
  // PocketSphinx, which frees them.
  if (!decoder) {
    api.cmd_ln_free_r(config);
    return std::unexpected(fmt::format("the speech model {} could not be loaded", model.tag));
  }
  return std::make_unique<PocketSphinx>(api, config, decoder);
}

}  // namespace

std::expected<std::unique_ptr<Recognizer>, std::string> load_pocketsphinx(const SpeechModel& model) {
  // Never unloaded: a recognition may still be running on its thread while the program exits.
  static auto* libraries = new SphinxLibraries({os::library_names::kPocketsphinx, os::library_names::kSphinxbase}, bind_sphinx);
  return load_with(*libraries, model);
}

RecognizerLoad pocketsphinx_from(std::string recogniser_library, std::string base_library) {
  // The returned function holds the libraries through a shared_ptr, so every copy of it uses the
  // same lazily loaded libraries, which live as long as any copy does.
  auto libraries = std::make_shared<SphinxLibraries>(
      std::vector<std::string>{std::move(recogniser_library), std::move(base_library)}, bind_sphinx);
  return [libraries](const SpeechModel& model) { return load_with(*libraries, model); };
}

}  // namespace kivo::search
