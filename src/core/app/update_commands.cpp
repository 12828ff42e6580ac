/*
 * version_info fetches the update feed and the tools manifest on two parallel threads while
 * reading local tool versions and probing the engine, then merges all into one answer. Checking
 * and installing use an updater built from the self-update settings; installing holds a claim that
 * is released when the download fails.
 */
#include "app/update_commands.h"

#include <future>
#include <optional>

#include "app/app_update.h"
#include "clock/clock.h"
#include "json/parse.h"
#include "json/write.h"
#include "tools/engine_update.h"
#include "url/url.h"

namespace kivo::app {
namespace {

constexpr std::string_view kManifestPath = "/tools/manifest.json";

// A JSON document, or nothing for any failure on the way.
std::optional<json::Value> fetch_json(net::HttpClient& client, const std::string& address) {
  net::Request request{.url = address};
  request.read_body = true;
  auto answer = client.get(request);
  // A transport failure, an HTTP status of 400 or more, or an error while reading the body all
  // count as no document.
  if (!answer || answer->status >= 400 || !answer->body_error.empty()) return std::nullopt;
  auto value = json::parse_strict(answer->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

json::Value member_or_null(const std::optional<json::Value>& doc, const char* key) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  // A missing document, a non-object, or an absent key all yield null.
  return it == doc->end() ? json::Value(nullptr) : *it;
}

json::Value tool_rows(const std::optional<json::Value>& manifest, const programs::ToolVersions& versions,
                      const std::optional<std::string>& engine) {
  json::Value rows = json::Value::array();
  if (!manifest || !manifest->is_object()) return rows;
  auto list = manifest->find("tools");
  if (list == manifest->end() || !list->is_array()) return rows;
  for (const auto& entry : *list) {
    const bool object = entry.is_object();
    std::string id;
    // Entries that are not objects or lack a string id still produce a row, with an empty id.
    if (object && entry.contains("id") && entry["id"].is_string()) id = entry["id"].get<std::string>();
    json::Value installed = nullptr;
    // For yt-dlp a probed engine version is preferred over the loaded versions; other ids, and
    // yt-dlp when the probe gives nothing, use the loaded map.
    if (id == "yt-dlp" && engine) {
      installed = *engine;
    } else if (auto it = versions.find(id); it != versions.end()) {
      installed = it->second;
    }
    rows.push_back({{"id", id},
                    {"installed", installed},
                    {"latest", object && entry.contains("version") ? entry["version"] : json::Value(nullptr)},
                    {"name", object && entry.contains("name") ? entry["name"] : json::Value(id)}});
  }
  return rows;
}

// Check and download for the manual install, with "update-progress" after every piece.
std::expected<tools::UpdatePackage, std::string> download_offered_update(AppContext& ctx) {
  auto updater = build_updater(*ctx.state->self_update);
  if (!updater) return std::unexpected(updater.error());
  auto offer = updater->check();
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return std::unexpected(std::string("You already have the latest version."));
  std::uint64_t received = 0;
  auto shell = ctx.shell;
  // The callback gets each piece's size; summing into received makes a running total, so pieces of
  // 100 and 250 bytes emit received 100 then 350.
  return updater->download(**offer, [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    received += piece;
    json::Value progress = {{"received", received}};
    progress["total"] = total ? json::Value(*total) : json::Value(nullptr);
    shell->emit("update-progress", json::dump(progress));
  });
}

}  // namespace

CommandOutcome version_info(AppContext& ctx, const Args&) {
  const auto& self = *ctx.state->self_update;
  const auto& server = ctx.state->tools->server;
  net::ClientOptions options;
  options.user_agent = self.user_agent;
  options.total_timeout = std::chrono::seconds(10);
  options.ca_file = server.ca_file;
  // Each fetch builds its own client from a copy of the options, so the two threads share no
  // client.
  auto fetch = [options](std::string address) {
    net::HttpClient client(options);
    return fetch_json(client, address);
  };
  auto feed = std::async(std::launch::async, fetch, self.updater.endpoint);
  auto manifest = std::async(std::launch::async, fetch, server.url(kManifestPath));
  const auto versions = programs::load_tool_versions(ctx.state->tools->tools_dir);
  const auto engine = tools::probe_engine_version(*ctx.state->tools);
  // Joined only after the local reads, so the probe overlaps the two downloads, each limited to
  // ten seconds.
  const auto feed_doc = feed.get();
  const auto manifest_doc = manifest.get();

  json::Value app = {{"date", member_or_null(feed_doc, "pub_date")},
                     {"installed", self.running_version},
                     {"latest", member_or_null(feed_doc, "version")},
                     {"notes", member_or_null(feed_doc, "notes")}};
  // The page names the server it could not reach: the feed's, wherever the program was pointed.
  const auto feed_address = url::Url::parse(self.updater.endpoint);
  json::Value answer = {{"app", std::move(app)},
                        {"host", feed_address ? std::string(feed_address->host()) : self.updater.endpoint},
                        {"online", feed_doc.has_value()},
                        {"tools", tool_rows(manifest_doc, versions, engine)}};
  answer["checkedAt"] = clock::now_ms();
  return json::dump(answer);
}

CommandOutcome check_app_update(AppContext& ctx, const Args&) {
  auto updater = build_updater(*ctx.state->self_update);
  if (!updater) return std::unexpected(updater.error());
  auto offer = updater->check();
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return ok_null();
  json::Value answer = {{"version", (*offer)->version}};
  answer["notes"] = (*offer)->notes ? json::Value(*(*offer)->notes) : json::Value(nullptr);
  return json::dump(answer);
}

CommandOutcome install_app_update(AppContext& ctx, const Args&) {
  auto& self = *ctx.state->self_update;
  if (!claim_install(self)) return std::unexpected(std::string(kInstallRunning));
  auto package = download_offered_update(ctx);
  if (!package) {
    // The claim is released on download failure so a later install can start.
    end_install(self);
    return std::unexpected(package.error());
  }
  // install_and_restart's result is always turned into an error answer; this command never answers
  // success.
  return std::unexpected(install_and_restart(*ctx.state, self, std::move(*package)));
}

}  // namespace kivo::app
