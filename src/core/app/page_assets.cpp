#include "app/page_assets.h"

#include <brotli/decode.h>

namespace kivo::app {
namespace {

std::string_view content_type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::string> unpack(std::string_view packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = packed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    char buffer[64 * 1024];
    std::size_t available_out = sizeof buffer;
    auto* next_out = reinterpret_cast<uint8_t*>(buffer);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::optional<PageFile> page_file(std::string_view key) {
  for (const auto& file : page_assets()) {
    if (file.key != key) continue;
    auto body = unpack(file.data);
    if (!body) return std::nullopt;
    return PageFile{std::move(*body), content_type_of(key)};
  }
  return std::nullopt;
}

std::optional<std::string_view> icon_png(std::string_view name) {
  for (const auto& file : icon_files())
    if (file.key == name) return file.data;
  return std::nullopt;
}

}  // namespace kivo::app
