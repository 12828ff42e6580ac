/*
 * Replaces the program folder with the contents of an update ZIP. install_program_package makes a
 * hidden sibling folder named from leftover_prefix and the current milliseconds. unpack reads the
 * package through a duplicated descriptor and writes each entry with write_entry, after
 * safe_entry_name and unix_mode have checked it. swap_folders then exchanges the two folders, so
 * the hidden folder ends up holding the previous program. undo_program_install swaps that back,
 * and remove_install_leftovers deletes hidden folders with the prefix.
 */
#include "tools/program_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "clock/clock.h"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;

// Hidden folders beside the program folder: ".<name>.update-<ms>", unpacked or previous.
std::string leftover_prefix(const ProgramFolder& where) { return "." + where.folder.filename().string() + ".update-"; }

// Reads errno, so it must be called before anything else can change it.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A name is usable when it is relative and none of its parts is empty, "." or ".."; a trailing
// "/" marks a folder.
bool safe_entry_name(std::string_view name) {
  // Refuses any backslash or leading slash outright. "app/lib/x.so" and "app/" pass, while
  // "app//x", "app/./x" and "../x" fail.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  // Only one trailing slash is dropped, so "a//" still ends with an empty part and fails.
  if (name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return false;
  for (;;) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// The entry's Unix mode when the archive was made on a Unix system, else 0.
mode_t unix_mode(zip_t* z, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // 0 stands for "no mode given": callers then skip the type check and use 0644. For example,
  // 0x41ED0000 gives 040755, a folder.
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0 || system != ZIP_OPSYS_UNIX) return 0;
  return static_cast<mode_t>(attributes >> 16);
}

std::expected<void, std::string> write_entry(zip_t* z, zip_uint64_t index, const fs::path& target, mode_t mode) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
  if (!in) return std::unexpected(std::string("The update package could not be read: ") + zip_strerror(z));
  // The file is created with its final mode, but the umask may narrow it, which the fchmod below
  // undoes.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_error("Could not write " + target.string()));
  // Holds the first failure. The later steps still run so the descriptor is always closed, but
  // they only replace a success.
  std::expected<void, std::string> outcome;
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      outcome = std::unexpected(std::string("The update package could not be read: ") + zip_file_strerror(in.get()));
      break;
    }
    if (n == 0) break;
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        outcome = std::unexpected(system_error("Could not write " + target.string()));
        break;
      }
      done += w;
    }
    // The break above leaves only the write loop; this one also ends reading.
    if (!outcome) break;
  }
  // The umask must not take the permissions the package gives.
  if (outcome && ::fchmod(fd, mode) != 0) outcome = std::unexpected(system_error("Could not write " + target.string()));
  // A close failure is reported only when nothing failed before it.
  if (::close(fd) != 0 && outcome) outcome = std::unexpected(system_error("Could not write " + target.string()));
  return outcome;
}

