/*
 * Downloads one tool package to a file, hashing it with SHA-256 while writing it and reporting
 * progress. on_answer checks the status and the announced length and only then opens the file.
 * on_chunk enforces the manifest's size, hashes, writes and reports at most every 150 ms. After
 * the request, the errors are checked in a fixed order: size, no answer, status, file, body,
 * close. The result carries the received count, the total and the lowercase hex digest, which
 * digest_matches compares with the manifest's.
 */
#include "tools/package_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "fs/private_folder.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace kivo::tools {
namespace {

constexpr std::chrono::milliseconds kReportEvery{150};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finalises the context, so call it once. Each byte becomes two lowercase digits, high nibble
  // first: 0xA5 gives "a5".
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

class PackageFile {
 public:
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::string> open(const std::filesystem::path& path) {
    fd_ = fs::open_private_file(path, O_WRONLY | O_TRUNC);
    if (fd_ < 0) return std::string(std::strerror(errno));
    return std::nullopt;
  }
  // Loops over short writes and retries on EINTR.
  std::optional<std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string(std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  // fd_ is cleared before closing, so the destructor never closes again, even after a failed
  // close.
  std::optional<std::string> close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// A missing or empty header, text that is not digits throughout (for example "12 " or "+12"), or a
// value past 64 bits gives nothing.
std::optional<std::uint64_t> announced_length(const net::Response& head) {
  const std::string* value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace

std::expected<DownloadedPackage, std::string> download_package(net::HttpClient& client, const ToolEntry& entry,
                                                               const std::filesystem::path& package,
                                                               ToolProgress progress, const ProgressSink& report,
                                                               std::chrono::seconds stall_limit) {
  const std::string& name = entry.shown_name();
  progress.phase = "download";
  progress.received = 0;
  // The manifest's size is the total until the answer announces one.
  progress.total = entry.size;
  report(progress);

  Sha256 digest;
  PackageFile file;
  std::optional<std::string> file_error;
  // A server that announces or sends more than the manifest's size is not sending this package:
  // stopping there keeps a hostile or broken server from filling the disk.
  std::optional<std::string> size_error;
  long status = 0;
  auto last_report = std::chrono::steady_clock::now();

  net::Request request;
  request.url = entry.url;
  request.read_body = true;
  request.total_timeout = std::chrono::milliseconds(0);
  request.stall_timeout = stall_limit;
  request.on_answer = [&](const net::Response& head) {
    status = head.status;
    if (status >= 400) return false;
    const auto announced = announced_length(head);
    // A length that differs from the manifest's refuses the package before any file is opened.
    if (announced && *announced != entry.size) {
      size_error = fmt::format("Download of {} failed: the server announced {} bytes for {}, but the package has {}",
                               name, *announced, entry.url, entry.size);
      return false;
    }
    progress.total = announced.value_or(entry.size);
    // The file is opened and truncated only once the answer has been accepted.
    file_error = file.open(package);
    return !file_error;
  };
  request.on_chunk = [&](std::string_view piece) {
    // Compared against the room left rather than summed, so nothing can overflow. received never
    // exceeds size, so the subtraction never wraps. Example: with a size of 100 and 90 received, a
    // 20-byte piece exceeds the 10 left and is refused.
    if (piece.size() > entry.size - progress.received) {
      size_error = fmt::format("Download of {} failed: {} sent more than the package's {} bytes", name, entry.url,
                               entry.size);
      return false;
    }
    digest.update(piece);
    if ((file_error = file.write(piece))) return false;
    progress.received += piece.size();
    const auto now = std::chrono::steady_clock::now();
    // Throttled to kReportEvery, so the last piece may not be reported here.
    if (now - last_report > kReportEvery) {
      report(progress);
      last_report = now;
    }
    return true;
  };

  auto answer = client.get(request);
  // Checked first because it is the cause of the aborted transfer. The partial file is closed and
  // deleted.
  if (size_error) {
    (void)file.close();
    ::unlink(package.c_str());
    return std::unexpected(*size_error);
  }
  if (!answer) return std::unexpected("Download of " + name + " failed: " + net::describe_no_answer(entry.url, answer.error()));
  if (answer->status >= 400)
    return std::unexpected("Download of " + name + " failed: " + net::describe_status(entry.url, answer->status));
  // A file error gives the system's reason text on its own.
  if (file_error) return std::unexpected(*file_error);
  if (!answer->body_error.empty())
    return std::unexpected("Download of " + name + " was interrupted: " +
                           net::describe_body_failure(entry.url, answer->body_error));
  if (auto closed = file.close()) return std::unexpected(*closed);
  // The total is the announced length, or the manifest's size when none was announced.
  return DownloadedPackage{progress.received, progress.total, digest.hex()};
}

// Only the offered digest's ends are trimmed, and the comparison ignores ASCII case: " AB12 "
// matches "ab12".
bool digest_matches(std::string_view computed, std::string_view offered) {
  return text::iequals_ascii(computed, text::trim(offered));
}

}  // namespace kivo::tools
