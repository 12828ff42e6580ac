/*
 * Keeps the pairing key in the data folder, computes the HMAC proof that answers a ping's
 * challenge, and writes this account's copy of the extension folder with the key inside. Every
 * file is written through write_private: a fresh owner-only temporary file is flushed, then
 * renamed over the target. The key file is read through read_small, which accepts only a small
 * regular file owned by this user with no group or other permission bits. copy_tree rebuilds the
 * folder tree on each call, and at each folder's name it first removes anything that is not a
 * folder of this user.
 */
#include "bridge/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "fs/private_folder.h"
#include "platform/os/file_io.h"
#include "platform/os/process.h"
#include "platform/os/random_token.h"

namespace kivo::bridge {
namespace fs = std::filesystem;
namespace {

// The extension's own files are a few kilobytes each.
constexpr std::size_t kMostExtensionFileBytes = 16u << 20;

bool key_ok(std::string_view key) {
  // The key must be exactly 64 lower-case hex digits; upper case or a stray space makes a kept key
  // unusable, and load_pairing_key then makes a new one.
  return key.size() == 64 && std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string system_error(std::string_view what, const fs::path& path) {
  // errno is read at the moment of the call, so the message reflects the last system call that set
  // it.
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Writes `text` to `path` readable by the owner alone, through a fresh temporary name, so that a
// reader never sees half a file and a link planted at the name is replaced, not followed.
std::expected<void, std::string> write_private(const fs::path& path, std::string_view text) {
  // The random suffix together with O_EXCL makes the open fail rather than reuse anything already
  // standing at that name.
  const fs::path temporary = path.string() + ".tmp-" + platform::os::random_token();
  const int fd = kivo::fs::open_private_file(temporary, O_WRONLY | O_EXCL);
  if (fd < 0) return std::unexpected(system_error("Could not write", path));
  // fsync runs before rename so the content is on disk when it takes the final name; rename
  // replaces whatever entry stood at path in one step.
  const bool written = platform::os::write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary file is unlinked, and path keeps its previous content.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    auto error = system_error("Could not write", path);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::optional<std::string> read_small(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a link; the caller then treats the key as absent and makes a
  // new one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // A file that is not regular, has another owner, has any group or other permission bit, or is
  // over 1024 bytes gives empty text rather than nullopt; to the caller that is just an unusable
  // key.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size <= 1024) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const auto n = ::read(fd, text.data(), text.size());
    // A single read is made: a failed read gives empty text, and a short read keeps what arrived.
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A folder of this account's own that nobody else may enter; whatever else stood at its name
// (a file, a link) is removed first.
std::expected<void, std::string> private_folder(const fs::path& folder) {
  struct stat st {};
  // Only a name that exists but is not a folder owned by this user is removed; lstat sees a link
  // itself, so a link standing at the name is removed and not followed.
  if (::lstat(folder.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected("Could not replace " + folder.string() + ": " + ec.message());
  }
  // EEXIST is accepted because the folder may remain from an earlier copy; chmod then sets 0700 in
  // both cases.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error("Could not create", folder));
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(system_error("Could not protect", folder));
  return {};
}

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  if (auto made = private_folder(to); !made) return made;
  std::error_code ec;
  // An iterator error ends the loop and is reported after it; entries that are neither a folder
  // nor a regular file are skipped.
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const auto target = to / entry.path().filename();
    if (entry.is_directory(ec)) {
      // Subfolders are copied with the same owner-only rules. Files left in the copy from an
      // earlier run are not removed, even when the source no longer has them.
      if (auto copied = copy_tree(entry.path(), target); !copied) return copied;
    } else if (entry.is_regular_file(ec)) {
      // read_file is given kMostExtensionFileBytes (16 MiB) as its limit.
      auto content = platform::os::read_file(entry.path(), kMostExtensionFileBytes);
      if (!content) return std::unexpected("Could not read " + entry.path().string() + ": " + content.error());
      if (auto written = write_private(target, *content); !written) return written;
    }
  }
  if (ec) return std::unexpected("Could not read " + from.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::expected<std::string, std::string> load_pairing_key(const fs::path& data_dir) {
  const fs::path file = data_dir / kPairingKeyFile;
  // Trailing CR and LF are trimmed, so a kept key that ends in a line break still passes key_ok.
  if (auto kept = read_small(file)) {
    std::string key = *kept;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (key_ok(key)) return key;
  }
  // The new key is returned only after it has been written, so a failed write gives no key at all.
  std::string key = platform::os::random_token() + platform::os::random_token();
  if (auto written = write_private(file, key); !written) return std::unexpected(written.error());
  return key;
}

bool challenge_ok(std::string_view challenge) {
  // Length is checked first: 15 characters fail even when every one is allowed.
  return challenge.size() >= 16 && challenge.size() <= 128 && std::ranges::all_of(challenge, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
         });
}

std::string pairing_proof(std::string_view key, std::uint16_t port, std::string_view challenge) {
  // E.g. port 8123 and challenge "abcdefghijklmnop" give the message
  // "kivo-pairing:8123:abcdefghijklmnop".
  const std::string message = "kivo-pairing:" + std::to_string(port) + ":" + std::string(challenge);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), mac.data(), &size))
    return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // Each MAC byte gives two lower-case digits, high nibble first, so 0x3a gives "3a"; SHA-256's 32
  // bytes make 64 digits.
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  return hex;
}

std::expected<fs::path, std::string> write_extension_copy(const fs::path& source, const fs::path& data_dir,
                                                          std::string_view key) {
  const fs::path copy = data_dir / "extension";
  // The tree is copied first and the key file written last. Because the key is written on every
  // call, a new key reaches the copy on the next call.
  if (auto copied = copy_tree(source, copy); !copied) return std::unexpected(copied.error());
  if (auto written = write_private(copy / kExtensionKeyFile, key); !written) return std::unexpected(written.error());
  return copy;
}

}  // namespace kivo::bridge
