// Threads an object starts for its own work and must see ended before it
// goes: each runs one function; finished ones are reaped as new ones start,
// so a long run does not collect them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own.
  void go(std::function<void()> fn);

  // Waits for every task started so far. A task must not call this: it
  // would wait for itself. Tasks started while it waits are not waited for.
  void joinAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace vorn
