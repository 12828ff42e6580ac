/*
 * Tests minisign checking of update packages, using a test signer's keys and signatures in both
 * the prehashed and the legacy form, and the exact message given for each kind of refusal. `check`
 * mirrors the updater's order: it parses the key, then the signature, and returns the first parse
 * error it meets. Only then does it store the data in a temporary file and verify it through that
 * file's descriptor and size. `with_line` builds damaged signatures by decoding the base64
 * signature file, replacing one of its lines and encoding the result again. A last test makes sure
 * the built-in update key parses.
 */
#include "tools/minisign.h"

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "support/minisign_signer.h"
#include "support/stored_package.h"
#include "support/temp_dir.h"

namespace kivo::tools {
namespace {

using testing::base64_text;
using testing::MinisignSigner;

// Ends in a newline, so its length is 31 bytes; the large case below builds on it.
const std::string kPackage = "the new program, byte for byte\n";

// The signature checked over `data` as the updater checks a package: from the file it is stored in.
std::expected<void, std::string> check(const std::string& key, const std::string& signature, const std::string& data) {
  // The key is parsed before the signature, so when both are bad the key's message is the one
  // returned.
  auto parsed_key = parse_minisign_key(key);
  if (!parsed_key) return std::unexpected(parsed_key.error());
  auto parsed_signature = parse_minisign_signature(signature);
  if (!parsed_signature) return std::unexpected(parsed_signature.error());
  // The folder lives only for this call; the package is written there so verification reads it
  // from a real file, as an update would be read.
  const testing::TempDir folder;
  const auto package = testing::stored_package(folder.path(), data);
  // Verification gets the descriptor and the byte count rather than the bytes themselves.
  return verify_minisign_file(*parsed_key, *parsed_signature, package.fd(), package.size());
}

// Swaps one base64 line of a signature file for another text.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  // GLib allocates the decoded buffer; it is copied into a string and freed at once.
  gsize length = 0;
  guchar* raw = g_base64_decode(signature.c_str(), &length);
  std::string file(reinterpret_cast<char*>(raw), length);
  g_free(raw);
  std::vector<std::string> lines;
  // Splits on '\n' without keeping an empty last piece: "a\nb\n" gives "a" and "b", and a final
  // line without '\n' is still kept.
  for (std::size_t start = 0; start < file.size();) {
    auto end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end == std::string::npos ? file.size() : end + 1;
  }
  // Throws if the file has fewer lines than `index` needs; index 1 is the signature line and index
  // 2 the trusted comment.
  lines.at(index) = line;
  std::string out;
  // Every line, the last one included, is written back with a trailing '\n' before encoding.
  for (const auto& l : lines) out += l + "\n";
  return base64_text(out);
}

TEST(Minisign, SignaturesOfDebiansMinisignAreCheckedInBothForms) {
  const MinisignSigner signer;
  const MinisignSigner stranger;
  const std::string prehashed = signer.sign(kPackage);
  // Passing true asks the signer for the legacy form instead of the prehashed one.
  const std::string legacy = signer.sign(kPackage, true);
  // Longer than one piece of the hash's reading, and not a whole number of pieces.
  const std::string large = std::string(3 << 20, 'p') + kPackage;
  // 3 << 20 is 3145728 bytes, plus the 31 of kPackage, giving 3145759 bytes in all.
  const std::string large_prehashed = signer.sign(large);
  const std::string large_legacy = signer.sign(large, true);
  struct Case {
    const char* what;
    std::string key, signature, data;
    std::string error;  // empty: accepted
  } cases[] = {
      {"prehashed", signer.public_key(), prehashed, kPackage, ""},
      {"legacy", signer.public_key(), legacy, kPackage, ""},
      {"an empty package", signer.public_key(), signer.sign(""), "", ""},
      {"an empty legacy package", signer.public_key(), signer.sign("", true), "", ""},
      {"a large package", signer.public_key(), large_prehashed, large, ""},
      {"a large legacy package", signer.public_key(), large_legacy, large, ""},
      {"a large package changed in its last piece", signer.public_key(), large_prehashed, large + "!",
       "The update package does not match its signature."},
      {"a large legacy package changed in its last piece", signer.public_key(), large_legacy, large + "!",
       "The update package does not match its signature."},
      {"another key", stranger.public_key(), prehashed, kPackage,
       "The update package was signed with another key than the program trusts."},
      {"tampered package", signer.public_key(), prehashed, kPackage + "!",
       "The update package does not match its signature."},
      {"tampered legacy package", signer.public_key(), legacy, "x" + kPackage,
       "The update package does not match its signature."},
      {"a changed trusted comment", signer.public_key(), with_line(prehashed, 2, "trusted comment: version 9.9.9"),
       kPackage, "The trusted comment of the update signature does not match it."},
      {"a signature of other data", signer.public_key(), signer.sign("other"), kPackage,
       "The update package does not match its signature."},
      {"not base64", signer.public_key(), "%%%", kPackage, "The update signature is not valid base64."},
      {"not a signature file", signer.public_key(), base64_text("hello\n"), kPackage,
       "The update signature could not be read."},
      {"a short signature line", signer.public_key(), with_line(prehashed, 1, "RUQ="), kPackage,
       "The update signature could not be read."},
      {"an unknown algorithm", signer.public_key(),
       with_line(prehashed, 1, base64_text("XX" + std::string(72, 'a'))), kPackage,
       "The update signature uses an unknown algorithm."},
      {"a key that is no key", base64_text("untrusted comment: x\nAAAA\n"), prehashed, kPackage,
       "The update key is not a minisign public key."},
  };
  // Cases with an empty error must be accepted. Any other case must fail with exactly that
  // message; a wrong acceptance shows up as the text "accepted".
  for (const auto& c : cases) {
    auto outcome = check(c.key, c.signature, c.data);
    if (c.error.empty())
      EXPECT_TRUE(outcome.has_value()) << c.what << ": " << (outcome ? "" : outcome.error());
    else
      EXPECT_EQ(outcome ? "accepted" : outcome.error(), c.error) << c.what;
  }
}

// Guards the key compiled into the program, which every real update check depends on.
TEST(Minisign, TheConfiguredKeyIsAMinisignPublicKey) {
  EXPECT_TRUE(parse_minisign_key(app::kDefaultUpdatePubkey).has_value());
}

}  // namespace
}  // namespace kivo::tools
