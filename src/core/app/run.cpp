#include "app/run.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/bridge_host.h"
#include "app/deep_links.h"
#include "app/main_window.h"
#include "app/router.h"
#include "app/setup.h"
#include "app/state_records.h"
#include "app/task_runtime.h"
#include "bridge/handover.h"
#include "fs/private_folder.h"
#include "kivo_version.h"
#include "platform/os/child_watchdog.h"
#include "platform/os/process.h"
#include "platform/os/single_instance.h"
#include "platform/os/termination.h"

namespace kivo::app {
namespace {

// Files are made with the umask's group and other bits, never without the owner's own: an umask
// that takes those (0277, 0477) would leave the program, the web view's processes and every
// program started after them writing files (desktop files, the web view's storage, downloads)
// that their owner cannot read back. Only while the program has one thread: the umask is the
// whole process's.
void keep_owner_bits_in_umask() { ::umask(::umask(0) & 077); }

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
std::optional<AppConfig> build_configuration() {
  struct Job {
    std::optional<AppConfig> config;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    auto* job = static_cast<Job*>(data);
    try {
      if (auto config = generated_context()) job->config = std::move(*config);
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

// The single-instance step, before anything in the data folder is read or written: nothing when
// this start may run the program (the guard, when there is one, must live as long as the
// program); an exit code when it handed over, or found the program running but could not reach
// it, and must end.
struct InstanceOutcome {
  std::optional<platform::os::SingleInstance> guard;
  std::optional<int> exit_code;
};

// How long a later start waits for a program that quits to end. The quit waits for aria2c up to
// kStopGrace (it is asked to end, again after a second, and killed at three) and saves the list,
// then the process ends; a long list, a slow disk and a busy machine add seconds to that. A program
// still there after this is stuck, and the later start says so instead of waiting on.
constexpr std::chrono::seconds kQuitWait{15};
static_assert(kQuitWait >= 4 * platform::os::kStopGrace);

InstanceOutcome claim_instance(const std::vector<std::string>& args) {
  namespace os = platform::os;
  InstanceOutcome outcome;
  auto data_dir = data_folder();
  // Without a data folder setup stops the start and says why.
  if (!data_dir) return outcome;
  std::error_code ec;
  if (!std::filesystem::exists(*data_dir, ec) && !fs::make_private_folder(*data_dir)) return outcome;
  const auto places = os::instance_places(kAppId, *data_dir);
  std::string why;
  // Again while the running start ends just now, which leaves the lock free for this one (three
  // times at most), and once a running start that quits has ended.
  for (int ended_meanwhile = 0;;) {
    auto instance = os::SingleInstance::acquire(places);
    if (!instance) {
      std::fprintf(stderr, "%s could not start: %s\n", kProductName, instance.error().c_str());
      outcome.exit_code = 1;
      return outcome;
    }
    if (instance->primary()) {
      if (const auto& why = instance->why_unreachable(); !why.empty())
        std::fprintf(stderr, "%s: %s\n", kProductName, why.c_str());
      outcome.guard.emplace(std::move(*instance));
      return outcome;
    }
    char cwd[4096];
    os::HandOver what{.cwd = ::getcwd(cwd, sizeof cwd) ? cwd : "", .args = args};
    auto handed = instance->hand_over(what);
    if (handed == os::HandOverAnswer::taken) {
      outcome.exit_code = 0;
      return outcome;
    }
    if (handed) {  // it quits and took nothing: this start runs the program once that one has ended
      if (instance->wait_for_running_start_end(kQuitWait)) continue;
      why = "The running program is quitting and has not ended within " + std::to_string(kQuitWait.count()) +
            " seconds.";
      break;
    }
    why = handed.error();
    if (!instance->running_start_ended() || ++ended_meanwhile == 3) break;
  }
  // Nothing of the data folder was read or written.
  std::fprintf(stderr, "%s is already running for the data folder %s; this start ends without handing it over: %s\n",
               kProductName, data_dir->c_str(), why.c_str());
  outcome.exit_code = 1;
  return outcome;
}

// One later start's hand-over between the listener, which answers it, and the main context, which
// queues its links: answered as taken only once they are queued, and never queued after the
// listener stopped waiting, so that what the later start says and what the program holds agree.
class HandOverTicket {
 public:
  // Main context: true when the links are to be queued now (nobody gave up on them).
  bool take() { return decide(Outcome::taken); }
  // Main context: the links cannot be queued (the program could not start).
  void refuse() { decide(Outcome::refused); }
  // The listener: waits up to `limit`; true when the links were taken.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    decided_.wait_for(lock, limit, [&] { return outcome_ != Outcome::open; });
    if (outcome_ == Outcome::open) outcome_ = Outcome::abandoned;
    return outcome_ == Outcome::taken;
  }

 private:
  enum class Outcome { open, taken, refused, abandoned };
  bool decide(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_ != Outcome::open) return false;
      outcome_ = outcome;
    }
    decided_.notify_all();
    return true;
  }
  std::mutex mutex_;
  std::condition_variable decided_;
  Outcome outcome_ = Outcome::open;
};

// The later starts' hand-overs the listener waits on, and the quit: from its first moment none is
// taken (the pending list goes with the program), those waiting are refused, and the running
// start answers each later start that it quits.
class HandOverDesk {
 public:
  explicit HandOverDesk(platform::os::SingleInstance* guard) : guard_(guard) {}
  // The listener: the ticket of one hand-over; nothing once the quit has begun.
  std::shared_ptr<HandOverTicket> open() {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    std::erase_if(open_, [](const auto& ticket) { return ticket.expired(); });
    auto ticket = std::make_shared<HandOverTicket>();
    open_.push_back(ticket);
    return ticket;
  }
  // Any thread, at the quit's first moment: no ticket is taken from now on (one taken before
  // stays taken). Again, nothing changes.
  void close() {
    if (guard_) guard_->begin_quit();
    std::vector<std::weak_ptr<HandOverTicket>> open;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      open = std::exchange(open_, {});
    }
    for (const auto& weak : open)
      if (auto ticket = weak.lock()) ticket->refuse();
  }

