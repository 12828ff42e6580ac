#pragma once
// The other end of a TCP connection on this machine's loopback, as the kernel's socket table tells
// of it: who owns it (the kernel keeps the owner's user id with every socket, so a server can tell
// a connection from another account), and how much it holds that its program has not read yet.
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

// The bytes the socket at `peer` connected to `local` has received and its program not yet read,
// asked of sock_diag; nothing when it knows no such socket.
std::optional<std::uint32_t> tcp_peer_unread(Endpoint4 peer, Endpoint4 local);

}  // namespace kivo::platform::os
