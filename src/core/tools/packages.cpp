/*
 * Installs a ZIP tool package, whose digest is already checked, into the tools folder through
 * libzip, in a file form or a folder form. open_archive opens the package with libzip's stricter
 * consistency checks. read_entry classifies each entry as a file, a folder or other, from its name
 * and its Unix attributes. safe_entry_name keeps names inside the destination, and extract_to
 * writes one entry to a new file with the mode file_mode derives. Both forms write every file
 * under a staging name first and rename into place only after everything is staged.
 */
#include "tools/packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "clock/clock.h"
#include "text/ascii.h"
#include "tools/tools_state.h"

namespace kivo::tools {
namespace {

namespace stdfs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

// A package's folders as the program makes its own in its data folder: this account's alone,
// readable by it whatever the umask left them.
void make_folders_private(const stdfs::path& root) {
  ::chmod(root.c_str(), 0700);
  // Any error ends the walk quietly, since the folder modes are best effort. symlink_status looks
  // at a link itself, so a link to a folder is never chmodded or followed.
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == stdfs::file_type::directory) ::chmod(it->path().c_str(), 0700);
}

struct ZipCloser {
  // zip_discard frees the archive without writing anything back, which is what a read-only open
  // needs.
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

std::expected<Archive, std::string> open_archive(const stdfs::path& package) {
  // O_CLOEXEC keeps a program started later from inheriting the descriptor.
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  int code = 0;
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    // On failure libzip gives only a bare code here. The error object turns it into text and is
    // released before returning.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("Broken package: " + why);
  }
  return Archive(za);
}

// other covers anything whose Unix type bits mark it as neither a regular file nor a folder. Both
// installers skip such entries.
enum class EntryKind { file, directory, other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::file;
  std::optional<mode_t> mode;  // the Unix permission bits, when the package carries them
};

std::expected<Entry, std::string> read_entry(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return std::unexpected(std::string(zip_strerror(za)));
  Entry entry;
  entry.name = st.name;
  // A trailing slash or backslash marks a folder even when the package carries no Unix attributes.
  if (entry.name.ends_with('/') || entry.name.ends_with('\\')) entry.kind = EntryKind::directory;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // For a Unix archive, the high 16 bits of the external attributes hold st_mode. For example,
    // 0x81ED0000 gives 0100755: the type is regular and the mode is 0755.
    const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
    const mode_t type = unix_mode & S_IFMT;
    if (type == S_IFDIR) entry.kind = EntryKind::directory;
    else if (type != 0 && type != S_IFREG) entry.kind = EntryKind::other;  // a symlink, a device...
    // Zero permission bits count as none given, so file_mode falls back to its defaults.
    if (unix_mode & 0777) entry.mode = unix_mode & 0777;
  }
  return entry;
}

// The mode a written file gets: the package's bits without set-id and group or other write, and
// always readable and writable by us; without bits from the package, programs get rwxr-xr-x.
mode_t file_mode(const Entry& entry, bool is_program) {
  if (!entry.mode) return is_program ? 0755 : 0644;
  // For example, 0775 becomes 0755, and 0444 becomes 0644. For a program, with_execute_bits then
  // turns 0644 into 0755.
  const mode_t mode = (*entry.mode & 0755) | 0600;
  return is_program ? with_execute_bits(mode) : mode;
}

// Writes entry `index` to `dest`, which must not exist yet as anything but a plain file.
std::expected<void, std::string> extract_to(zip_t* za, zip_uint64_t index, const stdfs::path& dest, mode_t mode) {
  ::unlink(dest.c_str());  // a stale staging copy, or a link in its place, is never written through
  // O_EXCL with O_NOFOLLOW makes the open fail rather than follow a link or write into something
  // that appeared after the unlink. 0600 keeps the partial file private until fchmod runs.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Every failure after the open goes through here so the descriptor is closed.
  auto fail = [&](std::string why) {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  zip_file_t* in = zip_fopen_index(za, index, 0);
  if (!in) return fail(zip_strerror(za));
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(in, buffer, sizeof buffer);
    if (n < 0) {
      std::string why = zip_file_strerror(in);
      zip_fclose(in);
      return fail(why);
    }
    if (n == 0) break;
    // write may take fewer bytes than asked for. This loop repeats until the whole chunk is out
    // and retries when interrupted (EINTR).
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        zip_fclose(in);
        return fail(os_error(err));
      }
      done += w;
    }
  }
  zip_fclose(in);
  // fchmod on the descriptor sets the final mode exactly, so the umask applied at creation has no
  // effect.
  if (::fchmod(fd, mode) != 0) return fail(os_error(errno));
  // Write errors can first show up at close, so its failure fails the entry.
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

