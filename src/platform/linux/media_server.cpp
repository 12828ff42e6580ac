/*
 * Serves allowed local files to the web view over loopback HTTP. The constructor draws the random
 * token and builds the server with handle as its callback. start binds port 0 so the system picks
 * a free port, which origin and the Host check then use. A request gets the file, with its byte
 * range, only after the Host, token path, method, allowed path and regular-file checks all pass.
 */
#include "platform/linux/media_server.h"

#include <sys/stat.h>

#include "platform/os/random_token.h"
#include "platform/web/file_answer.h"
#include "platform/web/http_server.h"

namespace kivo::platform::desktop {
namespace {

web::Response refuse(unsigned status, std::string why) { return web::Response{.status = status, .body = std::move(why)}; }

}  // namespace

MediaServer::MediaServer()
    : token_(os::random_token()),
      server_(std::make_unique<web::HttpServer>(
          [this](const web::Request& request, web::Responder responder) { handle(request, responder); })) {}

MediaServer::~MediaServer() { server_.reset(); }

std::expected<std::uint16_t, std::string> MediaServer::start() {
  auto port = server_->start(0);
  if (!port) return std::unexpected(port.error());
  std::lock_guard lock(mutex_);
  port_ = *port;
  return *port;
}

void MediaServer::allow(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  allowed_.insert(file.string());
}

std::string MediaServer::origin() const {
  std::lock_guard lock(mutex_);
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string MediaServer::media_base() const { return origin() + "/" + token_ + "/media?path="; }

void MediaServer::handle(const web::Request& request, const web::Responder& responder) {
  std::string host;
  bool allowed = false;
  auto path = web::query_value(request.query, "path");
  {
    std::lock_guard lock(mutex_);
    // Read under the lock because start sets port_ from another thread; before start this names
    // port 0.
    host = "127.0.0.1:" + std::to_string(port_);
    allowed = path && allowed_.contains(*path);
  }
  // The Host check keeps pages of other sites, reached through a rebound DNS name, out.
  if (request.host != host || request.path != "/" + token_ + "/media") return responder.send(refuse(403, "forbidden"));
  if (request.method != "GET") return responder.send(refuse(405, "method not allowed"));
  if (!allowed) return responder.send(refuse(403, "not an allowed file"));
  struct stat st {};
  // A path allowed earlier may since have gone or become a folder; stat follows symlinks, so a
  // link to a regular file still passes.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return responder.send(refuse(404, "not found"));
  responder.send(web::file_response(*path, request.range));
}

}  // namespace kivo::platform::desktop
