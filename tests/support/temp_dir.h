#pragma once
// A fresh folder for one test, removed afterwards, and small file helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kivo::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// What can be read of `p`: empty when it cannot be opened, and what came before a failed read
// (a /proc file of a process that ends meanwhile fails with ESRCH, which the stream throws).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
  }
  return bytes;
}

// The names in `folder`, hidden ones included; none when it cannot be read.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The permission bits of what is at `p` (links followed); 0 when nothing is there.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every entry under `root` (links not followed) that its owner cannot read: a file without the
// owner's read bit, a folder its owner cannot list and enter.
inline std::vector<std::string> unreadable_by_owner(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;
    const mode_t need = e.is_directory() ? 0500 : 0400;
    if ((mode_of(e.path()) & need) != need) out.push_back(e.path().string());
  }
  return out;
}

// The process's umask for one scope; programs the test starts meanwhile inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// The contents of what the program kept aside of `file` (<file>.bad-<time>...), in name order.
inline std::vector<std::string> kept_aside(const std::filesystem::path& file) {
  std::set<std::filesystem::path> names;
  const std::string prefix = file.filename().string() + ".bad-";
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) names.insert(entry.path());
  std::vector<std::string> out;
  for (const auto& name : names) out.push_back(read_file(name));
  return out;
}

}  // namespace kivo::testing
