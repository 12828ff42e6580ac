#pragma once
// Shared libraries opened at run time, for dependencies that only a few features use: the program
// starts without them and loads them on first use. Any thread.
#include <expected>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kivo::platform::os {

// One opened library; closed when the handle goes.
class SharedLibrary {
 public:
  // Opens `name` (a file name looked up as the dynamic linker does, or a path) with every symbol
  // bound at once and none of them visible to other libraries.
  static std::expected<SharedLibrary, std::string> open(const std::string& name);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  const std::string& name() const { return name_; }

  // Points `slot` at the function `symbol`, typed as the header declares it.
  template <class Function>
  std::expected<void, std::string> bind(Function*& slot, const char* symbol) const {
    auto address = find(symbol);
    if (!address) return std::unexpected(std::move(address.error()));
    slot = reinterpret_cast<Function*>(*address);
    return {};
  }

 private:
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  std::expected<void*, std::string> find(const char* symbol) const;

  std::string name_;
  void* handle_ = nullptr;
};

// The first failure among several bindings, or success.
std::expected<void, std::string> all_bound(std::initializer_list<std::expected<void, std::string>> bindings);

// A table of functions taken from libraries on first use: the libraries are opened and the table
// filled once, for whichever thread asks first; the others wait and get the same table (or the
// same error: a library that is missing stays missing until the program restarts).
template <class Table>
class LazyLibraries {
 public:
  using Bind = std::function<std::expected<Table, std::string>(const std::vector<SharedLibrary>&)>;

  LazyLibraries(std::vector<std::string> names, Bind bind) : names_(std::move(names)), bind_(std::move(bind)) {}

  std::expected<const Table*, std::string> get() {
    std::call_once(once_, [this] {
      for (const auto& name : names_) {
        auto library = SharedLibrary::open(name);
        if (!library) {
          table_ = std::unexpected(std::move(library.error()));
          return;
        }
        libraries_.push_back(std::move(*library));
      }
      table_ = bind_(libraries_);
    });
    if (!table_) return std::unexpected(table_.error());
    return &*table_;
  }

 private:
  std::once_flag once_;
  std::vector<std::string> names_;
  Bind bind_;
  std::vector<SharedLibrary> libraries_;
  std::expected<Table, std::string> table_ = std::unexpected(std::string());
};

}  // namespace kivo::platform::os
