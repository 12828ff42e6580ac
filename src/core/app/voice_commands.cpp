/*
 * Serves the voice commands. The audio source comes from an environment variable when one is set.
 * Recognition forwards partial results as events and can be cancelled through the shared list of
 * pending recognitions. The sound-settings launcher tries a desktop-ordered list of programs until
 * one of them starts.
 */
#include "app/voice_commands.h"

#include <cstdlib>
#include <thread>

#include "json/write.h"
#include "platform/os/process.h"

namespace kivo::app {

search::VoiceBackend voice_backend() {
  search::VoiceBackend backend;
  // An unset or empty variable leaves open_audio unset in the default backend.
  if (const char* wav = std::getenv("KIVO_VOICE_WAV"); wav && *wav) {
    const std::filesystem::path file = wav;
    // The path is copied into the callback, so every recognition opens the file again from its
    // start.
    backend.open_audio = [file] { return search::open_wav_source(file, 1.0); };
  }
  return backend;
}

CommandOutcome voice_listen(AppContext& ctx, const Args& args) {
  auto shell = ctx.shell;
  // Each partial result is sent as a JSON string to the page while recognition runs; the final
  // text is the command's answer.
  auto text = search::recognize_speech(voice_backend(), search::pending_recognitions(), args.optional_text("lang"),
                                       [shell](const std::string& heard) {
                                         std::string payload;
                                         json::append_string(payload, heard);
                                         shell->emit("voice-partial", std::move(payload));
                                       });
  if (!text) return std::unexpected(text.error());
  return ok_text(*text);
}

CommandOutcome voice_stop(AppContext&, const Args&) {
  search::cancel_recognition(search::pending_recognitions());
  return ok_null();
}

CommandOutcome voice_languages(AppContext&, const Args&) {
  // Dumped without indentation, with the replace error handler, so invalid UTF-8 in a language
  // name is replaced instead of throwing.
  return search::list_speech_languages(voice_backend()).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Example: desktop "ubuntu:GNOME" and which "mic" give gnome first. Then come pavucontrol --tab=4,
// kcmshell6, kcmshell5, cinnamon-settings and mate-volume-control --page=input.
std::vector<std::vector<std::string>> sound_settings_commands(std::string_view desktop, std::string_view which) {
  const bool mic = which == "mic";
  const std::vector<std::string> gnome = {"gnome-control-center", "sound"};
  const std::vector<std::string> cinnamon = {"cinnamon-settings", "sound"};
  const std::vector<std::string> kde6 = {"kcmshell6", "kcm_pulseaudio"};
  const std::vector<std::string> kde5 = {"kcmshell5", "kcm_pulseaudio"};
  const std::vector<std::string> mate = {"mate-volume-control", mic ? "--page=input" : "--page=output"};
  const std::vector<std::string> pavucontrol = {"pavucontrol", mic ? "--tab=4" : "--tab=3"};
  std::vector<std::vector<std::string>> out;
  // The desktop's own settings first; XDG_CURRENT_DESKTOP is a colon-separated list.
  if (desktop.find("GNOME") != std::string_view::npos || desktop.find("Unity") != std::string_view::npos) out.push_back(gnome);
  if (desktop.find("Cinnamon") != std::string_view::npos) out.push_back(cinnamon);
  // Plasma 6's module is tried before Plasma 5's.
  if (desktop.find("KDE") != std::string_view::npos) out.insert(out.end(), {kde6, kde5});
  if (desktop.find("MATE") != std::string_view::npos) out.push_back(mate);
  // Every program is appended after the desktop's own, skipping any already listed, so each one
  // appears exactly once.
  for (const auto& c : {pavucontrol, gnome, kde6, kde5, cinnamon, mate})
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

CommandOutcome voice_settings(AppContext&, const Args& args) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  std::string last_error = "no sound settings program is installed";
  // An unset XDG_CURRENT_DESKTOP matches no desktop, so only the fallback order is tried.
  for (const auto& argv : sound_settings_commands(desktop ? desktop : "", args.text("which"))) {
    platform::os::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.outlives_program = true;
    auto child = platform::os::spawn(command);
    // The error is kept and the next program is tried; if none starts, the last error is reported.
    if (!child) {
      last_error = child.error();
      continue;
    }
    // The settings window lives on its own; a thread only reaps it once it closes.
    try {
      std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child is left to be reaped when the program ends.
    }
    // The first program that starts ends the search, without waiting for its window.
    return ok_null();
  }
  return std::unexpected("The sound settings could not be opened: " + last_error);
}

}  // namespace kivo::app
