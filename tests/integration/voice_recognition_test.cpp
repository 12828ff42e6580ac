// The offline recogniser for real: Debian's PocketSphinx with its English model hears words
// spoken by espeak-ng, played through the test-only WAV source instead of a microphone.
#include <gtest/gtest.h>

#include "search/voice.h"
#include "support/spoken_wav.h"
#include "support/temp_dir.h"

namespace kivo::search {
namespace {

class VoiceRecognitionTest : public ::testing::Test {
 protected:
  void use(const std::filesystem::path& wav, double speed) {
    backend.open_audio = [wav, speed] { return open_wav_source(wav, speed); };
  }
  testing::TempDir dir;
  VoiceBackend backend;
  PendingRecognitions pending;
};

TEST_F(VoiceRecognitionTest, SpokenWordsGivePartialsAndAFinalText) {
  testing::make_spoken_wav(dir / "words.wav", "play some relaxing piano music");
  use(dir / "words.wav", 0);
  std::vector<std::string> partials;
  auto text = recognize_speech(backend, pending, "en-US", [&](const std::string& t) { partials.push_back(t); });
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(text->empty());
  EXPECT_FALSE(partials.empty());
}

TEST_F(VoiceRecognitionTest, QuietIsSilence) {
  testing::make_spoken_wav(dir / "quiet.wav", "");
  use(dir / "quiet.wav", 0);
  EXPECT_EQ(recognize_speech(backend, pending, std::nullopt, {}), std::unexpected(std::string("silence")));
}

TEST_F(VoiceRecognitionTest, BadInputIsAnAnswerNotACrash) {
  testing::write_file(dir / "not.wav", "RIFF....WAVEjunk");
  use(dir / "not.wav", 0);
  EXPECT_EQ(recognize_speech(backend, pending, std::nullopt, {}), std::unexpected(std::string("no-mic")));
}

}  // namespace
}  // namespace kivo::search
