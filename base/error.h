// Errors are values: an Error carries its text, an optional wrapped cause, an
// identity (for sentinels such as "not found") and an optional typed payload.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // A sentinel: an error value that is compared by identity. Copies of a
  // sentinel are the same sentinel; two sentinels with equal texts are not.
  static Error sentinel(std::string text);

  // An error whose text is `text` and whose cause is `cause`. The text is
  // normally the cause's text with a prefix (see wrap), but any text works.
  static Error wrapped(std::string text, const Error& cause);

  // An error carrying a typed payload that as<T>() can recover.
  template <class T>
  static Error withPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }

  // A payload and a cause at once: as<T>() finds this payload first, and
  // is() and as() still reach into the cause.
  template <class T>
  static Error withPayload(std::string text, T payload, const Error& cause) {
    Error e = wrapped(std::move(text), cause);
    e.node_->payload = std::move(payload);
    return e;
  }

  const std::string& text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // Identity comparison: true when both are the same error value (or copies).
  bool same(const Error& other) const { return node_ == other.node_; }

  const std::any& payload() const { return node_->payload; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// A value or an error: std::expected that may not be dropped unread. A
// failed write, flush or close is handled, or discarded on purpose with
// `(void)` and a comment that says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Failure helpers: `return fail("text")` or `return fail(err)`.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wraps `cause` with a prefix: the new text is prefix + cause's text, and
// is() / as() still reach the cause.
Error wrap(const Error& cause, std::string_view prefix);

// True when `err` or any error in its cause chain is `target` (by identity).
bool is(const Error& err, const Error& target);

// The first payload of type T in the cause chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (auto* p = std::any_cast<T>(&e->payload())) return p;
  }
  return nullptr;
}

// Shared sentinels of the context machinery.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

// Identity of every failure that ran out of time: a context's passed deadline
// (DeadlineExceeded wraps it) as well as a client's own time-outs for
// connecting, a handshake, a reply or a stalled body. Cancellation is not.
extern const Error TimedOut;  // "timed out"

}  // namespace vorn

// VORN_TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value (or nothing for Status).
#define VORN_TRY(expr)                                                          \
  ({                                                                            \
    auto&& vorn_try_r_ = (expr);                                                \
    if (!vorn_try_r_) return std::unexpected<::vorn::Error>(vorn_try_r_.error()); \
    std::move(vorn_try_r_).value();                                             \
  })
