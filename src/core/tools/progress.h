#pragma once
// The progress of one tool in a setup run, as the page receives it in the "tools" event.
#include <cstdint>
#include <functional>
#include <string>

#include "json/record.h"

namespace kivo::tools {

struct ToolProgress {
  std::string id;
  std::string name;     // the entry's name, or its id
  std::string version;
  std::string phase;    // "download", "verify", "install" or "done"
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // the answer's announced length, else the manifest's size
  std::uint64_t index = 0;  // among the tools this run installs, from 0
  std::uint64_t count = 0;  // how many tools this run installs
};

// Where a setup run reports each record; called on the run's own thread.
using ProgressSink = std::function<void(const ToolProgress&)>;

}  // namespace kivo::tools

template <>
struct kivo::json::RecordInfo<kivo::tools::ToolProgress> {
  using P = kivo::tools::ToolProgress;
  static constexpr std::string_view name = "ToolProgress";
  static constexpr std::size_t min_array = 8;
  static constexpr auto fields = std::tuple{
      field("id", &P::id),       field("name", &P::name),   field("version", &P::version), field("phase", &P::phase),
      field("received", &P::received), field("total", &P::total), field("index", &P::index), field("count", &P::count),
  };
  static P defaults() { return P{}; }
};
