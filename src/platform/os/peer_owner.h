#pragma once
// Who owns the other end of a TCP connection on this machine's loopback: the kernel keeps the
// owner's user id with every socket, so a server can tell a connection from another account.
// Any thread.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kivo::platform::os {

// An IPv4 address (host byte order) and a port.
struct Endpoint4 {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// The user id that owns the socket at `peer` connected to `local`, asked of the kernel's socket
// table (sock_diag, else /proc/net/tcp); nothing when neither knows such a socket.
std::optional<uid_t> tcp_peer_uid(Endpoint4 peer, Endpoint4 local);

// The same from /proc/net/tcp alone (what tcp_peer_uid falls back to).
std::optional<uid_t> tcp_peer_uid_from_table(Endpoint4 peer, Endpoint4 local);

// True only when the peer's socket is known and belongs to this process's user.
bool tcp_peer_is_same_user(Endpoint4 peer, Endpoint4 local);

}  // namespace kivo::platform::os
