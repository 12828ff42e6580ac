#pragma once
// A state file that the program writes whole (settings.json, follows.json) and keeps as it last
// wrote it: another program that empties it, replaces it, removes it or makes it unreadable to this
// account does not leave it so until the program's next change, when a kill meanwhile would lose
// what it held. A check on a beat (keep) finds such a file and writes the program's state in its
// place, as it does for the download list. The file is known by what it holds (KnownFile): after a
// while its stat alone tells that nothing changed.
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
  // `max_bytes`: the file's size limit (state_file.h); `settle`: see KnownFile.
  KnownStateFile(std::filesystem::path file, std::size_t max_bytes,
                 std::chrono::milliseconds settle = std::chrono::seconds(2));

  const std::filesystem::path& path() const { return file_; }
  // At start, once the file was read (and one that could not be used kept aside): what is at the
  // name is known as it stands, also when it is not the text the program would write for what it
  // read; nothing there is known as nothing.
  void found_at_start();
  // Writes `bytes` in place of the file (save_state_file, its folder made first); once written they
  // are what it is known to hold. A failure leaves the file, and what is known of it, as it was;
  // its text is the system's.
  std::expected<void, std::string> save(std::string_view bytes);
  // The beat: when what is at the name is not what was last written (or found at start), or the last
  // save failed, writes `text()` (the program's state now) in its place. A write that fails is tried
  // again once the name shows something else, not at every beat.
  void keep(const std::function<std::string()>& text);

 private:
  // Whether what is at the name is what is known to be there.
  bool known();

  const std::filesystem::path file_;
  const std::size_t max_bytes_;
  std::optional<std::string> bytes_;  // what the file holds; none: nothing is there
  KnownFile known_;
  bool unsaved_ = false;  // the last save failed: the state may not be on disk
  // What the name showed when the beat's write failed (see name_mark).
  std::optional<std::array<std::int64_t, 6>> refused_;
};

}  // namespace kivo::fs
