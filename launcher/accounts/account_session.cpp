#include "launcher/accounts/account_session.h"

#include <algorithm>

#include "base/text.h"
#include "launcher/log.h"

namespace vorn::launcher {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUnreachable =
    "The account server cannot be reached. Check your connection.";

// Nanoseconds from `a` to `b`.
int64_t nanosBetween(const Time& a, const Time& b) {
  return (b.unixSeconds - a.unixSeconds) * 1'000'000'000 + (b.nanos - a.nanos);
}

Result<LoginResult> loginReply(Result<std::string> body) {
  if (!body) return fail(body.error());
  return readLoginResult(*body);
}

bool rejected(const Error& e) {
  const auto* ae = as<ApiError>(e);
  return ae && ae->Status == 401;
}

}  // namespace

std::string deviceName(std::string_view host) {
  if (host.empty()) return "VORN Launcher";
  return "VORN Launcher on " + std::string(host);
}

AccountSession::AccountSession(SessionOptions o) : o_(std::move(o)) {
  if (!o_.now) o_.now = [] { return Time::now(); };
  if (!o_.hostName) o_.hostName = [] { return std::string(); };
  auto [life, end] = withCancel(o_.life);
  life_ = life;
  endLife_ = end;
  api_ = std::make_unique<AccountClient>(o_.api, o_.transport);
}

AccountSession::~AccountSession() {
  close();
}

void AccountSession::close() {
  endLife_();
  workers_.joinAll();
}

SessionView AccountSession::view() const {
  std::lock_guard lk(mu_);
  SessionView v;
  if (stored_) v.account = stored_->Account;
  v.offline = offline_;
  v.signInMessage = signInMsg_;
  return v;
}

bool AccountSession::signedIn() const {
  std::lock_guard lk(mu_);
  return stored_.has_value();
}

std::optional<AccountInfo> AccountSession::account() const {
  std::lock_guard lk(mu_);
  if (!stored_) return std::nullopt;
  return stored_->Account;
}

void AccountSession::tell(SessionChange c) {
  if (o_.changed) o_.changed(c);
}

void AccountSession::launch(std::function<void()> fn) {
  workers_.go(std::move(fn));
}

void AccountSession::adopt(const LoginResult& r) {
  stored_ = StoredSession{r.Refresh, r.Account};
  access_ = r.Access;
  accessExp_ = r.AccessExpires;
  learned_ = std::chrono::steady_clock::now();
  offline_ = false;
  gen_++;
}

void AccountSession::flush() {
  std::lock_guard save(saveMu_);
  std::optional<StoredSession> s;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    s = stored_;
    gen = gen_;
  }
  // A save that came later has written this change already, or a newer one.
  if (gen == savedGen_) return;
  auto st = saveSession(o_.place, s);
  savedGen_ = gen;
  // A file left behind by a failed delete is refused at the next start.
  if (s && !st) logf("saving the session: {}", st.error().text());
}

Result<std::string> AccountSession::accessToken(const Context& ctx) {
  return token(ctx, false, "");
}

std::string AccountSession::storeToken(const Context& ctx, std::string_view refused) {
  if (refused.empty()) {
    {
      std::lock_guard lk(mu_);
      if (offline_) return access_;
    }
    return accessToken(ctx).value_or("");
  }
  return token(ctx, true, refused).value_or("");
}

void AccountSession::recheckUnconfirmed(const Context& ctx) {
  std::string held;
  {
    std::lock_guard lk(mu_);
    if (!stored_ || stored_->Account.Verified || offline_) return;
    if (!access_.empty() && std::chrono::steady_clock::now() - learned_ < o_.accountFresh) return;
    held = access_;
  }
  // The token held counts as refused: a renewal goes out, unless one that
  // came after it is already here.
  (void)token(ctx, true, held);
}

Result<std::string> AccountSession::token(const Context& ctx, bool force,
                                          std::string_view refused) {
  if (auto e = ctx.err()) return fail(*e);
  std::shared_ptr<Renewal> r;
  std::string refresh;
  {
    std::lock_guard lk(mu_);
    if (!stored_) return std::string();
    if (!inflight_) {
      bool valid = !access_.empty() && nanosBetween(o_.now(), accessExp_) > 60'000'000'000;
      if (!force && valid) return access_;
      // Refused, but a newer token came since: that one is tried first.
      if (force && !access_.empty() && access_ != refused) return access_;
      inflight_ = std::make_shared<Renewal>();
      refresh = stored_->Refresh;
    }
    r = inflight_;
  }
  if (!refresh.empty()) {
    // On a thread of its own and within the application's life alone (the
    // client's 20 s bound it): the service rotates the refresh token when it
    // answers, so an answer nobody waited for would cost the player the
    // session.
    launch([this, r, refresh = std::move(refresh)] { renew(r, refresh); });
  }
  // Woken when the caller's budget ends; registered before the lock, as it
  // runs at once when the budget has already ended.
  auto woken = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return r->done || ctx.done(); });
  if (r->done) return r->token;
  return fail(ctx.err().value_or(Canceled));
}

