#pragma once
// A loopback port for a program under test to bind.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/os/process.h"

namespace kivo::testing {

// A loopback port held open by the test (so the program cannot have it), or given back. It is
// taken below the range the system hands out for port 0 and outgoing connections: a port let go
// there could be taken by any other program on the machine before the program under test binds it.
class HeldPort {
 public:
  HeldPort() {
    static std::mt19937 pick{std::random_device{}()};
    const int below = first_ephemeral_port();
    std::uniform_int_distribution<int> from(below / 2, below - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      platform::os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(from(pick)));
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0) continue;
      fd_ = std::move(fd);
      port_ = ntohs(a.sin_port);
      return;
    }
    std::abort();
  }
  std::uint16_t port() const { return port_; }
  // Frees the port for the program.
  void release() { fd_.reset(); }

 private:
  static int first_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    range >> low;
    return low > 2048 ? low : 32768;
  }

  platform::os::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace kivo::testing
