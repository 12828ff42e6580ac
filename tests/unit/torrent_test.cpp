// Torrents: aria2c's command line, the tracker list and which entry is the result.
#include "workers/torrent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "support/temp_dir.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;
using kivo::testing::write_file;

// The job folder comes first and the link last. A limit of 0 adds no limit argument, which gives
// 19 arguments.
TEST(TorrentTest, Aria2cArgumentsWithAndWithoutASpeedLimit) {
  // The trackers are joined with commas into a single --bt-tracker argument.
  constexpr std::array<std::string_view, 2> trackers = {"udp://a.test:1337/announce", "udp://b.test:80/announce"};
  const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  const std::vector<std::string> expected = {
      "--dir=/dl/.kivo-temp/j", "--seed-time=0", "--follow-torrent=mem", "--bt-save-metadata=false",
      "--enable-dht=true", "--bt-enable-lpd=true", "--enable-peer-exchange=true", "--bt-max-peers=120",
      "--bt-tracker=udp://a.test:1337/announce,udp://b.test:80/announce", "--continue=true",
      "--check-integrity=true", "--file-allocation=none", "--max-connection-per-server=16", "--split=16", "--console-log-level=warn",
      "--summary-interval=0", "--auto-file-renaming=false", "--allow-overwrite=true", link};
  EXPECT_EQ(torrent_args("/dl/.kivo-temp/j", link, 0, trackers), expected);

  auto limited = expected;
  // A limit of 256 is written as "256K" and goes just before the link, giving 20 arguments.
  limited.insert(limited.end() - 1, "--max-overall-download-limit=256K");
  EXPECT_EQ(torrent_args("/dl/.kivo-temp/j", link, 256, trackers), limited);
  EXPECT_EQ(limited.size(), 20u);
}

TEST(TorrentTest, BuiltInTrackersAreSixUdpAnnounceAddresses) {
  // The joined built-in list must contain no spaces, because it forms a single argument.
  const std::string list = tracker_list(kBuiltInTrackers);
  EXPECT_EQ(list.find(' '), std::string::npos);
  const std::regex one(R"(udp://[a-z0-9.-]+:(\d+)/announce)");
  std::vector<std::string> ports;
  for (auto t : kBuiltInTrackers) {
    std::smatch m;
    const std::string s(t);
    ASSERT_TRUE(std::regex_match(s, m, one)) << s;
    ports.push_back(m[1]);
  }
  // Six addresses in a fixed order, checked by their ports.
  EXPECT_EQ(ports, (std::vector<std::string>{"1337", "1337", "451", "80", "6969", "6969"}));
  // Without a tracker list the built-in one is used. Index 8 is the --bt-tracker slot, the same
  // position as in the full list above.
  EXPECT_EQ(torrent_args("/t", "magnet:?x", 0)[8], "--bt-tracker=" + list);
}

// A folder counts as the sum of its files: Album has 3000 + 3000 = 6000 bytes, which beats
// big-single.flac at 5000. The .torrent and cookies.txt files are skipped despite holding 9000
// bytes each, and the 90000-byte dot files are skipped because visible entries exist.
TEST(TorrentTest, ResultIsTheLargestFinishedEntry) {
  kivo::testing::TempDir dir;
  write_file(dir / "Album" / "01.flac", std::string(3000, 'a'));
  write_file(dir / "Album" / "cd2" / "02.flac", std::string(3000, 'a'));
  write_file(dir / "big-single.flac", std::string(5000, 'a'));
  write_file(dir / "x.torrent", std::string(9000, 'a'));
  write_file(dir / "cookies.txt", std::string(9000, 'a'));
  write_file(dir / ".hidden", std::string(90000, 'a'));  // beside the torrent's own: never taken
  write_file(dir / ".kivo-save.json", std::string(90000, 'a'));
  EXPECT_EQ(torrent_result(dir.path()), dir / "Album");

  // An .aria2 control file for any entry makes the whole result absent, even though Album itself
  // is complete.
  write_file(dir / "big-single.flac.aria2", "");
  EXPECT_EQ(torrent_result(dir.path()), std::nullopt) << "a control file means unfinished";
}