 private:
  platform::os::SingleInstance* guard_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<HandOverTicket>> open_;
};

// The first shell of `shells` that starts; nothing (with the reason on standard error) when none
// does.
std::shared_ptr<ShellHost> start_shell(std::span<const ShellChoice> shells, const AppConfig& config) {
  auto data_dir = data_folder();
  const auto shell_data = data_dir ? *data_dir : std::filesystem::temp_directory_path();
  for (std::size_t i = 0; i < shells.size(); ++i) {
    auto shell = shells[i].make(config, shell_data);
    auto started = shell->start();
    if (started) return shell;
    if (i + 1 < shells.size()) {
      std::fprintf(stderr, "%s: %s; running the %s instead\n", shells[i].name.c_str(), started.error().c_str(),
                   shells[i + 1].name.c_str());
    } else {
      std::fprintf(stderr, "error while building %s: %s: %s\n", kProductName, shells[i].name.c_str(),
                   started.error().c_str());
    }
  }
  return nullptr;
}

// The program's end, once its loop is over or its display is gone: no later start's hand-over
// taken any more, every loop and every download stopped (again, after a quit) and saved, the
// hand-over socket removed, and the process ended with `code`. Tasks still running (a link
// analysis, an open dialog) are not waited for.
[[noreturn]] void end_program(const std::shared_ptr<AppState>& state, HandOverDesk& desk,
                              platform::os::SingleInstance* guard, int code) {
  desk.close();
  if (state) shut_down(*state);
  // No destructor runs after _Exit: the socket goes here, the locks with the process.
  if (guard) guard->remove_socket();
  std::fflush(stdout);
  std::fflush(stderr);
  platform::os::dismiss_child_watchdog();
  std::_Exit(code);
}

// Everything every shell shares: setup on the main context, the router, the close handler, the
// hand-overs of later starts, and the exit (downloads stopped, jobs saved).
[[noreturn]] void run_program(std::shared_ptr<ShellHost> shell, const std::vector<std::string>& args,
                              platform::os::SingleInstance* guard) {
  TaskRuntime runtime;
  HandOverDesk desk(guard);
  std::shared_ptr<AppState> state;  // set once by setup, on the main context
  // Every quit stops the state's life first: that is the quit's first moment for the hand-overs.
  std::optional<std::stop_callback<std::function<void()>>> quit_begins;
  std::shared_ptr<Router> router;
  auto context = [&] { return AppContext{shell, state, &runtime}; };

  shell->set_invoke_handler([&router](std::string_view name, std::string_view args_json, Reply reply) {
    if (!router) {
      reply(std::unexpected(std::string("The program is still starting.")));
      return true;
    }
    return router->dispatch(name, args_json, std::move(reply));
  });
  shell->set_close_handler([&] { handle_close_request(context()); });
  // The display's end (the session is over) quits as the tray's Quit does: downloads paused and
  // saved, exit 0. There is no loop left to quit, so the end comes here and now.
  shell->set_display_lost_handler([&] { end_program(state, desk, guard, 0); });
  // A logout, `kill` or Ctrl+C quits as the tray's Quit does: downloads paused and saved, exit 0.
  // The quit begins with the signal, even while the main context is still busy.
  platform::os::route_termination_signals([&, shell](int) {
    desk.close();
    shell->post([&] { quit_application(context()); });
  });
  // A hand-over the shell receives is read and queued as the browser bridge's POST /add does it.
  shell->set_handover_handler([&](std::string_view body) -> std::pair<unsigned, std::string> {
    if (!state) return {503, "{\"error\":\"starting\",\"ok\":false}"};
    AppBridgeHost host(shell, state);
    auto reply = bridge::bridge_add(body, host);
    return {reply.status, std::move(reply.body)};
  });
  // A later start's hand-over is answered once its links are in the pending list: one that comes
  // before setup has made the state waits for it (and is refused when setup fails).
  struct HeldHandOver {
    std::vector<std::string> args;
    std::shared_ptr<HandOverTicket> ticket;
  };
  std::vector<HeldHandOver> held;  // main context
  bool setup_over = false;         // main context
  auto take_hand_over = [&](const std::vector<std::string>& args, HandOverTicket& ticket) {
    if (state && ticket.take()) on_second_instance(context(), args);
    else ticket.refuse();
  };
  std::function<void()> keep_instance_lock;
  if (guard) {
    guard->listen([&, shell](platform::os::HandOver what) {
      auto ticket = desk.open();
      if (!ticket) return false;
      shell->post([&, args = std::move(what.args), ticket]() mutable {
        if (setup_over) take_hand_over(args, *ticket);
        else held.push_back({std::move(args), ticket});
      });
      return ticket->wait(platform::os::kHandOverHold);
    });
    // The state files' beat keeps the lock too.
    keep_instance_lock = [guard] { guard->keep_lock(); };
  }

  int setup_failed = 0;
  shell->post([&] {
    auto built = setup_app(shell, args, keep_instance_lock);
    setup_over = true;
    if (!built) {
      // The program ends: the later starts held meanwhile are told so, and start it themselves.
      desk.close();
      held.clear();
      std::fprintf(stderr, "%s could not start: %s\n", kProductName, built.error().c_str());
      setup_failed = 1;
      shell->quit(1);
      return;
    }
    state = *built;
    quit_begins.emplace(state->stop.get_token(), [&desk] { desk.close(); });
    // Written while the page loads, on a long list the first get_state finds the job records ready.
    state->state_records = std::make_shared<StateRecords>();
    runtime.spawn([records = state->state_records, downloads = state->downloads] { records->prepare(downloads); });
    router = std::make_shared<Router>(context());
    for (auto& hand_over : std::exchange(held, {})) take_hand_over(hand_over.args, *hand_over.ticket);
    if (auto line = shell->ready_line(); !line.empty()) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  });
  const int code = shell->run();
  end_program(state, desk, guard, setup_failed ? 1 : code);
}

}  // namespace

int run(const std::vector<std::string>& args, std::span<const ShellChoice> shells) {
  keep_owner_bits_in_umask();
  auto instance = claim_instance(args);
  if (instance.exit_code) return *instance.exit_code;
  // While this is the only thread: even a kill -9 of the program then leaves no child's children.
  platform::os::start_child_watchdog();

  auto config = build_configuration();
  if (!config) {
    std::fprintf(stderr, "%s: building the application configuration failed\n", kProductName);
    platform::os::dismiss_child_watchdog();
    return 101;
  }

  auto shell = start_shell(shells, *config);
  if (!shell) {
    platform::os::dismiss_child_watchdog();
    return 1;
  }
  run_program(std::move(shell), args, instance.guard ? &*instance.guard : nullptr);
}

}  // namespace kivo::app
