#pragma once
// The ways the file at the journal's name stops being the journal a running program writes: a
// sync or backup tool putting back an older copy or another file, or the journal emptied or
// deleted under it. `older` is the journal's text as it was some appends before.
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kivo::testing {

struct JournalReplacement {
  const char* name;
  void (*replace)(const std::filesystem::path& journal, const std::string& older);
};

inline constexpr JournalReplacement kJournalReplacements[] = {
    {"swapped for an older copy",
     [](const std::filesystem::path& journal, const std::string& older) {
       write_file(journal.string() + ".restored", older);
       std::filesystem::rename(journal.string() + ".restored", journal);
     }},
    {"swapped for another non-empty file",
     [](const std::filesystem::path& journal, const std::string&) {
       write_file(journal.string() + ".other", "not a journal\n");
       std::filesystem::rename(journal.string() + ".other", journal);
     }},
    {"an older copy written over it",
     [](const std::filesystem::path& journal, const std::string& older) { write_file(journal, older); }},
    {"emptied", [](const std::filesystem::path& journal, const std::string&) { std::filesystem::resize_file(journal, 0); }},
    {"deleted", [](const std::filesystem::path& journal, const std::string&) { std::filesystem::remove(journal); }},
};

}  // namespace kivo::testing
