// get_state through the web shell with 10,000 jobs listed, and what the command right after it pays.
//
// Starts the built program (web shell) in a sandbox home whose jobs.json holds finished and paused
// jobs, and times on one kept-alive loopback connection, as the page calls: get_state from the
// request's first byte to the answer's last, then a one-item add sent as soon as that answer is in.
// For reference, the same add with no get_state before it. The adds are scheduled far ahead, so no
// download starts. Prints medians and the spread of each over the rounds.
//
// Usage: get_state_bench [program] [--jobs N] [--rounds N]
// Never part of the test run; reaches nothing beyond 127.0.0.1.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "listed_jobs.h"
#include "support/program.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kivo;
using Clock = std::chrono::steady_clock;

// One kept-alive connection that reads each answer's body straight into one buffer, so that the
// client's own copying stays out of the figures as far as it can.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    body_.resize(64 << 20);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POST /invoke/<command>; the answer's body, or nothing when the exchange failed.
  std::optional<std::string_view> invoke(std::uint16_t port, const std::string& token, const std::string& command,
                                         const std::string& args) {
    if (!ok_) return std::nullopt;
    const std::string request = "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Kivo-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(args.size()) + "\r\n\r\n" + args;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    // The head, and whatever of the body came with it.
    std::size_t have = 0, head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const auto n = ::recv(fd_, body_.data() + have, 65536, 0);
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
      head_end = std::string_view(body_.data(), have).find("\r\n\r\n");
    }
    std::string head(body_.data(), head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length:");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    const std::size_t start = head_end + 4;
    if (start + length > body_.size()) return std::nullopt;
    while (have < start + length) {
      const auto n = ::recv(fd_, body_.data() + have, start + length - have, 0);
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
    }
    return std::string_view(body_.data() + start, length);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string body_;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = KIVO_PROGRAM;
  int jobs = 10'000;
  int rounds = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) jobs = std::stoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
    else program = a;
  }

  const auto made = bench::listed_home("kivo-get-state-bench", jobs);
  if (!made) return 1;
  const stdfs::path home = *made;
  const stdfs::path data = bench::data_of(home);
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"})
    stdfs::create_symlink(stdfs::path("/usr/bin") / tool, data / "bin" / tool);

  bool fine = true;
  {
    testing::Program p(home, {}, {}, program);
    const auto port = static_cast<std::uint16_t>(std::stoi(p.base().substr(p.base().rfind(':') + 1)));
    // Scheduled a year ahead: the add is listed and saved, and nothing starts.
    const std::string add =
        R"({"items":[{"url":"https://www.example.com/watch?v=dQw4w9WgXcQ","kind":"video","quality":"1080",)"
        R"("format":"mp4","title":"A fairly ordinary video title","site":"Example","startAt":4102444800000}]})";
    auto check = [&](std::optional<std::string_view> body, std::string_view begins) {
      if (body && body->starts_with(begins)) return true;
      if (fine) std::printf("unexpected answer: %.200s\n", body ? std::string(*body).c_str() : "(none)");
      fine = false;
      return false;
    };
    // Start-up settles, and the first calls' one-time costs stay out of the figures.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Connected only now: a connection that shows no token for a few seconds is dropped.
    Connection c(port);
    std::size_t size = 0;
    for (int i = 0; i < 2; ++i) {
      auto body = c.invoke(port, p.token(), "get_state", "{}");
      check(body, "{\"ok\":true,\"value\":{\"bridgePort\":");
      if (body) size = body->size();
      check(c.invoke(port, p.token(), "add_downloads", add), "{\"ok\":true");
    }
    std::vector<double> state, after, alone;
    for (int i = 0; i < rounds && fine; ++i) {
      // Apart from each other, so that one round's leftovers (the saver's writes) do not meet the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto t0 = Clock::now();
      check(c.invoke(port, p.token(), "get_state", "{}"), "{\"ok\":true,\"value\":{\"bridgePort\":");
      state.push_back(ms_since(t0));
      t0 = Clock::now();
      check(c.invoke(port, p.token(), "add_downloads", add), "{\"ok\":true");
      after.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      t0 = Clock::now();
      check(c.invoke(port, p.token(), "add_downloads", add), "{\"ok\":true");
      alone.push_back(ms_since(t0));
    }
    if (fine) {
      const auto s = spread(state), a = spread(after), b = spread(alone);
      std::printf("%d jobs listed, get_state answer %.1f MiB, %d rounds\n", jobs,
                  static_cast<double>(size) / (1 << 20), rounds);
      std::printf("get_state through the web shell: median %.1f ms (%.1f-%.1f)\n", s.median, s.low, s.high);
      std::printf("add right after it:              median %.2f ms (%.2f-%.2f)\n", a.median, a.low, a.high);
      std::printf("add on its own:                  median %.2f ms (%.2f-%.2f)\n", b.median, b.low, b.high);
    }
  }
  std::error_code ec;
  stdfs::remove_all(home, ec);
  return fine ? 0 : 1;
}