bool lexists(const stdfs::path& p) {
  // lstat, so a link at the target, even a dangling one, counts as present and is moved aside.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Read bits shifted right by two become execute bits. For example, 0640 gives 0640 | 0100 | 010 =
// 0750, and whoever cannot read the file gets no execute bit.
mode_t with_execute_bits(mode_t mode) { return mode | 0100 | ((mode & 044) >> 2); }

std::expected<void, std::string> ensure_executable(const stdfs::path& program) {
  struct stat st {};
  // A link (a system program borrowed into the tools folder) is the system's business.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const mode_t mode = st.st_mode & 07777;
  // chmod is called only when some bit with_execute_bits would add is still missing.
  if (with_execute_bits(mode) == mode) return {};
  if (::chmod(program.c_str(), with_execute_bits(mode)) != 0)
    return std::unexpected("Could not make " + program.string() + " executable: " + os_error(errno));
  return {};
}

std::optional<std::string> safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string_view> parts;
  // begin runs up to size() inclusive, so the part after the last separator is read too. For
  // example, "a\b/" yields a, b and an empty part that is dropped, giving "a/b".
  for (std::size_t begin = 0; begin <= name.size();) {
    std::size_t end = name.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(begin, end - begin);
    if (parts.empty() && begin == 0 && part.size() == 2 && part[1] == ':') return std::nullopt;  // a drive
    // A ".." removes the part before it, so "bin/../tool" becomes "tool". A leading "..", or the
    // second ".." in "a/../..", has nothing to remove and refuses the name.
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    begin = end + 1;
  }
  // A name made only of ".", empty parts or ".." pairs, such as "a/..", names the folder itself
  // and is refused.
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::expected<void, std::string> install_file_package(const stdfs::path& package, const stdfs::path& tools_dir,
                                                      const std::vector<std::string>& files) {
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  zip_t* za = archive->get();
  // One timestamp for the whole install, so every file moved aside gets the same .old- suffix.
  const std::int64_t moved_at = clock::now_ms();
  const zip_int64_t count = zip_get_num_entries(za, 0);

  std::vector<std::pair<stdfs::path, stdfs::path>> staged;
  for (const auto& listed : files) {
    std::optional<std::pair<zip_uint64_t, Entry>> match;
    // For each listed name the archive is scanned from the start and the scan stops at the first
    // regular file whose last path part matches. A later duplicate is never used.
    for (zip_int64_t i = 0; i < count && !match; ++i) {
      auto entry = read_entry(za, static_cast<zip_uint64_t>(i));
      if (!entry) return std::unexpected(entry.error());
      if (entry->kind != EntryKind::file) continue;
      const auto safe = safe_entry_name(entry->name);
      if (!safe) continue;
      const auto slash = safe->rfind('/');
      const std::string_view last = slash == std::string::npos ? std::string_view(*safe)
                                                               : std::string_view(*safe).substr(slash + 1);
      if (text::iequals_ascii(last, listed)) match.emplace(static_cast<zip_uint64_t>(i), std::move(*entry));
    }
    // A missing file stops the install while every installed file is still untouched, because
    // renames happen only in the second loop.
    if (!match) return std::unexpected("Package is missing " + listed);
    const auto staging = tools_dir / (listed + ".new");
    if (auto done = extract_to(za, match->first, staging, file_mode(match->second, true)); !done)
      return std::unexpected(done.error());
    staged.emplace_back(staging, tools_dir / listed);
  }

  for (const auto& [staging, target] : staged) {
    // The installed copy is renamed aside rather than deleted, then the staged copy takes its
    // name.
    if (lexists(target)) {
      auto aside = target;
      aside += ".old-" + std::to_string(moved_at);
      if (::rename(target.c_str(), aside.c_str()) != 0)
        return std::unexpected("Could not replace " + target.string() + ": " + os_error(errno));
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, std::string> install_dir_package(const stdfs::path& package, const stdfs::path& tools_dir,
                                                     const std::string& folder, const std::vector<std::string>& paths) {
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  zip_t* za = archive->get();

  const auto staging = tools_dir / (folder + ".new");
  std::error_code ec;
  // Clears a staging folder left by an earlier attempt. If create_directory returns false with no
  // error, something still stands there, and this is reported as EEXIST.
  stdfs::remove_all(staging, ec);
  if (!stdfs::create_directory(staging, ec) || ec) return std::unexpected(ec ? ec.message() : os_error(EEXIST));

  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto entry = read_entry(za, static_cast<zip_uint64_t>(i));
    if (!entry) return std::unexpected(entry.error());
    const auto safe = safe_entry_name(entry->name);
    // Unsafe names, links and devices are skipped rather than failing the install.
    if (!safe || entry->kind == EntryKind::other) continue;
    const auto dest = staging / *safe;
    if (entry->kind == EntryKind::directory) {
      // Folder entries are created on their own, so empty folders in the package survive.
      stdfs::create_directories(dest, ec);
      if (ec) return std::unexpected(ec.message());
      continue;
    }
    // An archive need not list a file's folders before the file, so its parents are made here.
    stdfs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // A file is executable only when its normalised name equals a listed path exactly.
    const bool is_program = std::ranges::find(paths, *safe) != paths.end();
    if (auto done = extract_to(za, static_cast<zip_uint64_t>(i), dest, file_mode(*entry, is_program)); !done)
      return std::unexpected(done.error());
  }

  make_folders_private(staging);
  for (const auto& path : paths) {
    // If any listed path is absent, the staging folder is removed and the installed folder stays
    // as it was.
    if (!path_exists(staging / path)) {
      stdfs::remove_all(staging, ec);
      return std::unexpected("Package is missing " + path);
    }
  }
  const auto target = tools_dir / folder;
  // rename cannot replace a folder that is not empty, so the installed folder is removed first.
  stdfs::remove_all(target, ec);
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return std::unexpected("Could not install " + folder + ": " + os_error(errno));
  return {};
}

}  // namespace kivo::tools
