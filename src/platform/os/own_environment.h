#pragma once
// Variables the program sets for itself and for the processes its libraries start on its behalf
// (the web view's), which the programs it starts itself do not inherit: they get the value each
// variable had before. set_own_variable only while the program has one thread (before the shell
// starts its toolkit), since other threads may read the environment; the rest from any thread.
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform::os {

// A variable the program set for itself, with the value it had before (nothing: unset).
struct OwnVariable {
  std::string name;
  std::optional<std::string> before;
};

// Sets `name` to `value` in this process's environment and remembers the value it replaces.
void set_own_variable(const std::string& name, const std::string& value);

// The variables set with set_own_variable.
std::vector<OwnVariable> own_variables();

// This process's environment as "NAME=value" entries, with every own variable as it was before.
std::vector<std::string> environment_for_children();

}  // namespace kivo::platform::os
