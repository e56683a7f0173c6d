/*
 * Implements contexts as a tree of shared states in which ending one state ends those below it. A
 * parent, the timer and the cancel functions hold a state weakly, so the Context copies decide how
 * long it lives. Cancelling, a passed deadline and an ended parent all go through end(), which
 * stores the error, wakes sleepers, runs callbacks and then moves on to the children. A state's
 * mutex guards its fields but is not held while callbacks run or children end.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vorn {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // While callbacks run, Registration::reset waits for them, so a callback
  // never outlives the objects its registration protects.
  bool firing = false;
  std::thread::id firingThread;

  // Ends this context and its children with `e`; later calls do nothing.
  void end(const Error& e) {
    std::vector<std::weak_ptr<ContextState>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      // The lists are taken out under the lock and used after it is released, so a callback may
      // query this context or register on it without deadlocking. The first error stored stays.
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      cbs.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    // The map is ordered by id, so callbacks run in the order they were registered.
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lk(mu);
      firing = false;
    }
    // Wakes a Registration::reset that is waiting for firing to become false.
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->end(e);
    }
  }
};

namespace {

// One thread fires every deadline; it starts with the first deadline context.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }
  void add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      // The new deadline may be earlier than the one being waited for, so the notify below makes
      // run() look at the top of the queue again.
      q_.push(Item{at, std::move(s)});
      if (!thread_) {
        thread_ = std::make_unique<std::thread>([this] { run(); });
        thread_->detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point at;
    std::weak_ptr<ContextState> s;
    bool operator>(const Item& o) const { return at > o.at; }
  };
  // Sleeps until the earliest deadline and rechecks after every wake-up, early or spurious. An
  // entry whose context was already cancelled stays queued until its time and then has no effect.
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto w = q_.top().s;
      q_.pop();
      // Unlocked because callbacks run inside end() and may create a deadline context, which needs
      // mu_ in add().
      lk.unlock();
      if (auto s = w.lock()) s->end(DeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace

std::pair<Context, CancelFunc> withDeadlineImpl(const std::shared_ptr<ContextState>& parent,
                                                std::optional<Clock::time_point> at,
                                                std::shared_ptr<ContextState>& out) {
  auto s = std::make_shared<ContextState>();
  std::optional<Error> parentErr;
  if (parent) {
    // Checking the parent's error and joining its children under one lock means that a parent
    // ending at the same moment is either seen here or finds the new child in its list.
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
    if (parent->err) {
      parentErr = parent->err;
    } else {
      // Drop children that have gone away so a long-lived parent stays small.
      std::erase_if(parent->children, [](auto& w) { return w.expired(); });
      parent->children.push_back(s);
    }
  }
  // The timer is needed just when the new deadline is earlier than the inherited one; otherwise
  // the parent's end arrives first. With a parent at 5 s, a child asking for 10 s keeps 5 s.
  bool own = at && (!s->deadline || *at < *s->deadline);
  if (own) s->deadline = at;
  if (parentErr) {
    s->end(*parentErr);
  } else if (own) {
    if (Clock::now() >= *at) {
      s->end(DeadlineExceeded);
    } else {
      DeadlineTimer::get().add(*at, s);
    }
  }
  std::weak_ptr<ContextState> w = s;
  out = s;
  return {Context(), [w] {
            if (auto st = w.lock()) st->end(Canceled);
          }};
}

Context::Context() = default;

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  std::shared_ptr<ContextState> s;
  auto [unused, cancel] = withDeadlineImpl(parent.state_, std::nullopt, s);
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point at) {
  std::shared_ptr<ContextState> s;
  auto [unused, cancel] = withDeadlineImpl(parent.state_, at, s);
  return {Context(s), cancel};
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

Status Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return {};
  }
  std::unique_lock lk(state_->mu);
  // The predicate is tested before waiting, so an ended context returns at once, and wake-ups
  // meant for reset are ignored.
  state_->cv.wait_until(lk, until, [&] { return state_->err.has_value(); });
  if (state_->err) return fail(*state_->err);
  return {};
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;  // background never ends
  {
    std::unique_lock lk(state_->mu);
    if (!state_->err) {
      r.id_ = state_->nextId++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = state_;
      return r;
    }
  }
  // Called without the lock, on the caller's thread. The returned handle is empty, as nothing is
  // left to remove.
  fn();
  return r;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (auto s = state_.lock()) {
    std::unique_lock lk(s->mu);
    // A failed erase means that end() has taken the callback, so this waits until the callbacks
    // are finished. The firing thread itself must not wait, or a callback that drops its own
    // handle would block forever.
    if (s->callbacks.erase(id_) == 0 && s->firingThread != std::this_thread::get_id()) {
      s->cv.wait(lk, [&] { return !s->firing; });
    }
  }
  state_.reset();
}

}  // namespace vorn
