#pragma once
// A stand-in engine for link analysis: a "yt-dlp" launcher in a tools folder that answers
// "-J" probes through tests/fakes/fake_engine_probe.py from a scenario file, and counts its runs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/file_server.h"
#include "support/temp_dir.h"

namespace kivo::testing {

class ProbeEngine {
 public:
  // Installs the launcher as <tools_dir>/yt-dlp and points the process environment (inherited by
  // every engine run) at this engine's scenario and log files in `work_dir`.
  ProbeEngine(const std::filesystem::path& tools_dir, const std::filesystem::path& work_dir)
      : scenario_(work_dir / "scenario.json"), log_(work_dir / "engine.log") {
    const auto launcher = tools_dir / "yt-dlp";
    write_file(launcher, "#!" + python_program() +
                             "\nimport sys\nsys.path.insert(0, " + json::Value(std::string(KIVO_TEST_DIR) + "/fakes").dump() +
                             ")\nimport fake_engine_probe\nsys.exit(fake_engine_probe.main(sys.argv))\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    answer(json::Value::object());
    ::setenv("KIVO_FAKE_SCENARIO", scenario_.c_str(), 1);
    ::setenv("KIVO_FAKE_LOG", log_.c_str(), 1);
  }
  ~ProbeEngine() {
    ::unsetenv("KIVO_FAKE_SCENARIO");
    ::unsetenv("KIVO_FAKE_LOG");
  }

  // What every probe answers: {"stdout": ..., "stderr": ..., "exit": n, "sleep": s, "wait_file": path}.
  void answer(const json::Value& probe_answer) { write_file(scenario_, json::Value{{"probe", probe_answer}}.dump()); }
  // Answers per extractor-args value ("" for none, "default" for the rest).
  void answer_by_mode(const json::Value& modes) {
    write_file(scenario_, json::Value{{"probe", {{"modes", modes}}}}.dump());
  }
  // One entry per run so far: {"argv": [...], "cookies": {"text", "mode"}}.
  std::vector<json::Value> runs() const {
    std::vector<json::Value> out;
    std::string text = read_file(log_);
    for (std::size_t at = 0; at < text.size();) {
      auto lf = text.find('\n', at);
      out.push_back(json::Value::parse(text.substr(at, lf - at)));
      at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return out;
  }
  void forget_runs() { std::filesystem::remove(log_); }

 private:
  std::filesystem::path scenario_, log_;
};

}  // namespace kivo::testing
