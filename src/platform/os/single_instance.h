#pragma once
// One running program per user and data folder. The first start holds an exclusive lock (flock)
// on a lock file in the data folder itself, so every start that reaches the folder meets it,
// whatever its environment and whichever links lead there; the kernel drops the lock with the
// last descriptor, so a crash leaves nothing stale. It listens on a Unix socket in a private
// folder (0700) and writes that socket's path into the lock file; a later start finds the lock
// taken, reads the path, hands its arguments and working folder over and ends. Both sides check
// that the other end runs as the same user (SO_PEERCRED). Every descriptor is close-on-exec: no
// child (the web view's processes, the outside programs) holds the lock after its exec.
//
// Wire form: the working folder and then each argument, each ended by a NUL byte; the first
// start answers "ok\n" once it has taken them.
//
// Threads: acquire and hand_over on any one thread; the listener calls back on a thread of its
// own.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform::os {

// What a later start hands over.
struct HandOver {
  std::string cwd;
  std::vector<std::string> args;  // the program path included
  bool operator==(const HandOver&) const = default;
};

// Where the lock and the hand-over socket of one data folder are.
struct InstancePlaces {
  // In the data folder, which must exist.
  std::filesystem::path lock_file;
  // Taken instead when the lock file cannot be made or the data folder's file system keeps no
  // locks; its folder is made private.
  std::filesystem::path fallback_lock_file;
  // Tried in order; the first whose folder can be made private and that can be bound is used.
  std::vector<std::filesystem::path> socket_files;
};

// The places for `data_dir` (which exists): the lock file instance.lock in it; the socket in
// $XDG_RUNTIME_DIR/<app_id> when that is set, else (or when that fails) in /tmp/<app_id>-<uid>,
// which also holds the fallback lock, since every start of the user finds it whatever its
// environment. Socket and fallback lock are named after the data folder's real path (links
// resolved), so the programs of two data folders never meet.
InstancePlaces instance_places(std::string_view app_id, const std::filesystem::path& data_dir);

class SingleInstance {
 public:
  // Becomes the running instance for `places`, or finds that another start already is. Fails
  // only when neither lock can be taken. A first start that could bind no socket still runs;
  // later starts then cannot reach it.
  static std::expected<SingleInstance, std::string> acquire(const InstancePlaces& places);
  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  // The first start stops listening, removes its socket and gives up the lock.
  ~SingleInstance();

  // True for the first start, which runs the program; false when another start already runs it.
  bool primary() const;
  // Later starts: hands `what` to the running start and waits up to `limit` for its receipt;
  // gives up after kReachLimit when the running start has left no socket this start can reach.
  std::expected<void, std::string> hand_over(const HandOver& what,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Later starts: true once the running start has let the lock go (it ended).
  bool running_start_ended() const;
  // The first start: calls `on_hand_over` for every later start, on the listener's thread. Once.
  void listen(std::function<void(HandOver)> on_hand_over);

  // The running start records its socket right after it took the lock: one that has none a later
  // start can open for this long cannot be reached.
  static constexpr std::chrono::seconds kReachLimit{3};

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The wire form of a hand-over, and back; nothing when the bytes do not hold one.
std::string encode_hand_over(const HandOver& what);
std::optional<HandOver> decode_hand_over(std::string_view bytes);

// A short stable name for `text` (16 hex digits), to tell data folders apart in socket names.
std::string short_hash(std::string_view text);

}  // namespace kivo::platform::os
