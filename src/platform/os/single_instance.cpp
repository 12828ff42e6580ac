#include "platform/os/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/os/process.h"

namespace kivo::platform::os {
namespace {

constexpr std::size_t kMaxHandOver = 1 << 20;
constexpr auto kReadLimit = std::chrono::seconds(5);
// A later start writes its hand-over as soon as it has connected: at the end, one that has not
// within this is not waited for.
constexpr auto kEndReadLimit = std::chrono::seconds(1);
// How often a later start looks whether a quitting start has let its lock go.
constexpr auto kEndLookInterval = std::chrono::milliseconds(20);

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

// Whether `folder` is a folder (not a link) of this user that nobody else may enter.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Creates `folder` 0700 when missing (whatever the umask) and checks that it is ours alone. A
// missing parent (a runtime folder not made yet) is made 0700 too.
std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  const auto parent = folder.parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent.parent_path(), ec);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(parent.string(), errno));
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    (void)::chmod(folder.c_str(), 0700);
  } else if (errno != EEXIST) {
    return std::unexpected(os_error(folder.string(), errno));
  }
  if (!is_private_folder(folder)) return std::unexpected(folder.string() + " is not a private folder of this user");
  return {};
}

enum class LockState { ours, held, unusable };

struct Lock {
  LockState state = LockState::unusable;
  UniqueFd fd;
  bool writable = false;
  std::string why;  // when unusable
};

// Tries the exclusive lock of the open `lock.fd` without waiting.
void try_lock(Lock& lock, const std::filesystem::path& name) {
  if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) == 0) {
    lock.state = LockState::ours;
  } else if (errno == EWOULDBLOCK) {
    lock.state = LockState::held;
  } else {
    lock.why = os_error(name.string(), errno);  // a file system that keeps no locks
    lock.fd.reset();
  }
}

// Opens the lock file at `file` (made 0600 when missing; only for reading when that is all this
// start may do, which the lock does not need) and tries its exclusive lock.
Lock take_lock(const std::filesystem::path& file) {
  Lock lock;
  // Non-blocking: something other than a file put at the name must not hold the start.
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  lock.fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
  lock.writable = lock.fd.valid();
  if (!lock.fd.valid() && (errno == EACCES || errno == EROFS || errno == EPERM))
    lock.fd = UniqueFd(::open(file.c_str(), O_RDONLY | kFlags));
  if (!lock.fd.valid()) {
    lock.why = os_error(file.string(), errno);
    return lock;
  }
  struct stat st {};
  if (::fstat(lock.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    lock.why = file.string() + " is not a regular file";
    lock.fd.reset();
    return lock;
  }
  try_lock(lock, file);
  return lock;
}

// The lock of the data folder itself: needs no file made, and only its owner may open the folder.
Lock take_folder_lock(const std::filesystem::path& folder) {
  Lock lock;
  lock.fd = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.fd.valid()) {
    lock.why = os_error(folder.string(), errno);
    return lock;
  }
  try_lock(lock, folder);
  return lock;
}

constexpr std::string_view kFreshSocketName = "hand-over.sock";

// This user's own folders made fresh for the sockets of one data folder (`prefix` and six
// characters), as they are now: another account's, a link or an open folder is never one.
std::vector<std::filesystem::path> fresh_socket_folders(const std::filesystem::path& prefix) {
  std::vector<std::filesystem::path> found;
  const std::string start = prefix.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(prefix.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == start.size() + 6 && name.starts_with(start) && is_private_folder(it->path()))
      found.push_back(it->path());
  }
  return found;
}

// The socket path the running start wrote into its lock file ("<path>\n"), nothing while it has
// written none (or not yet, or not whole).
std::optional<std::filesystem::path> recorded_socket(int lock_fd) {
  char buffer[4096];
  const auto n = ::pread(lock_fd, buffer, sizeof buffer, 0);
  if (n < 2 || buffer[n - 1] != '\n' || buffer[0] != '/') return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n) - 1);
  if (text.find('\n') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

// The same, read from the lock file now at `file`: a later start reads it again while the running
// start puts a lock file back.
std::optional<std::filesystem::path> recorded_socket(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return recorded_socket(fd.get());
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (file.string().size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + file.string());
  std::memcpy(address.sun_path, file.c_str(), file.string().size());
  return address;
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the other side stops writing, within the limits; nothing on a fault.
std::optional<std::string> read_until_end(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string bytes;
  char buffer[4096];
  while (true) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxHandOver) return std::nullopt;
  }
}

