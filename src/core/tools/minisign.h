#pragma once
// Checking minisign signatures with libsodium: the public key and the signature as the update
// feed carries them (each a base64 text of the whole minisign file), both the prehashed ("ED",
// BLAKE2b-512 of the data) and the legacy ("Ed", the data itself) forms. A signature counts only
// when its key id is the key's, it verifies over the data, and its trusted comment verifies too.
// Any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kivo::tools {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the data's BLAKE2b-512 hash
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// Reads a public-key file (an untrusted comment line, then the key line), given as base64 of the
// whole file.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_file);
// Reads a signature file (four lines), given as base64 of the whole file.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file);

// Checks the first `size` bytes of the open file `fd` against the signature with the key; the
// error says what did not match. A prehashed signature is checked reading the file in pieces
// (pread); a legacy one needs the data whole and maps the file, whose pages are then the file
// system's cache, which the system can take back, not memory of the program's own.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, int fd,
                                                      std::uint64_t size);

}  // namespace kivo::tools
