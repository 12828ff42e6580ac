#pragma once
// Direct files behind links: plain file links on any server and the share links of the file
// hosts (MediaFire, Google Drive, Dropbox, Pixeldrain), resolved to an address aria2c can fetch.
// Any thread; the resolver blocks for up to four requests.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workers/remote_probe.h"
#include "workers/youtube_hosts.h"

namespace kivo::workers {

// The hosts the resolver and the analysis know by name. The defaults are the real services; tests
// point them at loopback names (curl resolves "*.localhost" to the loopback address) with the
// scheme "http" and their server's port.
struct HostedServices {
  std::string scheme = "https";          // of the addresses the resolver builds
  std::optional<std::uint16_t> port;     // of those addresses; none for the scheme's default
  std::string mediafire = "mediafire.com";                          // and every host below it
  std::string google_docs = "docs.google.com";
  std::string drive_share = "drive.google.com";
  std::string drive_download = "drive.usercontent.google.com";
  std::string google_sign_in = "accounts.google.com";
  std::string dropbox = "dropbox.com";                              // and every host below it
  std::string pixeldrain = "pixeldrain.com";
  YoutubeHosts youtube;                  // links the analysis never asks the resolver about
};

// The hosts in use (a copy). Any thread.
HostedServices hosted_services();
// Replaces the hosts in use for the whole process (the YouTube hosts of every link test too);
// for tests, before any resolution starts.
void set_hosted_services(HostedServices services);

Resolution resolve_hosted_file(const std::string& link, const std::string& referer, const std::string& cookie_text);

// The link's host is one of the file hosts (a Docs link only with "/uc" in it).
bool is_hosted_file_link(const std::string& link);
// The link's last path segment ends in a known file extension.
bool has_file_extension(const std::string& link);
// The extension in upper case for the result's label; "FILE" when there is none.
std::string file_type_label(const std::string& name);

// aria2c's arguments for one resolved file. aria2c is told never to follow a torrent or
// metalink that the download turns out to be.
std::vector<std::string> aria2c_args(const ResolvedFile& file, const std::filesystem::path& folder,
                                     const std::string& file_name, unsigned connections, std::uint32_t speed_limit_kb,
                                     const std::string& cookie_file);

// '&amp;', '&quot;', '&#39;', '&lt;' and '&gt;' replaced, in that order, over the whole text.
std::string html_unescape(std::string_view text);
// The text between `name="` and the next '"' at the first place the pattern occurs; nothing when
// it does not occur or is not closed.
std::optional<std::string> html_attribute(std::string_view snippet, std::string_view name);

}  // namespace kivo::workers
