#pragma once
// The player's source of local files in the desktop shell: a loopback HTTP server (the web view
// plays media from it with byte ranges, which its custom-scheme loader cannot do). It serves
// only files that were allowed, matched exactly by path, and only regular files; every request
// needs the right Host and the random path token, else 403.
//
// Threads: start once from the main thread; allow and the getters from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kivo::platform::web {
class HttpServer;
struct Request;
class Responder;
}  // namespace kivo::platform::web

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
  void handle(const web::Request& request, const web::Responder& responder);

  const std::string token_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::set<std::string> allowed_;
  std::unique_ptr<web::HttpServer> server_;  // last: stops before the members above go
};

}  // namespace kivo::platform::desktop
