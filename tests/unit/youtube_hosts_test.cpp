// Which links count as YouTube's.
#include "workers/youtube_hosts.h"

#include <gtest/gtest.h>

using namespace kivo::workers;

namespace {

// Each case uses the default hosts: a link matches by its host, case-insensitively, with any
// subdomain, so a domain that only prefixes the host, ends a longer name, or sits in the path does
// not count, and text without a scheme never matches.
TEST(IsYoutubeHost, Table) {
  struct Case {
    const char* link;
    bool expected;
  } cases[] = {
      {"https://youtube.com/watch?v=1", true},
      {"https://www.youtube.com/watch?v=1", true},
      {"https://m.youtube.com/watch?v=1", true},
      {"https://music.youtube.com/playlist?list=1", true},
      {"https://WWW.YouTube.COM/watch?v=1", true},
      {"https://youtu.be/abc", true},
      {"https://youtube.com.evil.example/watch", false},
      {"https://notyoutube.com/watch", false},
      {"https://example.com/youtube.com", false},
      {" https://youtube.com/watch", true},  // the URL parser itself drops C0 spaces at the ends
      {"youtube.com/watch", false},
      {"not a link", false},
  };
  // Streaming the link into the failure message names the failing case.
  for (const auto& tc : cases) EXPECT_EQ(is_youtube_host(tc.link), tc.expected) << tc.link;
}

TEST(IsYoutubeHost, HostNamesCanBeReplaced) {
  // Both domains are replaced here, and the defaults then stop matching rather than being kept
  // alongside.
  YoutubeHosts hosts{.main_domain = "video.test", .short_domain = "vid.test"};
  EXPECT_TRUE(is_youtube_host("https://www.video.test/x", hosts));
  EXPECT_TRUE(is_youtube_host("https://vid.test/x", hosts));
  EXPECT_FALSE(is_youtube_host("https://youtube.com/x", hosts));
}

}  // namespace
