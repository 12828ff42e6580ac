#pragma once
// The sound track of a conversion in parts, kept from one encoder level to the next. Its command
// is the same at every level, so a retry joins the new parts with the track the failed attempt
// already made instead of making it again. A note beside the track records the command that made
// it and the size and time the source had then; a track whose note does not match what an attempt
// would run now is made again. Any thread (one attempt of a job runs at a time).
#include <filesystem>
#include <string_view>

#include "convert/encoder_args.h"

namespace kivo::convert {

inline constexpr std::string_view kSoundTrackName = "audio.m4a";
inline constexpr std::string_view kSoundNoteName = "audio.m4a.made";

// Whether `temp_dir` holds a sound track that `args` made from `source` as it is now.
bool sound_track_kept(const std::filesystem::path& temp_dir, const Args& args, const std::filesystem::path& source);
// Notes that `args` has just made the track from `source`; a note that cannot be written keeps nothing.
void note_sound_track(const std::filesystem::path& temp_dir, const Args& args, const std::filesystem::path& source);
// Removes the track and its note.
void forget_sound_track(const std::filesystem::path& temp_dir);

}  // namespace kivo::convert
