// Voice search with a scripted recogniser and sound source: the silence rules, stopping, the
// failure answers, the installed languages and the sound-settings programs.
#include "search/voice.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/voice_commands.h"
#include "kivo_library_names.h"
#include "search/audio_source.h"
#include "search/voice_messages.h"
#include "support/temp_dir.h"

namespace kivo::search {
namespace {

using json::Value;
using testing::TempDir;

// Sound as a script of 100 ms steps: 's' speech, '.' silence; silence once the script ends.
// `on_step` runs before each step is delivered (a test stops the recognition from there).
class ScriptedSource final : public AudioSource {
 public:
  // Steps through the script one read at a time; a step is one call to read, whatever the span's
  // length.
  ScriptedSource(std::string script, std::function<void(std::size_t)> on_step)
      : script_(std::move(script)), on_step_(std::move(on_step)) {}
  std::expected<void, AudioFailure> read(std::span<std::int16_t> out) override {
    // on_step sees the index of the step about to be delivered, so a test can cancel before that
    // sound is heard.
    if (on_step_) on_step_(step_);
    const bool speech = step_ < script_.size() && script_[step_] == 's';
    // Every sample of the step gets the same value, which is why CountingRecognizer may look at
    // the first sample only.
    std::fill(out.begin(), out.end(), speech ? 1000 : 0);
    ++step_;
    return {};
  }

 private:
  std::string script_;
  std::function<void(std::size_t)> on_step_;
  std::size_t step_ = 0;
};

// Hears a word for every 100 ms of speech.
class CountingRecognizer final : public Recognizer {
 public:
  void feed(std::span<const std::int16_t> samples) override {
    // Reads samples[0] alone; any non-zero value marks the step as speech and adds one word.
    speech_ = samples[0] != 0;
    if (speech_) ++words_;
  }
  bool in_speech() override { return speech_; }
  std::string hypothesis() override {
    std::string out;
    // With three words this yields "word word word", so a test's expected text shows how many
    // speech steps were fed.
    for (int i = 0; i < words_; ++i) out += i ? " word" : "word";
    return out;
  }
  // finish appends " final", which tells the final result apart from the last partial.
  std::string finish() override { return hypothesis() + " final"; }

