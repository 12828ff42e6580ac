#pragma once
// Paths the program may act on. Any thread.
#include <string_view>

namespace kivo::fs {

// Only an absolute path names the same file whatever folder the program was started from; a
// relative one (or one starting with "~") is never opened, played, written or deleted through,
// and a download folder given that way counts as not given.
bool is_absolute(std::string_view path);

}  // namespace kivo::fs
