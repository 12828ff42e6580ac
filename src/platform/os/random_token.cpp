/*
 * Makes a 32-digit hex token from 16 random bytes, taken from getrandom or, when that falls short,
 * from std::random_device.
 */
#include "platform/os/random_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

namespace kivo::platform::os {

std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A short fill redraws all 16 bytes from std::random_device.
  if (got < bytes.size()) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (auto byte : bytes) {
    // High nibble first: byte 0xa5 gives "a5".
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

}  // namespace kivo::platform::os
