// Picks the shell and runs the program until it quits.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/router.h"
#include "app/setup.h"
#include "app/task_runtime.h"
#include "platform/web/web_shell.h"
#include "queue/job_commands.h"

namespace {

struct Options {
  bool web_shell = false;
  std::uint16_t port = 0;
  std::vector<std::string> args;  // every argument, the program path included
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) o.args.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--web-shell") {
      o.web_shell = true;
    } else if (a == "--port") {
      if (i + 1 >= argc) return std::nullopt;
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end || p < 0 || p > 65535) return std::nullopt;
      o.port = static_cast<std::uint16_t>(p);
    }
  }
  return o;
}

int run_web_shell(const Options& options) {
  auto shell = std::make_shared<kivo::platform::web::WebShell>();
  kivo::app::TaskRuntime runtime;
  std::shared_ptr<kivo::app::Router> router;

  shell->set_invoke_handler([&router](std::string_view name, std::string_view args, kivo::app::Reply reply) {
    if (!router) {
      reply(std::unexpected(std::string("The program is still starting.")));
      return true;
    }
    return router->dispatch(name, args, std::move(reply));
  });
  auto line = shell->start(options.port);
  if (!line) {
    std::fprintf(stderr, "web shell: %s\n", line.error().c_str());
    return 1;
  }

  int setup_failed = 0;
  std::shared_ptr<kivo::app::AppState> app_state;
  shell->post([&] {
    auto state = kivo::app::setup_app(shell, options.args);
    if (!state) {
      std::fprintf(stderr, "KIVO Video Dizadidoru could not start: %s\n", state.error().c_str());
      setup_failed = 1;
      shell->quit(1);
      return;
    }
    app_state = *state;
    router = std::make_shared<kivo::app::Router>(kivo::app::AppContext{shell, *state, &runtime});
    std::printf("%s\n", line->c_str());
    std::fflush(stdout);
  });
  int code = shell->run();
  if (app_state) kivo::queue::stop_all(*app_state->downloads);  // no download outlives the program
  return setup_failed ? 1 : code;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: kivo-video-dizadidoru [--minimized] [--web-shell [--port N]] [diziri://...]\n");
    return 2;
  }
  // The desktop window is not built yet; every start runs the web shell.
  return run_web_shell(*options);
}
