#include "platform/os/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kivo::platform::os {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int signal_pipe_write = -1;
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only use a lock-free flag");

// Only async-signal-safe calls: the first signal's number goes down the pipe; the handler stays,
// so that later ones (which would otherwise end the program mid-quit) are taken and dropped.
void on_signal(int signal) {
  if (signalled.exchange(true)) return;
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto n = ::write(signal_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

void route_termination_signals(std::function<void(int signal)> handler) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // the signals keep their default action
  signal_pipe_write = fds[1];
  std::thread([read_end = fds[0], handler = std::move(handler)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_end, &byte, 1);
      if (n == 1) return handler(byte);
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  // A handler (not a blocked mask) so that no child inherits anything: exec resets it.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

}  // namespace kivo::platform::os
