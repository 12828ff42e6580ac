#include "platform/os/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

// Creates `folder` 0700 when missing (whatever the umask) and checks that it is ours alone.
std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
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
  std::filesystem::path socket_file;
  UniqueFd lock;    // the lock file, open in every start
  bool holds_lock = false;
  UniqueFd listener;
  UniqueFd stop_read, stop_write;
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      char byte = 1;
      [[maybe_unused]] auto n = ::write(stop_write.get(), &byte, 1);
      thread.join();
    }
    if (holds_lock) ::unlink(socket_file.c_str());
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

std::expected<std::filesystem::path, std::string> instance_folder(std::string_view app_id) {
  std::filesystem::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    base = runtime;
    std::error_code ec;
    if (!std::filesystem::exists(base, ec)) {
      std::filesystem::create_directories(base.parent_path(), ec);
      if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(base.string(), errno));
    }
    base /= std::string(app_id);
  } else {
    base = std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(::getuid()));
  }
  if (auto ok = private_folder(base); !ok) return std::unexpected(ok.error());
  return base;
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

std::expected<SingleInstance, std::string> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                   std::string_view key) {
  auto state = std::make_unique<State>();
  state->socket_file = folder / (std::string(key) + ".sock");
  auto address = socket_address(state->socket_file);
  if (!address) return std::unexpected(address.error());

  const auto lock_file = folder / (std::string(key) + ".lock");
  UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return std::unexpected(os_error(lock_file.string(), errno));
  // A later start opens it for reading and writing, whatever the umask took from it.
  (void)::fchmod(lock.get(), 0600);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(os_error(lock_file.string(), errno));
    state->lock = std::move(lock);
    return SingleInstance(std::move(state));  // another start runs the program
  }

  // The lock is ours, so a socket file left here belongs to a start that has ended.
  ::unlink(state->socket_file.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(os_error("socket", errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::unexpected(os_error(state->socket_file.string(), errno));
  if (::listen(listener.get(), 8) != 0) return std::unexpected(os_error(state->socket_file.string(), errno));
  state->lock = std::move(lock);
  state->holds_lock = true;
  state->listener = std::move(listener);
  return SingleInstance(std::move(state));
}

bool SingleInstance::primary() const { return state_ && state_->holds_lock; }

std::expected<void, std::string> SingleInstance::hand_over(const HandOver& what,
                                                           std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto address = socket_address(state_->socket_file);
  if (!address) return std::unexpected(address.error());
  // The running start may still be on its way to listening: try again until the deadline.
  UniqueFd fd;
  int last_error = 0;
  while (true) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(os_error("socket", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    last_error = errno;
    // A lock that has come free means the running start ended: there is nobody to wait for.
    if (::flock(state_->lock.get(), LOCK_SH | LOCK_NB) == 0) {
      ::flock(state_->lock.get(), LOCK_UN);
      return std::unexpected(std::string("The running program has ended."));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(os_error("The running program did not answer", last_error));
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
  if (!primary() || state_->thread.joinable()) return;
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
