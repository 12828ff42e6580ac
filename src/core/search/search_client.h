#pragma once
// The one HTTP client of the site search, the related videos and the suggestions: a browser's
// User-Agent, 6 s to connect, 12 s for a whole request, idle connections kept 90 s and reused
// across searches. Requests from several threads run at once, each on a connection handle of its
// own taken from a small pool. Any thread.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "net/http_client.h"

namespace kivo::search {

class SearchClient {
 public:
  explicit SearchClient(net::ClientOptions options);
  // The request with its body read (raw bytes). Errors as net::HttpClient::get gives them.
  std::expected<net::Response, std::string> send(const net::Request& request);

 private:
  net::ClientOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<net::HttpClient>> idle_;  // handles with their open connections
};

// The settings of the shared client.
net::ClientOptions search_client_options();
// The shared client, built on first use and kept until exit.
SearchClient& search_client();

// A sent request's reply read as JSON, the way the search reads the sites' answers: no answer
// gives "Could not reach {site}: {why}"; a status from 400 to 599 or a body that is not JSON a
// description of that failure naming the site, never the request's address.
std::expected<json::Value, std::string> json_reply(const std::expected<net::Response, std::string>& reply,
                                                   std::string_view site);

}  // namespace kivo::search
