/*
 * Decides whether a sound track left in the temp folder can be reused. It compares the JSON note
 * stored beside the track with a note built afresh from the command and the source's current size
 * and modification time. note_for builds both sides, so any change in the arguments or the source
 * makes them differ.
 */
#include "convert/kept_sound.h"

#include <optional>
#include <system_error>

#include "json/parse.h"
#include "platform/os/file_io.h"

namespace kivo::convert {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMostNoteBytes = 1 << 16;

// What a track was made by and from: the command and the source's size and time.
std::optional<json::Value> note_for(const Args& args, const fs::path& source) {
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return std::nullopt;
  const auto time = fs::last_write_time(source, ec);
  if (ec) return std::nullopt;
  return json::Value{{"args", args}, {"size", size}, {"time", time.time_since_epoch().count()}};
}

}  // namespace

bool sound_track_kept(const fs::path& temp_dir, const Args& args, const fs::path& source) {
  std::error_code ec;
  const fs::path note_path = temp_dir / kSoundNoteName;
  const auto track_size = fs::file_size(temp_dir / kSoundTrackName, ec);
  if (ec || track_size == 0) return false;
  const auto note_size = fs::file_size(note_path, ec);
  // A note over 64 KiB is rejected before it is read.
  if (ec || note_size > kMostNoteBytes) return false;
  auto text = platform::os::read_file(note_path, kMostNoteBytes);
  if (!text) return false;
  auto noted = json::parse_strict(*text);
  auto now = note_for(args, source);
  return noted && now && *noted == *now;
}

void note_sound_track(const fs::path& temp_dir, const Args& args, const fs::path& source) {
  const fs::path note_path = temp_dir / kSoundNoteName;
  std::error_code ec;
  if (auto note = note_for(args, source)) {
    if (platform::os::write_file(note_path, note->dump())) return;
  }
  // Without a fresh note, an older one could still vouch for the new track, so the note is
  // removed.
  fs::remove(note_path, ec);
}

void forget_sound_track(const fs::path& temp_dir) {
  std::error_code ec;
  // The note goes first, so that if removing the track then fails, a track without a note is never
  // taken as kept.
  fs::remove(temp_dir / kSoundNoteName, ec);
  fs::remove(temp_dir / kSoundTrackName, ec);
}

}  // namespace kivo::convert
