#include "shells/linux/page_bridge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "app/page_assets.h"
#include "json/write.h"
#include "platform/os/process.h"
#include "shells/bridge_scripts.h"
#include "shells/web/page.h"

namespace kivo::platform::desktop {
namespace {

using Json = nlohmann::json;

// How every event message starts (event_message); a reply starts otherwise.
constexpr std::string_view kEventStart = R"({"event":)";

// The replace handler writes invalid UTF-8 inside strings as U+FFFD instead of throwing.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string path_of(std::string_view uri) {
  auto path = uri.substr(kPageOrigin.size());
  return std::string(path.substr(0, path.find_first_of("?#")));
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view media_base) {
  return filled_bridge_script("linux/page_bridge.js", {{"TOKEN", token}, {"MEDIA", media_base}, {"CHANNEL", kMessageHandler}});
}

std::optional<PageCall> read_page_call(std::string_view message, std::string_view token) {
  // With exceptions turned off, malformed JSON comes back discarded instead of throwing.
  auto parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto found_token = parsed.find("token");
  if (found_token == parsed.end() || !found_token->is_string() || found_token->get<std::string>() != token)
    return std::nullopt;
  auto id = parsed.find("id");
  auto command = parsed.find("command");
  // The id must be an unsigned integer, so -1 or 1.5 rejects the call.
  if (id == parsed.end() || !id->is_number_unsigned() || command == parsed.end() || !command->is_string())
    return std::nullopt;
  PageCall call{.id = id->get<std::uint64_t>(), .command = command->get<std::string>(), .args_json = "{}"};
  // Missing args default to "{}"; args that are present are written back out whatever their JSON
  // type.
  if (auto args = parsed.find("args"); args != parsed.end()) call.args_json = dump(*args);
  return call;
}

std::string reply_message(std::uint64_t id, app::CommandOutcome outcome) {
  // The error is built as JSON, so its text is escaped.
  if (!outcome) return dump(Json{{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", outcome.error()}});
  // The value is the router's own JSON text: it goes in as it stands, since reading and writing
  // it again would cost several times what the command itself did (get_state on a long list). It
  // is wrapped where it lies: a long answer leaves room for this, so it is not copied again.
  std::string message = outcome->empty() ? std::string("null") : std::move(*outcome);
  // For id 7 and the value [1] the result is {"id":7,"kind":"reply","ok":true,"value":[1]}; the
  // text is never parsed, so this prefix cannot start with kEventStart.
  message.insert(0, "{\"id\":" + std::to_string(id) + ",\"kind\":\"reply\",\"ok\":true,\"value\":");
  message += '}';
  return message;
}

std::string event_message(std::string_view name, std::string_view payload_json) {
  // The payload goes in raw, so it must already be valid JSON; an empty one becomes null.
  const std::string_view payload = payload_json.empty() ? std::string_view("null") : payload_json;
  std::string message;
  // The fixed parts take 38 bytes including the name's quotes; escapes in the name can exceed the
  // reserve, which only changes how often the buffer reallocates.
  message.reserve(name.size() + payload.size() + 40);
  message += kEventStart;
  json::append_string(message, name);
  message += ",\"kind\":\"event\",\"payload\":";
  message += payload;
  message += '}';
  return message;
}

std::vector<std::string> joined_messages(std::deque<std::string> messages, std::size_t most_bytes) {
  std::vector<std::string> texts;
  std::vector<std::string> run;
  std::size_t run_bytes = 0;
  // A run of one message stays bare; a longer run becomes a JSON list, e.g. ["a","b"] turning into
  // [a,b] with each message inserted as it stands.
  const auto close_run = [&] {
    if (run.size() == 1) {
      texts.push_back(std::move(run.front()));
    } else if (run.size() > 1) {
      std::string list;
      list.reserve(run_bytes + run.size() + 1);
      for (const std::string& message : run) {
        list += list.empty() ? '[' : ',';
        list += message;
      }
      list += ']';
      texts.push_back(std::move(list));
    }
    run.clear();
    run_bytes = 0;
  };
  for (std::string& message : messages) {
    // The list with this message: the texts, a comma between each two and the brackets.
    if (!run.empty() && run_bytes + message.size() + run.size() + 2 > most_bytes) close_run();
    const bool event = message.starts_with(kEventStart);
    run_bytes += message.size();
    run.push_back(std::move(message));
    // A reply closes its run right after itself, so it is always the last entry of its text.
    if (!event) close_run();
  }
  // Sends whatever events are still waiting in the last run.
  close_run();
  return texts;
}

std::string ascii_message(std::string message) {
  json::make_ascii(message);
  return message;
}

int sealed_text_file(std::string_view text) {
  // The name is only a label; MFD_ALLOW_SEALING is needed for the seals added below.
  const int fd = ::memfd_create("kivo-message", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // The four seals forbid shrinking, growing, writing and any further change to the seals; if the
  // write or the sealing fails, the file is closed.
  if (!platform::os::write_all(fd, text) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_page_origin(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

PageSource page_source(std::span<const std::string> asset_origins) {
  PageSource source;
  std::string html;
  if (auto document = app::page_document()) {
    // The joined document carries its script inline, so the policy admits that script by its hash.
    const std::string hashes[] = {web::script_hash_source(document->script)};
    source.policy = app::content_security_policy(asset_origins, {}, hashes);
    html = std::move(document->html);
  } else {
    // In the fallback no hash is given; if index.html is missing too, html stays empty.
    source.policy = app::content_security_policy(asset_origins, {});
    if (auto file = app::page_file("/index.html")) html = std::move(file->body);
  }
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // Each '"' becomes &quot; so the policy cannot end the content attribute early.
  for (char c : source.policy) meta += c == '"' ? std::string("&quot;") : std::string(1, c);
  meta += "\">";
  source.document = web::inject_script(html, meta);
  return source;
}

SchemeAnswer page_answer(std::string_view uri, const PageSource& source) {
  const SchemeAnswer not_found{.status = 404, .content_type = "text/plain", .body = "not found"};
  // Anything off the origin, or on an unknown path, gets the same plain 404.
  if (!is_page_origin(uri)) return not_found;
  const std::string path = path_of(uri);
  SchemeAnswer answer;
  if (path == "/index.html") {
    answer.content_type = "text/html; charset=utf-8";
    answer.body = source.document;
  } else if (auto file = app::page_file(path)) {
    answer.content_type = std::string(file->content_type);
    answer.body = std::move(file->body);
  } else {
    return not_found;
  }
  // The headers are set only on a served file; a 404 carries no policy header.
  answer.headers = {{"Content-Security-Policy", source.policy}, {"X-Content-Type-Options", "nosniff"}};
  return answer;
}

}  // namespace kivo::platform::desktop
