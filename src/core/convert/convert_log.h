#pragma once
// convert.log in the application data folder: one line for each conversion attempt that failed
// and was retried at the next encoder level. Started afresh once it has grown beyond 64 KiB.
// Any thread; lines from several conversions never mix.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kivo::convert {

inline constexpr std::uintmax_t kConvertLogLimit = 65'536;

// Adds "<unix seconds> <text>\n" to <data_dir>/convert.log; never fails (errors are dropped).
void append_convert_log(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace kivo::convert
