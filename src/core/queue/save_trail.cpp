#include "queue/save_trail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "clock/clock.h"
#include "fs/state_file.h"
#include "json/parse.h"
#include "json/value.h"

namespace kivo::queue {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kRecordLimit = 64u << 10;
// How far a claim's time may stand from the record's: the time a disk keeps is cut to two seconds
// on FAT, and a slow disk may make the entry a while after the record was written.
constexpr std::int64_t kClaimEarliest = -2, kClaimLatest = 60;

struct Record {
  std::optional<stdfs::path> claim, copy_folder, fill;
  std::int64_t claimed_at = 0;
};

std::optional<Record> read_record(const stdfs::path& file) {
  const auto text = fs::read_state_file(file, kRecordLimit);
  if (!text) return std::nullopt;
  const auto value = json::parse_strict(*text);
  if (!value || !value->is_object()) return Record{};  // names nothing that can be taken back
  Record r;
  auto path_of = [&](const char* key) -> std::optional<stdfs::path> {
    const auto it = value->find(key);
    if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return stdfs::path(it->get<std::string>());
  };
  r.claim = path_of("claim");
  r.copy_folder = path_of("copyIn");
  r.fill = path_of("fill");
  if (const auto at = value->find("claimedAt"); at != value->end() && at->is_number_integer())
    r.claimed_at = at->get<std::int64_t>();
  return r;
}

bool empty_folder(const stdfs::path& folder) {
  std::error_code ec;
  return stdfs::is_empty(folder, ec) && !ec;
}

// Whether the entry at `claim` is still the one a save made: empty, this account's, and made
// about when the record was written. Another program's entry at that name is never taken back.
bool still_own_claim(const stdfs::path& claim, std::int64_t claimed_at) {
  struct stat st {};
  if (::lstat(claim.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const bool empty = S_ISREG(st.st_mode) ? st.st_size == 0 : S_ISDIR(st.st_mode) && empty_folder(claim);
  const std::int64_t made = st.st_mtim.tv_sec;
  return empty && made >= claimed_at + kClaimEarliest && made <= claimed_at + kClaimLatest;
}

// Removes a folder of the save's own (never through a link); true when nothing is left at `path`.
bool remove_folder(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (!stdfs::exists(status)) return true;
  if (status.type() != stdfs::file_type::directory) return false;
  stdfs::remove_all(path, ec);
  return !ec;
}

std::mutex turns_mutex;
std::condition_variable turns_changed;
std::set<std::string> turns;  // the ids whose save or take-back is at work; under turns_mutex

}  // namespace

std::string hidden_copy_name(std::string_view id) { return fmt::format(".{}.kivo-part", id); }

SaveTrail::SaveTrail(stdfs::path temp_dir, std::string id) : temp_dir_(std::move(temp_dir)), id_(std::move(id)) {}

void SaveTrail::claim(const std::optional<stdfs::path>& entry) {
  claim_ = entry;
  claimed_at_ = clock::now_ms() / 1000;
  write();
}

void SaveTrail::copy(const std::optional<stdfs::path>& folder) {
  copy_folder_ = folder;
  write();
}

void SaveTrail::fill(const std::optional<stdfs::path>& folder) {
  fill_ = folder;
  write();
}

void SaveTrail::write() const {
  const stdfs::path file = temp_dir_ / kSaveRecordName;
  if (!claim_ && !copy_folder_ && !fill_) {
    ::unlink(file.c_str());
    return;
  }
  json::Value record = json::Value::object();
  if (claim_) {
    record["claim"] = claim_->string();
    record["claimedAt"] = claimed_at_;
  }
  if (copy_folder_) record["copyIn"] = copy_folder_->string();
  if (fill_) record["fill"] = fill_->string();
  // A path that is not UTF-8 is written as near as JSON can say it; its take-back then finds
  // nothing, as if there were no record.
  (void)fs::write_replacing(file, record.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

void take_back_save(const stdfs::path& temp_dir, std::string_view id) {
  const stdfs::path file = temp_dir / kSaveRecordName;
  const auto record = read_record(file);
  if (!record) return;
  bool left = false;
  // A folder being filled sits beside the hidden copy it is filled from; anywhere else the
  // record is not the save's.
  if (record->fill && record->copy_folder && record->fill->parent_path() == *record->copy_folder)
    left |= !remove_folder(*record->fill);
  if (record->copy_folder) {
    const stdfs::path copy = *record->copy_folder / hidden_copy_name(id);
    std::error_code ec;
    stdfs::remove_all(copy, ec);
    left |= static_cast<bool>(ec);
  }
  if (record->claim && still_own_claim(*record->claim, record->claimed_at)) {
    std::error_code ec;
    stdfs::remove(*record->claim, ec);  // a file, or a folder while it is empty
    left |= static_cast<bool>(ec);
  }
  if (!left) ::unlink(file.c_str());
}

SaveTurn::SaveTurn(std::string id) : id_(std::move(id)) {
  std::unique_lock lock(turns_mutex);
  turns_changed.wait(lock, [&] { return !turns.contains(id_); });
  turns.insert(id_);
}

SaveTurn::~SaveTurn() {
  {
    std::lock_guard lock(turns_mutex);
    turns.erase(id_);
  }
  turns_changed.notify_all();
}

}  // namespace kivo::queue
