#pragma once
// Job ids: the Unix time in milliseconds in lower-case hexadecimal, then a 12-bit counter in three
// hexadecimal digits ("18f3a2b4c5d" + "0a7"). The same ids name cookie references, analysis files
// and conversion jobs. Any thread.
//
// No id is given twice, whatever the list holds: not in one run, and not after a start, as long as
// the ids in use are passed (see pass). Each comes after the one before it (by its time, then its
// counter). The counter runs on from one id to the next and comes round after fff; when it comes
// round within one millisecond, the ids go on in the next millisecond, ahead of the clock until the
// clock catches up. After a start they also go on after the newest id already in use, should the
// clock stand behind it: set back, overtaken by a burst of ids in the last run, or passed by an id
// made by hand. An id names the job's folders, so none is longer than kLongest digits: where the
// ids after the newest in use would be longer (a list made by hand that holds one of 64 digits),
// they begin again at the clock instead, and pass over every id in use.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kivo::queue {

class JobIds {
 public:
  // The time in Unix milliseconds; clock::now_ms in the program, a frozen one in tests.
  using WallClock = std::function<std::int64_t()>;

  explicit JobIds(WallClock clock);

  // The longest id given, and the longest that pass() takes note of: no id given can equal a longer
  // one.
  static constexpr std::size_t kLongest = 64;
  // `id` is in use: no id given from now on equals it, and when it is all lower-case hexadecimal
  // of four to kLongest digits, the ids given come after it where they have room (ids compare by
  // their time's value, the longer time first, then by their counter).
  void pass(std::string_view id);
  // A new id.
  std::string next();
  // Whether `id` is an id of the form above (up to kLongest digits) that comes before
  // `later`, an id: given before it, in this run or an earlier one.
  static bool given_before(std::string_view id, std::string_view later);

 private:
  std::mutex mutex_;
  const WallClock clock_;
  // The time (hexadecimal, without leading zeros) and the counter of the newest id given or
  // passed; none yet while `time_` is empty.
  std::string time_;
  std::uint32_t count_ = 0;
  std::uint32_t counter_ = 0;  // the counter's next value
  // The ids passed, by a hash of their text (sorted once the ids went back to the clock), and the
  // ids given since then: two ids of one hash only cost a candidate passed over.
  std::vector<std::uint64_t> in_use_;
  std::unordered_set<std::uint64_t> given_;
  bool restarted_ = false;  // the ids went back to the clock: each is checked against those in use
};

}  // namespace kivo::queue
