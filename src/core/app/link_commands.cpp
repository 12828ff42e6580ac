/*
 * Answers the page's requests to reveal, open or play a job's file, to open a web link, and to
 * move short texts to and from the clipboard. Each request passes the shell's result back as null
 * or as its error text.
 */
#include "app/link_commands.h"

#include <filesystem>

#include "fs/paths.h"
#include "queue/download_manager.h"
#include "text/unicode.h"
#include "url/url.h"

namespace kivo::app {
namespace {

// Maps a shell result onto the command's answer: null on success, otherwise the shell's error
// text.
CommandOutcome done(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return ok_null();
}

// A job's file as something to open: relative paths would name a file beside the working folder.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::is_absolute(path) && std::filesystem::exists(path, ec);
}

// Opens `folder` after creating it; a failure to create shows in the open that follows.
CommandOutcome open_created(platform::Shell& shell, const std::string& folder) {
  std::error_code ec;
  // The error code is ignored, so a folder that already exists, or one that cannot be made, still
  // reaches open_path.
  std::filesystem::create_directories(folder, ec);
  return done(shell.open_path(folder));
}

}  // namespace

CommandOutcome open_folder(AppContext& ctx, const Args& args) {
  auto& downloads = *ctx.state->downloads;
  if (const auto& id = args.optional_text("id")) {
    if (auto job = queue::get_job(downloads, *id)) {
      // The checks fall through in order: the file when it exists, then the job's folder when its
      // path is absolute, then the download folder from the settings.
      if (exists(job->file)) return done(ctx.shell->reveal_path(job->file));
      if (fs::is_absolute(job->dir)) return open_created(*ctx.shell, job->dir);
    }
  }
  return open_created(*ctx.shell, queue::settings_snapshot(downloads).downloadDir);
}

CommandOutcome open_file(AppContext& ctx, const Args& args) {
  auto job = queue::get_job(*ctx.state->downloads, args.text("id"));
  if (!job) return std::unexpected(std::string("Not found"));
  if (!exists(job->file)) return std::unexpected(std::string("The file was moved or deleted."));
  return done(ctx.shell->open_path(job->file));
}

CommandOutcome play_file(AppContext& ctx, const Args& args) {
  auto job = queue::get_job(*ctx.state->downloads, args.text("id"));
  if (!job) return std::unexpected(std::string("Not found"));
  std::error_code ec;
  // Requires a regular file, which is stricter than exists(), so a folder at the job's path is
  // refused.
  if (!fs::is_absolute(job->file) || !std::filesystem::is_regular_file(job->file, ec))
    return std::unexpected(std::string("The file was moved or deleted."));
  // The shell must allow the file as an asset before its path is handed to the page.
  if (auto allowed = ctx.shell->allow_asset(job->file); !allowed) return std::unexpected(allowed.error());
  return ok_text(job->file);
}

CommandOutcome open_url(AppContext& ctx, const Args& args) {
  // The link that was checked is the one opened: white space around it never reaches the opener.
  const std::string_view link = text::trim(args.text("url"));
  if (!url::is_web_link(link)) return std::unexpected(std::string("bad url"));
  return done(ctx.shell->open_url(link));
}

CommandOutcome copy_text(AppContext& ctx, const Args& args) {
  const auto& text = args.text("text");
  if (text.size() > kMaxCopyBytes) return std::unexpected(std::string("too long"));
  return done(ctx.shell->write_clipboard(text));
}

CommandOutcome read_clipboard(AppContext& ctx, const Args&) {
  auto text = ctx.shell->read_clipboard();
  if (!text) return ok_null();
  const auto trimmed = text::trim(*text);
  // The limit is checked on the trimmed text, so white space around it does not count; exactly
  // 4096 bytes gives null.
  if (trimmed.size() >= kMaxClipboardBytes) return ok_null();
  return ok_text(trimmed);
}

}  // namespace kivo::app
