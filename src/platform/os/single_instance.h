#pragma once
// One running program per user and data folder. The first start locks (flock) the data folder
// itself and the lock file in it, so every start that reaches the folder meets them, whatever its
// environment and whichever links lead there; the kernel drops a lock with the last descriptor,
// so a crash leaves nothing stale. The folder's own lock needs nothing written and no other
// account can open the folder to take it; the lock file also keeps out starts of earlier versions,
// which lock only it, and holds the path of the socket the first start listens on, in a private
// folder (0700): its runtime folder's, or else one made fresh under /tmp with a name no other
// account can foresee.
// A later start finds a lock taken, reads the path, hands its arguments and working folder over
// and ends. Both sides check that the other end runs as the same user (SO_PEERCRED). Every
// descriptor is close-on-exec: no child (the web view's processes, the outside programs) holds a
// lock after its exec.
//
// Wire form: the working folder and then each argument, each ended by a NUL byte; the first
// start answers "ok\n" once it has taken them, and "quitting\n" once it has begun to quit (it
// then takes nothing: what it held would go with it).
//
// Threads: acquire, hand_over and wait_for_running_start_end on any one thread; keep_lock on one
// thread at a time, and remove_socket on any other but the listener's; begin_quit on any; the
// listener calls back on a thread of its own.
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

// Where the locks and the hand-over socket of one data folder are.
struct InstancePlaces {
  // In the data folder, which must exist; the folder itself is locked too.
  std::filesystem::path lock_file;
  // Taken as well when the lock file cannot be made, opened only for reading (it cannot hold the
  // socket's path then) or locked (a file system that keeps no locks); used only while its folder
  // is this user's alone.
  std::filesystem::path fallback_lock_file;
  // Tried in order; the first whose folder can be made private and that can be bound is used.
  std::vector<std::filesystem::path> socket_files;
  // Otherwise the socket is bound in a folder made fresh as this prefix and six random
  // characters; a later start that finds no path written looks for this user's own such folders.
  std::filesystem::path fresh_socket_folder;
};

// The places for `data_dir` (which exists): the lock file instance.lock in it; the socket in
// $XDG_RUNTIME_DIR/<app_id> when that is set, else in a fresh /tmp/<app_id>-<uid>-<key>.XXXXXX;
// the fallback lock in /tmp/<app_id>-<uid>, which every start of the user finds whatever its
// environment. The key is a hash of the data folder's real path (links resolved), so the programs
// of two data folders never meet.
InstancePlaces instance_places(std::string_view app_id, const std::filesystem::path& data_dir);

// What the running start answered a later start's hand-over.
enum class HandOverAnswer {
  taken,     // the arguments are in the running program
  quitting,  // the running program has begun to quit and took nothing: the later start runs the
             // program itself once that one has ended
};

// How long the running start, which may still be starting, holds a hand-over it has read before
// it gives up on it; a later start waits longer for the receipt, so that the two agree.
inline constexpr std::chrono::seconds kHandOverHold{10};
inline constexpr std::chrono::seconds kHandOverWait{20};

class SingleInstance {
 public:
  // Becomes the running instance for `places`, or finds that another start already is. Fails
  // only when no lock can be taken. A first start that could bind no socket still runs; later
  // starts then cannot reach it (why_unreachable says so).
  static std::expected<SingleInstance, std::string> acquire(const InstancePlaces& places);
  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  // The first start stops listening, removes its socket and gives up the locks.
  ~SingleInstance();

  // True for the first start, which runs the program; false when another start already runs it.
  bool primary() const;
  // The first start: why later starts cannot reach it (no socket could be bound); empty when
  // they can.
  const std::string& why_unreachable() const;
  // Later starts: hands `what` to the running start and waits up to `limit` for its answer;
  // gives up after kReachLimit when the running start has left no socket this start can reach.
  std::expected<HandOverAnswer, std::string> hand_over(const HandOver& what,
                                                       std::chrono::milliseconds limit = kHandOverWait) const;
  // Later starts: true once the running start has let its lock go (it ended).
  bool running_start_ended() const;
  // Later starts: looks at the running start's lock until it comes free (true) or `limit` has
  // passed (false).
  bool wait_for_running_start_end(std::chrono::milliseconds limit) const;
  // The first start: calls `on_hand_over` for every later start, on the listener's thread, and
  // answers that start "ok" only when it gives true (the hand-over is kept), "quitting" when it
  // gives false once the quit has begun. Once.
  void listen(std::function<bool(HandOver)> on_hand_over);
  // The first start, at the first moment of its quit: from now on every later start is answered
  // that this one quits, on_hand_over no longer called; one it has been called for and has not
  // kept is answered so too.
  void begin_quit();
  // The first start, now and then: when the lock file's name no longer shows the file it locked
  // (removed, replaced) it is made and locked again and given the socket's path; one made
  // unreadable is made readable again, so that later starts find the path.
  void keep_lock();
  // The first start, at its end when the process ends without destructors (std::_Exit): removes
  // its socket, and the folder made fresh for it, answers the later starts that reached it
  // meanwhile that it quits, and stops listening, as the destructor would. The locks stay until
  // the process ends; a later start meanwhile finds no socket and waits for them to go.
  void remove_socket();

  // The running start records its socket right after it took the lock, and puts a lock file
  // removed back within a beat of its upkeep: one that has none a later start can open for this
  // long cannot be reached.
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
