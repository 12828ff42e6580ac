#pragma once
// The player's source of local files in the desktop shell: a loopback HTTP server (the web view
// plays media from it with byte ranges, which its custom-scheme loader cannot do). It serves
// only files that were allowed, matched exactly by path, and only regular files. Its guard: a
// Host of 127.0.0.1:PORT, then the random path token, else 403; then GET only, else 405.
//
// Threads: start once from the main thread; allow and the getters from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kivo::loopback {
class Server;
struct Request;
class Responder;
}  // namespace kivo::loopback

namespace kivo::platform::desktop {

class MediaServer {
 public:
  MediaServer();
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Listens on 127.0.0.1 at a free port; gives the port.
  std::expected<std::uint16_t, std::string> start();
  // Lets the player load exactly this path.
  void allow(const std::filesystem::path& file);
  // "http://127.0.0.1:PORT", the origin the page's policy names.
  std::string origin() const;
  // The address of a file is this followed by the percent-encoded path.
  std::string media_base() const;

 private:
  void serve(const loopback::Request& request, const loopback::Responder& responder);

  const std::string token_;
  const std::string media_path_;  // "/<token>/media"
  mutable std::mutex mutex_;
  std::set<std::string> allowed_;
  std::unique_ptr<loopback::Server> server_;  // last: stops before the members above go
};

}  // namespace kivo::platform::desktop
