#pragma once
// Where the searched sites live. The defaults are the real services; tests point them at loopback
// stand-ins, and the program takes an override from KIVO_SEARCH_SITES (see sites_from_text).
// Any thread.
#include <expected>
#include <string>
#include <string_view>

namespace kivo::search {

struct Sites {
  std::string youtube = "https://www.youtube.com";                      // web origin: watch links, web client, oEmbed
  std::string youtube_thumbnails = "https://i.ytimg.com";              // preview pictures
  std::string youtube_suggest = "https://suggestqueries-clients6.youtube.com";  // search completions
  std::string dailymotion = "https://api.dailymotion.com";             // public REST interface
};

// The sites in use (a copy).
Sites sites();
// Replaces the sites in use for the whole process.
void set_sites(Sites sites);

// The defaults changed by a text such as "youtube=http://127.0.0.1:8080,dailymotion=http://...";
// keys are youtube, thumbnails, suggest and dailymotion; each value must be an http or https
// origin without a path. An unknown key or a bad value is an error.
std::expected<Sites, std::string> sites_from_text(std::string_view text);

}  // namespace kivo::search
