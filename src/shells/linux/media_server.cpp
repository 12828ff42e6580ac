/*
 * Serves allowed local files over loopback HTTP. The constructor draws a random token, builds the
 * secret path "/<token>/media" from it and sets up a server whose guard accepts only that path and
 * routes GET on it to serve(). serve() reads the "path" query value, checks it against the allowed
 * set under the mutex and answers with the file, passing any Range header on. origin() and
 * media_base() depend on the port, so they are meaningful only after start().
 */
#include "shells/linux/media_server.h"


#include "loopback/file_answer.h"
#include "loopback/server.h"
#include "platform/os/random_token.h"

namespace kivo::platform::desktop {
namespace {

// A plain-text refusal whose body says why it was refused.
loopback::Response refuse(unsigned status, std::string why) {
  return loopback::Response{.status = status, .body = std::move(why)};
}

}  // namespace

// Members initialise in declaration order: token_, then media_path_ built from it, then the
// server, whose lambdas capture `this` and read media_path_ on each request.
MediaServer::MediaServer()
    : token_(os::random_token()),
      media_path_("/" + token_ + "/media"),
      server_(std::make_unique<loopback::Server>(
          loopback::Guard{
              .host_names = {"127.0.0.1"},
              .credential = [this](const loopback::Request& request) {
                // A request passes only when its path is exactly media_path_.
                return loopback::same_secret(request.path, media_path_);
              },
              .routes = {{.method = "GET",
                          .path = media_path_,
                          .answer = [this](const loopback::Request& request,
                                           const loopback::Responder& responder) { serve(request, responder); }}},
              .wrong_method = refuse(405, "method not allowed"),
          },
          loopback::ServerOptions{.name = "media server"})) {}

// Stops the server first, so no request can reach serve() while allowed_ and mutex_ are being
// destroyed.
MediaServer::~MediaServer() { server_.reset(); }

// Port 0 lets the system pick a free port.
std::expected<std::uint16_t, std::string> MediaServer::start() { return server_->start(0); }

void MediaServer::allow(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // Stored as the path's string with no normalisation, so "/a/../b" and "/b" are different
  // entries.
  allowed_.insert(file.string());
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::string MediaServer::media_base() const { return origin() + media_path_ + "?path="; }

void MediaServer::serve(const loopback::Request& request, const loopback::Responder& responder) {
  auto path = loopback::query_value(request.query, "path");
  bool allowed = false;
  {
    std::lock_guard lock(mutex_);
    // A request without a path query value is refused, just like one with a path that was never
    // allowed.
    allowed = path && allowed_.contains(*path);
  }
  if (!allowed) return responder.send(refuse(403, "not an allowed file"));
  const auto* range = request.header("Range");
  // An empty string stands for a request that had no Range header.
  responder.send(loopback::file_response(*path, range ? *range : std::string()));
}

}  // namespace kivo::platform::desktop
