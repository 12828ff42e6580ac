#pragma once
// One running program per user and data folder. The first start holds a lock file and listens on
// a Unix socket in a private folder (0700) of $XDG_RUNTIME_DIR; a later start finds the lock
// taken, hands its arguments and working folder over through the socket and ends. Both sides
// check that the other end runs as the same user (SO_PEERCRED).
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

// The private folder for the program's sockets: $XDG_RUNTIME_DIR/<app_id>, or
// /tmp/<app_id>-<uid> without a runtime folder; created 0700 and refused when someone else owns
// it or others may enter it.
std::expected<std::filesystem::path, std::string> instance_folder(std::string_view app_id);

class SingleInstance {
 public:
  // Tries to become the running instance among starts that give the same `folder` and `key`.
  static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& folder,
                                                            std::string_view key);
  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  // The first start stops listening, removes its socket and gives up the lock.
  ~SingleInstance();

  // True for the first start, which runs the program; false when another start already runs it.
  bool primary() const;
  // Later starts: hands `what` to the running start and waits up to `limit` for its receipt.
  std::expected<void, std::string> hand_over(const HandOver& what,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The first start: calls `on_hand_over` for every later start, on the listener's thread. Once.
  void listen(std::function<void(HandOver)> on_hand_over);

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
