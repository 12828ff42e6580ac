#include "queue/job_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace kivo::queue {
namespace {

constexpr std::uint32_t kCounterMask = 0xfff;

bool lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Hexadecimal numbers without leading zeros compare by length, then as text.
bool less(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

std::string_view without_leading_zeros(std::string_view hex) {
  while (!hex.empty() && hex.front() == '0') hex.remove_prefix(1);
  return hex;
}

// An id's time (without leading zeros) and counter; nothing for text that is no id.
std::optional<std::pair<std::string_view, std::uint32_t>> parts_of(std::string_view id) {
  if (id.size() < 4 || id.size() > JobIds::kLongest || !lower_hex(id)) return std::nullopt;
  std::uint32_t count = 0;
  std::from_chars(id.data() + id.size() - 3, id.data() + id.size(), count, 16);
  return std::pair{without_leading_zeros(id.substr(0, id.size() - 3)), count};
}

// `hex` (without leading zeros) plus one.
std::string plus_one(std::string hex) {
  for (auto it = hex.rbegin(); it != hex.rend(); ++it) {
    if (*it == 'f') {
      *it = '0';
      continue;
    }
    *it = *it == '9' ? 'a' : static_cast<char>(*it + 1);
    return hex;
  }
  return "1" + hex;
}

std::uint64_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

JobIds::JobIds(WallClock clock) : clock_(std::move(clock)) {}

void JobIds::pass(std::string_view id) {
  const auto parts = parts_of(id);
  if (!parts) return;
  const auto [time, count] = *parts;
  const std::uint64_t hash = hash_of(id);
  std::lock_guard lock(mutex_);
  if (restarted_) in_use_.insert(std::upper_bound(in_use_.begin(), in_use_.end(), hash), hash);
  else in_use_.push_back(hash);
  if (less(time_, time) || (time == time_ && count > count_)) {
    time_ = std::string(time);
    count_ = count;
  }
}

bool JobIds::given_before(std::string_view id, std::string_view later) {
  const auto a = parts_of(id), b = parts_of(later);
  if (!a || !b) return false;
  return less(a->first, b->first) || (a->first == b->first && a->second < b->second);
}

std::string JobIds::next() {
  const std::int64_t now = clock_();
  const std::string now_hex = fmt::format("{:x}", now < 0 ? 0 : now);
  std::lock_guard lock(mutex_);
  for (;;) {
    const std::uint32_t count = counter_;
    counter_ = (counter_ + 1) & kCounterMask;
    if (time_.empty() || less(time_, now_hex)) {
      time_ = now_hex;
    } else if (count <= count_) {
      time_ = plus_one(std::move(time_));  // the counter came round within the millisecond: the next one
    }
    count_ = count;
    if (time_.size() + 3 > kLongest) {
      // No room after the newest id in use: from here on the ids follow the clock again, and an
      // id in use is passed over rather than known to lie behind.
      time_ = now_hex;
      if (!restarted_) std::sort(in_use_.begin(), in_use_.end());
      restarted_ = true;
    }
    std::string id = fmt::format("{}{:03x}", time_, count);
    if (!restarted_) return id;
    const std::uint64_t hash = hash_of(id);
    if (std::binary_search(in_use_.begin(), in_use_.end(), hash) || !given_.insert(hash).second) continue;
    return id;
  }
}

}  // namespace kivo::queue
