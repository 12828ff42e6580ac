#pragma once
// A shell as the program's start-up drives it: made ready, given the command handler, and run
// until it quits. The desktop shell and the web shell implement it; app::run (run.h) drives it.
// What the rest of the core asks of a shell is the Shell interface it extends.
//
// Threads: start and run on the thread that runs the main context; set_invoke_handler before
// run; ready_line from any thread.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/command.h"
#include "platform/shell.h"

namespace kivo::app {

class ShellHost : public platform::Shell {
 public:
  // Makes the shell ready to run (opens the display and builds the hidden window, or starts
  // listening); the error says why it cannot. Call once.
  virtual std::expected<void, std::string> start() = 0;
  // The command handler. Without one every command is not found.
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Runs the main context on the calling thread until quit(); gives quit's code.
  virtual int run() = 0;
  // A line for standard output once the program is ready (the web shell's address); empty for
  // none.
  virtual std::string ready_line() const { return {}; }
  // A browser hand-over that reaches the shell itself (the web shell's test route), with the body
  // the browser bridge's POST /add takes; the handler runs on the main context and gives the HTTP
  // status and the JSON answer. Shells without such a way in ignore it.
  using HandoverHandler = std::function<std::pair<unsigned, std::string>(std::string_view body)>;
  virtual void set_handover_handler(HandoverHandler handler) { (void)handler; }
  // What the program does when the shell loses its display (the X server ends with the session).
  // It runs in place of the shell's own end, on the main context's thread but not from its loop,
  // which cannot go on; it must end the program. Set after start(). Shells without a display
  // ignore it.
  virtual void set_display_lost_handler(std::function<void()> handler) { (void)handler; }
};

}  // namespace kivo::app
