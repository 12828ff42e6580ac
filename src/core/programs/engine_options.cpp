#include "programs/engine_options.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "fs/state_file.h"
#include "json/parse.h"
#include "json/write.h"
#include "programs/runner.h"
#include "programs/tool_paths.h"
#include "text/unicode.h"

namespace kivo::programs {
namespace {

using Options = std::set<std::string>;

constexpr std::chrono::seconds kHelpLimit{20};
constexpr std::string_view kCacheName = "engine-options.json";

// One engine as far as its answer can differ: where its file really is, which file that is and
// when it last changed, and the version tools.json records. Nothing when there is no engine.
std::optional<std::string> engine_fingerprint(const std::filesystem::path& tools_dir) {
  const auto engine = engine_exe_path(tools_dir);
  struct stat st {};
  if (::stat(engine.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const auto real = std::filesystem::canonical(engine, ec);
  std::string version;
  auto versions = load_tool_versions(tools_dir);
  if (auto it = versions.find("yt-dlp"); it != versions.end()) version = it->second;
  return fmt::format("{}|{}:{}|{}|{}.{}|{}.{}|{}", ec ? engine.string() : real.string(), st.st_dev, st.st_ino,
                     st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                     version);
}

std::optional<Options> read_cache(const std::filesystem::path& tools_dir, const std::string& fingerprint) {
  auto bytes = fs::read_whole(tools_dir / kCacheName);
  if (!bytes) return std::nullopt;
  auto doc = json::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto engine = doc->find("engine");
  auto options = doc->find("options");
  if (engine == doc->end() || !engine->is_string() || options == doc->end() || !options->is_array()) return std::nullopt;
  // The file holds text as valid UTF-8: compare the fingerprint the same way.
  if (engine->get<std::string>() != text::to_valid_utf8(fingerprint)) return std::nullopt;
  Options out;
  for (const auto& o : *options)
    if (o.is_string()) out.insert(o.get<std::string>());
  return out;
}

void write_cache(const std::filesystem::path& tools_dir, const std::string& fingerprint, const Options& options) {
  json::Value doc = {{"engine", text::to_valid_utf8(fingerprint)}, {"options", json::Value::array()}};
  for (const auto& o : options) doc["options"].push_back(o);
  (void)fs::write_replacing(tools_dir / kCacheName, json::dump(doc));  // a cache: a failed write costs a later ask
}

// What the engine answers to "--help"; nothing when it cannot be started, does not answer in time
// or lists no option at all.
std::optional<Options> ask_engine(const std::filesystem::path& tools_dir) {
  auto command = hidden_command(engine_exe_path(tools_dir));
  command.args = {"--ignore-config", "--help"};
  command.env["PYTHONIOENCODING"] = "utf-8";
  auto run = run_with_timeout(command, kHelpLimit);
  if (!run || !run->success) return std::nullopt;
  auto options = options_in_help(run->stdout_text);
  if (options.empty()) return std::nullopt;
  return options;
}

struct Known {
  std::string fingerprint;
  std::shared_future<Options> options;
};

std::mutex g_mutex;
std::map<std::filesystem::path, Known> g_known;  // by tools folder

Options learn(const std::filesystem::path& tools_dir, const std::string& fingerprint) {
  if (auto cached = read_cache(tools_dir, fingerprint)) return *cached;
  auto answer = ask_engine(tools_dir);
  // An engine that gave no list is not asked again while this start lasts, but is after a restart.
  if (!answer) return {};
  write_cache(tools_dir, fingerprint, *answer);
  return *answer;
}

Options engine_options(const std::filesystem::path& tools_dir) {
  const auto fingerprint = engine_fingerprint(tools_dir);
  if (!fingerprint) return {};
  std::promise<Options> promise;
  std::optional<std::shared_future<Options>> asked;
  {
    std::lock_guard lock(g_mutex);
    auto& known = g_known[tools_dir];
    if (known.fingerprint == *fingerprint && known.options.valid()) asked = known.options;
    else known = Known{*fingerprint, promise.get_future().share()};
  }
  if (asked) return asked->get();
  Options options;
  try {
    options = learn(tools_dir, *fingerprint);
  } catch (const std::exception&) {
    // No thread or memory for the question: the engine runs without the optional switches.
  }
  promise.set_value(options);
  return options;
}

}  // namespace

std::set<std::string> options_in_help(std::string_view help) {
  Options out;
  for (std::size_t begin = 0; begin < help.size();) {
    std::size_t end = help.find('\n', begin);
    if (end == std::string_view::npos) end = help.size();
    std::string_view line = help.substr(begin, end - begin);
    begin = end + 1;
    // Options open their line; a description's continuation is indented much further.
    if (const std::size_t first = line.find_first_not_of(" \t"); first == std::string_view::npos || first > 8)
      continue;
    for (;;) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos || line[start] != '-') break;
      line.remove_prefix(start);
      std::size_t stop = line.find_first_of(" \t");
      std::string_view word = line.substr(0, stop);
      line.remove_prefix(word.size());
      if (word.ends_with(',')) word.remove_suffix(1);
      if (word.size() > 1) out.emplace(word);
      if (stop == std::string_view::npos) break;
    }
  }
  return out;
}

bool engine_supports(const std::filesystem::path& tools_dir, std::string_view option) {
  return engine_options(tools_dir).contains(std::string(option));
}

void forget_engine_options() {
  std::lock_guard lock(g_mutex);
  g_known.clear();
}

}  // namespace kivo::programs
