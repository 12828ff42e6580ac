/*
 * Keeps, under one mutex, each variable set through set_own_variable with the value it had before
 * its first set, and rebuilds the environment for child processes from environ with those earlier
 * values put back.
 */
#include "platform/os/own_environment.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace kivo::platform::os {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<OwnVariable> variables;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void set_own_variable(const std::string& name, const std::string& value) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  bool known = false;
  // Only the first set of a name records its earlier value, so setting it twice still restores
  // what it was before the program changed it.
  for (const auto& v : r.variables) known = known || v.name == name;
  if (!known) {
    const char* before = std::getenv(name.c_str());
    r.variables.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<OwnVariable> own_variables() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.variables;
}

std::vector<std::string> environment_for_children() {
  const auto own = own_variables();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool mine = false;
    for (const auto& v : own) mine = mine || v.name == name;
    if (!mine) out.emplace_back(entry);
  }
  // A variable that was unset before is left out, so children see it unset.
  for (const auto& v : own)
    if (v.before) out.push_back(v.name + "=" + *v.before);
  return out;
}

}  // namespace kivo::platform::os
