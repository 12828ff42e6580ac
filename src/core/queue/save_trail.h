#pragma once
// What a save makes outside its job's temporary folder (the empty entry that claims a name, the
// hidden copy beside its destination, a folder it fills entry by entry) is written down in that
// temporary folder before it is made. A save cut short (a kill, a crash, a quit) then leaves
// nothing behind for good: the job's next save, the program's next start and the job's removal
// take back what the record names. An entry that claimed a name is taken back only while it is
// still the program's: empty, of this account, and made when the record says it was.
//
// Any thread. A job's record is written by its save alone and taken back only under the job's
// SaveTurn, which its save holds too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::queue {

// The record's name in the job's temporary folder (never a download's result).
inline constexpr std::string_view kSaveRecordName = ".kivo-save.json";

// The name of a job's hidden copy in the folder its result is saved to.
std::string hidden_copy_name(std::string_view id);

// The record of one save of job `id`, kept in `temp_dir`. Each change is written before the
// caller goes on; the record goes once it names nothing. A record that cannot be written does not
// stop the save: what it would have named is then left as it was before there were records.
class SaveTrail {
 public:
  SaveTrail(std::filesystem::path temp_dir, std::string id);

  // `entry` is about to be made as the save's claim of a name; nothing: the claim is settled (the
  // result renamed over it, or the claim removed, or found to be another program's).
  void claim(const std::optional<std::filesystem::path>& entry);
  // The hidden copy is about to be made in `folder`; nothing: it is gone (renamed into place or
  // removed).
  void copy(const std::optional<std::filesystem::path>& folder);
  // `folder` is about to be made and filled from the hidden copy beside it; nothing: it is whole,
  // or removed.
  void fill(const std::optional<std::filesystem::path>& folder);

 private:
  void write() const;

  std::filesystem::path temp_dir_;
  std::string id_;
  std::optional<std::filesystem::path> claim_, copy_folder_, fill_;
  std::int64_t claimed_at_ = 0;  // Unix seconds, just before the claim was made
};

// Takes back what a save of job `id` that was cut short left, as its record in `temp_dir` names
// it: the hidden copy and a folder being filled go whole, a claim only while it is still the
// program's; then the record goes (it stays while something it names could not be removed).
// Call it under the job's SaveTurn. Blocks on the disks.
void take_back_save(const std::filesystem::path& temp_dir, std::string_view id);

// Holds job `id`'s save, or the taking back of what one left: one at a time for one job.
class SaveTurn {
 public:
  explicit SaveTurn(std::string id);
  ~SaveTurn();
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;

 private:
  std::string id_;
};

}  // namespace kivo::queue
