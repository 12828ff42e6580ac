#pragma once
// The files compiled into the program: the page (index.html, app.js, app.css, stored
// brotli-compressed and unpacked only when served) and the program icons (PNG). Any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::app {

// One compiled-in file: its key and its stored bytes.
struct EmbeddedFile {
  std::string_view key;
  std::string_view data;
};

// The page's files, keyed "/app.js", "/index.html" and "/app.css", brotli-compressed.
std::span<const EmbeddedFile> page_assets();
// The icons, keyed by file name ("32x32.png", "128x128.png", "128x128@2x.png"), PNG bytes.
std::span<const EmbeddedFile> icon_files();

// A page file ready to serve.
struct PageFile {
  std::string body;
  std::string_view content_type;
};

// The unpacked page file for exactly one of the three keys; nothing for any other path (and
// nothing when the stored bytes do not unpack, which only a broken build can cause).
std::optional<PageFile> page_file(std::string_view key);
// The PNG bytes of one icon; nothing for an unknown name.
std::optional<std::string_view> icon_png(std::string_view name);

}  // namespace kivo::app