// The hand-over a later start of this user sends on `peer`; nothing from a stranger, or for bytes
// that hold none.
std::optional<HandOver> read_hand_over(int peer, std::chrono::steady_clock::duration limit) {
  if (!same_user(peer)) return std::nullopt;
  auto bytes = read_until_end(peer, std::chrono::steady_clock::now() + limit);
  if (!bytes) return std::nullopt;
  return decode_hand_over(*bytes);
}

}  // namespace

struct SingleInstance::State {
  InstancePlaces places;
  // The first start's locks: the data folder's, the lock file's (and whether it can hold the
  // socket's path), the fallback's.
  UniqueFd folder_lock, file_lock, fallback_lock;
  bool file_writable = false;
  // A later start: the running start's lock it met, to tell when that start ends.
  UniqueFd held;
  bool holds_lock = false;
  // Held by keep_lock and remove_socket, which may run on two threads at the end.
  std::mutex upkeep;
  std::filesystem::path socket_file;  // the first start's, once bound; cleared once removed
  bool fresh_folder = false;          // made for the socket, and removed with it
  std::string why_unreachable;
  UniqueFd listener;
  UniqueFd stop_read, stop_write;
  std::thread thread;
  // Set at the first moment of the quit: no hand-over is kept from then on.
  std::atomic<bool> quitting{false};

  ~State() { end(); }

  // The first start's end: its socket removed, so no later start reaches it any more, and the
  // listener stopped once it has answered those that reached it before. Again, nothing changes.
  void end() {
    quitting = true;
    {
      std::lock_guard hold(upkeep);
      if (holds_lock && !socket_file.empty()) {
        ::unlink(socket_file.c_str());
        if (fresh_folder) ::rmdir(socket_file.parent_path().c_str());
        socket_file.clear();
      }
    }
    if (thread.joinable()) {
      char byte = 1;
      [[maybe_unused]] auto n = ::write(stop_write.get(), &byte, 1);
      thread.join();
    }
    listener.reset();
  }

  // Binds and listens at `file`, in a folder that is private; false (nothing kept) when it cannot.
  bool bind_at(const std::filesystem::path& file) {
    auto address = socket_address(file);
    if (!address) return false;
    // The lock is ours, so a socket file left here belongs to a start that has ended.
    ::unlink(file.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
      return false;
    // Starts that come at once wait in the queue while the program starts.
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      ::unlink(file.c_str());
      return false;
    }
    listener = std::move(fd);
    socket_file = file;
    return true;
  }

  bool listen_at(const std::filesystem::path& file) { return private_folder(file.parent_path()) && bind_at(file); }

  // Binds in a folder made now under a name nobody could foresee: nothing another account put
  // anywhere can stand in its way.
  bool listen_in_fresh_folder() {
    std::string pattern = places.fresh_socket_folder.string() + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return false;
    (void)::chmod(pattern.c_str(), 0700);
    if (bind_at(std::filesystem::path(pattern) / kFreshSocketName)) {
      fresh_folder = true;
      return true;
    }
    ::rmdir(pattern.c_str());
    return false;
  }

  // The sockets of this data folder's starts that ended without removing them (killed): the lock
  // is ours, so none is in use.
  void remove_stale_sockets() const {
    for (const auto& folder : fresh_socket_folders(places.fresh_socket_folder)) {
      ::unlink((folder / kFreshSocketName).c_str());
      ::rmdir(folder.c_str());
    }
  }

  // The lock file that holds the socket's path: the data folder's when this start may write it,
  // else the fallback's.
  int record_fd() const { return file_writable ? file_lock.get() : fallback_lock.get(); }

