#pragma once
// The fake ffmpeg and ffprobe (tests/fakes/fake_ffmpeg.py) in a tools folder: their rules, the
// ffprobe answer, and the log of their calls.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.h"
#include "support/env.h"
#include "support/file_server.h"
#include "support/temp_dir.h"

namespace kivo::testing {

class FakeFfmpeg {
 public:
  // Installs launchers named ffmpeg and ffprobe in `tools_dir` (files of their own, so each test's
  // ffmpeg has its own size and time) and keeps the rules, answer and log in `work_dir`.
  FakeFfmpeg(const std::filesystem::path& tools_dir, const std::filesystem::path& work_dir)
      : work_(work_dir) {
    std::filesystem::create_directories(tools_dir);
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      const auto launcher = tools_dir / name;
      write_file(launcher, "#!" + python_program() + "\nimport sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, " +
                               json::Value(std::string(KIVO_TEST_DIR) + "/fakes").dump() +
                               ")\nimport fake_ffmpeg\nsys.exit(fake_ffmpeg.main())\n");
      std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    }
    env_.set("KIVO_FAKE_LOG", (work_ / "ffmpeg-calls.log").string());
    env_.set("KIVO_FAKE_FFMPEG", (work_ / "ffmpeg-rules.json").string());
    env_.set("KIVO_FAKE_FFPROBE", (work_ / "ffprobe-answer.txt").string());
    rules("[]");
    probe_answer("");
  }

  void rules(const std::string& json) const { write_file(work_ / "ffmpeg-rules.json", json); }
  void probe_answer(const std::string& key_values) const { write_file(work_ / "ffprobe-answer.txt", key_values); }

  // Every logged entry, in order.
  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::istringstream in(read_file(work_ / "ffmpeg-calls.log"));
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse_strict(line)) out.push_back(*v);
    return out;
  }
  // The arguments of each call of `program`.
  std::vector<std::vector<std::string>> calls(const std::string& program = "ffmpeg") const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : log())
      if (e.contains("program") && e["program"] == program) out.push_back(e["argv"]);
    return out;
  }
  // The process ids of every call and of every child they started.
  std::vector<int> pids() const {
    std::vector<int> out;
    for (const auto& e : log()) {
      if (e.contains("pid")) out.push_back(e["pid"]);
      if (e.contains("child_pid")) out.push_back(e["child_pid"]);
    }
    return out;
  }

 private:
  std::filesystem::path work_;
  ScopedEnv env_;
};

}  // namespace kivo::testing
