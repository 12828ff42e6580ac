#include "shells/web/web_shell.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/page_assets.h"
#include "loopback/file_answer.h"
#include "loopback/server.h"
#include "shells/canned_answer.h"
#include "platform/os/random_token.h"
#include "shells/web/page.h"

namespace kivo::platform::web {

namespace {

using loopback::Request;
using loopback::Responder;
using loopback::Response;

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

template <class J>
std::string dump(const J& value) {
  // The output is compact (-1) with no ASCII escaping, and invalid UTF-8 is replaced rather than
  // thrown on, so a bad byte in a message cannot make the answer itself fail.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

Response plain(unsigned status, std::string body) { return Response{.status = status, .body = std::move(body)}; }

Response json_answer(std::string body, unsigned status = 200) {
  return Response{.status = status, .content_type = "application/json", .body = std::move(body)};
}

// An entry looks like {"call":"notify","args":["Title","Body"]}; ordered_json keeps "call" ahead
// of "args".
std::string log_entry(std::string_view call, Ordered args) {
  return dump(Ordered{{"call", call}, {"args", std::move(args)}});
}

std::string_view state_name(TaskbarState state) {
  switch (state) {
    case TaskbarState::none: return "none";
    case TaskbarState::normal: return "normal";
    case TaskbarState::paused: return "paused";
    case TaskbarState::error: return "error";
  }
  return "none";
}

// The longest request body: the arguments of a command, a hand-over with its cookies.
constexpr std::uint64_t kBodyLimit = 8 << 20;

// How many stand-in calls the log keeps.
constexpr std::size_t kLogLimit = 10'000;

// "event: <name>\ndata: <line>\n...\n\n"; a payload with line breaks becomes several data lines,
// which the reader joins back.
std::string event_chunk(std::string_view name, std::string_view payload) {
  std::string chunk = "event: ";
  // A line break in the name would end the event line early and start a stray field, so each one
  // becomes a space.
  for (char c : name) chunk += (c == '\n' || c == '\r') ? ' ' : c;
  chunk += '\n';
  // An empty payload goes out as the JSON null, so the reader still gets a data line it can parse.
  if (payload.empty()) payload = "null";
  // Example: payload "1\n2" gives "data: 1\ndata: 2\n"; the last piece, with no break after it,
  // ends the loop, and the blank line added after it closes the event.
  while (true) {
    auto end = payload.find('\n');
    chunk.append("data: ").append(payload.substr(0, end)).append("\n");
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  chunk += '\n';
  return chunk;
}

// One invoke call's answer: the first outcome wins; a Reply dropped unanswered says so.
class ReplyState {
 public:
  // Shared by the posted command and its Reply, so it lives until both have let go; the responder
  // is kept to send the single answer.
  ReplyState(Responder responder, std::string name) : responder_(std::move(responder)), name_(std::move(name)) {}
  // Runs when the last owner lets go; if no outcome was given by then, the page gets this error in
  // place of no answer.
  ~ReplyState() { answer(std::unexpected("command " + name_ + " gave no answer")); }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  void answer(app::CommandOutcome outcome) {
    // exchange lets only the first caller through across threads; any later answer, the
    // destructor's included, is dropped.
    if (answered_.exchange(true)) return;
    if (outcome) {
      // Wrapped where it lies: a long answer (get_state) leaves room for this, so it is neither
      // copied nor moved to a fresh buffer on its way out.
      std::string body = outcome->empty() ? std::string("null") : std::move(*outcome);
      // Example: a value "[1,2]" becomes {"ok":true,"value":[1,2]}, and an empty value becomes
      // {"ok":true,"value":null}.
      body.insert(0, "{\"ok\":true,\"value\":");
      body += '}';
      responder_.send(json_answer(std::move(body)));
    } else {
      // The error text goes through dump, so quotes or control characters in it are escaped inside
      // {"ok":false,"error":"..."}.
      responder_.send(json_answer(dump(Ordered{{"ok", false}, {"error", outcome.error()}})));
    }
  }

 private:
  Responder responder_;
  std::string name_;
  std::atomic<bool> answered_{false};
};

// The compiled-in page; the placeholder only if the build's copy does not unpack.
std::string default_page() {
  if (auto page = app::page_file("/index.html")) return std::move(page->body);
  return std::string(placeholder_page());
}

}  // namespace

// policy_ reads token_, and posted_ reads context_, so they rely on token_ and context_ being
// initialised first; server_ comes last and takes the routes from guard(), which capture this.
WebShell::WebShell(std::uint16_t port)
    : context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      wanted_port_(port),
      token_(os::random_token()),
      policy_(page_policy(token_)),
      posted_(context_, "web shell"),
      page_(default_page()),
      server_(std::make_unique<loopback::Server>(
          guard(), loopback::ServerOptions{.name = "web shell", .body_limit = kBodyLimit})) {}

WebShell::~WebShell() {
  // The server is released first: its routes capture this and post into context_, so it goes while
  // the loop and context still exist.
  server_.reset();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void WebShell::set_invoke_handler(app::InvokeHandler handler) { handler_ = std::move(handler); }

void WebShell::set_page(std::string html) {
  std::lock_guard lock(mutex_);
  page_ = std::move(html);
}

std::expected<void, std::string> WebShell::start() {
  // The port actually bound is read back through port(), which asks the server rather than
  // returning wanted_port_.
  auto bound = server_->start(wanted_port_);
  if (!bound) return std::unexpected(bound.error());
  return {};
}

std::expected<std::string, std::string> WebShell::start(std::uint16_t port) {
  wanted_port_ = port;
  auto started = start();
  if (!started) return std::unexpected(started.error());
  return url_line();
}

std::uint16_t WebShell::port() const { return server_->port(); }

std::string WebShell::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + token_; }

std::string WebShell::url_line() const { return "web shell: " + url(); }

int WebShell::run() {
  // GIO calls made from the main context then report back to it.
  g_main_context_push_thread_default(context_);
  // Blocks until a posted g_main_loop_quit stops the loop; the code returned is the one quit
  // stored.
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
  return exit_code_;
}

void WebShell::post(std::function<void()> fn) { posted_.post(std::move(fn)); }

void WebShell::emit(std::string_view name, std::string payload_json) {
  // Goes to every open /events stream; the payload is sent as given, split into data lines by
  // event_chunk.
  server_->broadcast(event_chunk(name, payload_json));
}

void WebShell::notify(std::string_view title, std::string_view body) {
  record(log_entry("notify", {title, body}));
}

bool WebShell::window_focused() { return focused_; }

void WebShell::set_taskbar_progress(TaskbarState state, std::uint64_t percent) {
  record(log_entry("set_taskbar_progress", {state_name(state), percent}));
}

void WebShell::show_window() { record(log_entry("show_window", Ordered::array())); }

void WebShell::hide_window() { record(log_entry("hide_window", Ordered::array())); }

void WebShell::quit(int code) {
  record(log_entry("quit", {code}));
  exit_code_ = code;
  // Through the queue, so it also works before run() and after what was posted before it.
  post([this] { g_main_loop_quit(loop_); });
}

std::expected<void, std::string> WebShell::open_path(const std::filesystem::path& path) {
  record(log_entry("open_path", {path.string()}));
  return {};
}

std::expected<void, std::string> WebShell::reveal_path(const std::filesystem::path& path) {
  record(log_entry("reveal_path", {path.string()}));
  return {};
}

std::expected<void, std::string> WebShell::open_url(std::string_view url) {
  record(log_entry("open_url", {url}));
  return {};
}

std::expected<void, std::string> WebShell::write_clipboard(std::string_view text) {
  record(log_entry("write_clipboard", {text}));
  std::lock_guard lock(mutex_);
  // Kept in memory, so read_clipboard and the /shell/clipboard test route share one value.
  clipboard_ = std::string(text);
  return {};
}

std::optional<std::string> WebShell::read_clipboard() {
  record(log_entry("read_clipboard", Ordered::array()));
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::expected<void, std::string> WebShell::allow_asset(const std::filesystem::path& file) {
  record(log_entry("allow_asset", {file.string()}));
  std::error_code ec;
  // Kept in canonical form because serve_asset resolves the requested path the same way, so
  // spellings such as "a/./b" or "a/../a/b" match one entry.
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  if (ec) return std::unexpected("cannot allow " + file.string() + ": " + ec.message());
  std::lock_guard lock(mutex_);
  assets_.insert(canonical);
  return {};
}

void WebShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  record(log_entry("pick_folder", Ordered::array()));
  // The answer is taken at the time of the call, while done runs later on the main context,
  // through the queue and not inside this call.
  post([done = std::move(done), answer = take_once(mutex_, next_folder_)] { done(answer); });
}

void WebShell::pick_media_file(std::function<void(std::optional<std::string>)> done) {
  record(log_entry("pick_media_file", Ordered::array()));
  post([done = std::move(done), answer = take_once(mutex_, next_file_)] { done(answer); });
}

void WebShell::pick_media_files(std::function<void(std::vector<std::string>)> done) {
  record(log_entry("pick_media_files", Ordered::array()));
  post([done = std::move(done), answer = take_once(mutex_, next_files_)] {
    // With no answer set, the picker gives an empty list.
    done(answer.value_or(std::vector<std::string>{}));
  });
}

std::expected<void, std::string> WebShell::build_tray(const TrayConfig& config,
                                                      std::function<void(std::string_view id)> on_item,
                                                      std::function<void()> on_activate) {
  Ordered items = Ordered::array();
  // Only the items' ids are logged, after the tray's id and tooltip.
  for (const auto& item : config.items) items.push_back(item.id);
  record(log_entry("build_tray", {config.id, config.tooltip, items}));
  std::lock_guard lock(mutex_);
  on_tray_item_ = std::move(on_item);
  on_tray_activate_ = std::move(on_activate);
  return {};
}

void WebShell::set_close_handler(std::function<void()> on_close) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(on_close);
}

void WebShell::set_handover_handler(HandoverHandler handler) {
  std::lock_guard lock(mutex_);
  on_handover_ = std::move(handler);
}

void WebShell::hand_over(const Request& request, const Responder& responder) {
  HandoverHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_handover_;
  }
  // Without a handler, the route answers 404 at once, without posting.
  if (!handler) return responder.send(plain(404, "not found"));
  // The body is copied into the closure; the handler runs on the main context and returns the
  // status and JSON text that are sent back.
  post([handler = std::move(handler), body = request.body, responder] {
    auto [status, answer] = handler(body);
    responder.send(json_answer(std::move(answer), status));
  });
}

std::optional<std::string> WebShell::trigger_from_test(const std::string& path, const std::string& body) {
  // An empty body counts as {}, so POST /shell/close needs none; set_from_test has no such default
  // and refuses an empty body.
  auto parsed = Json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "the body must be a JSON object";
  if (path == "/shell/close") {
    // The callback is copied under the lock and called outside it, so it can set handlers itself
    // without taking mutex_ a second time.
    post([this] {
      std::function<void()> on_close;
      {
        std::lock_guard lock(mutex_);
        on_close = on_close_;
      }
      // Without a close handler the window is hidden, which the log shows as a hide_window entry.
      if (on_close) on_close();
      else hide_window();
    });
    return std::nullopt;
  }
  auto item = parsed.find("item");
  // When a body has both fields, an "item" string wins over "activate".
  if (item != parsed.end() && item->is_string()) {
    post([this, id = item->get<std::string>()] {
      std::function<void(std::string_view)> on_item;
      {
        std::lock_guard lock(mutex_);
        on_item = on_tray_item_;
      }
      if (on_item) on_item(id);
    });
    return std::nullopt;
  }
  if (parsed.value("activate", false)) {
    post([this] {
      std::function<void()> on_activate;
      {
        std::lock_guard lock(mutex_);
        on_activate = on_tray_activate_;
      }
      if (on_activate) on_activate();
    });
    return std::nullopt;
  }
  return "expected {\"item\":\"...\"} or {\"activate\":true}";
}

void WebShell::record(std::string entry) {
  std::lock_guard lock(mutex_);
  // A program left running for days keeps calling the stand-ins: only the newest calls are kept.
  if (log_.size() == kLogLimit) log_.pop_front();
  log_.push_back(std::move(entry));
}

std::string WebShell::log_json() const {
  std::lock_guard lock(mutex_);
  std::string out = "[";
  for (const auto& entry : log_) {
    // out holds only "[" until the first entry is added, so a comma goes before every entry but
    // the first; the entries are already JSON text.
    if (out.size() > 1) out += ',';
    out += entry;
  }
  return out + "]";
}

loopback::Guard WebShell::guard() {
  using Answer = void (WebShell::*)(const Request&, const Responder&);
  // Wraps a member function pointer in the server's route callback, so each route below names only
  // its method.
  auto route = [this](std::string method, std::string path, Answer answer) {
    return loopback::Route{.method = std::move(method),
                           .path = std::move(path),
                           .answer = [this, answer](const Request& request, const Responder& responder) {
                             (this->*answer)(request, responder);
                           }};
  };
  std::vector<loopback::Route> routes{
      route("POST", "/invoke/", &WebShell::invoke),
      route("GET", "/", &WebShell::serve_page),
      route("GET", "/index.html", &WebShell::serve_page),
      route("GET", "/events", &WebShell::open_events),
      route("GET", "/asset", &WebShell::serve_asset),
      route("GET", "/shell/log", &WebShell::serve_log),
      route("POST", "/shell/tray", &WebShell::steer),
      route("POST", "/shell/close", &WebShell::steer),
      route("POST", "/shell/clipboard", &WebShell::steer),
      route("POST", "/shell/pick", &WebShell::steer),
      route("POST", "/shell/focus", &WebShell::steer),
      route("POST", "/shell/handover", &WebShell::hand_over),
  };
  // The first route, /invoke/, matches as a prefix, so /invoke/get_state reaches invoke, which
  // takes the command name from after the prefix.
  routes.front().prefix = true;
  // The page's other files (its script and style sheet) hold no secret, and the page cannot add
  // a token to them; the page itself gets the bridge and its token.
  for (const auto& file : app::page_assets()) {
    // Skipped here because / and /index.html already serve the page through serve_page, with the
    // bridge injected.
    if (file.key == "/index.html") continue;
    routes.push_back(route("GET", std::string(file.key), &WebShell::serve_page_file));
    // Marked open, in line with the note above that these files carry no token.
    routes.back().open = true;
  }
  // too_long goes out with status 413 for a body over kBodyLimit: 8 << 20 is 8,388,608 bytes,
  // shown as 8 MiB by shifting back by 20.
  return loopback::Guard{
      .host_names = {"127.0.0.1", "localhost"},
      .host_case = loopback::HostCase::any,
      .credential = [this](const Request& request) { return authorised(request); },
      .routes = std::move(routes),
      .too_long = json_answer(dump(Ordered{{"ok", false},
                                           {"error", "The request is too large: its body may hold at most " +
                                                         std::to_string(kBodyLimit >> 20) + " MiB."}}),
                              413),
  };
}

bool WebShell::authorised(const Request& request) const {
  // A non-empty X-Kivo-Token header decides on its own: a wrong one is refused even on a path
  // where the query could have carried the token.
  if (const auto* token = request.header("X-Kivo-Token"); token && !token->empty())
    return loopback::same_secret(*token, token_);
  // Navigations, EventSource and media elements cannot send headers.
  bool may_use_query = request.method == "GET" && (request.path == "/" || request.path == "/index.html" ||
                                                   request.path == "/events" || request.path == "/asset");
  // POST routes and the test routes need the header; only these four GET paths may carry ?token=.
  if (!may_use_query) return false;
  return loopback::same_secret(loopback::query_value(request.query, "token").value_or(""), token_);
}

void WebShell::serve_page_file(const Request& request, const Responder& responder) {
  auto file = app::page_file(request.path);
  if (!file) return responder.send(plain(404, "not found"));
  responder.send(Response{.content_type = std::string(file->content_type), .body = std::move(file->body)});
}

void WebShell::open_events(const Request&, const Responder& responder) {
  responder.send(Response{.event_stream = true});
}

void WebShell::serve_log(const Request&, const Responder& responder) { responder.send(json_answer(log_json())); }

void WebShell::steer(const Request& request, const Responder& responder) {
  const bool trigger = request.path == "/shell/tray" || request.path == "/shell/close";
  auto error = trigger ? trigger_from_test(request.path, request.body) : set_from_test(request.path, request.body);
  if (error) return responder.send(json_answer(dump(Ordered{{"ok", false}, {"error", *error}}), 400));
  responder.send(json_answer("{\"ok\":true}"));
}

void WebShell::invoke(const Request& request, const Responder& responder) {
  // The command name is taken as it stands: case-sensitive, not percent-decoded.
  std::string name = request.path.substr(std::string_view("/invoke/").size());
  // Example: POST /invoke/get_state gives the name "get_state", and a call with no body gets "{}"
  // as its arguments.
  std::string args = request.body.empty() ? "{}" : request.body;
  auto state = std::make_shared<ReplyState>(responder, name);
  post([this, name = std::move(name), args = std::move(args), state] {
    // The Reply holds a share of state, so the handler may keep it and answer after this closure
    // returns.
    app::Reply reply = [state](app::CommandOutcome outcome) { state->answer(std::move(outcome)); };
    bool handled = false;
    try {
      // handled is false both when no handler is set and when the handler declines the name;
      // either way the page gets "not found".
      handled = handler_ && handler_(name, args, std::move(reply));
    } catch (const std::exception& e) {
      // A throw answers with its message; if the handler had already replied, that earlier answer
      // stands.
      return state->answer(std::unexpected(std::string(e.what())));
    }
    if (!handled) state->answer(std::unexpected("command " + name + " not found"));
  });
}

// Each request gets a fresh copy of the page with the bridge and its token placed in it, and the
// policy header allows that script by its hash.
void WebShell::serve_page(const Request&, const Responder& responder) {
  std::string html;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so set_page from another thread cannot change the page while it is
    // being sent.
    html = page_;
  }
  responder.send(Response{.content_type = "text/html; charset=utf-8",
                          .body = inject_script(html, bridge_script(token_)),
                          .headers = {{"Content-Security-Policy", policy_}}});
}

