/*
 * Builds error values on shared nodes, so copying an Error keeps its identity, and chains them
 * through causes that is() follows.
 */
#include "base/error.h"

namespace vorn {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::sentinel(std::string text) { return Error(std::move(text)); }

Error Error::wrapped(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The copied cause shares the original's node, so a sentinel is still recognised inside the
  // chain.
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += cause.text();
  return Error::wrapped(std::move(text), cause);
}

// Starts with err itself, so an unwrapped sentinel matches too.
bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

// In this order: DeadlineExceeded wraps TimedOut, so it must exist first.
const Error TimedOut = Error::sentinel("timed out");
const Error Canceled = Error::sentinel("context canceled");
const Error DeadlineExceeded = Error::wrapped("context deadline exceeded", TimedOut);

}  // namespace vorn