std::expected<void, std::string> unpack(const UpdatePackage& package, const fs::path& into) {
  zip_error_t error;
  zip_error_init(&error);
  // The source reads the file through a handle of its own, which it closes.
  const int fd = ::fcntl(package.fd(), F_DUPFD_CLOEXEC, 0);
  FILE* file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!file) {
    const std::string why = std::strerror(errno);
    // If fdopen fails the duplicate is closed here; once it succeeds, the FILE owns it.
    if (fd >= 0) ::close(fd);
    return std::unexpected("The update package could not be read: " + why);
  }
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);  // to the end
  if (!source) {
    std::fclose(file);
    return std::unexpected(std::string("The update package could not be read: ") + zip_error_strerror(&error));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  // zip_open_from_source takes the source only when it succeeds, so a failed open frees the source
  // here.
  if (!archive) {
    zip_source_free(source);
    std::string text = std::string("The update package is not a ZIP archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Raw bytes as stored, so the check sees exactly what becomes the path. A missing name becomes
    // "" and is refused.
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = raw_name ? raw_name : "";
    // One unsafe name refuses the whole package. The partly filled folder is removed by
    // install_program_package.
    if (!safe_entry_name(name)) return std::unexpected("The update package holds an unsafe name: " + name);
    const mode_t mode = unix_mode(archive.get(), index);
    // name is never empty here, since safe_entry_name refused empty names.
    const bool folder = name.back() == '/' || S_ISDIR(mode);
    // A link, device or other special type is refused, but only when Unix attributes exist.
    if (mode != 0 && !folder && !S_ISREG(mode))
      return std::unexpected("The update package holds something other than files and folders: " + name);
    const fs::path target = into / fs::path(name).relative_path();
    std::error_code ec;
    fs::create_directories(folder ? target : target.parent_path(), ec);
    if (ec) return std::unexpected("Could not create " + target.string() + ": " + ec.message());
    if (folder) continue;
    // Only the permission bits: no set-id bits from a package, and always readable by the owner.
    const mode_t permissions = mode != 0 ? ((mode & 0777) | 0600) : 0644;
    if (auto written = write_entry(archive.get(), index, target, permissions); !written) return written;
  }
  return {};
}

bool exchange(const fs::path& a, const fs::path& b) {
  // RENAME_EXCHANGE swaps the two existing paths in one step.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Puts `fresh` where `folder` is and `folder`'s content where `fresh` was: in one step where the
// file system can, else with two renames and the first undone when the second fails.
std::expected<void, std::string> swap_folders(const fs::path& fresh, const fs::path& folder) {
  if (exchange(fresh, folder)) return {};
  // Only EINVAL and ENOSYS, which can mean the exchange itself is unsupported, fall back to two
  // renames. Any other failure is reported.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(system_error("Could not replace " + folder.string()));
  const fs::path aside = fresh.string() + "-previous";
  if (::rename(folder.c_str(), aside.c_str()) != 0)
    return std::unexpected(system_error("Could not replace " + folder.string()));
  if (::rename(fresh.c_str(), folder.c_str()) != 0) {
    const std::string why = system_error("Could not replace " + folder.string());
    ::rename(aside.c_str(), folder.c_str());
    return std::unexpected(why);
  }
  ::rename(aside.c_str(), fresh.c_str());
  return {};
}

}  // namespace

ProgramFolder program_folder_of(const fs::path& program_path) {
  // For example, /opt/app/run gives folder /opt/app and executable run.
  return {program_path.parent_path(), program_path.filename().string()};
}

std::expected<InstalledProgram, std::string> install_program_package(const UpdatePackage& package,
                                                                     const ProgramFolder& where) {
  std::error_code ec;
  // fresh lies beside the program folder, with the same parent, and its name starts with
  // leftover_prefix, so remove_install_leftovers finds it.
  const fs::path fresh = where.folder.parent_path() / (leftover_prefix(where) + std::to_string(clock::now_ms()));
  struct stat folder_stat {};
  // The program folder's mode is taken now and later copied onto fresh. A missing folder fails
  // before anything is created.
  if (::stat(where.folder.c_str(), &folder_stat) != 0)
    return std::unexpected(system_error("The program folder " + where.folder.string() + " cannot be read"));
  // 0700 keeps the unpacked folder private until it gets the program folder's mode.
  if (::mkdir(fresh.c_str(), 0700) != 0) return std::unexpected(system_error("Could not create " + fresh.string()));

  auto outcome = unpack(package, fresh);
  if (outcome) {
    const fs::path program = fresh / where.executable;
    struct stat program_stat {};
    // lstat, so only a regular file named as the executable counts, never a link.
    if (::lstat(program.c_str(), &program_stat) != 0 || !S_ISREG(program_stat.st_mode))
      outcome = std::unexpected("The update package does not hold the program " + where.executable + ".");
    else if (::chmod(program.c_str(), (program_stat.st_mode & 0777) | 0755) != 0 ||
             ::chmod(fresh.c_str(), folder_stat.st_mode & 07777) != 0)
      outcome = std::unexpected(system_error("Could not prepare " + fresh.string()));
  }
  // The swap happens only after every check passed. Any failure removes fresh, so the program
  // folder is left as it was.
  if (outcome) outcome = swap_folders(fresh, where.folder);
  if (!outcome) {
    fs::remove_all(fresh, ec);
    return std::unexpected(outcome.error());
  }
  // After the swap, fresh holds the previous program folder.
  return InstalledProgram{fresh};
}

std::expected<void, std::string> undo_program_install(const ProgramFolder& where, const InstalledProgram& installed) {
  // After swapping back, installed.previous holds the new version, which is removed. A removal
  // error is ignored, and the folder keeps its prefixed name for remove_install_leftovers.
  if (auto swapped = swap_folders(installed.previous, where.folder); !swapped) return swapped;
  std::error_code ec;
  fs::remove_all(installed.previous, ec);
  return {};
}

void remove_install_leftovers(const ProgramFolder& where) {
  std::error_code ec;
  const std::string prefix = leftover_prefix(where);
  // Only the parent folder is scanned, not deeper, and a read error ends the scan.
  for (fs::directory_iterator it(where.folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code ignored;
    // An entry with the prefix that is a link is neither followed nor removed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
  }
}

}  // namespace kivo::tools
