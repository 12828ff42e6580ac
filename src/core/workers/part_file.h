#pragma once
// A direct file's part in the job's temporary folder, and whether the next run of aria2c may go
// on from it. aria2c continues a part by its control file (the part's name plus ".aria2"), which
// says which pieces are in; without one it takes the part as fetched from its start up to its
// length. That holds only for a part written in order, over one connection all along: a part
// fetched over several connections has holes wherever a connection had not got to. So beside
// the part a record (its name plus ".connections") keeps the most connections any run wrote it
// with; a part without a readable record is taken as written over many.
// Any thread; the functions touch only the files named.
#include <cstdint>
#include <filesystem>

namespace kivo::workers {

// aria2c's control file can be read: its header, piece map and pieces under way are whole and
// agree with each other and with the file's length. An empty, cut short or foreign file cannot.
bool control_file_readable(const std::filesystem::path& control);

// How a run finds its part.
enum class PartStart : std::uint8_t {
  fresh,        // there was none: the file starts from its first byte
  kept,         // the run goes on from it
  started_over  // it could not be continued and is gone: the file starts from its first byte
};

// Readies `part` for a run over `connections` connections from a server that can (`resumable`)
// or cannot continue a transfer from where it broke off. A part is kept when the server can
// continue it and either its control file can be read or it was written in order; otherwise it
// goes with its control file. A control file that cannot be read counts as none and goes. Then
// records the connections of this run beside the part.
PartStart ready_part(const std::filesystem::path& part, unsigned connections, bool resumable);

}  // namespace kivo::workers
