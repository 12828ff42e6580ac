#include "search/search_client.h"

#include <fmt/format.h>

#include <algorithm>

namespace kivo::search {

SearchClient::SearchClient(net::ClientOptions options, std::shared_ptr<clock::TickClock> clock)
    : options_(std::move(options)), clock_(std::move(clock)) {
  // libcurl only looks at a connection's age when it is about to reuse it: a pool nobody asks
  // again would keep its connections open for good, so they are closed here.
  if (options_.max_idle.count() > 0) {
    const auto every = std::max<std::chrono::milliseconds>(options_.max_idle / 9, std::chrono::seconds(1));
    reaper_ = std::make_unique<clock::Ticker>(clock::TickerTiming{.interval = every}, [this] { close_idle(); },
                                              std::stop_token(), clock_);
  }
}

std::expected<net::Response, std::string> SearchClient::send(const net::Request& request) {
  std::unique_ptr<net::HttpClient> handle;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back().handle);
      idle_.pop_back();
    }
  }
  if (!handle) handle = std::make_unique<net::HttpClient>(options_);
  net::Request with_body = request;
  with_body.read_body = true;
  auto reply = handle->get(with_body);
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  idle_.push_back({std::move(handle), now});
  return reply;
}

std::size_t SearchClient::idle_handles() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void SearchClient::close_idle() {
  const auto now = clock_->now();
  std::vector<Idle> expired;
  {
    std::lock_guard lock(mutex_);
    std::vector<Idle> kept;
    for (auto& idle : idle_) (now - idle.since >= options_.max_idle ? expired : kept).push_back(std::move(idle));
    idle_ = std::move(kept);
  }
  // `expired` goes out of scope here, outside the lock: each handle closes its connections.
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
