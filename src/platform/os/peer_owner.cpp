/*
 * Finds which user owns a loopback IPv4 TCP socket, and how many bytes it has received but not yet
 * read, by asking the kernel's sock_diag netlink interface for one exact four-value match. For the
 * user id it falls back to parsing /proc/net/tcp. The lookup is always made from the peer's side:
 * the peer is the source and the local end the destination. tcp_peer_is_same_user compares the id
 * found with the effective user id.
 */
#include "platform/os/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/os/file_io.h"
#include "platform/os/process.h"

namespace kivo::platform::os {
namespace {

// Far more than the table of a machine with a hundred thousand connections.
constexpr std::size_t kMostTableBytes = 64u << 20;

// One exact lookup: the kernel answers with the one socket whose four values match.
std::optional<inet_diag_msg> ask_sock_diag(Endpoint4 peer, Endpoint4 local) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  // A one-second receive timeout keeps a kernel that never answers from hanging the caller; a
  // failed setsockopt is not treated as an error.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All bits set asks for the socket in any TCP state.
  message.request.idiag_states = ~0u;
  // The inet_diag id holds ports and addresses in network byte order, while Endpoint4 holds them
  // in host order.
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(local.port);
  message.request.id.idiag_src[0] = htonl(peer.address);
  message.request.id.idiag_dst[0] = htonl(local.address);
  // No cookie, so the kernel matches on the addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  if (got <= 0) return std::nullopt;
  auto size = static_cast<unsigned>(got);
  // The request carries no dump flag, so the first header that is not a socket entry means no
  // match.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, size); h = NLMSG_NEXT(h, size)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end: no such socket
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The four values are checked again, so a reply for any other socket is never taken.
    if (ntohs(found->id.idiag_sport) == peer.port && ntohs(found->id.idiag_dport) == local.port &&
        found->id.idiag_src[0] == htonl(peer.address) && found->id.idiag_dst[0] == htonl(local.address))
      return *found;
  }
  return std::nullopt;
}

// The same answer from the text table: "sl local rem st ... uid ...", addresses as the kernel's
// 32-bit value in hexadecimal, ports in hexadecimal.
}  // namespace

std::optional<uid_t> tcp_peer_uid_from_table(Endpoint4 peer, Endpoint4 local) {
  auto text = read_file("/proc/net/tcp", kMostTableBytes);
  if (!text) return std::nullopt;
  std::istringstream table(std::move(*text));
  char want_local[32], want_remote[32];
  std::snprintf(want_local, sizeof want_local, "%08X:%04X", htonl(peer.address), peer.port);
  std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", htonl(local.address), local.port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char sl[16], own[64], remote[64], state[8], queues[40], timer[40], retransmits[16];
    unsigned long uid = 0;
    // The uid is the eighth column; a line that yields fewer fields is skipped rather than ending
    // the search.
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, own, remote, state, queues, timer,
                    retransmits, &uid) != 8)
      continue;
    if (std::strcmp(own, want_local) == 0 && std::strcmp(remote, want_remote) == 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(Endpoint4 peer, Endpoint4 local) {
  if (auto found = ask_sock_diag(peer, local)) return found->idiag_uid;
  return tcp_peer_uid_from_table(peer, local);
}

std::optional<std::uint32_t> tcp_peer_unread(Endpoint4 peer, Endpoint4 local) {
  // There is no table fallback here, so nothing comes back whenever sock_diag cannot be asked.
  if (auto found = ask_sock_diag(peer, local)) return found->idiag_rqueue;
  return std::nullopt;
}

bool tcp_peer_is_same_user(Endpoint4 peer, Endpoint4 local) {
  auto uid = tcp_peer_uid(peer, local);
  // A socket found by neither source counts as another user's.
  return uid && *uid == ::geteuid();
}

}  // namespace kivo::platform::os