  // Writes the socket's path into the lock file, for later starts whatever their environment.
  void record_socket() const {
    const int fd = record_fd();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || socket_file.empty()) return;
    const std::string line = socket_file.string() + "\n";
    [[maybe_unused]] auto n = ::pwrite(fd, line.data(), line.size(), 0);
  }

  void serve(const std::function<bool(HandOver)>& on_hand_over) {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return answer_those_waiting();
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      auto what = read_hand_over(peer.get(), kReadLimit);
      if (!what) continue;
      const bool kept = !quitting && on_hand_over(std::move(*what));
      // One not kept while the program runs on (it could not start, or gave up waiting for its
      // start) gets no answer, and the later start says it was not taken.
      if (kept) send_all(peer.get(), "ok\n");
      else if (quitting) send_all(peer.get(), "quitting\n");
    }
  }

  // At the end, with the socket gone: the later starts that reached it before are told that this
  // start quits, rather than finding their connection closed without a word.
  void answer_those_waiting() {
    if (::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0) return;
    while (true) {
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (read_hand_over(peer.get(), kEndReadLimit)) send_all(peer.get(), "quitting\n");
    }
  }

  // Where a later start may find the running start's socket, best first: the path in the lock
  // file, the one in the fallback lock file (while its folder is this user's alone); then, when
  // none of those answers, this user's fresh socket folders of this data folder.
  std::vector<std::filesystem::path> socket_candidates(bool fresh) const {
    std::vector<std::filesystem::path> found;
    if (fresh) {
      for (const auto& folder : fresh_socket_folders(places.fresh_socket_folder))
        found.push_back(folder / kFreshSocketName);
      return found;
    }
    if (auto file = recorded_socket(places.lock_file)) found.push_back(*file);
    if (is_private_folder(places.fallback_lock_file.parent_path()))
      if (auto file = recorded_socket(places.fallback_lock_file); file && (found.empty() || found[0] != *file))
        found.push_back(*file);
    return found;
  }
};

InstancePlaces instance_places(std::string_view app_id, const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(data_dir, ec);
  const std::string key = short_hash((ec ? data_dir : real).string());
  // Not $TMPDIR: every start of this user must find the same folder.
  const std::string user = std::string(app_id) + "-" + std::to_string(::getuid());
  const std::filesystem::path tmp("/tmp");
  InstancePlaces places{.lock_file = data_dir / "instance.lock",
                        .fallback_lock_file = tmp / user / (key + ".lock"),
                        .fresh_socket_folder = tmp / (user + "-" + key + ".")};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/')
    places.socket_files.push_back(std::filesystem::path(runtime) / std::string(app_id) / (key + ".sock"));
  return places;
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

std::expected<SingleInstance, std::string> SingleInstance::acquire(const InstancePlaces& places) {
  auto state = std::make_unique<State>();
  state->places = places;
  // Whoever holds the data folder's own lock runs the program, however the lock file fares.
  auto folder = take_folder_lock(places.lock_file.parent_path());
  if (folder.state == LockState::held) {
    state->held = std::move(folder.fd);
    return SingleInstance(std::move(state));
  }
  auto file = take_lock(places.lock_file);
  if (file.state == LockState::held) {  // a start that locks only the lock file
    state->held = std::move(file.fd);
    return SingleInstance(std::move(state));
  }
  if (file.state == LockState::unusable || !file.writable) {
    // The fallback lock holds the socket's path instead, and keeps this start apart from those
    // that lock nothing else.
    Lock fallback;
    if (auto made = private_folder(places.fallback_lock_file.parent_path()); !made)
      fallback.why = "take another lock: " + made.error();
    else fallback = take_lock(places.fallback_lock_file);
    if (fallback.state == LockState::held) {
      state->held = std::move(fallback.fd);
      return SingleInstance(std::move(state));
    }
    if (fallback.state == LockState::ours) state->fallback_lock = std::move(fallback.fd);
    else if (folder.state != LockState::ours && file.state != LockState::ours)
      return std::unexpected("Could not lock " + places.lock_file.string() + " (" + file.why + ") nor " + fallback.why);
  }
  state->holds_lock = true;
  state->folder_lock = std::move(folder.fd);
  state->file_lock = std::move(file.fd);
  state->file_writable = file.writable && state->file_lock.valid();
  // A later start opens it for reading and writing, whatever the umask took from it.
  if (state->file_writable) (void)::fchmod(state->file_lock.get(), 0600);

  state->remove_stale_sockets();
  // A socket no path leads to is bound where a later start looks for one without a path.
  bool bound = false;
  if (state->record_fd() >= 0)
    for (const auto& socket : places.socket_files)
      if ((bound = state->listen_at(socket))) break;
  if (!bound && !state->listen_in_fresh_folder())
    state->why_unreachable = "no socket could be bound (" + os_error(places.fresh_socket_folder.string() + "XXXXXX", errno) +
                             "); later starts cannot hand anything over to this one";
  state->record_socket();
  return SingleInstance(std::move(state));
}

bool SingleInstance::primary() const { return state_ && state_->holds_lock; }

const std::string& SingleInstance::why_unreachable() const { return state_->why_unreachable; }

bool SingleInstance::running_start_ended() const {
  if (primary() || ::flock(state_->held.get(), LOCK_SH | LOCK_NB) != 0) return false;
  ::flock(state_->held.get(), LOCK_UN);
  return true;
}

bool SingleInstance::wait_for_running_start_end(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running_start_ended()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEndLookInterval);
  }
  return true;
}

