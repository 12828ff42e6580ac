// The owner of a loopback connection's other end, and what it has not read, from the kernel's
// socket tables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "platform/os/peer_owner.h"
#include "platform/os/process.h"
#include "support/waiting.h"

namespace kivo::platform::os {
namespace {

Endpoint4 endpoint_of(const sockaddr_in& a) { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 4) != 0) std::abort();
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  }
  // Accepts one connection; the peer's and our own end.
  std::pair<Endpoint4, Endpoint4> accept_one(UniqueFd& kept) {
    sockaddr_in peer{}, local{};
    socklen_t size = sizeof peer;
    kept = UniqueFd(::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    size = sizeof local;
    ::getsockname(kept.get(), reinterpret_cast<sockaddr*>(&local), &size);
    return {endpoint_of(peer), endpoint_of(local)};
  }
};

// A connection of this process's own to `listener`: both sockets, and its two ends as the server
// sees them.
struct Connection {
  explicit Connection(Listener& listener) {
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address) != 0) std::abort();
    std::tie(peer, local) = listener.accept_one(served);
  }
  UniqueFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd served;
  Endpoint4 peer, local;
};

TEST(PeerOwner, OwnConnectionIsOurs) {
  Listener listener;
  Connection connection(listener);
  const auto [peer, local] = std::pair(connection.peer, connection.local);
  EXPECT_EQ(tcp_peer_uid(peer, local), ::geteuid());
  EXPECT_EQ(tcp_peer_uid_from_table(peer, local), ::geteuid());
  EXPECT_TRUE(tcp_peer_is_same_user(peer, local));
  // No such connection: nothing, and so not ours.
  Endpoint4 nobody{peer.address, static_cast<std::uint16_t>(peer.port ^ 1)};
  EXPECT_EQ(tcp_peer_uid(nobody, local), std::nullopt);
  EXPECT_FALSE(tcp_peer_is_same_user(nobody, local));
}

// What the other end has received and not read, byte for byte as its program reads.
TEST(PeerOwner, TellsWhatThePeerHasNotReadYet) {
  Listener listener;
  Connection connection(listener);
  const auto [peer, local] = std::pair(connection.peer, connection.local);
  EXPECT_EQ(tcp_peer_unread(peer, local), 0u);
  const std::string sent(1000, 'x');
  ASSERT_EQ(::send(connection.served.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  EXPECT_TRUE(testing::eventually([&] { return tcp_peer_unread(peer, local) == 1000u; }));
  char some[300];
  ASSERT_EQ(::recv(connection.client.get(), some, sizeof some, 0), 300);
  EXPECT_EQ(tcp_peer_unread(peer, local), 700u);
  Endpoint4 nobody{peer.address, static_cast<std::uint16_t>(peer.port ^ 1)};
  EXPECT_EQ(tcp_peer_unread(nobody, local), std::nullopt);
}

TEST(PeerOwner, AnotherUsersConnectionIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Listener listener;
  const uid_t other = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address) != 0) ::_exit(3);
    char c;
    (void)::read(fd, &c, 1);  // holds the connection until the test closes its end
    ::_exit(0);
  }
  UniqueFd served;
  auto [peer, local] = listener.accept_one(served);
  EXPECT_EQ(tcp_peer_uid(peer, local), other);
  EXPECT_EQ(tcp_peer_uid_from_table(peer, local), other);
  EXPECT_FALSE(tcp_peer_is_same_user(peer, local));
  served.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kivo::platform::os
