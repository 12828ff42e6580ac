#include "platform/os/shared_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace kivo::platform::os {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
  // Binding now: a library too old for us fails here, not at the first call of a missing function.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("the library {} could not be loaded ({})", name, why ? why : "unknown reason"));
  }
  return SharedLibrary(name, handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_) dlclose(handle_);
}

std::expected<void*, std::string> SharedLibrary::find(const char* symbol) const {
  dlerror();
  void* address = dlsym(handle_, symbol);
  // A symbol may be null by design; only dlerror tells a missing one apart.
  if (const char* why = dlerror())
    return std::unexpected(fmt::format("the library {} has no function {} ({})", name_, symbol, why));
  return address;
}

std::expected<void, std::string> all_bound(std::initializer_list<std::expected<void, std::string>> bindings) {
  for (const auto& b : bindings)
    if (!b) return b;
  return {};
}

}  // namespace kivo::platform::os
