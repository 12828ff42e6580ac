/*
 * Checks for and downloads signed updates. build validates the feed address, public key and
 * running version up front, and sets up a client that follows no redirects. check reads the JSON
 * feed and keeps only an offer on the feed's own https origin. download takes that offer and
 * streams the package to a file under a byte cap. It then accepts the package only after its
 * minisign signature matches, the signed comment names the offered version, and that version is
 * newer than the running one.
 */
#include "tools/app_updater.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "json/parse.h"
#include "url/url.h"

namespace kivo::tools {
namespace {

// scheme://host[:port] of an https address; nothing for any other address.
std::optional<std::string> https_origin(std::string_view address) {
  // The origin is rebuilt from the parsed host and the explicit port, so two addresses compare
  // equal only when both parts agree.
  auto parsed = url::Url::parse(address);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) return std::nullopt;
  std::string origin = "https://" + std::string(parsed->host());
  if (parsed->port()) origin += ":" + std::to_string(*parsed->port());
  return origin;
}

// The signed comment names the version the package is, as one of its tab- or blank-separated
// fields "version:<version>".
bool names_version(std::string_view comment, std::string_view version) {
  // Whole fields are compared exactly, so "version:1.2" does not match a field "version:1.2.3".
  // Empty fields from doubled separators are simply skipped past.
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const auto end = comment.find_first_of("\t ");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

std::optional<std::uint64_t> announced_length(const net::Response& head) {
  // No header, an empty value, or one with spaces, a sign or trailing text gives nothing, which
  // means the total is unknown.
  const std::string* value = head.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (value->empty() || ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace

UpdaterSettings updater_settings_from_environment(const MakerServer& server, std::string pubkey,
                                                  std::filesystem::path package_folder) {
  UpdaterSettings settings{server.url(kUpdateFeedPath), std::move(pubkey), std::move(package_folder), server.ca_file};
  // The environment key replaces the given one only when it is set and not empty.
  if (const char* key = std::getenv("KIVO_UPDATE_PUBKEY"); key && *key) settings.pubkey = key;
  return settings;
}

AppUpdater::AppUpdater(UpdaterSettings settings, MinisignKey key, SemVer running, net::ClientOptions options)
    : settings_(std::move(settings)), key_(key), running_(std::move(running)), client_(std::move(options)) {}

std::expected<AppUpdater, std::string> AppUpdater::build(const UpdaterSettings& settings,
                                                         std::string_view running_version, std::string user_agent) {
  // Everything that can be checked without the network fails here, before any client exists.
  if (!https_origin(settings.endpoint))
    return std::unexpected("The update feed is not an https address: " + settings.endpoint);
  auto key = parse_minisign_key(settings.pubkey);
  if (!key) return std::unexpected("The updater's public key cannot be read: " + key.error());
  auto running = parse_semver(running_version);
  if (!running) return std::unexpected("The running version is not a valid version: " + std::string(running_version));
  net::ClientOptions options;
  options.user_agent = std::move(user_agent);
  // With no redirects, a 3xx answer is outside 200–299 and is reported as a status failure. Feed
  // and package are therefore read only from the addresses whose origins were checked.
  options.max_redirects = 0;
  options.total_timeout = std::chrono::milliseconds(0);  // a package may take long; stalls end it instead
  options.ca_file = settings.ca_file;
  return AppUpdater(settings, *key, *running, std::move(options));
}

std::expected<std::optional<UpdateOffer>, std::string> AppUpdater::check() {
  net::Request request{.url = settings_.endpoint};
  request.read_body = true;
  // The feed is small, so it gets its own total timeout. The client-wide timeout of 0 serves the
  // package download.
  request.total_timeout = std::chrono::milliseconds(30000);
  auto answer = client_.get(request);
  if (!answer) return std::unexpected(net::describe_no_answer(settings_.endpoint, answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(net::describe_status(settings_.endpoint, answer->status));
  if (!answer->body_error.empty())
    return std::unexpected(net::describe_body_failure(settings_.endpoint, answer->body_error));
  auto feed = json::parse_strict(answer->body);
  if (!feed) return std::unexpected(net::describe_decode_failure(settings_.endpoint, feed.error()));
  auto offer = read_update_feed(*feed, running_);
  // Errors and the no-update case both pass through unchanged.
  if (!offer || !*offer) return offer;
  // A non-https offer has no origin and so never equals the endpoint's origin, which build
  // required to be https.
  if (https_origin((*offer)->url) != https_origin(settings_.endpoint))
    return std::unexpected("The update package is not offered by the update server: " + (*offer)->url);
  return offer;
}

std::expected<UpdatePackage, std::string> AppUpdater::download(const UpdateOffer& offer, const ChunkSink& on_chunk) {
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return std::unexpected("The update package's signature cannot be read: " + signature.error());

  // The package goes to a file as it arrives, so memory stays small whatever the server sends;
  // its size is bounded before anything is read and while it streams, so the disk is spared too.
  auto package = UpdatePackage::create(settings_.package_folder);
  if (!package) return std::unexpected(package.error());
  const std::uint64_t largest = settings_.max_package_bytes;
  const std::string too_large = fmt::format("The update package is larger than {} bytes: {}", largest, offer.url);
  std::optional<std::uint64_t> total;
  bool refused = false;
  std::string store_error;
  long status = 0;
  net::Request request{.url = offer.url};
  request.read_body = true;
  request.stall_timeout = std::chrono::seconds(60);
  // The head is seen before any body byte. A false return is how these callbacks refuse the body,
  // and `!(refused = true)` marks the refusal while returning false.
  request.on_answer = [&](const net::Response& head) {
    status = head.status;
    total = announced_length(head);
    if (status < 200 || status > 299) return false;
    if (total && *total > largest) return !(refused = true);
    return true;
  };
  request.on_chunk = [&](std::string_view piece) {
    // Subtracting instead of adding cannot overflow, because size never exceeds largest. Example:
    // largest 100, stored 90, piece 15 gives 15 > 10, so the piece is refused.
    if (piece.size() > largest - package->size()) return !(refused = true);
    if (auto stored = package->append(piece); !stored) {
      store_error = stored.error();
      return false;
    }
    if (on_chunk) on_chunk(piece.size(), total);
    return true;
  };
  auto answer = client_.get(request);
  // A refusal or a storage failure ends the transfer from this side. They are reported before the
  // client's own error, which would only describe the cut.
  if (refused) return std::unexpected(too_large);
  if (!store_error.empty())
    return std::unexpected(fmt::format("The update package could not be stored in {}: {}",
                                       settings_.package_folder.string(), store_error));
  if (!answer) return std::unexpected(net::describe_no_answer(offer.url, answer.error()));
  if (status < 200 || status > 299) return std::unexpected(net::describe_status(offer.url, answer->status));
  if (!answer->body_error.empty()) return std::unexpected(net::describe_body_failure(offer.url, answer->body_error));
  // The signature is checked over the stored file as a whole, by descriptor and byte count, after
  // every chunk has been written.
  if (auto verified = verify_minisign_file(key_, *signature, package->fd(), package->size()); !verified)
    return std::unexpected("The update package's signature does not match: " + verified.error());
  // The signature alone would let an older signed package pass as a newer one: the signed comment
  // must name the offered version, and that version must be newer than this program.
  if (!names_version(signature->trusted_comment, offer.version))
    return std::unexpected(fmt::format("The update package's signature does not name version {}.", offer.version));
  // A version that does not parse fails here just as an equal or older one does.
  if (auto signed_version = parse_semver(offer.version); !signed_version || *signed_version <= running_)
    return std::unexpected(fmt::format("The update package (version {}) is not newer than this program.", offer.version));
  return package;
}

}  // namespace kivo::tools