std::expected<HandOverAnswer, std::string> SingleInstance::hand_over(const HandOver& what,
                                                                     std::chrono::milliseconds limit) const {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + limit;
  const auto reach_deadline = std::min(deadline, now + std::chrono::milliseconds(kReachLimit));
  UniqueFd fd;
  std::string why = "it has left no socket to reach it by";
  bool reached = false;
  while (!reached) {
    std::optional<std::string> first_why;
    for (const bool fresh : {false, true}) {
      for (const auto& file : state_->socket_candidates(fresh)) {
        auto address = socket_address(file);
        if (!address) {
          first_why = first_why.value_or(address.error());
          continue;
        }
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return std::unexpected(os_error("socket", errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
          first_why = first_why.value_or(os_error(file.string(), errno));
        } else if (!same_user(fd.get())) {
          first_why = first_why.value_or(file.string() + ": it belongs to another user");
        } else {
          reached = true;
          break;
        }
      }
      if (reached) break;
    }
    if (reached) break;
    if (first_why) why = *first_why;
    // A lock that has come free means the running start ended: there is nobody to wait for.
    if (running_start_ended()) return std::unexpected(std::string("The running program has ended."));
    if (std::chrono::steady_clock::now() >= reach_deadline)
      return std::unexpected("The running program could not be reached: " + why);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!send_all(fd.get(), encode_hand_over(what)) || ::shutdown(fd.get(), SHUT_WR) != 0)
    return std::unexpected(os_error("The running program did not take the hand-over", errno));
  const auto answer = read_until_end(fd.get(), deadline);
  if (answer == "ok\n") return HandOverAnswer::taken;
  if (answer == "quitting\n") return HandOverAnswer::quitting;
  return std::unexpected("The running program did not confirm the hand-over.");
}

void SingleInstance::listen(std::function<bool(HandOver)> on_hand_over) {
  if (!primary() || !state_->listener.valid() || state_->thread.joinable()) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  state_->stop_read = UniqueFd(pipe_fds[0]);
  state_->stop_write = UniqueFd(pipe_fds[1]);
  state_->thread = std::thread([state = state_.get(), on_hand_over = std::move(on_hand_over)] {
    state->serve(on_hand_over);
  });
}

void SingleInstance::begin_quit() {
  if (primary()) state_->quitting = true;
}

void SingleInstance::keep_lock() {
  if (!primary()) return;
  auto& s = *state_;
  std::lock_guard hold(s.upkeep);
  struct stat named {}, locked {};
  const bool shown = ::lstat(s.places.lock_file.c_str(), &named) == 0;
  if (shown && s.file_lock.valid() && ::fstat(s.file_lock.get(), &locked) == 0 && named.st_dev == locked.st_dev &&
      named.st_ino == locked.st_ino) {
    if ((locked.st_mode & 0600) != 0600 && s.file_writable) (void)::fchmod(s.file_lock.get(), 0600);
    return;
  }
  // One this user made unreadable at the name (or a start before, with another umask) is opened
  // again once it is readable.
  if (shown && S_ISREG(named.st_mode) && named.st_uid == ::getuid() && (named.st_mode & 0600) != 0600)
    (void)::chmod(s.places.lock_file.c_str(), 0600);
  auto lock = take_lock(s.places.lock_file);
  // Held: a start is testing it just now, or an older build's start took it; tried again at the
  // next beat.
  if (lock.state != LockState::ours) return;
  s.file_lock = std::move(lock.fd);
  s.file_writable = lock.writable;
  if (s.file_writable) (void)::fchmod(s.file_lock.get(), 0600);
  s.record_socket();
}

void SingleInstance::remove_socket() {
  if (primary()) state_->end();
}

std::string encode_hand_over(const HandOver& what) {
  std::string bytes = what.cwd;
  bytes += '\0';
  for (const auto& arg : what.args) {
    bytes += arg;
    bytes += '\0';
  }
  return bytes;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  HandOver what;
  bool first = true;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    std::string piece(bytes.substr(0, end));
    if (first) what.cwd = std::move(piece);
    else what.args.push_back(std::move(piece));
    first = false;
    bytes.remove_prefix(end + 1);
  }
  return what;
}

std::string short_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = digits[hash & 15];
  return out;
}

}  // namespace kivo::platform::os
