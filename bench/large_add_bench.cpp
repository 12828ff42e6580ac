// One large add_downloads through the web shell, as the page would send a long playlist or a paste
// of many links: what it raises the program's peak memory by, how long its answer takes, and how
// long the other commands sent meanwhile wait for theirs.
//
// Starts the built program (web shell) in a sandbox home with 10,000 jobs listed and an event
// stream read as fast as it comes (the page's), resets the program's peak memory to what it uses
// (/proc/PID/clear_refs), and sends one add on its own connection while another connection asks
// `take_pending` (a main command) every 20 ms. Each shape runs in a program of its own. Every add is
// scheduled a year ahead, so no download starts.
//
// Usage: large_add_bench [program]
// Never part of the test run; reaches nothing beyond 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "listed_jobs.h"
#include "support/http.h"
#include "support/program.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kivo;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Makes the peak the program's present size, so that the next peak is the add's.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The page's event stream, read and dropped as fast as it comes.
class EventReader {
 public:
  EventReader(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request =
        "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      for (ssize_t n; (n = ::recv(fd_, buffer.data(), buffer.size(), 0)) > 0;) bytes_ += static_cast<std::size_t>(n);
    });
  }
  ~EventReader() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::size_t bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// As many requests as `bytes` of arguments hold (at most `most`), each link `link_bytes` long;
// gives the arguments and the number of requests.
std::pair<std::string, int> add_args(std::size_t bytes, int most, std::size_t link_bytes) {
  std::string out = R"({"items":[)";
  int count = 0;
  for (; count < most; ++count) {
    std::string link = "https://a.test/" + std::to_string(count);
    if (link.size() < link_bytes) link += std::string(link_bytes - link.size(), 'x');
    std::string item = std::string(count ? "," : "") + R"({"url":")" + link +
                       R"(","kind":"video","quality":"best","format":"mp4","startAt":9999999999999})";
    if (out.size() + item.size() + 2 > bytes) break;
    out += item;
  }
  return {out + "]}", count};
}

struct Shape {
  const char* what;
  std::size_t bytes;
  int most;
  std::size_t link_bytes;
};

void run_shape(const std::string& program, const Shape& shape) {
  const auto made = bench::listed_home("kivo-large-add-bench", 10'000);
  if (!made) return;
  const stdfs::path home = *made;
  const auto [args, count] = add_args(shape.bytes, shape.most, shape.link_bytes);
  {
    testing::Program p(home, {}, {}, program);
    const pid_t pid = static_cast<pid_t>(p.child().pid());
    const auto port = static_cast<std::uint16_t>(std::stoi(p.base().substr(p.base().rfind(':') + 1)));
    EventReader events(port, p.token());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
    const long before = status_kib(pid, "VmRSS");
    reset_peak(pid);

    std::atomic<bool> adding{true};
    std::vector<double> waits;
    std::thread asker([&] {
      while (adding) {
        const auto t0 = Clock::now();
        testing::http_request("POST", p.base() + "/invoke/take_pending", "{}", {"X-Kivo-Token: " + p.token()});
        waits.push_back(ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto t0 = Clock::now();
    const auto answer =
        testing::http_request("POST", p.base() + "/invoke/add_downloads", args, {"X-Kivo-Token: " + p.token()}, {}, 300);
    const double took = ms_since(t0);
    adding = false;
    asker.join();
    // The saver writes jobs.json on its own thread soon after; its peak counts too.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long peak = status_kib(pid, "VmHWM");
    const long after = status_kib(pid, "VmRSS");
    std::sort(waits.begin(), waits.end());

    std::printf("%s: %d links, %.2f MiB of arguments\n", shape.what, count,
                static_cast<double>(args.size()) / (1 << 20));
    const bool ok = answer.body.starts_with("{\"ok\":true");
    std::printf("  answer %s in %.0f ms%s%.150s\n", ok ? "ok" : "refused", took, ok ? "" : ": ",
                ok ? "" : answer.body.c_str());
    std::printf("  memory: %ld MiB before, peak %+ld MiB, %+ld MiB after\n", before / 1024, (peak - before) / 1024,
                (after - before) / 1024);
    if (!waits.empty())
      std::printf("  take_pending meanwhile: %zu answered, median %.1f ms, worst %.1f ms\n", waits.size(),
                  waits[waits.size() / 2], waits.back());
    std::printf("  event stream: %.1f MiB read\n", static_cast<double>(events.bytes()) / (1 << 20));
  }
  std::error_code ec;
  stdfs::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string program = argc > 1 ? argv[1] : KIVO_PROGRAM;
  constexpr std::size_t kMost = (8 << 20) - 1024;  // the web shell's limit, less the request's head
  const Shape shapes[] = {
      {"8 MiB of short links", kMost, 1'000'000, 16},
      {"8 MiB of longer links", kMost, 1'000'000, 200},
      {"a long playlist", kMost, 5'000, 43},
  };
  for (const Shape& s : shapes) run_shape(program, s);
  return 0;
}
