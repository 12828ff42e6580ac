#pragma once
// A blocking loopback HTTP client that sends requests byte for byte as the test writes them and
// reads answers off the socket, for what a full client would not send (a forged Host, no Host,
// a bad request line) or would hide (the connection closing). Every read gives up after a few
// seconds so a fault fails the test instead of hanging it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/waiting.h"
#include "text/ascii.h"

namespace kivo::testing {

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{.tv_sec = kStateDeadline.count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view text) {
    while (!text.empty()) {
      auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The unread text up to and including `marker`; nothing on time-out or end of stream.
  std::optional<std::string> read_until(std::string_view marker) {
    while (true) {
      if (auto at = buffered_.find(marker); at != std::string::npos) {
        auto text = buffered_.substr(0, at + marker.size());
        buffered_.erase(0, at + marker.size());
        return text;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<RawAnswer> read_answer() {
    auto answer = read_head();
    if (!answer) return std::nullopt;
    const auto length = content_length(answer->head);
    if (read_body(length, [&](std::string_view piece) { answer->body.append(piece); }) < length) return std::nullopt;
    return answer;
  }

  // The status and head of the next answer, its body left unread (for a body too long to hold).
  std::optional<RawAnswer> read_head() {
    auto head = read_until("\r\n\r\n");
    if (!head || head->size() < 12) return std::nullopt;
    return RawAnswer{.status = std::atoi(head->c_str() + 9), .head = *head};
  }

  // The Content-Length a head announces; 0 without one.
  static std::uint64_t content_length(std::string_view head) {
    const auto lower = text::ascii_lower(head);
    const auto at = lower.find("content-length:");
    return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
  }

  // Hands the next `length` bytes to `take` piece by piece as they come; gives how many it handed
  // over, fewer when the connection ended (or a read timed out) first.
  std::uint64_t read_body(std::uint64_t length, const std::function<void(std::string_view)>& take) {
    std::uint64_t handed = 0;
    while (handed < length) {
      if (buffered_.empty() && !fill()) break;
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(buffered_.size(), length - handed));
      take(std::string_view(buffered_).substr(0, piece));
      buffered_.erase(0, piece);
      handed += piece;
    }
    return handed;
  }

  // True once the server closed the connection (after anything it still sent). A close with the
  // client's request still unread reaches the client as a reset.
  bool closed_by_server() {
    while (fill()) buffered_.clear();
    return last_read_ == 0 || last_errno_ == ECONNRESET;
  }

 private:
  bool fill() {
    char chunk[16384];
    last_read_ = ::recv(fd_, chunk, sizeof chunk, 0);
    last_errno_ = last_read_ < 0 ? errno : 0;
    if (last_read_ <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(last_read_));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  ssize_t last_read_ = -1;
  int last_errno_ = 0;
  std::string buffered_;
};

}  // namespace kivo::testing
