#pragma once
// The program from its start to its end: a second start hands its arguments to the running one
// and ends (or, when that one quits, waits for its end and runs the program); the compiled-in
// configuration is built; the first shell that starts is set up with the router, the close
// handler and the hand-overs of later starts; setup runs on its main context; and when the event
// loop ends every download is stopped and the jobs saved.
//
// Threads: the process's main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/shell_host.h"

namespace kivo::app {

// One way to show the program: its name in messages ("desktop shell") and how to make it from
// the configuration and the data folder (which keeps, for instance, the web view's storage).
struct ShellChoice {
  std::string name;
  std::function<std::shared_ptr<ShellHost>(const AppConfig& config, const std::filesystem::path& data_dir)> make;
};

// Runs the program with the first of `shells` that starts (first of all leaving the owner's own
// bits out of the umask, see run.cpp); a shell that cannot start gives way
// to the next one. `args` are the process's arguments, the program path included. Gives the exit
// code when the program ends before its event loop runs; after the loop it ends the process
// itself (tasks still running are not waited for).
int run(const std::vector<std::string>& args, std::span<const ShellChoice> shells);

}  // namespace kivo::app
