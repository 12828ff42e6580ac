// Picks the shell and runs the program until it quits: the desktop window when there is a display
// and --web-shell is not given, the loopback web shell otherwise. A second start hands its
// arguments to the running one and ends.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/deep_links.h"
#include "app/main_window.h"
#include "app/router.h"
#include "app/setup.h"
#include "app/task_runtime.h"
#include "kivo_version.h"
#include "platform/linux/desktop_shell.h"
#include "platform/os/single_instance.h"
#include "platform/os/termination.h"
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

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
std::optional<kivo::app::AppConfig> build_configuration() {
  struct Job {
    std::optional<kivo::app::AppConfig> config;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    auto* job = static_cast<Job*>(data);
    try {
      if (auto config = kivo::app::generated_context()) job->config = std::move(*config);
    } catch (...) {
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  return job.config;
}

// The single-instance step: nothing when this start may run the program (the guard, when there
// is one, must live as long as the program); an exit code when it handed over and must end.
struct InstanceOutcome {
  std::optional<kivo::platform::os::SingleInstance> guard;
  std::optional<int> exit_code;
};

InstanceOutcome claim_instance(const Options& options) {
  namespace os = kivo::platform::os;
  InstanceOutcome outcome;
  auto data_dir = kivo::app::data_folder();
  if (!data_dir) return outcome;
  auto folder = os::instance_folder(kivo::app::kAppId);
  if (!folder) return outcome;  // without a private folder the program runs on its own
  const auto key = os::short_hash(data_dir->string());
  std::string why;
  // Twice: a running start that ends just now leaves the lock free for this one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto instance = os::SingleInstance::acquire(*folder, key);
    if (!instance) return outcome;
    if (instance->primary()) {
      outcome.guard.emplace(std::move(*instance));
      return outcome;
    }
    char cwd[4096];
    os::HandOver what{.cwd = ::getcwd(cwd, sizeof cwd) ? cwd : "", .args = options.args};
    auto handed = instance->hand_over(what);
    if (handed) {
      outcome.exit_code = 0;
      return outcome;
    }
    why = handed.error();
  }
  std::fprintf(stderr, "%s is already running but did not take the hand-over: %s\n", kivo::app::kProductName,
               why.c_str());
  outcome.exit_code = 1;
  return outcome;
}

// Everything both shells share: setup on the main context, the router, the close handler, the
// hand-overs of later starts, and the exit (downloads stopped, jobs saved).
template <class ShellType>
int run_program(std::shared_ptr<ShellType> shell, const Options& options, kivo::platform::os::SingleInstance* guard,
                std::optional<std::string> ready_line) {
  using namespace kivo::app;
  TaskRuntime runtime;
  std::shared_ptr<AppState> state;  // set once by setup, on the main context
  std::shared_ptr<Router> router;
  auto context = [&] { return AppContext{shell, state, &runtime}; };

  shell->set_invoke_handler([&router](std::string_view name, std::string_view args, Reply reply) {
    if (!router) {
      reply(std::unexpected(std::string("The program is still starting.")));
      return true;
    }
    return router->dispatch(name, args, std::move(reply));
  });
  shell->set_close_handler([&] { handle_close_request(context()); });
  // A logout, `kill` or Ctrl+C quits as the tray's Quit does: downloads paused and saved, exit 0.
  kivo::platform::os::route_termination_signals([&, shell](int) { shell->post([&] { quit_application(context()); }); });
  if (guard) {
    guard->listen([&, shell](kivo::platform::os::HandOver what) {
      shell->post([&, what = std::move(what)] { on_second_instance(context(), what.args); });
    });
  }

  int setup_failed = 0;
  shell->post([&] {
    auto built = setup_app(shell, options.args);
    if (!built) {
      std::fprintf(stderr, "%s could not start: %s\n", kProductName, built.error().c_str());
      setup_failed = 1;
      shell->quit(1);
      return;
    }
    state = *built;
    router = std::make_shared<Router>(context());
    if (ready_line) {
      std::printf("%s\n", ready_line->c_str());
      std::fflush(stdout);
    }
  });
  int code = shell->run();
  // The loop's end is the exit event: stop every download (again, after a quit) and save.
  if (state) kivo::queue::stop_all(*state->downloads);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running (a link analysis, an open dialog) are not waited for.
  std::_Exit(setup_failed ? 1 : code);
}

int run_web_shell(const Options& options, kivo::platform::os::SingleInstance* guard) {
  auto shell = std::make_shared<kivo::platform::web::WebShell>();
  auto line = shell->start(options.port);
  if (!line) {
    std::fprintf(stderr, "error while building %s: web shell: %s\n", kivo::app::kProductName, line.error().c_str());
    return 1;
  }
  return run_program(shell, options, guard, *line);
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: kivo-video-dizadidoru [--minimized] [--web-shell [--port N]] [diziri://...]\n");
    return 2;
  }
  auto instance = claim_instance(*options);
  if (instance.exit_code) return *instance.exit_code;
  kivo::platform::os::SingleInstance* guard = instance.guard ? &*instance.guard : nullptr;

  auto config = build_configuration();
  if (!config) {
    std::fprintf(stderr, "%s: building the application configuration failed\n", kivo::app::kProductName);
    return 101;
  }

  if (!options->web_shell && has_display()) {
    auto data_dir = kivo::app::data_folder();
    auto shell = std::make_shared<kivo::platform::desktop::DesktopShell>(
        *config, data_dir ? *data_dir : std::filesystem::temp_directory_path());
    auto started = shell->start(&argc, &argv);
    if (started) return run_program(shell, *options, guard, std::nullopt);
    std::fprintf(stderr, "desktop shell: %s; running the web shell instead\n", started.error().c_str());
  }
  return run_web_shell(*options, guard);
}
