#pragma once
// A state file that the program writes whole (settings.json, follows.json) and keeps as it last
// wrote it: another program that empties it, replaces it, removes it or makes it unreadable to this
// account does not leave it so until the program's next change, when a kill meanwhile would lose
// what it held. A check on a beat (keep) finds such a file and writes the program's state in its
// place, as it does for the download list. What the program's start would read as the file's
// value (a record the user wrote by hand, say) is not such a file: it stays, and the next start
// reads it. The file is known by what it holds (KnownFile): after a while its stat alone tells
// that nothing changed.
//
// Threads: the owner serialises every call (one lock held across each save and each check).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fs/known_file.h"

namespace kivo::fs {

class KnownStateFile {
 public:
  // Whether `text` is one the program's start takes as the file's value.
  using Accepts = std::function<bool(std::string_view text)>;
  // What a save that fails leaves: a change not made (the caller keeps its state as the file has
  // it), or a state that the program holds all the same, which the beat writes once it can.
  enum class IfRefused : std::uint8_t { unchanged, owed };

  // `max_bytes`: the file's size limit (state_file.h); `accepts`: as the start reads the file;
  // `settle`: see KnownFile; `retry`: see RefusedWrite.
  KnownStateFile(std::filesystem::path file, std::size_t max_bytes, Accepts accepts,
                 std::chrono::milliseconds settle = std::chrono::seconds(2),
                 std::chrono::milliseconds retry = kRefusedWriteRetry);

  const std::filesystem::path& path() const { return file_; }
  // At start, once the file was read (and one that could not be used kept aside): what is at the
  // name is known as it stands, also when it is not the text the program would write for what it
  // read; nothing there is known as nothing.
  void found_at_start();
  // Writes `bytes` in place of the file (save_state_file, its folder made first); once written they
  // are what it is known to hold. A failure leaves the file, and what is known of it, as it was;
  // its text is the system's.
  std::expected<void, std::string> save(std::string_view bytes, IfRefused if_refused);
  // The beat: when what is at the name is neither what was last written (or found at start) nor
  // anything the start would take (missing, empty, unreadable, no regular file, not a record), or
  // a state is owed, writes `text()` (the program's state now) in its place. What the start would
  // take is known from then on as it stands. A write that fails is tried again once the name shows
  // something else, and every `retry`, not at every beat.
  void keep(const std::function<std::string()>& text);

 private:
  // Whether what is at the name is what is known to be there.
  bool known();
  // Whether what is at the name is something the start would take; if so it is known from now on.
  bool take_as_found();
  // save() without what a failure owes.
  std::expected<void, std::string> write(std::string_view bytes);

  const std::filesystem::path file_;
  const std::size_t max_bytes_;
  const Accepts accepts_;
  std::optional<std::string> bytes_;  // what the file holds; none: nothing is there
  KnownFile known_;
  bool owed_ = false;  // a state the program holds failed to reach the file
  RefusedWrite refused_;  // the beat's own write
};

}  // namespace kivo::fs
