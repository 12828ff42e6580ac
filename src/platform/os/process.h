#pragma once
// Child processes without a shell: argv vector, stdin from /dev/null, stdout and stderr piped or
// sent to /dev/null, each child in a process group of its own. Any thread.
//
// Reaping rule: a child stays in a process-wide registry until it is reaped, and its group is
// only ever signalled while it is in there, so a kill can never reach a process that is not ours
// (an unreaped leader keeps its pid and group id from being reused). When a leader has exited,
// whatever is left in its group is killed before the leader is reaped, so no grandchild outlives
// the program that started it. Even a program killed outright leaves none: see child_watchdog.h.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform::os {

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any.
  void reset();

 private:
  int fd_ = -1;
};

// Where a child's stdout or stderr goes. A terminal is a pseudo-terminal of the child's own
// (raw mode, a wide window, not its controlling terminal): for programs that hold back their
// output in a pipe and write it out only on a terminal. Its read end reports the end of the
// output as a read error (EIO) rather than as 0 bytes. Where no terminal can be made, a pipe.
enum class Output : std::uint8_t { null, pipe, terminal };

// A program to start, not yet started.
struct Command {
  // A path; a bare name (no "/") is looked up in the PATH the child will get.
  std::filesystem::path program;
  // The arguments after the program name (argv[1..]).
  std::vector<std::string> args;
  // Changes on top of the inherited environment: a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> env;
  // The working folder; the caller's when not given.
  std::optional<std::filesystem::path> cwd;
  Output stdout_to = Output::null;
  Output stderr_to = Output::null;
  // A window of its own (a browser, a settings program) stays when this program ends; any other
  // child is ended as soon as this program is gone, even after a kill -9 (as kill_tree ends it).
  bool outlives_program = false;
  // Added to the child's nice value (0: this program's priority): for work that should leave the
  // processors to others first. Best effort.
  int niceness = 0;
  // For a program that keeps what it has done only when it is asked to end (aria2c writes its
  // control file then): kill_tree asks its group first and it is killed only after kStopGrace.
  // The end of this program, however it comes (a kill -9, a crash), asks it the same way.
  bool stop_politely = false;
};

// How long a group started with stop_politely has to end once asked, before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

// A started child. Move-only; destroying one that was not waited for kills its group and reaps it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The read ends of the piped streams and terminals (invalid when neither or already taken).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking: the exit code once the child has ended (reaping it), nothing while it runs.
  // A child ended by a signal gives 128 + the signal number. It also carries out a polite stop of
  // the child's group that has come due (the second ask, the kill at its deadline), so the owner
  // of a child started with stop_politely must call it every few hundred milliseconds. While such
  // a stop is under way the child counts as running even once it has ended, so that the rest of
  // its group (aria2c under the engine) can finish saving.
  std::expected<std::optional<int>, std::string> try_wait();
  // Blocks until the child ends (carrying out its polite stop meanwhile, as try_wait does), reaps
  // it, ending whatever is left of its group, and gives its exit code as try_wait does.
  std::expected<int, std::string> wait();

 private:
  friend std::expected<Child, std::string> spawn(const Command& command);
  Child(int pid, bool watched, bool polite, UniqueFd out, UniqueFd err)
      : pid_(pid), watched_(watched), polite_(polite), stdout_(std::move(out)), stderr_(std::move(err)) {}
  int reap();
  void finish_off();

  int pid_ = 0;
  bool watched_ = false;  // told to the child watchdog (a child that outlives the program is not)
  bool polite_ = false;   // started with stop_politely
  std::optional<int> exit_code_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts `command` (never through a shell). The error is the system's description of why the
// program could not be started ("No such file or directory").
std::expected<Child, std::string> spawn(const Command& command);

// Ends the whole process group of each of `pids` that is a child of ours not yet reaped; does
// nothing for the others. Never blocks, never reports anything. A group started with
// stop_politely is only asked (SIGTERM); its owner's try_wait or wait asks it once more after a
// second (aria2c then leaves without waiting for its trackers, still saving) and kills it when it
// has not ended within kStopGrace of the first ask. Any other group is killed at once.
void kill_trees(std::span<const std::uint32_t> pids);
// kill_trees for one child.
void kill_tree(std::uint32_t pid);
// kill_trees, then waits until each polite child asked has been reaped, carrying out its stop
// itself where its owner is late: returns by the kill deadline of the last one. For quitting,
// which must let every such program save before the program ends.
void kill_trees_and_wait(std::span<const std::uint32_t> pids);
// Kills the group of `pid` at once however it was started: for a child that has only just
// started, or one its owner is about to reap, which has nothing to save.
void kill_tree_at_once(std::uint32_t pid);

// The program files of the children that run now (started and not yet reaped), as they were
// executed (a bare name resolved through PATH).
std::vector<std::filesystem::path> running_programs();

// Reads `fd` to its end and closes it. A read error ends the reading and keeps what was read.
std::string read_all(UniqueFd fd);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions; false when it
// cannot (errno says why; EIO for a write that took nothing).
bool write_all(int fd, std::string_view bytes);

}  // namespace kivo::platform::os
