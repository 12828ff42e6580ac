// Preloaded into the program under test, holds it at one rename for as long as the test wants: a
// save can then be cut short (a kill, a quit) at the very moment the test names. The rename held
// is the first call of KIVO_HOLD_CALL ("rename" or "renameat2") whose destination lies directly in
// the folder KIVO_HOLD_INTO and whose source ends with KIVO_HOLD_FROM_END (when set). When it is
// reached the file KIVO_HOLD_MARKER is made and the calling thread waits, the call not made, until
// the process ends. Every other call goes through as it would.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool held(const char* call, const char* from, const char* to) {
  const char* want_call = std::getenv("KIVO_HOLD_CALL");
  const char* into = std::getenv("KIVO_HOLD_INTO");
  const char* marker = std::getenv("KIVO_HOLD_MARKER");
  if (!want_call || !into || !marker || std::strcmp(want_call, call) != 0) return false;
  const std::string_view dest(to);
  const auto slash = dest.rfind('/');
  if (slash == std::string_view::npos || dest.substr(0, slash) != into) return false;
  if (const char* end = std::getenv("KIVO_HOLD_FROM_END"); end && !std::string_view(from).ends_with(end))
    return false;
  const int made = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
  for (;;) ::pause();
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  if (held("rename", from, to)) return -1;
  using Rename = int (*)(const char*, const char*);
  static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (held("renameat2", from, to)) return -1;
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
  static const auto next = reinterpret_cast<Renameat2>(::dlsym(RTLD_NEXT, "renameat2"));
  return next(from_dir, from, to_dir, to, flags);
}
