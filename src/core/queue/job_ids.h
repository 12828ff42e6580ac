#pragma once
// Job ids: the Unix time in milliseconds in lower-case hexadecimal, then a 12-bit counter in three
// hexadecimal digits ("18f3a2b4c5d" + "0a7"). The same ids name cookie references, analysis files
// and conversion jobs. Any thread.
//
// No id is given twice, and each comes after the one before it (by its time, then its counter).
// The counter runs on from one id to the next and comes round after fff; when it comes round
// within one millisecond, the ids go on in the next millisecond, ahead of the clock until the
// clock catches up. After a start they also go on after the newest id already in use (see pass),
// should the clock stand behind it: set back, overtaken by a burst of ids in the last run, or
// passed by an id made by hand. The time has no upper bound: after "ffffffffffffffff" comes
// "10000000000000000", which a later start reads as an id as well.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kivo::queue {

class JobIds {
 public:
  // The time in Unix milliseconds; clock::now_ms in the program, a frozen one in tests.
  using WallClock = std::function<std::int64_t()>;

  explicit JobIds(WallClock clock);

  // Every id given from now on comes after `id`, an id in use, when it is all lower-case
  // hexadecimal of four to kLongestPassed digits (ids compare by their time's value, the longer
  // time first, then by their counter). A longer id, made by hand, is passed by: an id names the
  // job's folders, and the ids after it could name none; no id given can equal it.
  static constexpr std::size_t kLongestPassed = 64;
  void pass(std::string_view id);
  // A new id.
  std::string next();
  // Whether `id` is an id of the form above (up to kLongestPassed digits) that comes before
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
};

}  // namespace kivo::queue