// Metadata and cookies alone are not a result, and neither is a folder that does not exist.
TEST(TorrentTest, NothingButMetadataAndCookiesIsNoResult) {
  kivo::testing::TempDir dir;
  write_file(dir / "Show.torrent", "d8:announce");
  write_file(dir / "cookies.txt", "# cookies");
  EXPECT_EQ(torrent_result(dir.path()), std::nullopt);
  EXPECT_EQ(torrent_result(dir / "missing"), std::nullopt);
}

// Where the disk garbles a file written on from where it ended, what aria2c fetched of an
// unfinished torrent goes whole before it starts again (the job's own files stay); a finished
// torrent waiting for its save stays.
TEST(TorrentTest, AnUnfinishedTorrentIsDroppedAFinishedOneStays) {
  kivo::testing::TempDir dir;
  write_file(dir / "Album" / "cd2" / "02.flac", "a");
  write_file(dir / "Album.aria2", "a");
  write_file(dir / "cookies.txt", "# cookies");
  write_file(dir / ".kivo-save.json", "{}");
  // Album.aria2 marks Album as unfinished, so Album and its control file go, while cookies.txt and
  // .kivo-save.json stay. The call reports true because something was removed.
  EXPECT_TRUE(drop_unfinished_torrent(dir.path()));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"cookies.txt", ".kivo-save.json"}));
  // With nothing unfinished left, the call reports false.
  EXPECT_FALSE(drop_unfinished_torrent(dir.path())) << "nothing was left to drop";

  write_file(dir / "Album" / "01.flac", "a");
  // Album has no control file any more, so it counts as finished and is kept.
  EXPECT_FALSE(drop_unfinished_torrent(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "Album" / "01.flac")) << "a finished torrent stays";
}

// A torrent's own entry may start with a dot: it is the result when nothing else is there (saved
// with a visible name), never over an entry that does not.
TEST(TorrentTest, ResultCandidatesSkipHelperFiles) {
  kivo::testing::TempDir dir;
  // Only Movie.mkv may be a candidate: .aria2 control files, cookies files in any letter case,
  // .torrent files and dot files are all skipped.
  for (const char* name : {"Movie.mkv", "movie.mkv.aria2", "Cookies.TXT", "x.torrent", ".kivo-save.json"})
    write_file(dir / name, "x");
  EXPECT_EQ(result_candidates(dir.path()), std::vector<fs::path>{dir / "Movie.mkv"});
  fs::remove(dir / "movie.mkv.aria2");
  write_file(dir / ".hidden clip.mkv", "xx");
  // The visible 1-byte Movie.mkv beats the 2-byte hidden entry.
  EXPECT_EQ(torrent_result(dir.path()), dir / "Movie.mkv") << "a visible entry wins over a larger hidden one";
  fs::remove(dir / "Movie.mkv");
  write_file(dir / ".small.mkv", "x");
  // With no visible entry, the larger hidden one wins: 2 bytes against 1.
  EXPECT_EQ(torrent_result(dir.path()), dir / ".hidden clip.mkv") << "the largest hidden entry when nothing else";
  fs::remove(dir / ".small.mkv");
  fs::remove(dir / ".hidden clip.mkv");
  write_file(dir / "Movie.mkv", "x");

  write_file(dir / "Season 1/e1.mkv", "x");
  auto found = result_candidates(dir.path());
  // Folders are candidates too. Their order is not fixed, so the list is sorted before the
  // comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{dir / "Movie.mkv", dir / "Season 1"}));
  // A missing folder yields no candidates rather than an error.
  EXPECT_TRUE(result_candidates(dir / "missing").empty());
}

}  // namespace
}  // namespace kivo::workers
