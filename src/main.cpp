// Picks the shell and runs the program: the desktop window when there is a display and
// --web-shell is not given (the loopback web shell when the window cannot open), the web shell
// otherwise.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "shells/linux/desktop_shell.h"
#include "shells/web/web_shell.h"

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
  using kivo::app::AppConfig;
  using Folder = std::filesystem::path;
  std::vector<kivo::app::ShellChoice> shells;
  if (!options->web_shell && has_display()) {
    shells.push_back({"desktop shell", [&args = options->args](const AppConfig& config, const Folder& data_dir) {
                        return std::make_shared<kivo::platform::desktop::DesktopShell>(config, data_dir, args);
                      }});
  }
  shells.push_back({"web shell", [port = options->port](const AppConfig&, const Folder&) {
                      return std::make_shared<kivo::platform::web::WebShell>(port);
                    }});
  return kivo::app::run(options->args, shells);
}
