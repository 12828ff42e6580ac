#pragma once
// The ways the file at the name of one of the program's state files (the journal, jobs.json,
// settings.json, follows.json) stops being the one a running program wrote: a sync or backup tool putting back an older copy or another
// file (also as a hard link to its own copy), a copy written over it in place, the file emptied
// or deleted under it, or something that is no regular file put at its name. `older` is the
// file's text as it was some changes before. A link's target, or the other name of a hard link,
// lies beside the file as "<file>.elsewhere", and must be left as it was put.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kivo::testing {

struct JournalReplacement {
  const char* name;
  void (*replace)(const std::filesystem::path& journal, const std::string& older);
  bool leaves_older = false;  // the name then holds `older` as a regular file
};

// Journal text of exactly `size` bytes (when it has room for one record) that adds a job "foreign"
// that the program never had.
inline std::string foreign_journal(std::size_t size) {
  const std::string head = R"(900 + {"id":"foreign","url":"https://a.test/)";
  const std::string tail = "\"}\n";
  if (size < head.size() + tail.size()) return std::string(size, '\n');
  return head + std::string(size - head.size() - tail.size(), 'f') + tail;
}

inline std::filesystem::path elsewhere(const std::filesystem::path& journal) { return journal.string() + ".elsewhere"; }

inline constexpr JournalReplacement kJournalReplacements[] = {
    {"swapped for an older copy",
     [](const std::filesystem::path& journal, const std::string& older) {
       write_file(journal.string() + ".restored", older);
       std::filesystem::rename(journal.string() + ".restored", journal);
     },
     true},
    {"swapped for another non-empty file",
     [](const std::filesystem::path& journal, const std::string&) {
       write_file(journal.string() + ".other", "not a journal\n");
       std::filesystem::rename(journal.string() + ".other", journal);
     }},
    // As a backup that links what did not change restores it: the other name is the backup's own.
    {"an older copy put back as a hard link to a backup",
     [](const std::filesystem::path& journal, const std::string& older) {
       write_file(journal.string() + ".restored", older);
       std::filesystem::rename(journal.string() + ".restored", journal);
       std::filesystem::remove(elsewhere(journal));
       std::filesystem::create_hard_link(journal, elsewhere(journal));
     },
     true},
    {"an older copy written over it",
     [](const std::filesystem::path& journal, const std::string& older) { write_file(journal, older); },
     true},
    // As cp does onto an existing file of the same length: the same file, the same size.
    {"written over in place at the same size",
     [](const std::filesystem::path& journal, const std::string&) {
       const std::string text = foreign_journal(std::filesystem::file_size(journal));
       const int fd = ::open(journal.c_str(), O_WRONLY | O_CLOEXEC);
       if (fd < 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
       ::close(fd);
     }},
    {"emptied", [](const std::filesystem::path& journal, const std::string&) { std::filesystem::resize_file(journal, 0); }},
    {"deleted", [](const std::filesystem::path& journal, const std::string&) { std::filesystem::remove(journal); }},
    {"a link put in its place",
     [](const std::filesystem::path& journal, const std::string& older) {
       write_file(elsewhere(journal), older);
       std::filesystem::remove(journal);
       std::filesystem::create_symlink(elsewhere(journal).filename(), journal);
     }},
    {"a FIFO put in its place",
     [](const std::filesystem::path& journal, const std::string&) {
       std::filesystem::remove(journal);
       if (::mkfifo(journal.c_str(), 0600) != 0) std::abort();
     }},
};

}  // namespace kivo::testing
