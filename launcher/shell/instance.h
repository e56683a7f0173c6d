// One launcher per product and user, whichever shell it runs: the first
// launch holds a lock file in the webview's folder and writes an instance
// file saying where it listens on loopback; a later launch finds the lock
// taken and hands its arguments over to that address instead of starting.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace vorn::launcher::shell {

// What a second launch tells the running launcher.
struct HandOver {
  std::vector<std::string> args;
  std::string workDir;
};
// The request body a second launch sends; unreadable parts are left empty.
HandOver parseHandOver(std::string_view body);

// The path of the running launcher's hand-over request.
inline constexpr std::string_view kHandOverPath = "/api/second-instance";

class InstanceLock {
 public:
  // Takes the lock for `id` in `dir` (made when missing, this user's only).
  // held() is false when another launcher holds it.
  static Result<InstanceLock> take(const std::string& dir, const std::string& id);

  InstanceLock() = default;
  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;
  ~InstanceLock() { release(); }

  bool held() const { return held_; }
  // Tells later launches where this one takes hand-overs.
  Status publish(int port, const std::string& key);
  // Hands `args` and the working folder to the launcher holding the lock;
  // waits a while for one that has just started and not published yet.
  Status handOver(const std::vector<std::string>& args) const;
  // Removes the instance file and lets the lock go.
  void release();

 private:
  platform::File lock_;
  std::filesystem::path instanceFile_;
  bool held_ = false;
};

// A loopback listener for hand-overs alone, for shells that serve nothing
// else over HTTP. Requests need the key; `onHandOver` runs on the
// listener's thread.
class HandOverServer {
 public:
  HandOverServer();
  ~HandOverServer();
  Status start(std::function<void(HandOver)> onHandOver);
  int port() const;
  const std::string& key() const;
  void stop();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vorn::launcher::shell
