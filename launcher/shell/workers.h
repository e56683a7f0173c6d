// Request threads shared by the shells: they grow with demand up to a bound,
// so that a call waiting for the player never holds up the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vorn::launcher::shell {

class Workers {
 public:
  explicit Workers(size_t max) : max_(max) {}
  ~Workers() { stop(); }

  void add(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (down_) return;
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs what is queued, then joins every thread.
  void stop() {
    {
      std::lock_guard lk(mu_);
      down_ = true;
    }
    cv_.notify_all();
    std::list<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lk, [&] { return down_ || !jobs_.empty(); });
      idle_--;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  size_t idle_ = 0;
  bool down_ = false;
};

}  // namespace vorn::launcher::shell
