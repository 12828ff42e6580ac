#pragma once
// A direct file's part in the job's temporary folder, and whether the next run of aria2c may go
// on from it. aria2c continues a part by its control file (the part's name plus ".aria2"), which
// says which pieces are in; without one it takes the part as fetched from its start up to its
// length. That holds only for a part written in order, over one connection all along: a part
// fetched over several connections has holes wherever a connection had not got to. So beside
// the part a record (its name plus ".connections") keeps the most connections any run wrote it
// with, and for a part written in order the length it was in order up to when its last run
// ended ("1 <length>"); a part without a readable record, or whose length is not the recorded
// one, is taken as written over many.
// A second record (its name plus ".validators") keeps which of the server's files the part
// holds: the size and the server's validator (its ETag, else its Last-Modified). A part of
// another file (another size, other validators) is dropped, and so is one whose record is there
// but cannot be read; a part without this record (kept by a version of the program that wrote
// none), and one from a server that gives no validators, is judged by its size alone. Both
// records are written whole or not at all, through a file beside them renamed over them.
// Any thread; the functions touch only the files named.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::workers {

// What aria2c's control file says, when it can be read.
struct ControlFile {
  std::uint64_t total = 0;      // the file's length
  std::uint64_t done_to = 0;    // the end of the last byte it marks fetched
  bool complete = false;        // every piece is in
};

// aria2c's control file, when its header, piece map and pieces under way are whole and agree with
// each other and with the file's length. An empty, cut short or foreign file gives nothing.
std::optional<ControlFile> read_control_file(const std::filesystem::path& control);
bool control_file_readable(const std::filesystem::path& control);

// The server's file a part is fetched from, as the probe saw it.
struct RemoteFile {
  std::uint64_t size = 0;  // 0 when unknown
  std::string validator;   // "ETag: …", else "Last-Modified: …"; empty when the server gave neither
  bool resumable = false;  // it can go on from where a transfer broke off

  bool operator==(const RemoteFile&) const = default;
};

// How a run finds its part.
enum class PartStart : std::uint8_t {
  fresh,        // there was none: the file starts from its first byte
  kept,         // the run goes on from it
  whole,        // it is the server's whole file already: nothing is left to fetch
  started_over  // it could not be continued and is gone: the file starts from its first byte
};

// Readies `part` for a run over `connections` connections. A part of another file than `remote`
// goes. A part that holds all of `remote` is whole. Otherwise a part is kept when the server can
// continue it and either its control file can be read or it was written in order, and goes
// otherwise. A control file that cannot be read, or that marks bytes fetched past the part's
// end (a part cut short), counts as none and goes. Then records the connections of this run and
// `remote` beside the part; the system's words when `remote` could not be recorded (the run must
// not start: nothing would tell the next one which file its part is of). Not `continuable` (the
// disk garbles a file written on from where it ended, fs::DiskFaults), a part that is not whole
// is never kept: it goes.
std::expected<PartStart, std::string> ready_part(const std::filesystem::path& part, unsigned connections,
                                                 const RemoteFile& remote, bool continuable = true);

// Once a run's aria2c has ended (`succeeded`: with exit code 0): a part written in order, or one
// that is whole, is recorded as in order up to its length now, so that the next run can check it
// even without a control file.
void record_part_end(const std::filesystem::path& part, bool succeeded);

// aria2c has fetched the whole part: it is there, and its control file is gone or marks every
// piece in up to the part's length.
bool part_finished(const std::filesystem::path& part);

// The part directly in `folder` whose own records say it is the server's whole file, as an
// earlier run left it when its save failed or the program ended first: it needs only its move,
// and no word from the server (whose link may have expired). Nothing when no part, or more than
// one, is recorded whole.
std::optional<std::filesystem::path> recorded_whole_part(const std::filesystem::path& folder);

// The server's file `now` is another than the one a run fetched (`fetched`): a size both know
// differs, or so does a validator of the same kind (an ETag, a date). A validator only one of
// them has tells nothing.
bool another_file(const RemoteFile& fetched, const RemoteFile& now);

// The server's validators turned out to name its answers, not its file: the part's validators
// record keeps the size alone, and the part is judged by that from now on. A record that cannot
// be read or written is left as it is (the part then counts as another file's, and starts over).
void forget_part_validator(const std::filesystem::path& part);

// Removes the part, its control file and its records.
void drop_part(const std::filesystem::path& part);

// Removes every control file directly in `folder` that aria2c could not read (a full disk leaves
// an empty one, on which aria2c refuses to start).
void drop_unreadable_control_files(const std::filesystem::path& folder);

}  // namespace kivo::workers
