#pragma once
// Secrets for loopback servers and the page's calls. Any thread.
#include <string>

namespace kivo::platform::os {

// 32 lower-case hex digits from the system's random source.
std::string random_token();

}  // namespace kivo::platform::os
