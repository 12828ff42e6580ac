// The program's updater against a TLS stand-in of the maker's server: how large a package it takes,
// where it keeps the package (a file of the package folder, gone once it is refused) and which
// version a signature must name.
#include "tools/app_updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>

#include "support/file_server.h"
#include "support/minisign_signer.h"
#include "support/stored_package.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::tools {
namespace {

using json::Value;
using namespace kivo::testing;

// The trusted comment of a release signed as `version`.
std::string release_comment(const std::string& version) {
  return "timestamp:1767348000\tfile:kivo-" + version + ".zip\tversion:" + version;
}

class AppUpdaterTest : public ::testing::Test {
 protected:
  AppUpdater updater(std::uint64_t largest = kLargestUpdatePackage) {
    UpdaterSettings settings{server.url("/update/latest.json", "localhost"), signer.public_key(), packages.path(),
                             server.ca_file(), largest};
    auto built = AppUpdater::build(settings, "1.0.18", "kivo-test/1");
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }
  UpdateOffer offer(const std::string& version, const std::string& signature) const {
    return {version, std::nullopt, server.url("/update/package.zip", "localhost"), signature};
  }
  // The bytes the server wrote for the package before the client hung up.
  std::uint64_t server_wrote() const {
    std::uint64_t sent = 0;
    eventually(
        [&] {
          for (const auto& request : server.log())
            if (request.contains("sent")) {
              sent = request["sent"].get<std::uint64_t>();
              return true;
            }
          return false;
        },
        std::chrono::seconds(40));
    return sent;
  }

  // What the updater holds open in the package folder, and what lies there by name.
  std::vector<std::string> left_in_package_folder() const {
    auto left = open_files_in(packages.path());
    for (const auto& entry : std::filesystem::directory_iterator(packages.path()))
      left.push_back(entry.path().string());
    return left;
  }

  FileServer server{FileServer::Scheme::https};
  MinisignSigner signer;
  TempDir packages;
};

TEST_F(AppUpdaterTest, APackageLargerThanTheLimitIsRefusedBeforeOrWhileItStreams) {
  constexpr std::uint64_t kEndless = std::uint64_t{256} << 20;
  const std::string package(4096, 'p');
  struct Case {
    const char* what;
    Value route;
    std::uint64_t largest;
    bool accepted;
  } cases[] = {
      {"announces 1.2 GB", {{"endless", kEndless}, {"claim", "1288490189"}}, kLargestUpdatePackage, false},
      {"streams without a length", {{"endless", kEndless}, {"nolength", true}}, 1u << 20, false},
      {"streams in chunks", {{"endless", kEndless}, {"chunked", true}}, 1u << 20, false},
      {"exactly the limit", {{"body", package}}, package.size(), true},
      {"one byte over the limit", {{"body", package}}, package.size() - 1, false},
  };
  for (auto& c : cases) {
    c.route["path"] = "/update/package.zip";
    server.routes(Value::array({c.route}));
    std::uint64_t received = 0;
    auto got = updater(c.largest).download(offer("1.0.19", signer.sign(package, false, release_comment("1.0.19"))),
                                           [&](std::uint64_t piece, auto) { received += piece; });
    EXPECT_LE(received, c.largest) << c.what;
    if (c.accepted) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(package_bytes(*got), package);
      continue;
    }
    EXPECT_EQ(left_in_package_folder(), std::vector<std::string>{}) << c.what << ": the refused package is gone";
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), fmt::format("The update package is larger than {} bytes: {}", c.largest,
                                       server.url("/update/package.zip", "localhost")))
        << c.what;
    if (c.route.contains("endless")) {
      const auto written = server_wrote();
      std::cout << "[ hostile  ] " << c.what << ": the updater held " << received << " bytes, the server wrote "
                << written << " before the hang-up\n";
      EXPECT_LT(written, kEndless / 4) << c.what << ": the updater stopped early";
    }
  }
}

// An older signed package offered as a newer version would otherwise pass: the signed comment
// names the version, and only a version above the running one is taken.
TEST_F(AppUpdaterTest, TheSignatureMustNameTheOfferedNewerVersion) {
  const std::string package = "the program, some release";
  server.routes(Value::array({{{"path", "/update/package.zip"}, {"body", package}}}));
  struct Case {
    const char* what;
    std::string offered, comment;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the offered version", "1.0.19", release_comment("1.0.19"), ""},
      {"fields split by blanks", "1.0.19", "version:1.0.19 file:kivo.zip", ""},
      {"an older release offered as 9.9.9", "9.9.9", release_comment("1.0.17"),
       "The update package's signature does not name version 9.9.9."},
      {"a comment naming no version", "1.0.19", "a test package",
       "The update package's signature does not name version 1.0.19."},
      {"a version that only begins the same", "1.0.19", release_comment("1.0.190"),
       "The update package's signature does not name version 1.0.19."},
      {"the running version", "1.0.18", release_comment("1.0.18"),
       "The update package (version 1.0.18) is not newer than this program."},
      {"an older version", "1.0.2", release_comment("1.0.2"),
       "The update package (version 1.0.2) is not newer than this program."},
  };
  for (const auto& c : cases) {
    auto got = updater().download(offer(c.offered, signer.sign(package, false, c.comment)), {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(package_bytes(*got), package);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
      EXPECT_EQ(left_in_package_folder(), std::vector<std::string>{}) << c.what;
    }
  }
}

// The package goes to a file of the package folder as it arrives, never into memory whole; the
// file has no name, so whatever ends the download (a refusal, a cut connection, a bad signature,
// the package dropped after its install) leaves nothing a later check could take up.
TEST_F(AppUpdaterTest, ThePackageIsStoredInThePackageFolderAndGoesWithItsHandle) {
  const std::string package(256 << 10, 'p');
  const std::string signature = signer.sign(package, false, release_comment("1.0.19"));
  server.routes(Value::array({{{"path", "/update/package.zip"}, {"body", package}, {"piece", 16384}}}));
  std::vector<std::string> held_while_arriving;
  auto got = updater().download(offer("1.0.19", signature), [&](std::uint64_t, auto) {
    if (held_while_arriving.empty()) held_while_arriving = open_files_in(packages.path());
  });
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(held_while_arriving.size(), 1u) << "one file, in the package folder, from the first piece on";
  EXPECT_TRUE(held_while_arriving[0].ends_with(" (deleted)")) << held_while_arriving[0] << ": it has no name";
  EXPECT_EQ(package_bytes(*got), package);
  for (const auto& entry : std::filesystem::directory_iterator(packages.path()))
    ADD_FAILURE() << "a package file by name: " << entry.path();
  *got = UpdatePackage();
  EXPECT_EQ(left_in_package_folder(), std::vector<std::string>{}) << "gone with its handle";

  server.routes(Value::array({{{"path", "/update/package.zip"}, {"body", package}, {"cut", 100000}}}));
  auto cut = updater().download(offer("1.0.19", signature), {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(left_in_package_folder(), std::vector<std::string>{}) << "a partial package: " << cut.error();

  const auto missing = packages / "gone";
  UpdaterSettings settings{server.url("/update/latest.json", "localhost"), signer.public_key(), missing,
                           server.ca_file()};
  auto nowhere = AppUpdater::build(settings, "1.0.18", "kivo-test/1")->download(offer("1.0.19", signature), {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(),
            "The update package could not be stored in " + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace kivo::tools
