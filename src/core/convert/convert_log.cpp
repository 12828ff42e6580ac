/*
 * Adds one line, stamped with whole Unix seconds, to convert.log in the data folder. When the file
 * is already past the limit it is emptied first. A static mutex keeps the size check and the write
 * of one line together across threads, and any open or write error silently drops the line.
 */
#include "convert/convert_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "clock/clock.h"
#include "fs/private_folder.h"
#include "platform/os/process.h"

namespace kivo::convert {

void append_convert_log(const std::filesystem::path& data_dir, std::string_view text) {
  // One writer at a time, so the size check and the write of one line belong together.
  static std::mutex writer;
  const std::string line = fmt::format("{} {}\n", clock::now_ms() / 1000, text);
  const auto path = data_dir / "convert.log";
  std::lock_guard lock(writer);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // When the size cannot be read, for example because the file does not exist yet, the line is
  // appended.
  const int mode = !ec && size > kConvertLogLimit ? O_TRUNC : O_APPEND;
  platform::os::UniqueFd fd(fs::open_private_file(path, O_WRONLY | mode));
  if (!fd.valid()) return;
  std::string_view rest = line;
  // Short writes resume from where they stopped, and EINTR retries. A zero or failed write gives
  // up, so part of the line may remain.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kivo::convert
