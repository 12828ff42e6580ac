#pragma once
// The command router: the 50 commands the page may call, their arguments, and where each runs.
// `dispatch` is the shell's command handler and runs on the main context; main commands answer
// before it returns, task commands answer later from the task runtime. Every call is answered
// exactly once, and a fault in a command body becomes an error text.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "app/command.h"
#include "queue/job.h"
#include "settings/settings.h"

namespace kivo::app {

enum class Runs {
  main,  // on the main context, one at a time in arrival order
  task,  // on the task runtime
  // On the main context, but a call with large arguments runs on the task runtime, where they
  // are read: its body is safe on any thread, and a long list would otherwise hold every other
  // main command while it is made.
  main_unless_large,
};

enum class ArgType {
  text,           // a string; missing or null is an error
  optional_text,  // a string, null or missing
  boolean,        // true or false; required
  settings,       // a Settings record
  new_jobs,       // an array of NewJob records
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// The decoded arguments of one call, by key.
class Args {
 public:
  using Slot =
      std::variant<std::string, std::optional<std::string>, bool, settings::Settings, std::vector<queue::NewJob>>;
  const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return std::get<std::optional<std::string>>(at(key));
  }
  bool boolean(std::string_view key) const { return std::get<bool>(at(key)); }
  const settings::Settings& settings(std::string_view key) const { return std::get<settings::Settings>(at(key)); }
  const std::vector<queue::NewJob>& new_jobs(std::string_view key) const {
    return std::get<std::vector<queue::NewJob>>(at(key));
  }
  void set(std::string_view key, Slot value) { slots_.insert_or_assign(std::string(key), std::move(value)); }

 private:
  const Slot& at(std::string_view key) const { return slots_.find(std::string(key))->second; }
  std::map<std::string, Slot> slots_;
};

// A command body: runs on the main context or on the task runtime, as its entry says.
using Handler = std::function<CommandOutcome(AppContext&, const Args&)>;

struct CommandEntry {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  Handler handler;
};

// The table of every command, in a fixed order.
std::span<const CommandEntry> command_table();

class Router {
 public:
  explicit Router(AppContext context) : context_(std::move(context)) {}
  // Routes one call; false when `name` is not a command (the call is left unanswered for the
  // shell's not-found answer).
  bool dispatch(std::string_view name, std::string_view args_json, Reply reply);

 private:
  AppContext context_;
};

// Decodes `args_json` by the entry's argument list; the error names the key and the command.
std::expected<Args, std::string> decode_args(const CommandEntry& entry, std::string_view args_json);

// Helpers for command bodies.
CommandOutcome ok_null();
CommandOutcome ok_text(std::string_view text);

}  // namespace kivo::app
