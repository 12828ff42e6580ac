#pragma once
// What a shell hands the command router and how the router answers. Any thread.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::app {

// The outcome of one command: its result as compact JSON text, or the error text for the page.
using CommandOutcome = std::expected<std::string, std::string>;
// Answers one call; the router calls it exactly once, on any thread.
using Reply = std::function<void(CommandOutcome)>;
// The shell's command handler, called on the main context. Returns false when `name` is not a
// command of the program; the shell then answers with its own not-found text.
using InvokeHandler = std::function<bool(std::string_view name, std::string_view args_json, Reply reply)>;

}  // namespace kivo::app
