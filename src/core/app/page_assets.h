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
// The page as one document: index.html with app.css and app.js written into it, so the web view
// loads the whole page with one request. `script` is the inline script's exact text (a policy
// lets it in by its hash).
struct PageDocument {
  std::string html;
  std::string script;
};
// Nothing when a file does not unpack or inline_page refuses.
std::optional<PageDocument> page_document();
// `html` with its stylesheet link to app.css and its script tag for app.js replaced by the texts
// themselves; nothing when either tag is missing or a text would end its element early.
std::optional<std::string> inline_page(std::string_view html, std::string_view css, std::string_view script);

// The PNG bytes of one icon; nothing for an unknown name.
std::optional<std::string_view> icon_png(std::string_view name);

}  // namespace kivo::app
