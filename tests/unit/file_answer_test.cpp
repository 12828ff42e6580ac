// Local media answered by byte ranges, as a player fetches a film through the loopback server:
// every range through to its end (a player takes the end of an answer for the end of the film),
// read from the file while it is sent so that memory stays bounded, a client that leaves halfway
// holding nothing open, and a file that changes size under an answer sending nothing it does not
// hold.
#include "loopback/file_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback/server.h"
#include "support/descriptors.h"
#include "support/raw_http.h"
#include "support/resident.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::loopback {
namespace {

using testing::eventually;
using testing::RawAnswer;
using testing::RawClient;

constexpr std::uint64_t MiB = 1024 * 1024;

// The byte at `offset` of a film made by make_film: it differs from its neighbours at every
// power-of-two distance, so a stretch read from the wrong place shows.
char byte_at(std::uint64_t offset) {
  return static_cast<char>((offset ^ (offset >> 7) ^ (offset >> 15) ^ (offset >> 23)) * 31 + 7);
}

void make_film(const std::filesystem::path& file, std::uint64_t size) {
  std::ofstream out(file, std::ios::binary);
  std::string block(MiB, '\0');
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const auto length = std::min<std::uint64_t>(block.size(), size - at);
    for (std::uint64_t i = 0; i < length; ++i) block[i] = byte_at(at + i);
    out.write(block.data(), static_cast<std::streamsize>(length));
  }
}

// What a client got of an answer's body: how many bytes came, and whether each was the film's
// byte at its place from `first` on.
struct Received {
  std::uint64_t length = 0;
  bool film_bytes = true;
};

Received receive_body(RawClient& client, std::uint64_t first, std::uint64_t length) {
  Received got;
  client.read_body(length, [&](std::string_view piece) {
    for (std::size_t i = 0; i < piece.size() && got.film_bytes; ++i)
      got.film_bytes = piece[i] == byte_at(first + got.length + i);
    got.length += piece.size();
  });
  return got;
}

// The head of the next answer, and its body from `first` on: as long as the head announces, or
// `length` bytes of it.
std::pair<RawAnswer, Received> receive(RawClient& client, std::uint64_t first, std::optional<std::uint64_t> length = {}) {
  auto head = client.read_head().value_or(RawAnswer{});
  auto body = receive_body(client, first, length.value_or(RawClient::content_length(head.head)));
  return {std::move(head), body};
}

// A media server in small: one route that answers its file, ranges as the request asks.
class FileAnswerTest : public ::testing::Test {
 protected:
  FileAnswerTest()
      : server_(Guard{.host_names = {"127.0.0.1"},
                      .credential = [](const Request&) { return true; },
                      .routes = {{.method = "GET", .path = "/film", .answer = [this](const Request& request,
                                                                                       const Responder& responder) {
                                    const auto* range = request.header("Range");
                                    responder.send(file_response(film_, range ? *range : std::string()));
                                  }}}}) {
    port_ = server_.start(0).value_or(0);
  }

  std::string ask(std::string_view range) const {
    std::string request = "GET /film HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!range.empty()) request += "Range: " + std::string(range) + "\r\n";
    return request + "\r\n";
  }

  // How many descriptors this process holds on the film (the server runs in it).
  std::size_t held_on_film() const {
    const auto all = testing::descriptors(::getpid());
    const auto film = std::filesystem::canonical(film_).string();
    return std::ranges::count_if(all, [&](const auto& d) { return d.target == film; });
  }

  testing::TempDir dir_;
  std::filesystem::path film_ = dir_ / "film.mp4";
  Server server_;
  std::uint16_t port_ = 0;
};

TEST_F(FileAnswerTest, EveryRangeIsAnsweredThroughToItsEnd) {
  // Past any slice or buffer an answer could be cut at.
  constexpr std::uint64_t size = 20 * MiB + 333;
  make_film(film_, size);
  struct Case {
    std::string range;
    int status;
    std::uint64_t first, last;  // the stretch answered, for a 200 or 206
  };
  const std::string total = "/" + std::to_string(size);
  const Case cases[] = {
      {"", 200, 0, size - 1},
      {"bytes=0-", 206, 0, size - 1},
      // A seek: from a place to the end.
      {"bytes=10485763-", 206, 10485763, size - 1},
      {"bytes=1048576-11534335", 206, 1048576, 11534335},
      {"bytes=5-" + std::to_string(size + 1000), 206, 5, size - 1},
      // The index at the end of a film.
      {"bytes=-12582912", 206, size - 12582912, size - 1},
      {"bytes=-" + std::to_string(size * 2), 206, 0, size - 1},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, size - 1},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"bytes=9-3", 416, 0, 0},
      // The unit in another letter case is still bytes; a unit the server does not know is
      // ignored, and the whole file answered.
      {"Bytes=5-9", 206, 5, 9},
      {"items=0-10", 200, 0, size - 1},
      {"0-10", 200, 0, size - 1},
  };
  // One connection carries them all, one after another: each answer ends where it says.
  RawClient client(port_);
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(ask(c.range))) << c.range;
    const auto [head, body] = receive(client, c.first);
    ASSERT_EQ(head.status, c.status) << c.range << "\n" << head.head;
    if (c.status == 416) {
      EXPECT_NE(head.head.find("Content-Range: bytes */" + std::to_string(size)), std::string::npos) << head.head;
      continue;
    }
    const auto length = c.last - c.first + 1;
    EXPECT_EQ(RawClient::content_length(head.head), length) << c.range;
    EXPECT_EQ(body.length, length) << c.range;
    EXPECT_TRUE(body.film_bytes) << c.range;
    EXPECT_NE(head.head.find("Accept-Ranges: bytes"), std::string::npos) << c.range;
    if (c.status == 206) {
      EXPECT_NE(head.head.find("Content-Range: bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + total),
                std::string::npos)
          << head.head;
    }
  }
}