 private:
  bool speech_ = false;
  int words_ = 0;
};

class VoiceTest : public ::testing::Test {
 protected:
  // Creates two models, each with the three files the listing checks for (the Languages test
  // removes one and the model stops counting). LANG is set to de_AT and the LC_ variables are
  // cleared, so the user's language decides.
  VoiceTest() {
    for (const char* tag : {"en-us", "de-de"}) {
      testing::write_file(models / tag / "acoustic" / "mdef", "x");
      testing::write_file(models / tag / "words.dict", "x");
      testing::write_file(models / tag / "words.lm.bin", "x");
    }
    backend.models_root = models.path();
    backend.load_recognizer = [this](const SpeechModel& m) -> std::expected<std::unique_ptr<Recognizer>, std::string> {
      loaded.push_back(m.tag);
      return std::make_unique<CountingRecognizer>();
    };
    // By default the sound is silence only.
    script("");
    ::setenv("LANG", "de_AT.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
  }
  void script(std::string s, std::function<void(std::size_t)> on_step = {}) {
    // The script and callback are captured by value because the factory runs later, inside
    // recognize_speech.
    backend.open_audio = [s, on_step]() -> std::expected<std::unique_ptr<AudioSource>, AudioFailure> {
      return std::make_unique<ScriptedSource>(s, on_step);
    };
  }
  std::expected<std::string, std::string> listen(std::optional<std::string> lang = std::nullopt) {
    // Each partial hypothesis is appended to partials in the order it is reported.
    return recognize_speech(backend, pending, lang, [this](const std::string& t) { partials.push_back(t); });
  }

  TempDir models;
  VoiceBackend backend;
  PendingRecognitions pending;
  std::vector<std::string> loaded, partials;
};

TEST(VoiceMessages, StatusAndErrorTables) {
  const std::pair<RecognitionStatus, const char*> statuses[] = {
      {RecognitionStatus::topic_language_not_supported, "Voice typing isn't installed for this language. Pick another one."},
      {RecognitionStatus::audio_quality_failure, "It was too noisy or too quiet. Try again closer to the microphone."},
      {RecognitionStatus::user_canceled, "canceled"},
      {RecognitionStatus::timeout_exceeded, "silence"},
      {RecognitionStatus::pause_limit_exceeded, "silence"},
      {RecognitionStatus::network_failure, "Voice search needs the internet. Check your connection."},
      {RecognitionStatus::microphone_unavailable, "no-mic"},
      {RecognitionStatus::grammar_language_mismatch, "Voice search didn't work. Try again."},
      {RecognitionStatus::unknown, "Voice search didn't work. Try again."},
  };
  // Timeout and pause limit both map to the short code "silence", and unlisted faults get the
  // generic answer.
  for (const auto& [status, want] : statuses) EXPECT_EQ(voice_status_message(status), want);
  EXPECT_EQ(voice_error_code(VoiceFault::canceled), "canceled");
  EXPECT_EQ(voice_error_code(VoiceFault::access_denied), "mic-blocked");
  EXPECT_EQ(voice_error_code(VoiceFault::privacy_off), "privacy");
  // Trailing white space in the detail is trimmed before it goes into the parentheses.
  EXPECT_EQ(voice_error_code(VoiceFault::other, "Unspecified error \r\n"), "Voice search didn't work (Unspecified error).");
}

// Every answer speaks of this computer as it is: none names the other desktop's parts.
TEST(VoiceMessages, NoAnswerNamesWindows) {
  std::vector<std::string> answers;
  // Runs to one past microphone_unavailable, so a value with no enumerator is checked too.
  for (int status = 0; status <= static_cast<int>(RecognitionStatus::microphone_unavailable) + 1; ++status)
    answers.push_back(voice_status_message(static_cast<RecognitionStatus>(status)));
  for (auto fault : {VoiceFault::canceled, VoiceFault::access_denied, VoiceFault::privacy_off, VoiceFault::other})
    answers.push_back(voice_error_code(fault, "Connection refused"));
  for (const auto& answer : answers) EXPECT_EQ(answer.find("Windows"), std::string::npos) << answer;
}

TEST_F(VoiceTest, HearsSpeechUntilTheSilenceAfterIt) {
  // Three silent steps, three of speech, one silent, one of speech: four words, each reported as
  // it comes.
  script("...sss.s");  // a short pause inside speech does not end it
  auto text = listen();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "word word word word final");
  EXPECT_EQ(partials, (std::vector<std::string>{"word", "word word", "word word word", "word word word word"}));
  // LANG is de_AT, and the only German model is de-DE, so that model is loaded.
  EXPECT_EQ(loaded, (std::vector<std::string>{"de-DE"})) << "the system language: the user's, from LANG";
}

TEST_F(VoiceTest, NothingSaidIsSilenceAfterSixSeconds) {
  std::size_t steps = 0;
  script("", [&](std::size_t step) { steps = step + 1; });
  EXPECT_EQ(listen(), std::unexpected(std::string("silence")));
  // 60 steps of 100 ms each is the six seconds of the test's name.
  EXPECT_EQ(steps, 60u);
  EXPECT_TRUE(partials.empty());
}

TEST_F(VoiceTest, StopEndsTheRecognitionAsCanceled) {
  script("ssssssssssssssssssss", [&](std::size_t step) {
    // The cancel comes before step 3 is delivered, after three words have been heard.
    if (step == 3) cancel_recognition(pending);
  });
  EXPECT_EQ(listen(), std::unexpected(std::string("canceled")));
  EXPECT_FALSE(partials.empty()) << "the page keeps the last words heard";

  // A stop that comes while the recogniser is still loading stops it too.
  backend.load_recognizer = [this](const SpeechModel&) -> std::expected<std::unique_ptr<Recognizer>, std::string> {
    // Cancelling during the load still makes the recognition end as canceled.
    cancel_recognition(pending);
    return std::make_unique<CountingRecognizer>();
  };
  EXPECT_EQ(listen(), std::unexpected(std::string("canceled")));

  // With nothing running a stop changes nothing.
  cancel_recognition(pending);
  backend.load_recognizer = [](const SpeechModel&) -> std::expected<std::unique_ptr<Recognizer>, std::string> {
    return std::make_unique<CountingRecognizer>();
  };
  script("s");
  EXPECT_EQ(listen(), std::string("word final"));
}

TEST_F(VoiceTest, Languages) {
  script("s");
  // The tag given in any case is matched, and the loaded model reports its own casing, "en-US".
  EXPECT_EQ(listen("EN-us").value_or("?"), "word final") << "tags are matched without regard to case";
  EXPECT_EQ(loaded.back(), "en-US");
  EXPECT_EQ(listen("fr-FR"), std::unexpected(std::string("Voice typing isn't installed for this language. Pick another one.")));
  EXPECT_EQ(list_speech_languages(backend).dump(),
            R"x({"list":[{"name":"German (Germany)","tag":"de-DE"},{"name":"English (United States)","tag":"en-US"}],)x"
            R"x("system":"de-DE"})x");
  ::setenv("LANG", "C.UTF-8", 1);
  // C.UTF-8 names no installed language, so the first listed model, de-DE, becomes the system
  // language.
  EXPECT_EQ(list_speech_languages(backend)["system"], "de-DE") << "without a language of the user's, the first model";
  // Removing the acoustic folder from one model and the language-model file from the other leaves
  // no complete model.
  std::filesystem::remove_all(models / "de-de" / "acoustic");
  std::filesystem::remove_all(models / "en-us" / "words.lm.bin");
  EXPECT_EQ(list_speech_languages(backend).dump(), R"({"list":[],"system":""})") << "incomplete models do not count";
  EXPECT_EQ(listen(), std::unexpected(std::string("Voice search didn't work (no speech recognition model is installed).")));
  EXPECT_EQ(language_display_name("pt-br"), "Portuguese (Brazil)");
  EXPECT_EQ(language_display_name("xx-YY"), "");
}

TEST_F(VoiceTest, FailuresOfTheSoundAndTheRecognizer) {
  // A missing microphone and a blocked one map to short codes; any other failure carries its
  // message.
  const std::pair<AudioFailure, const char*> cases[] = {
      {{AudioFailure::Kind::no_microphone, "No such entity"}, "no-mic"},
      {{AudioFailure::Kind::blocked, "Access denied"}, "mic-blocked"},
      {{AudioFailure::Kind::failed, "Broken pipe"}, "Voice search didn't work (Broken pipe)."},
  };
  for (const auto& [failure, want] : cases) {
    backend.open_audio = [f = failure]() -> std::expected<std::unique_ptr<AudioSource>, AudioFailure> {
      return std::unexpected(f);
    };
    EXPECT_EQ(listen(), std::unexpected(std::string(want)));
  }
  backend.load_recognizer = [](const SpeechModel&) -> std::expected<std::unique_ptr<Recognizer>, std::string> {
    return std::unexpected(std::string("the speech model de-DE could not be loaded"));
  };
  EXPECT_EQ(listen(), std::unexpected(std::string("Voice search didn't work (the speech model de-DE could not be loaded).")));
}

TEST_F(VoiceTest, AMissingRecognizerLibraryIsNamedInTheAnswer) {
  // The recogniser's libraries are opened on first use; the answer says which one is missing.
  backend.load_recognizer =
      pocketsphinx_from("libkivo-no-such-recogniser.so.3", platform::os::library_names::kSphinxbase);
  script("s");
  auto heard = listen();
  ASSERT_FALSE(heard);
  EXPECT_TRUE(heard.error().starts_with("Voice search didn't work (the speech recogniser is not available: the library "
                                        "libkivo-no-such-recogniser.so.3 could not be loaded"))
      << heard.error();
  // The second attempt gives the same error text.
  EXPECT_EQ(listen(), heard) << "asked again: the same answer";
}

TEST(VoiceMicrophone, NoSoundServerIsNoMicrophone) {
  // PULSE_SERVER is saved, pointed at a socket that does not exist, and restored before any
  // assertion, so a failed check leaves the environment as it was.
  const char* before = std::getenv("PULSE_SERVER");
  const std::string kept = before ? before : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kivo-test/native", 1);
  auto mic = open_microphone();
  if (before) ::setenv("PULSE_SERVER", kept.c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().kind, AudioFailure::Kind::no_microphone) << mic.error().message;
}

// Bytes placed right before a page that may not be read, so a reader that runs past them stops
// the test instead of reading whatever lies there.
class GuardedBytes {
 public:
  // Maps at least two pages and makes the last one unreadable. The bytes are copied to end exactly
  // at that page. For example, with a 4096-byte page and 100 bytes, 8192 bytes are mapped and the
  // bytes sit at offsets 3996 to 4095. Reading one byte further faults.
  explicit GuardedBytes(const std::string& bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (bytes.size() / page + 2) * page;
    base_ = static_cast<char*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("no memory for the guarded bytes");
    ::mprotect(base_ + size_ - page, page, PROT_NONE);
    view_ = {base_ + size_ - page - bytes.size(), bytes.size()};
    // The view points into the writable part of the mapping, so copying through it is allowed.
    std::memcpy(const_cast<char*>(view_.data()), bytes.data(), bytes.size());
  }
  ~GuardedBytes() { ::munmap(base_, size_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::string_view view_;
};

// Writes value as little-endian bytes: le(0xfff9, 2) is F9 then FF, which a 16-bit signed reader
// takes as -7.
std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A chunk head is the four-character id followed by its 32-bit size.
std::string chunk_head(std::string_view id, std::uint32_t size) { return std::string(id) + le(size, 4); }

// PCM, mono, 16 kHz, 32000 bytes a second, 2 bytes a frame, 16 bits.
const std::string kFormat = le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2);
const std::string kRiff = "RIFF" + le(100, 4) + "WAVE";

TEST(WavSamples, ChunksCutShortAreReadOnlyAsFarAsTheFileGoes) {
  // Four data bytes hold the samples 7 and 0xfff9, read back as {7, -7}.
  const std::string data = chunk_head("data", 4) + le(7, 2) + le(0xfff9, 2);
  struct Case {
    const char* what;
    std::string bytes;
    std::expected<std::vector<std::int16_t>, std::string> want;
  } cases[] = {
      {"whole", kRiff + chunk_head("fmt ", 16) + kFormat + data, std::vector<std::int16_t>{7, -7}},
      {"fmt cut after 14 of 16 bytes", kRiff + chunk_head("fmt ", 16) + kFormat.substr(0, 14),
       std::unexpected("no sound in it")},
      {"fmt cut right after its head", kRiff + chunk_head("fmt ", 16), std::unexpected("no sound in it")},
      {"fmt cut after 3 bytes", kRiff + chunk_head("fmt ", 16) + kFormat.substr(0, 3), std::unexpected("no sound in it")},
      {"fmt honestly short, then data", kRiff + chunk_head("fmt ", 14) + kFormat.substr(0, 14) + data,
       std::unexpected("not 16 kHz mono 16-bit PCM")},
      {"fmt claiming 4 GB", kRiff + chunk_head("fmt ", 0xffffffff) + kFormat, std::unexpected("no sound in it")},
      {"data cut after 3 of 1000 bytes", kRiff + chunk_head("fmt ", 16) + kFormat + chunk_head("data", 1000) + le(5, 2) + "!",
       std::vector<std::int16_t>{5}},
      {"a chunk head cut short", kRiff + "fmt", std::unexpected("no sound in it")},
      {"data before fmt", kRiff + data + chunk_head("fmt ", 16) + kFormat, std::unexpected("not 16 kHz mono 16-bit PCM")},
      {"44.1 kHz", kRiff + chunk_head("fmt ", 16) + kFormat.substr(0, 4) + le(44100, 4) + kFormat.substr(8) + data,
       std::unexpected("not 16 kHz mono 16-bit PCM")},
      {"no RIFF", "RIFX" + kRiff.substr(4), std::unexpected("not a WAV file")},
      {"cut inside the RIFF head", kRiff.substr(0, 10), std::unexpected("not a WAV file")},
  };
  for (const auto& c : cases) {
    // Each case gets its own guarded mapping, so a read past the case's bytes faults instead of
    // passing unnoticed.
    const GuardedBytes bytes(c.bytes);
    EXPECT_EQ(wav_samples(bytes.view()), c.want) << c.what;
  }
}

TEST(VoiceSettings, TheDesktopsOwnSettingsComeFirst) {
  // The desktop name can be a colon-separated list, and a known desktop's own settings command
  // comes first.
  const auto gnome = app::sound_settings_commands("ubuntu:GNOME", "mic");
  EXPECT_EQ(gnome.front(), (std::vector<std::string>{"gnome-control-center", "sound"}));
  const auto kde = app::sound_settings_commands("KDE", "speech");
  EXPECT_EQ(kde.front(), (std::vector<std::string>{"kcmshell6", "kcm_pulseaudio"}));
  const auto other = app::sound_settings_commands("", "mic");
  EXPECT_EQ(other.front(), (std::vector<std::string>{"pavucontrol", "--tab=4"}));
  // The topic is compared exactly, so "MIC" opens pavucontrol's tab 3 instead of tab 4.
  EXPECT_EQ(app::sound_settings_commands("", "MIC").front(), (std::vector<std::string>{"pavucontrol", "--tab=3"}))
      << "only the exact text mic asks for the input page";
  // With no known desktop there are six candidate commands in all.
  EXPECT_EQ(other.size(), 6u);
}

}  // namespace
}  // namespace kivo::search
