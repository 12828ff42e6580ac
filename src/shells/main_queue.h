#pragma once
// Functions posted from any thread and run one at a time, in posting order, on one GLib main
// context: how both shells carry work over to their main context. A function that throws is
// reported on stderr and does not stop the ones after it. Any thread.
#include <functional>
#include <memory>
#include <string>

typedef struct _GMainContext GMainContext;

namespace kivo::platform {

class MainQueue {
 public:
  // `context` must outlive the queue; `name` prefixes fault messages ("web shell").
  MainQueue(GMainContext* context, std::string name);
  void post(std::function<void()> fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kivo::platform
