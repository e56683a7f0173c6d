/*
 * Runs functions on threads of their own and keeps a shared flag per task, which tells go() which
 * threads it can join without waiting for their work.
 */
#include "base/tasks.h"

namespace vorn {

void TaskGroup::go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::joinAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    // The list is emptied under the lock but joined outside it, so running tasks do not block
    // go().
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace vorn
