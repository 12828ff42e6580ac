/*
 * Runs one tools setup under setup_lock. It adopts tools found on the search path, fetches the
 * manifest, restores execute bits, then downloads, verifies and installs each manifest entry that
 * needs_install picks, in manifest order. Each install reports a ToolProgress record for download,
 * verify, install and done, and records its version only once the files are in place. The first
 * failure ends the run with its message. An unreachable server still lets a run succeed when
 * tools_ready accepts the installed tools.
 */
#include "tools/setup_run.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "fs/private_folder.h"
#include "tools/cleanup.h"
#include "tools/manifest.h"
#include "tools/package_download.h"
#include "tools/packages.h"
#include "tools/system_tools.h"

namespace kivo::tools {
namespace {

// Tried in order; the first that parses is used.
constexpr std::string_view kManifestPaths[] = {"/tools/manifest2.json", "/tools/manifest.json"};
constexpr std::chrono::seconds kManifestLimit{30};

struct ManifestFailure {
  bool unreachable = false;  // no answer, or an error status
  std::string message;
};

// Only the last failure is kept, so when both paths fail the message is the second one's.
// unreachable lets tools_setup fall back to installed tools, while a body that arrived but could
// not be read or parsed is never unreachable.
std::expected<Manifest, ManifestFailure> fetch_manifest(ToolsState& state) {
  ManifestFailure last;
  for (auto path : kManifestPaths) {
    const std::string url = state.server.url(path);
    net::Request request;
    request.url = url;
    request.read_body = true;
    request.total_timeout = kManifestLimit;
    auto answer = state.client.get(request);
    const std::string reach = "Could not reach " + state.server.host() + ": ";
    if (!answer) {
      last = {true, reach + net::describe_no_answer(url, answer.error())};
      continue;
    }
    if (answer->status >= 400) {
      last = {true, reach + net::describe_status(url, answer->status)};
      continue;
    }
    if (!answer->body_error.empty()) {
      last = {false, "Bad tools manifest: " + net::describe_body_failure(url, answer->body_error)};
      continue;
    }
    auto manifest = parse_manifest(answer->body);
    if (manifest) return std::move(*manifest);
    last = {false, "Bad tools manifest: " + net::describe_decode_failure(url, manifest.error())};
  }
  return std::unexpected(last);
}

// Installing runs what the package holds through a library; a fault there ends the run with its
// account instead of taking the program down.
std::expected<void, std::string> install(const ToolsState& state, const ToolEntry& entry,
                                         const std::filesystem::path& package) {
  try {
    // The folder form replaces a whole folder, and the file form replaces the listed files one by
    // one.
    if (entry.folder_form()) return install_dir_package(package, state.tools_dir, entry.folder_name(), entry.files);
    return install_file_package(package, state.tools_dir, entry.files);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("The installation stopped unexpectedly: ") + e.what());
  }
}

std::expected<void, std::string> install_one(ToolsState& state, const ToolEntry& entry, ToolProgress progress,
                                             const ProgressSink& report) {
  // Packages are downloaded into a private folder inside the tools folder.
  const auto dl = state.tools_dir / ".dl";
  if (auto made = fs::make_private_folder(dl); !made) return std::unexpected(made.error());
  const auto package = dl / (entry.id + ".zip");

  auto got = download_package(state.client, entry, package, progress, report, state.stall_limit);
  if (!got) return std::unexpected(got.error());
  // The counts from the download stay in the later records, so verify, install and done show the
  // final received and total.
  progress.received = got->received;
  progress.total = got->total;

  progress.phase = "verify";
  report(progress);
  // A mismatch deletes the package and ends the run before anything is installed.
  if (!digest_matches(got->sha256, entry.sha256)) {
    ::unlink(package.c_str());
    return std::unexpected(entry.shown_name() + " failed the security check (checksum mismatch). Please try again.");
  }

  progress.phase = "install";
  report(progress);
  if (auto done = install(state, entry, package); !done) return done;
  ::unlink(package.c_str());
  // The folder name is stored under id + ".dir" so mend_programs can find the folder on later
  // runs.
  if (entry.folder_form())
    if (auto saved = set_tool_version(state, entry.id + ".dir", entry.folder_name()); !saved) return saved;
  // The version is recorded last, after the files are installed and the package is removed.
  if (auto saved = set_tool_version(state, entry.id, entry.version); !saved) return saved;
  progress.phase = "done";
  report(progress);
  return {};
}

// A program present without its execute bits (unpacked by hand, or from a package that carried
// none) could never start: every run mends the programs the program itself runs and those the
// manifest lists.
std::expected<void, std::string> mend_programs(const ToolsState& state, const Manifest* manifest) {
  const auto& dir = state.tools_dir;
  // The fixed programs are always listed. ensure_executable succeeds for a path that does not
  // exist, so tools not yet installed do no harm.
  std::vector<std::filesystem::path> programs = {engine_exe_path(dir)};
  for (const char* name : {"ffmpeg", "ffprobe", "aria2c", "deno"}) programs.push_back(programs::tool_path(dir, name));
  if (manifest) {
    const ToolVersions versions = load_tool_versions(dir);
    for (const auto& entry : manifest->tools) {
      std::filesystem::path base = dir;
      if (entry.folder_form()) {
        auto folder = versions.find(entry.id + ".dir");
        // Entries with no recorded folder, or a name is_plain_name rejects, are skipped.
        if (folder == versions.end() || !is_plain_name(folder->second)) continue;
        base /= folder->second;
      }
      for (const auto& file : entry.files) programs.push_back(base / file);
    }
  }
  // The first program that cannot be made executable fails the run.
  for (const auto& program : programs)
    if (auto mended = ensure_executable(program); !mended) return mended;
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> tools_setup(ToolsState& state, const ProgressSink& report,
                                                                 std::string_view search_path) {
  std::lock_guard lock(state.setup_lock);
  if (auto made = fs::make_private_folder(state.tools_dir); !made) return std::unexpected(made.error());

  // done begins with the ids of adopted tools and gains each installed id.
  std::vector<std::string> done = adopt_system_tools(state, search_path);

  auto manifest = fetch_manifest(state);
  if (!manifest) {
    // Falls back only when the server could not be reached and tools_ready accepts what is
    // installed. A bad manifest always fails the run.
    if (manifest.error().unreachable && tools_ready(state)) {
      if (auto mended = mend_programs(state, nullptr); !mended) return std::unexpected(mended.error());
      cleanup_tool_leftovers(state);
      return done;
    }
    return std::unexpected(manifest.error().message);
  }

  // Execute bits are restored before needs_install looks at the tools.
  if (auto mended = mend_programs(state, &*manifest); !mended) return std::unexpected(mended.error());
  const ToolVersions versions = load_tool_versions(state.tools_dir);
  std::vector<const ToolEntry*> kept;
  for (const auto& entry : manifest->tools)
    if (needs_install(entry, versions, state.tools_dir)) kept.push_back(&entry);

  for (std::size_t i = 0; i < kept.size(); ++i) {
    const ToolEntry& entry = *kept[i];
    // For example, the third of five tools gets index 2 and count 5.
    ToolProgress progress{.id = entry.id, .name = entry.shown_name(), .version = entry.version,
                          .index = i, .count = kept.size()};
    if (auto installed = install_one(state, entry, std::move(progress), report); !installed)
      return std::unexpected(installed.error());
    // A tool that was both adopted and installed appears once.
    if (std::ranges::find(done, entry.id) == done.end()) done.push_back(entry.id);
  }
  cleanup_tool_leftovers(state);
  return done;
}

}  // namespace kivo::tools
