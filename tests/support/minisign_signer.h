#pragma once
// A throw-away minisign key made for one test with Debian's minisign, and signatures made with
// it, both in the form the update feed carries them (base64 of the whole minisign file).
#include <glib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "support/temp_dir.h"

namespace kivo::testing {

inline std::string base64_text(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

class MinisignSigner {
 public:
  MinisignSigner() {
    run({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  }

  // The public-key file, base64.
  std::string public_key() const { return base64_text(read_file(dir_ / "key.pub")); }

  // The signature file for `data`, base64: prehashed unless `legacy`.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "a test package") const {
    const auto file = dir_ / "package";
    const auto signature = dir_ / "package.minisig";
    write_file(file, data);
    std::filesystem::remove(signature);
    std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                     "-x", signature.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run(args);
    return base64_text(read_file(signature));
  }

 private:
  static void run(const std::vector<std::string>& args) {
    platform::os::Command command;
    command.program = "minisign";
    command.args = args;
    auto child = platform::os::spawn(command);
    if (!child) throw std::runtime_error("minisign could not start: " + child.error());
    auto code = child->wait();
    if (!code || *code != 0) throw std::runtime_error("minisign failed");
  }

  TempDir dir_;
};

}  // namespace kivo::testing
