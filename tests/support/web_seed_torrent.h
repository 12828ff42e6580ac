#pragma once
// A real torrent run without peers: a torrent whose only source is a web seed on a loopback
// server, and the network namespace such a run needs (aria2c announces to public trackers and
// starts DHT, so it runs only where nothing but loopback exists).
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::testing {

inline std::string bencoded(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// The SHA-1 of each piece of `content`, one after the other.
inline std::string piece_hashes(const std::string& content, std::size_t piece_length) {
  std::string pieces;
  for (std::size_t at = 0; at < content.size(); at += piece_length) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    const std::string_view piece = std::string_view(content).substr(at, piece_length);
    ::SHA1(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), digest);
    pieces.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  return pieces;
}

inline constexpr std::size_t kTorrentPiece = 256 * 1024;

// A single-file torrent of `content` named `name`, whose only source is the web seed at `seed`.
inline std::string web_seed_torrent(const std::string& name, const std::string& content, const std::string& seed) {
  const std::string info = "d" + bencoded("length") + "i" + std::to_string(content.size()) + "e" + bencoded("name") +
                           bencoded(name) + bencoded("piece length") + "i" + std::to_string(kTorrentPiece) + "e" +
                           bencoded("pieces") + bencoded(piece_hashes(content, kTorrentPiece)) + "e";
  return "d" + bencoded("info") + info + bencoded("url-list") + bencoded(seed) + "e";
}

// A torrent of the folder `name` holding `files` (each a path inside it, its parts separated by
// '/', and its content), whose only source is the web seed at `seed`, an address ending in '/':
// each file comes from `seed` + `name` + '/' + its path.
inline std::string web_seed_folder_torrent(const std::string& name,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           const std::string& seed) {
  std::string all, list = "l";
  for (const auto& [path, content] : files) {
    all += content;
    list += "d" + bencoded("length") + "i" + std::to_string(content.size()) + "e" + bencoded("path") + "l";
    for (std::size_t from = 0; from <= path.size();) {
      const std::size_t slash = std::min(path.find('/', from), path.size());
      list += bencoded(path.substr(from, slash - from));
      from = slash + 1;
    }
    list += "ee";
  }
  list += "e";
  const std::string info = "d" + bencoded("files") + list + bencoded("name") + bencoded(name) +
                           bencoded("piece length") + "i" + std::to_string(kTorrentPiece) + "e" + bencoded("pieces") +
                           bencoded(piece_hashes(all, kTorrentPiece)) + "e";
  return "d" + bencoded("info") + info + bencoded("url-list") + bencoded(seed) + "e";
}

// True when this process sees no network but loopback (a namespace of its own, `unshare -rn`),
// which it then brings up.
inline bool alone_on_loopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool alone = true;
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_name && std::string_view(a->ifa_name) != "lo") alone = false;
  ::freeifaddrs(list);
  if (!alone) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (up && !(request.ifr_flags & IFF_UP)) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(s);
  return up;
}

}  // namespace kivo::testing
