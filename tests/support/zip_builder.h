#pragma once
// ZIP archives made by the tests (libzip), with Unix modes, folders and symbolic links, and the
// SHA-256 of a file as the manifest writes it.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kivo::testing {

struct ZipEntry {
  enum class Kind { file, folder, symlink };
  std::string name;  // as stored; a folder's name gets its "/" from libzip
  std::string data;  // a file's bytes, or a link's target
  std::optional<unsigned> mode;  // Unix permission bits; none: no Unix attributes at all
  Kind kind = Kind::file;
};

inline ZipEntry zip_file(std::string name, std::string data, std::optional<unsigned> mode = std::nullopt) {
  return {std::move(name), std::move(data), mode, ZipEntry::Kind::file};
}
inline ZipEntry zip_folder(std::string name) { return {std::move(name), {}, 0755, ZipEntry::Kind::folder}; }
inline ZipEntry zip_symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0777, ZipEntry::Kind::symlink};
}

// Writes the entries, in order, to a new archive at `path`.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(path.parent_path());
  if (entries.empty()) {  // libzip writes no file for an empty archive: just the end record
    write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return;
  }
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = 0;
    if (e.kind == ZipEntry::Kind::folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    const unsigned type = e.kind == ZipEntry::Kind::folder ? S_IFDIR
                          : e.kind == ZipEntry::Kind::symlink ? S_IFLNK
                                                              : S_IFREG;
    if (e.mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>((type | *e.mode) << 16));
    else
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

inline std::string sha256_of_file(const std::filesystem::path& path) { return sha256_hex(read_file(path)); }

}  // namespace kivo::testing
