#include "app/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "app/task_runtime.h"
#include "json/parse.h"
#include "json/record.h"
#include "queue/adding.h"

namespace kivo::app {
namespace {

// Arguments above this size take long enough to read that the main context must not wait on them.
constexpr std::size_t kLargeArgsBytes = 64 * 1024;

std::string arg_error(const CommandEntry& entry, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, entry.name, why);
}

std::expected<Args::Slot, std::string> decode_one(const ArgSpec& spec, const json::Value* v) {
  const bool absent = v == nullptr || v->is_null();
  switch (spec.type) {
    case ArgType::text:
      if (absent) return std::unexpected(fmt::format("missing required key {}", spec.key));
      if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", json::describe(*v)));
      return v->get<std::string>();
    case ArgType::optional_text:
      if (absent) return std::optional<std::string>{};
      if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", json::describe(*v)));
      return std::optional<std::string>(v->get<std::string>());
    case ArgType::boolean:
      if (absent) return std::unexpected(fmt::format("missing required key {}", spec.key));
      if (!v->is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", json::describe(*v)));
      return v->get<bool>();
    case ArgType::settings: {
      if (absent) return std::unexpected(fmt::format("missing required key {}", spec.key));
      auto s = json::read_record<settings::Settings>(*v);
      if (!s) return std::unexpected(s.error());
      return *s;
    }
    case ArgType::new_jobs: {
      if (absent) return std::unexpected(fmt::format("missing required key {}", spec.key));
      if (!v->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(*v)));
      // An add refuses more than kAddLimit requests (queue/adding.h); those past that are not read:
      // an empty one stands for them all, so that the add names its limit, not a bad field there.
      std::vector<queue::NewJob> items;
      items.reserve(std::min(v->size(), queue::kAddLimit + 1));
      for (const auto& item : *v) {
        if (items.size() == queue::kAddLimit) {
          items.emplace_back();
          break;
        }
        auto job = json::read_record<queue::NewJob>(item);
        if (!job) return std::unexpected(job.error());
        items.push_back(std::move(*job));
      }
      return items;
    }
  }
  return std::unexpected("unknown argument type");
}

// Runs a body; a fault inside it answers the call with the fault's text instead of ending the program.
CommandOutcome run_guarded(const CommandEntry& entry, AppContext& ctx, const Args& args) {
  try {
    return entry.handler(ctx, args);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("The command {} failed: {}", entry.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("The command {} failed.", entry.name));
  }
}

}  // namespace

std::expected<Args, std::string> decode_args(const CommandEntry& entry, std::string_view args_json) {
  json::Value all = json::Value::object();
  if (!args_json.empty()) {
    auto parsed = json::parse_strict(args_json);
    if (!parsed) return std::unexpected(fmt::format("invalid args for command `{}`: {}", entry.name, parsed.error()));
    all = std::move(*parsed);
  }
  if (!all.is_object())
    return std::unexpected(fmt::format("invalid args for command `{}`: expected a JSON object, found {}", entry.name,
                                       json::describe(all)));
  Args args;
  for (const ArgSpec& spec : entry.args) {
    auto it = all.find(std::string(spec.key));
    auto slot = decode_one(spec, it == all.end() ? nullptr : &*it);
    if (!slot) return std::unexpected(arg_error(entry, spec.key, slot.error()));
    args.set(spec.key, std::move(*slot));
  }
  return args;
}

bool Router::dispatch(std::string_view name, std::string_view args_json, Reply reply) {
  const CommandEntry* entry = nullptr;
  for (const auto& e : command_table())
    if (e.name == name) {
      entry = &e;
      break;
    }
  if (!entry) return false;

  // A large argument is read on the task runtime, so that the commands behind it are not held up;
  // a main command then runs on the main context as it would have, any other right there.
  if (args_json.size() > kLargeArgsBytes && context_.runtime) {
    context_.runtime->spawn([entry, ctx = context_, text = std::string(args_json), reply = std::move(reply)]() mutable {
      auto args = decode_args(*entry, text);
      std::string().swap(text);  // not held while the command runs
      if (!args) return reply(std::unexpected(args.error()));
      if (entry->runs != Runs::main) return reply(run_guarded(*entry, ctx, *args));
      auto shell = ctx.shell;
      shell->post([entry, ctx = std::move(ctx), args = std::move(*args), reply = std::move(reply)]() mutable {
        reply(run_guarded(*entry, ctx, args));
      });
    });
    return true;
  }

  auto args = decode_args(*entry, args_json);
  if (!args) {
    reply(std::unexpected(args.error()));
    return true;
  }
  if (entry->runs != Runs::task || context_.runtime == nullptr) {
    reply(run_guarded(*entry, context_, *args));
    return true;
  }
  context_.runtime->spawn([entry, ctx = context_, args = std::move(*args), reply = std::move(reply)]() mutable {
    reply(run_guarded(*entry, ctx, args));
  });
  return true;
}

CommandOutcome ok_null() { return std::string("null"); }

CommandOutcome ok_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace kivo::app