void WebShell::serve_asset(const Request& request, const Responder& responder) {
  auto raw = loopback::query_value(request.query, "path");
  // A missing path, an empty one or one that cannot be resolved answers 404; a resolved path that
  // was never allowed answers 403.
  if (!raw || raw->empty()) return responder.send(plain(404, "not found"));
  std::error_code ec;
  auto file = std::filesystem::weakly_canonical(*raw, ec);
  if (ec) return responder.send(plain(404, "not found"));
  bool allowed = false;
  {
    std::lock_guard lock(mutex_);
    allowed = assets_.contains(file);
  }
  if (!allowed) return responder.send(plain(403, "not an allowed asset"));
  const auto* range = request.header("Range");
  // A Range header, when present, is passed on so media elements can seek; without one, an empty
  // string is passed.
  responder.send(loopback::file_response(file, range ? *range : std::string()));
}

std::optional<std::string> WebShell::set_from_test(const std::string& path, const std::string& body) {
  auto parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "the body must be a JSON object";
  // Each branch below writes shared fields, so the lock is held through all of them.
  std::lock_guard lock(mutex_);
  if (path == "/shell/focus") {
    auto found = parsed.find("focused");
    if (found == parsed.end() || !found->is_boolean()) return "\"focused\" must be true or false";
    focused_ = found->get<bool>();
    return std::nullopt;
  }
  if (path == "/shell/clipboard") {
    auto found = parsed.find("text");
    if (found == parsed.end() || !(found->is_string() || found->is_null())) return "\"text\" must be a string or null";
    // null clears the clipboard, so read_clipboard then gives nothing.
    clipboard_ = found->is_null() ? std::nullopt : std::optional(found->get<std::string>());
    return std::nullopt;
  }
  // Each request sets one picker answer, checked in this order: folder, then file, then files.
  if (auto folder = parsed.find("folder"); folder != parsed.end() && folder->is_string()) {
    next_folder_ = folder->get<std::string>();
  } else if (auto file = parsed.find("file"); file != parsed.end() && file->is_string()) {
    next_file_ = file->get<std::string>();
  } else if (auto files = parsed.find("files");
             files != parsed.end() && files->is_array() &&
             std::ranges::all_of(*files, [](const Json& item) { return item.is_string(); })) {
    // A list holding any item that is not a string is refused as a whole.
    next_files_ = files->get<std::vector<std::string>>();
  } else {
    return "expected {\"folder\":\"...\"}, {\"file\":\"...\"} or {\"files\":[...]}";
  }
  return std::nullopt;
}

}  // namespace kivo::platform::web
