#include "search/search_client.h"

#include <fmt/format.h>

namespace kivo::search {

SearchClient::SearchClient(net::ClientOptions options) : options_(std::move(options)) {}

std::expected<net::Response, std::string> SearchClient::send(const net::Request& request) {
  std::unique_ptr<net::HttpClient> handle;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) handle = std::make_unique<net::HttpClient>(options_);
  net::Request with_body = request;
  with_body.read_body = true;
  auto reply = handle->get(with_body);
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(handle));
  return reply;
}

net::ClientOptions search_client_options() {
  net::ClientOptions o;
  o.user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
      "Safari/537.36";
  o.connect_timeout = std::chrono::seconds(6);
  o.total_timeout = std::chrono::seconds(12);
  o.max_idle = std::chrono::seconds(90);
  return o;
}

SearchClient& search_client() {
  static SearchClient client(search_client_options());
  return client;
}

std::expected<json::Value, std::string> json_reply(const std::expected<net::Response, std::string>& reply,
                                                   std::string_view site) {
  if (!reply) return std::unexpected(fmt::format("Could not reach {}: {}", site, reply.error()));
  if (!reply->body_error.empty()) return std::unexpected(fmt::format("Could not reach {}: {}", site, reply->body_error));
  // The request's address stays out of these texts: it holds the words searched for, and the
  // user learns nothing from it.
  if (reply->status >= 400 && reply->status <= 599)
    return std::unexpected(fmt::format("{} answered with HTTP status {}.", site, reply->status));
  auto value = json::Value::parse(reply->body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(fmt::format("The answer from {} could not be read as JSON.", site));
  return value;
}

}  // namespace kivo::search
