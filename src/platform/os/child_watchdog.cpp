#include "platform/os/child_watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/os/process.h"

namespace kivo::platform::os {
namespace {

// Fixed size and smaller than PIPE_BUF, so each one is written whole by one write.
struct Note {
  std::int32_t kind;
  std::int32_t group;
};
constexpr std::int32_t kWatch = 1, kUnwatch = 2, kGoodbye = 3, kWatchPolite = 4;

// The write end (close-on-exec: no child ever holds it, so its end is the program's end).
std::atomic<int> notes_fd{-1};

void send(std::int32_t kind, pid_t group) {
  const int fd = notes_fd.load();
  if (fd < 0) return;
  const Note note{kind, group};
  while (::write(fd, &note, sizeof note) < 0 && errno == EINTR) {
  }
}

// The groups still at work, in the watchdog. A fixed table: the watchdog allocates nothing.
struct Group {
  pid_t id;
  bool polite;
};
constexpr std::size_t kMaxGroups = 4096;
Group groups[kMaxGroups];
std::size_t group_count = 0;

void apply(const Note& note) {
  if (note.group <= 0) return;
  for (std::size_t i = 0; i < group_count; ++i) {
    if (groups[i].id != note.group) continue;
    if (note.kind == kUnwatch) groups[i] = groups[--group_count];
    return;
  }
  if ((note.kind == kWatch || note.kind == kWatchPolite) && group_count < kMaxGroups)
    groups[group_count++] = {note.group, note.kind == kWatchPolite};
}

std::int64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Sends `signal` to each polite group still at work; false when none is. A group found empty is
// never signalled again: its id may soon be another's.
bool signal_polite_groups(int signal) {
  bool any = false;
  for (std::size_t i = 0; i < group_count; ++i) {
    if (!groups[i].polite) continue;
    if (::kill(-groups[i].id, signal) == 0) any = true;
    else groups[i].polite = false;
  }
  return any;
}

// The program is gone: its groups end as its own stop would have ended them (see kill_trees).
[[noreturn]] void end_groups_and_leave() {
  for (std::size_t i = 0; i < group_count; ++i) ::kill(-groups[i].id, groups[i].polite ? SIGTERM : SIGKILL);
  const std::int64_t asked = now_ms();
  const std::int64_t again_at = asked + kStopGrace.count() / 3, kill_at = asked + kStopGrace.count();
  bool asked_again = false;
  // Signal 0 only asks whether a group still has a process.
  while (signal_polite_groups(0)) {
    const std::int64_t now = now_ms();
    if (now >= kill_at) {
      signal_polite_groups(SIGKILL);
      break;
    }
    // Still at it after a second: asked again, which aria2c takes as "leave now".
    if (now >= again_at && !asked_again) {
      signal_polite_groups(SIGTERM);
      asked_again = true;
    }
    ::poll(nullptr, 0, 20);
  }
  ::_exit(0);
}

// Reads what has come; true once the pipe has ended. A goodbye ends the watchdog at once.
bool take_notes(int fd) {
  static char pending[sizeof(Note) * 64];
  static std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, pending + have, sizeof pending - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN;
    if (n == 0) return true;
    have += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; have - used >= sizeof(Note); used += sizeof(Note)) {
      Note note;
      std::memcpy(&note, pending + used, sizeof note);
      if (note.kind == kGoodbye) ::_exit(0);
      apply(note);
    }
    std::memmove(pending, pending + used, have - used);
    have -= used;
  }
}

// The forked watchdog: system calls only, nothing of the program kept open.
[[noreturn]] void watchdog_main(int notes, pid_t program) {
  // A group of its own: Ctrl+C or a signal to the program's group reaches the program, and the
  // watchdog waits to see how the program ends.
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "kivo-watchdog");
  if (notes > 0) ::close_range(0, static_cast<unsigned>(notes) - 1, 0);
  ::close_range(static_cast<unsigned>(notes) + 1, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  // The parent-death signal is the extra: it comes through a signalfd, so the groups are still
  // killed when it comes before the pipe's end.
  sigset_t death;
  sigemptyset(&death);
  sigaddset(&death, SIGUSR1);
  ::sigprocmask(SIG_SETMASK, &death, nullptr);
  const int death_fd = ::signalfd(-1, &death, SFD_CLOEXEC | SFD_NONBLOCK);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != program) end_groups_and_leave();
  ::fcntl(notes, F_SETFL, O_NONBLOCK);

  pollfd fds[2] = {{notes, POLLIN, 0}, {death_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, death_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      end_groups_and_leave();
    }
    if (take_notes(notes)) end_groups_and_leave();
    if (death_fd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(death_fd, &info, sizeof info) > 0) {
      }
      if (::getppid() != program) end_groups_and_leave();  // else a thread's end, not the program's
    }
  }
}

}  // namespace

void start_child_watchdog() {
  if (notes_fd.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // A watchdog that is gone must not take the program with it when it is told something.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t program = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) watchdog_main(fds[0], program);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  notes_fd.store(fds[1]);
}

void watch_group(pid_t group, bool polite) { send(polite ? kWatchPolite : kWatch, group); }

void unwatch_group(pid_t group) { send(kUnwatch, group); }

void dismiss_child_watchdog() {
  send(kGoodbye, 0);
  const int fd = notes_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace kivo::platform::os
