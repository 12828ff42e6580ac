/*
 * Parses minisign key and signature files, each given as base64 of the whole file, so every key or
 * signature line is base64-decoded twice: once as part of the file, then on its own.
 * verify_minisign_file first checks that the key ids match. It then either maps the file (legacy)
 * or hashes it in pread pieces (prehashed). Last, verify_signed checks the data signature and then
 * the global signature over the signature bytes plus the trusted comment.
 */
#include "tools/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kivo::tools {
namespace {

// sodium_init runs once per process through a function-local static. A failed start is remembered
// and reported on every later call.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Drops trailing CR, blanks and tabs, so CRLF files and trailing spaces read the same.
std::string trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return std::string(line);
}

std::expected<std::string, std::string> base64_bytes(std::string_view text, std::string_view what) {
  // A buffer the size of the text is enough, since base64 decodes to fewer bytes than it has
  // characters. Blanks and line breaks are skipped. The end check refuses text whose decoding
  // stopped before its last character.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(std::string(what) + " is not valid base64.");
  out.resize(length);
  return out;
}

// Example: "a\n\n" gives "a" and "", and the trailing empty line is then dropped, leaving one
// line. A final newline never adds a line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Copies exactly N bytes. Every caller has already checked that the decoded text is long enough
// for this.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

// A detached Ed25519 check with libsodium, where a result of 0 means the signature is valid.
bool verify(const std::array<std::uint8_t, 64>& sig, std::string_view message, const MinisignKey& key) {
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.public_key.data()) == 0;
}

// The BLAKE2b-512 hash a prehashed signature covers, fed in pieces.
class Blake2b {
 public:
  // Unkeyed, with a 64-byte output.
  Blake2b() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  void add(std::string_view bytes) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string finish() {
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state_, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
    return hash;
  }

 private:
  crypto_generichash_state state_;
};

// Whether the signature can be checked with the key at all: the library is ready and the
// signature names the key. Checked before any data is read.
std::expected<void, std::string> checkable(const MinisignKey& key, const MinisignSignature& sig) {
  if (!sodium_ready()) return std::unexpected(std::string("The signature library could not start."));
  // Compared before any data is read, so a package signed with a foreign key gets its own message.
  if (sig.key_id != key.key_id)
    return std::unexpected(std::string("The update package was signed with another key than the program trusts."));
  return {};
}

// The signature over `message` (the data itself, or its hash for a prehashed signature), then
// the trusted comment's.
std::expected<void, std::string> verify_signed(const MinisignKey& key, const MinisignSignature& sig,
                                               std::string_view message) {
  if (!verify(sig.signature, message, key))
    return std::unexpected(std::string("The update package does not match its signature."));
  // The global signature covers the 64 raw signature bytes followed by the trusted comment's text.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (!verify(sig.global_signature, signed_comment, key))
    return std::unexpected(std::string("The trusted comment of the update signature does not match it."));
  return {};
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_file) {
  constexpr std::string_view kBad = "The update key is not a minisign public key.";
  auto file = base64_bytes(base64_file, "The update key");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  // Exactly two lines must remain after trailing empty lines are dropped.
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::unexpected(std::string(kBad));
  auto raw = base64_bytes(lines[1], "The update key");
  // The decoded key line is "Ed", then an 8-byte key id, then a 32-byte public key: 2 + 8 + 32 =
  // 42 bytes.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return std::unexpected(std::string(kBad));
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file) {
  constexpr std::string_view kBad = "The update signature could not be read.";
  auto file = base64_bytes(base64_file, "The update signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string(kBad));
  auto raw = base64_bytes(lines[1], "The update signature");
  auto global = base64_bytes(lines[3], "The update signature");
  // The signature line is 2 algorithm bytes, an 8-byte key id and a 64-byte signature, 74 in all.
  // The global line is the 64-byte signature alone.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::unexpected(std::string(kBad));
  MinisignSignature sig;
  // "ED" marks the prehashed form and "Ed" the legacy one; any other start is refused.
  if (raw->starts_with("ED"))
    sig.prehashed = true;
  else if (!raw->starts_with("Ed"))
    return std::unexpected(std::string("The update signature uses an unknown algorithm."));
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // lines_of has already trimmed trailing blanks, so the comment is verified without them.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  copy_into(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, int fd,
                                                      std::uint64_t size) {
  if (auto ready = checkable(key, sig); !ready) return ready;
  // Reads errno when called, so it has to be called straight after the call that failed.
  const auto unreadable = [] {
    return std::unexpected("The update package could not be read: " + std::string(std::strerror(errno)));
  };
  if (!sig.prehashed) {
    // A zero-length mmap fails, so empty data is verified as an empty message instead.
    if (size == 0) return verify_signed(key, sig, {});
    // A private, read-only mapping. The madvise result is ignored, since it is only a hint.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return unreadable();
    (void)::madvise(mapped, size, MADV_SEQUENTIAL);
    auto verified = verify_signed(key, sig, std::string_view(static_cast<const char*>(mapped), size));
    ::munmap(mapped, size);
    return verified;
  }
  Blake2b hash;
  // A 1 MiB buffer. Each read is capped at the bytes still due, so nothing past `size` is ever
  // hashed.
  std::vector<char> buffer(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < size;) {
    const ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - at),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable();
    // An end of file before `size` bytes counts as a read error. Setting EIO gives the message a
    // reason.
    if (n == 0) {
      errno = EIO;  // shorter than what was written to it
      return unreadable();
    }
    hash.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return verify_signed(key, sig, hash.finish());
}

}  // namespace kivo::tools
