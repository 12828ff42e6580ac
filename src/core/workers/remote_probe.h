#pragma once
// The remote-file probe: does a web address deliver a file, and which one? One GET for byte 0
// whose body is never read, the headers of the final answer only, and a second GET when a redirect
// led elsewhere, to learn whether the new address answers on its own. Any thread; blocks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace kivo::workers {

// A direct file found behind a link.
struct ResolvedFile {
  std::string url;       // where to download from
  std::string name;      // file name, already sanitised
  std::string mime;      // media type, lower case, no parameters; empty when unknown
  std::string host;      // the host to show ("MediaFire", "Google Drive", or the link's host)
  std::string referer;   // sent again by aria2c
  std::uint64_t size = 0;  // 0 when unknown
  bool resumable = false;  // the server answered a byte range with 206
  // What the answer said of which of the server's files this is (workers/validators.h): its ETag,
  // and its Last-Modified when that names the file (a second or more before the answer's Date);
  // each empty when there is none that counts.
  std::string etag;
  std::string last_modified;
  // Made from those two: "ETag: <value>", else "Last-Modified: <value>"; empty for neither.
  std::string validator;
  // A condition aria2c sends with every request, so that a server whose file changed meanwhile
  // refuses to go on with it: "If-Match: <ETag>" for a strong ETag, else "If-Unmodified-Since:
  // <Last-Modified>"; empty when neither serves.
  std::string condition;
  // The address whose answer described the file, after every redirect; empty when unknown.
  std::string answered_from;
  // That answer came through a redirect from the address asked.
  bool redirected = false;

  bool operator==(const ResolvedFile&) const = default;
};

// A file, nothing (the link opens a web page, not a file), or the error text for the user.
using Resolution = std::expected<std::optional<ResolvedFile>, std::string>;

// The user agent of every file request (the probe's and aria2c's).
std::string file_user_agent();

// The client one resolution uses for all its requests: the file user agent, 8 s to connect, 20 s
// per request, at most 10 redirects.
net::HttpClient hosted_file_client();

// Probes `address` with a Range request for byte 0. `referer` is sent when it is a web link.
// Cookies come from `cookie_text` (Netscape format) and are picked again for every host the
// request reaches, so a redirect never carries them to a host they were not set for.
Resolution probe_remote_file(net::HttpClient& client, const std::string& address, const std::string& referer,
                             const std::string& cookie_text);

// The host of a link in ASCII lower case without any leading "www."; empty when it has none.
std::string link_host(std::string_view link);

}  // namespace kivo::workers
