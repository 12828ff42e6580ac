#include "platform/os/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/os/process.h"

namespace kivo::platform::os {
namespace {

constexpr std::size_t kMaxHandOver = 1 << 20;
constexpr auto kReadLimit = std::chrono::seconds(5);

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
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
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error(folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(folder.string() + " is not a private folder of this user");
  return {};
}

enum class LockState { ours, held, unusable };

struct Lock {
  LockState state = LockState::unusable;
  UniqueFd fd;
  std::string why;  // when unusable
};

// Opens `file` (made 0600 when missing) and tries its exclusive lock without waiting.
Lock take_lock(const std::filesystem::path& file) {
  Lock lock;
  // Non-blocking: something other than a file put at the name must not hold the start.
  lock.fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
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
  if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) == 0) {
    lock.state = LockState::ours;
  } else if (errno == EWOULDBLOCK) {
    lock.state = LockState::held;
  } else {
    lock.why = os_error(file.string(), errno);  // a file system that keeps no locks
    lock.fd.reset();
  }
  return lock;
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

}  // namespace

struct SingleInstance::State {
  UniqueFd lock;  // the lock file taken, open in every start
  bool holds_lock = false;
  std::filesystem::path socket_file;  // the first start's, once bound
  UniqueFd listener;
  UniqueFd stop_read, stop_write;
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      char byte = 1;
      [[maybe_unused]] auto n = ::write(stop_write.get(), &byte, 1);
      thread.join();
    }
    if (holds_lock && !socket_file.empty()) ::unlink(socket_file.c_str());
  }

  // Binds and listens at `file`; false (nothing kept) when it cannot.
  bool listen_at(const std::filesystem::path& file) {
    auto address = socket_address(file);
    if (!address || !private_folder(file.parent_path())) return false;
    // The lock is ours, so a socket file left here belongs to a start that has ended.
    ::unlink(file.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
      return false;
    if (::listen(fd.get(), 8) != 0) {
      ::unlink(file.c_str());
      return false;
    }
    listener = std::move(fd);
    socket_file = file;
    return true;
  }

  // Writes the socket's path into the lock file, for later starts whatever their environment.
  void record_socket() {
    if (::ftruncate(lock.get(), 0) != 0 || socket_file.empty()) return;
    const std::string line = socket_file.string() + "\n";
    [[maybe_unused]] auto n = ::pwrite(lock.get(), line.data(), line.size(), 0);
  }

  void serve(const std::function<void(HandOver)>& on_hand_over) {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid() || !same_user(peer.get())) continue;
      auto bytes = read_until_end(peer.get(), std::chrono::steady_clock::now() + kReadLimit);
      if (!bytes) continue;
      auto what = decode_hand_over(*bytes);
      if (!what) continue;
      on_hand_over(std::move(*what));
      send_all(peer.get(), "ok\n");
    }
  }
};

InstancePlaces instance_places(std::string_view app_id, const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(data_dir, ec);
  const std::string key = short_hash((ec ? data_dir : real).string());
  // Not $TMPDIR: every start of this user must find the same folder.
  const auto shared = std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(::getuid()));
  InstancePlaces places{.lock_file = data_dir / "instance.lock", .fallback_lock_file = shared / (key + ".lock")};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/')
    places.socket_files.push_back(std::filesystem::path(runtime) / std::string(app_id) / (key + ".sock"));
  places.socket_files.push_back(shared / (key + ".sock"));
  return places;
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

std::expected<SingleInstance, std::string> SingleInstance::acquire(const InstancePlaces& places) {
  auto lock = take_lock(places.lock_file);
  if (lock.state == LockState::unusable) {
    auto cannot = "Could not lock " + places.lock_file.string() + " (" + lock.why + ")";
    if (auto folder = private_folder(places.fallback_lock_file.parent_path()); !folder)
      return std::unexpected(cannot + " nor take another lock: " + folder.error());
    lock = take_lock(places.fallback_lock_file);
    if (lock.state == LockState::unusable) return std::unexpected(cannot + " nor " + lock.why);
  }
  auto state = std::make_unique<State>();
  state->lock = std::move(lock.fd);
  if (lock.state == LockState::held) return SingleInstance(std::move(state));

  state->holds_lock = true;
  // A later start opens it for reading and writing, whatever the umask took from it.
  (void)::fchmod(state->lock.get(), 0600);
  for (const auto& file : places.socket_files)
    if (state->listen_at(file)) break;
  state->record_socket();
  return SingleInstance(std::move(state));
}

bool SingleInstance::primary() const { return state_ && state_->holds_lock; }

bool SingleInstance::running_start_ended() const {
  if (primary() || ::flock(state_->lock.get(), LOCK_SH | LOCK_NB) != 0) return false;
  ::flock(state_->lock.get(), LOCK_UN);
  return true;
}

std::expected<void, std::string> SingleInstance::hand_over(const HandOver& what,
                                                           std::chrono::milliseconds limit) const {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + limit;
  const auto reach_deadline = std::min(deadline, now + std::chrono::milliseconds(kReachLimit));
  UniqueFd fd;
  std::string why = "it has left no socket to reach it by";
  while (true) {
    if (auto file = recorded_socket(state_->lock.get())) {
      auto address = socket_address(*file);
      if (!address) return std::unexpected("The running program could not be reached: " + address.error());
      fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd.valid()) return std::unexpected(os_error("socket", errno));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
      why = os_error(file->string(), errno);
    }
    // A lock that has come free means the running start ended: there is nobody to wait for.
    if (running_start_ended()) return std::unexpected(std::string("The running program has ended."));
    if (std::chrono::steady_clock::now() >= reach_deadline)
      return std::unexpected("The running program could not be reached: " + why);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!same_user(fd.get())) return std::unexpected("The running program belongs to another user.");
  if (!send_all(fd.get(), encode_hand_over(what)) || ::shutdown(fd.get(), SHUT_WR) != 0)
    return std::unexpected(os_error("The running program did not take the hand-over", errno));
  auto answer = read_until_end(fd.get(), deadline);
  if (!answer || *answer != "ok\n") return std::unexpected("The running program did not confirm the hand-over.");
  return {};
}

void SingleInstance::listen(std::function<void(HandOver)> on_hand_over) {
  if (!primary() || !state_->listener.valid() || state_->thread.joinable()) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  state_->stop_read = UniqueFd(pipe_fds[0]);
  state_->stop_write = UniqueFd(pipe_fds[1]);
  state_->thread = std::thread([state = state_.get(), on_hand_over = std::move(on_hand_over)] {
    state->serve(on_hand_over);
  });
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
