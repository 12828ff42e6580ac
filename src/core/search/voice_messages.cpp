/*
 * Maps recognition statuses and backend faults to what the page receives: short codes it
 * translates, or whole sentences it shows.
 */
#include "search/voice_messages.h"

#include <fmt/format.h>

#include "text/unicode.h"

namespace kivo::search {

std::string voice_status_message(RecognitionStatus status) {
  switch (status) {
    case RecognitionStatus::topic_language_not_supported:
      return "Voice typing isn't installed for this language. Pick another one.";
    case RecognitionStatus::audio_quality_failure:
      return "It was too noisy or too quiet. Try again closer to the microphone.";
    case RecognitionStatus::user_canceled:
      return "canceled";
    case RecognitionStatus::timeout_exceeded:
    case RecognitionStatus::pause_limit_exceeded:
      return "silence";
    case RecognitionStatus::network_failure:
      return "Voice search needs the internet. Check your connection.";
    case RecognitionStatus::microphone_unavailable:
      return "no-mic";
    // success, both grammar statuses and unknown all land here.
    default:
      return "Voice search didn't work. Try again.";
  }
}

std::string voice_error_code(VoiceFault fault, std::string_view message) {
  // For every fault except other, the message is ignored.
  switch (fault) {
    case VoiceFault::canceled:
      return "canceled";
    case VoiceFault::access_denied:
      return "mic-blocked";
    case VoiceFault::privacy_off:
      return "privacy";
    case VoiceFault::other:
      break;
  }
  // Trailing space bytes are dropped, so "device busy\n" gives "Voice search didn't work (device
  // busy)." and the sentence is not broken.
  std::string_view m = message;
  while (!m.empty() && text::is_unicode_space(static_cast<unsigned char>(m.back()))) m.remove_suffix(1);
  return fmt::format("Voice search didn't work ({}).", m);
}

}  // namespace kivo::search
