#include "fs/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kivo::fs {

std::expected<void, std::string> write_replacing(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path tmp = file;
  tmp.replace_extension("json.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

void keep_aside_as_bad(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path bad = file;
  bad += ".bad";
  std::filesystem::rename(file, bad, ec);
}

}  // namespace kivo::fs
