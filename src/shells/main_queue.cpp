#include "shells/main_queue.h"

#include <glib.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

namespace kivo::platform {

struct MainQueue::State {
  GMainContext* context = nullptr;
  std::string name;
  std::mutex mutex;
  std::deque<std::function<void()>> queue;

  void run_one() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a posted function failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: a posted function failed\n", name.c_str());
    }
  }
};

MainQueue::MainQueue(GMainContext* context, std::string name) : state_(std::make_shared<State>()) {
  state_->context = context;
  state_->name = std::move(name);
}

void MainQueue::post(std::function<void()> fn) {
  // The functions travel through our own queue rather than as source data: the order is ours,
  // and the hand-over is visible to thread checkers that cannot see inside GLib.
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(fn));
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<State>*>(data))->run_one();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  g_source_attach(source, state_->context);
  g_source_unref(source);
}

}  // namespace kivo::platform
