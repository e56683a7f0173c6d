// The signed-in player: the stored session, the access token and its
// renewal, sign-in and sign-out, game tickets and the confirmation e-mail.
// The application object shows what this holds and hears of every change
// through one callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "launcher/accounts/account.h"
#include "launcher/accounts/client.h"
#include "launcher/accounts/session.h"

namespace vorn::launcher {

// The device name a sign-in reports: "VORN Launcher on HOST", or
// "VORN Launcher" without a host name.
std::string deviceName(std::string_view host);

// What changed in the session.
enum class SessionChange {
  Restored,   // the stored session was read at start
  SignedIn,   // a sign-in succeeded
  SignedOut,  // the player signed out
  Renewed,    // a renewed access token (and refresh token) was adopted
  Offline,    // a renewal failed: the stored account goes on without the service
  Ended,      // the service refused the refresh token: signed out
};

// What the page shows of the session, read in one piece.
struct SessionView {
  std::optional<AccountInfo> account;  // none: signed out
  bool offline = false;
  std::string signInMessage;
};

struct SessionOptions {
  std::string api;  // the account service's base address; empty: no accounts
  net::Transport transport = accountTransport();
  SessionPlace place;
  std::function<Time()> now;              // the clock expiry is measured by
  std::function<std::string()> hostName;  // for the device name of a sign-in
  // What the service told of an unconfirmed account holds this long before
  // recheckUnconfirmed asks again (a check right after a sign-in or a start
  // costs no second request).
  std::chrono::milliseconds accountFresh{30000};
  // The application's life: a renewal in flight ends with it at the latest.
  Context life;
  // Told of every change, on the thread that made it, with no lock of the
  // session held: it may read view() and take its own locks.
  std::function<void(SessionChange)> changed;
};

class AccountSession {
 public:
  explicit AccountSession(SessionOptions o);
  ~AccountSession();
  // Ends a renewal in flight and waits for its thread, which may still tell
  // of its end: the owner calls this while the callback's target is whole.
  void close();
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  SessionView view() const;
  bool signedIn() const;
  // The signed-in account's copy; none when signed out.
  std::optional<AccountInfo> account() const;

  // Reads the stored session and renews its access token within 20 s of
  // `app`. Failures are logged: a refusal signs out, anything else leaves the
  // player signed in offline.
  void restore(const Context& app);

  // A usable access token: the one held while more than 60 s are left,
  // otherwise a renewed one. Empty without a session. A renewal, once sent,
  // runs to its end on its own budget and its answer is adopted whoever
  // waits for it; a caller waits only while `ctx` lasts, and callers who
  // come while a renewal runs wait for that one instead of sending another.
  Result<std::string> accessToken(const Context& ctx);

  // The token a store request carries (store::TokenProvider). `refused`
  // empty: the current token, renewed as accessToken does, unless the last
  // renewal found the service unreachable (the check of the channel retries
  // it; a download must not wait for it on every request). `refused`
  // non-empty: the store refused that token, so a renewal is forced unless a
  // newer token has come meanwhile. Empty when there is none.
  std::string storeToken(const Context& ctx, std::string_view refused);

  // Learns the account anew while its address is unconfirmed: the player
  // confirms it in their mail, and only a renewal's answer tells of it, so
  // the token is renewed even if it still looks valid. Nothing without a
  // session, offline, once the address is confirmed, or while what the
  // service last told of the account is fresh (SessionOptions::accountFresh).
  void recheckUnconfirmed(const Context& ctx);

  // Signs in within 25 s of `app`; a refusal's text is the service's, any
  // other failure the unreachable sentence.
  Status signIn(const Context& app, std::string_view login, std::string password);
  // Forgets the session here and tells the service (within 10 s of its own).
  void signOut();
  // A game ticket within 6 s of `app`, or empty.
  std::string gameTicket(const Context& app);
  // Asks the service to send the confirmation e-mail again, within 15 s of `app`.
  Status resendVerification(const Context& app);

 private:
  struct Renewal {
    bool done = false;
    Result<std::string> token = std::string();
  };
  // Joins the renewal in flight, or starts one. `force`: even if the token
  // held looks valid, unless it differs from `refused`.
  Result<std::string> token(const Context& ctx, bool force, std::string_view refused);
  void renew(const std::shared_ptr<Renewal>& r, std::string refresh);
  void launch(std::function<void()> fn);
  void adopt(const LoginResult& r);  // mu_ held
  // Writes the session as memory holds it now. Called after every change of
  // the session, without mu_: sealing may wait for the secret service.
  void flush();
  void tell(SessionChange c);

  SessionOptions o_;
  Context life_;
  CancelFunc endLife_;
  std::unique_ptr<AccountClient> api_;

  // Guards the fields below; taken only for short reads and writes, never
  // across a request, a file write or the change callback. A leaf: nothing
  // else is taken while it is held.
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a renewal ended
  std::optional<StoredSession> stored_;
  std::string access_;
  Time accessExp_;
  // When the service last told of the account (sign-in, renewal), on the
  // steady clock: the expiry clock above may be set by tests and jumps.
  std::chrono::steady_clock::time_point learned_{};
  bool offline_ = false;
  std::string signInMsg_;
  std::shared_ptr<Renewal> inflight_;
  // Counts the changes of stored_ (under mu_), and the change last written
  // (under saveMu_). Saves take saveMu_ first and then read the session, so
  // the last save always writes the newest one. Order: saveMu_ before mu_.
  uint64_t gen_ = 0;
  std::mutex saveMu_;
  uint64_t savedGen_ = 0;

  TaskGroup workers_;
};

}  // namespace vorn::launcher