TEST_F(FileAnswerTest, WhatIsNoRegularFileAtTheNameIsNotFoundAndHoldsNothing) {
  // A pipe with no writer would hold an open that waits, and the server with it.
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}},
      {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
      {"a pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(film_);
    c.make(film_);
    RawClient client(port_);
    ASSERT_TRUE(client.send(ask("bytes=0-"))) << c.what;
    const auto head = client.read_head().value_or(RawAnswer{});
    EXPECT_EQ(head.status, 404) << c.what << "\n" << head.head;
  }
}

TEST_F(FileAnswerTest, AClientThatLeavesHalfwayLeavesNothingOpen) {
  make_film(film_, 48 * MiB);
  for (int round = 0; round < 3; ++round) {
    RawClient client(port_);
    ASSERT_TRUE(client.send(ask("bytes=" + std::to_string(round * MiB) + "-")));
    const auto [head, body] = receive(client, round * MiB, MiB);
    ASSERT_EQ(head.status, 206);
    ASSERT_EQ(body.length, MiB);
    if (round == 0) {
      EXPECT_EQ(held_on_film(), 1u) << "the answer reads the film from one descriptor";
    }
  }
  EXPECT_TRUE(eventually([&] { return held_on_film() == 0; })) << "the film is still held open";
  // And the server goes on answering.
  RawClient client(port_);
  ASSERT_TRUE(client.send(ask("bytes=-5")));
  const auto [head, body] = receive(client, 48 * MiB - 5);
  EXPECT_EQ(body.length, 5u);
  EXPECT_TRUE(body.film_bytes);
}

TEST_F(FileAnswerTest, AFileThatChangesSizeUnderItsAnswerSendsOnlyWhatItHolds) {
  // Far longer than what the sockets between the two ends can hold, so that the cut comes while
  // the server still has most of the answer to read.
  constexpr std::uint64_t size = 64 * MiB;
  make_film(film_, size);
  {
    RawClient client(port_);
    ASSERT_TRUE(client.send(ask("bytes=0-")));
    const auto [head, start] = receive(client, 0, MiB);
    ASSERT_EQ(RawClient::content_length(head.head), size);
    ASSERT_EQ(start.length, MiB);
    ASSERT_EQ(::truncate(film_.c_str(), 40 * MiB), 0);
    const auto rest = receive_body(client, MiB, size - MiB);
    EXPECT_EQ(MiB + rest.length, 40 * MiB) << "what the cut film no longer holds was sent";
    EXPECT_TRUE(rest.film_bytes);
    EXPECT_TRUE(client.closed_by_server()) << "a cut answer leaves its connection";
  }
  {
    // A file that grows: the answer is what was announced, and the connection carries on.
    RawClient client(port_);
    ASSERT_TRUE(client.send(ask("bytes=0-")));
    const auto [head, start] = receive(client, 0, MiB);
    ASSERT_EQ(start.length, MiB);
    std::ofstream(film_, std::ios::binary | std::ios::app) << std::string(3 * MiB, 'x');
    const auto rest = receive_body(client, MiB, 39 * MiB);
    EXPECT_EQ(MiB + rest.length, 40 * MiB);
    EXPECT_TRUE(rest.film_bytes);
    ASSERT_TRUE(client.send(ask("bytes=-4")));
    auto after = client.read_answer().value_or(RawAnswer{});
    EXPECT_EQ(after.body, "xxxx");
    EXPECT_NE(after.head.find("/" + std::to_string(43 * MiB)), std::string::npos) << after.head;
  }
}

TEST_F(FileAnswerTest, MemoryStaysBoundedServingATwoGigabyteFileByRanges) {
  // Sparse: the disk holds none of it, the server reads every byte.
  constexpr std::uint64_t size = 2048 * MiB;
  {
    const int fd = ::open(film_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  const long before = testing::resident_kib(::getpid());
  std::atomic<long> most{before};
  // Several players at once, each reading a long range to its end.
  const std::vector<std::pair<std::string, std::uint64_t>> ranges = {
      {"bytes=0-", size}, {"bytes=1073741824-", size - 1073741824}, {"bytes=-805306368", 805306368}};
  std::vector<std::uint64_t> received(ranges.size());
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    players.emplace_back([&, i] {
      RawClient client(port_);
      if (!client.send(ask(ranges[i].first))) return;
      if (!client.read_head()) return;
      std::uint64_t since = 0;
      received[i] = client.read_body(ranges[i].second, [&](std::string_view piece) {
        since += piece.size();
        if (since < 16 * MiB) return;
        since = 0;
        const long now = testing::resident_kib(::getpid());
        for (long seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
      });
    });
  for (auto& player : players) player.join();
  for (std::size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ(received[i], ranges[i].second) << ranges[i].first;
  EXPECT_LT(most - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << most << " KiB";
}

}  // namespace
}  // namespace kivo::loopback
