#pragma once
// The page's voice commands: voice_listen and voice_languages (task runtime), voice_stop and
// voice_settings (main context).
#include "app/router.h"
#include "search/voice.h"

namespace kivo::app {

// What voice search listens with: the default microphone, or the WAV file named by
// KIVO_VOICE_WAV (played as if spoken, for trials and tests).
search::VoiceBackend voice_backend();

// voice_listen {lang}: the recognised text, or a code / sentence; "voice-partial" events while
// the user speaks.
CommandOutcome voice_listen(AppContext& ctx, const Args& args);
// voice_stop: stops the recognitions under way; null.
CommandOutcome voice_stop(AppContext& ctx, const Args& args);
// voice_languages: {system, list}.
CommandOutcome voice_languages(AppContext& ctx, const Args& args);
// voice_settings {which}: opens the desktop's sound settings ("mic": its input page where the
// program has one); null, or why no settings program could be started.
CommandOutcome voice_settings(AppContext& ctx, const Args& args);

// The programs tried in turn for the sound settings on the desktop `desktop` (the value of
// XDG_CURRENT_DESKTOP), each as program and arguments.
std::vector<std::vector<std::string>> sound_settings_commands(std::string_view desktop, std::string_view which);

}  // namespace kivo::app
