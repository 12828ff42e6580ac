#pragma once
// A WAV of words spoken by espeak-ng, made the way a microphone would give them to voice search
// (16 kHz, mono, 16-bit), with a moment of quiet before the words.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/os/process.h"

namespace kivo::testing {

inline void run_or_throw(const std::string& program, std::vector<std::string> args) {
  platform::os::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto child = platform::os::spawn(cmd);
  if (!child) throw std::runtime_error(program + ": " + child.error());
  auto code = child->wait();
  if (!code || *code != 0) throw std::runtime_error(program + " failed");
}

// `words` spoken into `out`; an empty text gives two seconds of quiet.
inline void make_spoken_wav(const std::filesystem::path& out, const std::string& words) {
  const auto raw = out.parent_path() / (out.stem().string() + ".raw.wav");
  std::vector<std::string> source;
  if (words.empty()) {
    source = {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2"};
  } else {
    run_or_throw("espeak-ng", {"-v", "en-us", "-s", "130", "-w", raw.string(), words});
    source = {"-i", raw.string(), "-af", "adelay=400"};
  }
  std::vector<std::string> args = {"-loglevel", "error", "-y"};
  args.insert(args.end(), source.begin(), source.end());
  args.insert(args.end(), {"-ar", "16000", "-ac", "1", "-sample_fmt", "s16", "-bitexact", out.string()});
  run_or_throw("ffmpeg", args);
}

}  // namespace kivo::testing
