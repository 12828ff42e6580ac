#include "queue/job_ids.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace kivo::queue {
namespace {

constexpr std::uint32_t kCounterMask = 0xfff;
// Thirteen hexadecimal digits of milliseconds reach some 140,000 years.
constexpr std::size_t kMostTimeDigits = 13;

bool lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

JobIds::JobIds(WallClock clock) : clock_(std::move(clock)) {}

void JobIds::pass(std::string_view id) {
  if (id.size() < 4 || id.size() > kMostTimeDigits + 3 || !lower_hex(id)) return;
  std::uint64_t ms = 0;
  std::uint32_t count = 0;
  std::from_chars(id.data(), id.data() + id.size() - 3, ms, 16);
  std::from_chars(id.data() + id.size() - 3, id.data() + id.size(), count, 16);
  std::lock_guard lock(mutex_);
  const auto time = static_cast<std::int64_t>(ms);
  if (time > ms_ || (time == ms_ && count > count_)) {
    ms_ = time;
    count_ = count;
  }
}

std::string JobIds::next() {
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  const std::uint32_t count = counter_;
  counter_ = (counter_ + 1) & kCounterMask;
  if (now > ms_) {
    ms_ = now;
  } else if (count <= count_) {
    ++ms_;  // the counter came round within the millisecond: the next one
  }
  count_ = count;
  return fmt::format("{:x}{:03x}", ms_, count);
}

}  // namespace kivo::queue
