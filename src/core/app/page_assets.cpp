#include "app/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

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

// The tags of index.html that inline_page replaces, exactly as the page writes them. The script
// sits in the head: a long inline script further down makes the web view's parser stop before it
// and paint the half-built page first (some 200 ms on a display without a GPU), while the script
// waits. Inline, `defer` does not apply; the script starts the page once the document is parsed.
constexpr std::string_view kStyleLink = "<link rel=\"stylesheet\" href=\"app.css\">";
constexpr std::string_view kScriptTag = "<script src=\"app.js\" defer></script>";

bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto at = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                        [&](char a, char b) { return lower(a) == b; });
  return at != text.end();
}

}  // namespace

std::optional<std::string> inline_page(std::string_view html, std::string_view css, std::string_view script) {
  // An HTML parser ends a style element at "</style" and a script at "</script"; "<!--" in a script
  // changes how the parser reads the rest of it.
  if (contains_ignoring_case(css, "</style") || contains_ignoring_case(script, "</script") ||
      script.find("<!--") != std::string_view::npos)
    return std::nullopt;
  const auto link = html.find(kStyleLink);
  const auto tag = html.find(kScriptTag);
  if (link == std::string_view::npos || tag == std::string_view::npos || tag < link) return std::nullopt;
  std::string out;
  out.reserve(html.size() + css.size() + script.size() + 32);
  out.append(html.substr(0, link));
  out.append("<style>").append(css).append("</style>");
  out.append(html.substr(link + kStyleLink.size(), tag - link - kStyleLink.size()));
  out.append("<script>").append(script).append("</script>");
  out.append(html.substr(tag + kScriptTag.size()));
  return out;
}

std::optional<PageDocument> page_document() {
  auto html = page_file("/index.html");
  auto css = page_file("/app.css");
  auto script = page_file("/app.js");
  if (!html || !css || !script) return std::nullopt;
  auto joined = inline_page(html->body, css->body, script->body);
  if (!joined) return std::nullopt;
  return PageDocument{std::move(*joined), std::move(script->body)};
}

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
