#pragma once
// What a process holds open, as /proc tells it: each descriptor's target ("socket:[INODE]",
// "pipe:[INODE]", a file's path) and whether it is close-on-exec; and which sockets of this
// network namespace listen or belong to a port.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kivo::testing {

struct Descriptor {
  int fd = -1;
  std::string target;
  bool close_on_exec = false;
};

// Every descriptor `pid` holds; empty when the process is gone or not ours to look at.
inline std::vector<Descriptor> descriptors(pid_t pid) {
  std::vector<Descriptor> out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    Descriptor d;
    d.fd = std::stoi(it->path().filename().string());
    std::error_code link_ec;
    d.target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec) continue;  // closed meanwhile
    std::ifstream info(proc / "fdinfo" / it->path().filename());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("flags:")) d.close_on_exec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    out.push_back(std::move(d));
  }
  return out;
}

namespace detail {

// The rows of one of the kernel's socket tables, split into their fields, the header left out.
inline std::vector<std::vector<std::string>> socket_table(const char* name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream table(std::string("/proc/net/") + name);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string socket_target(const std::string& inode) { return "socket:[" + inode + "]"; }

// A "local_address" of /proc/net/tcp or tcp6 ("0100007F:1F90"): its port.
inline unsigned port_of(const std::string& address) { return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16); }

}  // namespace detail

// A TCP socket here (IPv4 or IPv6): its descriptor target, its own port and its peer's.
struct TcpSocket {
  std::string target;
  unsigned own_port = 0;
  unsigned peer_port = 0;
  bool listening = false;
};

inline std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  for (const char* table : {"tcp", "tcp6"})
    for (const auto& row : detail::socket_table(table))
      if (row.size() > 9)
        out.push_back({.target = detail::socket_target(row[9]),
                       .own_port = detail::port_of(row[1]),
                       .peer_port = detail::port_of(row[2]),
                       .listening = row[3] == "0A"});
  return out;
}

// The descriptor targets of every socket that listens here: TCP over IPv4 and IPv6, and Unix
// stream sockets.
inline std::set<std::string> listening_sockets() {
  std::set<std::string> out;
  for (const auto& socket : tcp_sockets())
    if (socket.listening) out.insert(socket.target);
  // Num RefCount Protocol Flags Type St Inode [Path]; the flag 00010000 marks a listener.
  for (const auto& row : detail::socket_table("unix"))
    if (row.size() > 6 && (std::stoul(row[3], nullptr, 16) & 0x10000) != 0) out.insert(detail::socket_target(row[6]));
  return out;
}

// Those of `pid`'s descriptors whose target is one of `targets`.
inline std::vector<Descriptor> descriptors_of(pid_t pid, const std::set<std::string>& targets) {
  std::vector<Descriptor> out;
  for (auto& d : descriptors(pid))
    if (targets.contains(d.target)) out.push_back(std::move(d));
  return out;
}

}  // namespace kivo::testing