void AccountSession::renew(const std::shared_ptr<Renewal>& r, std::string refresh) {
  auto reply = loginReply(
      api_->api(life_, "POST", "/auth/refresh", "", ApiBody{{"refresh", refresh}}, true));
  std::optional<SessionChange> change;
  std::string orphan;
  {
    std::lock_guard lk(mu_);
    // A sign-out or a new sign-in while the request ran owns the session now;
    // this renewal's answer no longer concerns it.
    bool same = stored_ && stored_->Refresh == refresh;
    if (!reply) {
      r->token = fail(reply.error());
      if (same && !rejected(reply.error())) {
        offline_ = true;
        change = SessionChange::Offline;
      } else if (same) {
        stored_.reset();
        gen_++;
        access_.clear();
        signInMsg_ = reply.error().text();
        change = SessionChange::Ended;
      }
    } else if (!same) {
      r->token = fail("the session ended while its token was renewed");
      orphan = reply->Refresh;
    } else {
      adopt(*reply);
      r->token = reply->Access;
      change = SessionChange::Renewed;
    }
  }
  if (change) tell(*change);
  if (change == SessionChange::Renewed || change == SessionChange::Ended) flush();
  // Those who waited see the whole outcome: the view told, the file written.
  {
    std::lock_guard lk(mu_);
    r->done = true;
    inflight_.reset();
    cv_.notify_all();
  }
  if (!orphan.empty()) {
    // Issued for a session the player has left: the service forgets it too.
    auto [ctx, cancel] = withTimeout(life_, 10s);
    // Nobody waits for this answer: the token is dropped here either way.
    (void)api_->api(ctx, "POST", "/auth/logout", "", ApiBody{{"refresh", orphan}}, false);
    cancel();
  }
}

void AccountSession::restore(const Context& app) {
  auto s = loadSession(o_.place);
  if (!s) return;
  {
    std::lock_guard lk(mu_);
    stored_ = s;
  }
  tell(SessionChange::Restored);
  auto [ctx, cancel] = withTimeout(app, 20s);
  auto token = accessToken(ctx);
  cancel();
  if (!token) logf("restoring the session: {}", token.error().text());
}

Status AccountSession::signIn(const Context& app, std::string_view login, std::string password) {
  std::string device = deviceName(o_.hostName());
  auto [ctx, cancel] = withTimeout(app, 25s);
  auto r = loginReply(api_->api(ctx, "POST", "/auth/login", "",
                                ApiBody{{"client", "launcher"},
                                        {"login", std::string(trim(login))},
                                        {"password", password},
                                        {"device", device}},
                                true));
  cancel();
  std::fill(password.begin(), password.end(), '\0');
  if (!r) {
    // The service's own words for a refusal; anything else is the network's
    // fault as far as the player can tell.
    // The page reads only the text; the kind and the status stay beneath it.
    if (as<ApiError>(r.error())) return fail(Error::wrapped(r.error().text(), r.error()));
    logf("signing in: {}", r.error().text());
    return fail(Error::wrapped(std::string(kUnreachable), r.error()));
  }
  {
    std::lock_guard lk(mu_);
    adopt(*r);
    signInMsg_.clear();
  }
  tell(SessionChange::SignedIn);
  flush();
  logf("signed in as {}", r->Account.Name);
  return {};
}

void AccountSession::signOut() {
  std::optional<StoredSession> was;
  {
    std::lock_guard lk(mu_);
    was.swap(stored_);
    gen_++;
    access_.clear();
  }
  tell(SessionChange::SignedOut);
  flush();
  if (was) {
    // The service forgets the token even while the launcher closes: a budget
    // of its own, not the application's.
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    // Signed out here whatever the service answers.
    (void)api_->api(ctx, "POST", "/auth/logout", "", ApiBody{{"refresh", was->Refresh}}, false);
    cancel();
  }
}

std::string AccountSession::gameTicket(const Context& app) {
  auto [ctx, cancel] = withTimeout(app, 6s);
  auto token = accessToken(ctx);
  if (!token || token->empty()) {
    cancel();
    return {};
  }
  auto body = api_->api(ctx, "POST", "/launcher/ticket", *token, std::nullopt, true);
  cancel();
  auto ticket = body ? readTicket(*body) : Result<std::string>(fail(body.error()));
  if (!ticket) {
    logf("game ticket: {}", ticket.error().text());
    return {};
  }
  return *ticket;
}

Status AccountSession::resendVerification(const Context& app) {
  auto [ctx, cancel] = withTimeout(app, 15s);
  auto token = accessToken(ctx);
  if (!token || token->empty()) {
    cancel();
    return fail("Please sign in again.");
  }
  auto r = api_->api(ctx, "POST", "/auth/resend", *token, std::nullopt, false);
  cancel();
  if (!r) return fail(r.error());
  return {};
}

}  // namespace vorn::launcher
