#include "platform/os/process.h"

#include "platform/os/child_watchdog.h"
#include "platform/os/own_environment.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kivo::platform::os {
namespace {

using StopClock = std::chrono::steady_clock;

// A polite stop under way: the group was asked to end and is not yet killed.
struct PoliteStop {
  StopClock::time_point again;  // when it is asked a second time
  StopClock::time_point kill;   // when its group is killed
  bool asked_again = false;
};

// A child started and not yet reaped.
struct LiveChild {
  std::string program;       // the program file it was started from
  std::uint64_t serial = 0;  // tells it from a later child given the same pid
  bool polite = false;       // started with stop_politely
  std::optional<PoliteStop> stop;
};

// Children started and not yet reaped. Membership is what makes signalling a group safe.
struct Registry {
  std::mutex mutex;
  std::condition_variable reaped;  // a child left `live`
  std::unordered_map<pid_t, LiveChild> live;
  std::uint64_t started = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

// How often a wait for a polite child looks whether it has ended: it cannot block, since its
// stop may come due meanwhile.
constexpr std::chrono::milliseconds kPolitePoll{20};

// Does what the polite stop of the group of `pid` has come to by `now`: the second ask, then the
// kill. True while the stop is still under way. Under the registry lock.
bool carry_out_stop(pid_t pid, LiveChild& child, StopClock::time_point now) {
  if (!child.stop) return false;
  if (now >= child.stop->kill) {
    ::kill(-pid, SIGKILL);
    child.stop.reset();
    return false;
  }
  // Still at it after a second: asked again, which aria2c takes as "leave now" (its trackers are
  // not told; what it has is still saved).
  if (now >= child.stop->again && !child.stop->asked_again) {
    ::kill(-pid, SIGTERM);
    child.stop->asked_again = true;
  }
  return true;
}

// carry_out_stop for `pid` when it is in the registry; takes the lock.
bool carry_out_stop(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.live.find(pid);
  return it != r.live.end() && carry_out_stop(pid, it->second, StopClock::now());
}

// A process id as a pid_t, when it can be one of a child's.
std::optional<pid_t> child_pid(std::uint32_t id) {
  if (id == 0 || id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(id);
}

std::string system_message(int err) { return std::generic_category().message(err); }

void ignore_sigpipe_once() {
  // A child closing its end of a pipe must not take the whole program down with it.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Moves `fd` above 0..2 so the child's dup2 onto the standard streams can never overwrite a
// descriptor it still has to copy.
std::expected<UniqueFd, int> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd >= 3) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd r(fds[0]), w(fds[1]);
  auto rr = above_stdio(r.release());
  if (!rr) return std::unexpected(rr.error());
  auto ww = above_stdio(w.release());
  if (!ww) return std::unexpected(ww.error());
  return Pipe{std::move(*rr), std::move(*ww)};
}

// Wide enough that a program fitting its lines to the window never cuts one short.
constexpr unsigned short kTerminalColumns = 400;
constexpr unsigned short kTerminalRows = 24;

// A pseudo-terminal: the parent reads the master, the child writes to the slave. Raw mode, so
// the bytes arrive as written ("\n" not turned into "\r\n") and nothing is echoed.
std::expected<Pipe, int> make_terminal() {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return std::unexpected(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(errno);
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return std::unexpected(e);
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return std::unexpected(errno);
  termios mode{};
  if (::tcgetattr(slave.get(), &mode) != 0) return std::unexpected(errno);
  ::cfmakeraw(&mode);
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) return std::unexpected(errno);
  winsize size{};
  size.ws_row = kTerminalRows;
  size.ws_col = kTerminalColumns;
  if (::ioctl(slave.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(errno);
  auto r = above_stdio(master.release());
  if (!r) return std::unexpected(r.error());
  auto w = above_stdio(slave.release());
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

std::expected<UniqueFd, int> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return above_stdio(fd);
}

// The child's environment: the inherited one (without the program's own variables) with the
// command's changes applied.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (auto& entry : environment_for_children()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (command.env.contains(std::string(name))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : command.env)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// A bare program name looked up in the child's PATH, as a shell would; a path is kept as is.
std::expected<std::string, int> resolve_program(const Command& command, const std::vector<std::string>& envp) {
  std::string program = command.program.string();
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string_view search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : envp)
    if (entry.starts_with("PATH=")) search = std::string_view(entry).substr(5);
  int err = ENOENT;
  for (std::size_t begin = 0; begin <= search.size();) {
    std::size_t end = search.find(':', begin);
    if (end == std::string_view::npos) end = search.size();
    std::string dir(search.substr(begin, end - begin));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    begin = end + 1;
  }
  return std::unexpected(err);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child tells the parent before it gives up: which step failed and errno.
struct StartFailure {
  int step;
  int err;
};
constexpr int kStepSetup = 0, kStepChdir = 1, kStepExec = 2;

// What the child is handed: all of it built before, since the child may not allocate.
struct ChildSetup {
  int in, out, err, report;
  const char* cwd;  // nothing: the parent's
  const char* path;
  char* const* argv;
  char* const* envp;
  pid_t parent;  // 0: no parent-death signal
  int death_signal;
  int niceness;
};

// Runs in the child, which shares the parent's memory until it execs (vfork): only
// async-signal-safe calls, and nothing written but its own locals (and errno).
[[noreturn]] void child_main(const ChildSetup& setup) {
  const auto [in, out, err, report, cwd, path, argv, envp, parent, death_signal, niceness] = setup;
  auto fail = [report](int step) {
    StartFailure f{step, errno};
    [[maybe_unused]] auto n = ::write(report, &f, sizeof f);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  if (niceness != 0) {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, now + niceness);
  }
  // Ends with the program; a parent that is already gone by now is caught by the pid check.
  if (parent > 0 && (::prctl(PR_SET_PDEATHSIG, death_signal) != 0 || ::getppid() != parent)) ::_exit(127);
  // Handlers of ours must not run here, and the program starts with default dispositions
  // (including SIGPIPE, which the parent ignores) and nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(kStepSetup);
  // Nothing but the three streams and the close-on-exec report pipe may reach the program.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  if (::close_range(static_cast<unsigned>(report) + 1, ~0U, 0) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd)
      if (fd != report) ::close(static_cast<int>(fd));
  }
  if (cwd && ::chdir(cwd) != 0) fail(kStepChdir);
  ::execve(path, argv, envp);
  fail(kStepExec);
  ::_exit(127);  // not reached; fail does not return
}

// vfork, not fork: a fork copies the page tables of the whole program and marks its memory
// copy-on-write, so that every page the program writes afterwards faults once more (on a long
// list, tens of milliseconds for each engine started). The calling thread waits until the child
// execs or gives up. Apart from spawn, so that no frame the parent goes on with is shared with
// the child.
[[gnu::noinline]] pid_t start_child(const ChildSetup& setup) {
  const pid_t pid = ::vfork();
  if (pid == 0) child_main(setup);
  return pid;
}

// Fills `info` once `pid` has exited, without reaping it; false when it still runs.
std::expected<bool, std::string> observe_exit(pid_t pid, siginfo_t& info, bool block) {
  for (;;) {
    info = {};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid != 0;
    if (errno != EINTR) return std::unexpected(system_message(errno));
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      watched_(other.watched_),
      polite_(other.polite_),
      exit_code_(other.exit_code_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    finish_off();
    pid_ = std::exchange(other.pid_, 0);
    watched_ = other.watched_;
    polite_ = other.polite_;
    exit_code_ = other.exit_code_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { finish_off(); }

void Child::finish_off() {
  if (pid_ <= 0 || exit_code_) return;
  kill_tree_at_once(pid());
  (void)wait();
}

int Child::reap() {
  // The leader has exited but is not reaped, so its group id still belongs to us: finish off
  // the group, then let the pid go.
  siginfo_t info{};
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ::kill(-pid_, SIGKILL);
    // Before the pid is free again, so a later child given the same pid is watched afresh.
    if (watched_) unwatch_group(pid_);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    r.live.erase(pid_);
  }
  registry().reaped.notify_all();
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::expected<std::optional<int>, std::string> Child::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(std::string("No child process"));
  siginfo_t info{};
  auto exited = observe_exit(pid_, info, false);
  if (!exited) return std::unexpected(exited.error());
  if (polite_ && carry_out_stop(pid_)) return std::optional<int>();
  if (!*exited) return std::optional<int>();
  exit_code_ = reap();
  return exit_code_;
}

std::expected<int, std::string> Child::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(std::string("No child process"));
  siginfo_t info{};
  for (;;) {
    auto exited = observe_exit(pid_, info, !polite_);
    if (!exited) return std::unexpected(exited.error());
    // The leader's end is enough here: the rest of its group had its chance while its output was
    // read to the end.
    if (*exited) break;
    carry_out_stop(pid_);
    std::this_thread::sleep_for(kPolitePoll);
  }
  exit_code_ = reap();
  return *exit_code_;
}

std::expected<Child, std::string> spawn(const Command& command) {
  ignore_sigpipe_once();
  auto fail = [](int err) { return std::unexpected(system_message(err)); };

  // Everything the child needs is built here: in the child nothing may allocate.
  std::vector<std::string> env = child_environment(command);
  auto program = resolve_program(command, env);
  if (!program) return fail(program.error());
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program.string());
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  auto in = open_null(O_RDONLY);
  if (!in) return fail(in.error());
  Pipe out, err;
  for (auto [mode, pipe] : {std::pair{command.stdout_to, &out}, std::pair{command.stderr_to, &err}}) {
    if (mode == Output::pipe || mode == Output::terminal) {
      // Without terminals (no /dev/pts in a sandbox) the output still arrives, only later.
      auto p = mode == Output::terminal ? make_terminal() : make_pipe();
      if (!p && mode == Output::terminal) p = make_pipe();
      if (!p) return fail(p.error());
      *pipe = std::move(*p);
    } else {
      auto null = open_null(O_WRONLY);
      if (!null) return fail(null.error());
      pipe->write = std::move(*null);
    }
  }
  auto report = make_pipe();
  if (!report) return fail(report.error());

  // With every signal blocked no handler of ours can run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The parent-death signal follows the starting thread, not the process: callers start children
  // they wait for on the thread that waits, and a child that outlives us needs no signal.
  const ChildSetup setup{.in = in->get(),
                         .out = out.write.get(),
                         .err = err.write.get(),
                         .report = report->write.get(),
                         .cwd = command.cwd ? cwd.c_str() : nullptr,
                         .path = program->c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .parent = command.outlives_program ? 0 : ::getpid(),
                         // Asked to end as a stop would ask it; the watchdog kills it after the grace.
                         .death_signal = command.stop_politely ? SIGTERM : SIGKILL,
                         .niceness = command.niceness};
  const pid_t pid = start_child(setup);
  const int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(start_errno);
  if (!command.outlives_program) {
    // The child's group exists from here on whichever of the two runs first, and a watchdog that
    // outlives a killed program knows to end it.
    ::setpgid(pid, pid);
    watch_group(pid, command.stop_politely);
  }

  in->reset();
  out.write.reset();
  err.write.reset();
  report->write.reset();

  // The report pipe closes on a successful exec; otherwise it carries the reason.
  StartFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof failure) {
    if (!command.outlives_program) unwatch_group(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (failure.step == kStepChdir) return std::unexpected(cwd + ": " + system_message(failure.err));
    return fail(failure.err);
  }

  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.emplace(pid, LiveChild{*program, ++r.started, command.stop_politely});
  }
  return Child(pid, !command.outlives_program, command.stop_politely, std::move(out.read), std::move(err.read));
}

void kill_trees(std::span<const std::uint32_t> pids) {
  const auto now = StopClock::now();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const std::uint32_t id : pids) {
    const auto pid = child_pid(id).value_or(0);
    auto it = r.live.find(pid);
    if (it == r.live.end()) continue;
    LiveChild& child = it->second;
    if (!child.polite) {
      ::kill(-pid, SIGKILL);
    } else if (!child.stop) {  // one asked already keeps its deadlines
      ::kill(-pid, SIGTERM);
      child.stop = PoliteStop{now + kStopGrace / 3, now + kStopGrace};
    }
  }
}

void kill_tree(std::uint32_t pid) { kill_trees(std::span(&pid, 1)); }

void kill_trees_and_wait(std::span<const std::uint32_t> pids) {
  kill_trees(pids);
  struct Asked {
    pid_t pid;
    std::uint64_t serial;
  };
  std::vector<Asked> asked;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  for (const std::uint32_t id : pids) {
    const auto pid = child_pid(id).value_or(0);
    if (auto it = r.live.find(pid); it != r.live.end() && it->second.stop) asked.push_back({pid, it->second.serial});
  }
  auto entry = [&](const Asked& a) {
    auto it = r.live.find(a.pid);
    return it != r.live.end() && it->second.serial == a.serial ? &it->second : nullptr;
  };
  // Until each has been reaped or killed; the earliest step still to come bounds every wait.
  for (;;) {
    const auto now = StopClock::now();
    std::optional<StopClock::time_point> next;
    for (const auto& a : asked) {
      LiveChild* child = entry(a);
      if (!child || !carry_out_stop(a.pid, *child, now)) continue;
      const auto step = child->stop->asked_again ? child->stop->kill : child->stop->again;
      next = next ? std::min(*next, step) : step;
    }
    if (!next) return;
    r.reaped.wait_until(lock, *next);
  }
}

void kill_tree_at_once(std::uint32_t id) {
  const auto pid = child_pid(id);
  if (!pid) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.live.contains(*pid)) ::kill(-*pid, SIGKILL);
}

std::vector<std::filesystem::path> running_programs() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::filesystem::path> out;
  out.reserve(r.live.size());
  for (const auto& [pid, child] : r.live) out.emplace_back(child.program);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(UniqueFd fd) {
  std::string out;
  if (!fd.valid()) return out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kivo::platform::os
