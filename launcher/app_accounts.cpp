// Signing in and out, the stored session, access-token renewal, game
// tickets and the account page.
#include "launcher/app.h"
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

std::string accountPageAddress(std::string_view website, std::string_view page) {
  if (!website.empty() && website.back() == '/') website.remove_suffix(1);
  std::string url = std::string(website) + "/account/";
  if (!page.empty()) url += std::string(page) + "/";
  return url;
}

void App::adopt(const LoginResult& r) {
  session_ = StoredSession{r.Refresh, r.Account};
  access_ = r.Access;
  accessExp_ = r.AccessExpires;
  offlineAccount_ = false;
  sessionGen_++;
  view_.Account = r.Account;
}

void App::flushSession() {
  std::lock_guard save(saveMu_);
  std::optional<StoredSession> s;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    s = session_;
    gen = sessionGen_;
  }
  // A save that came later has written this change already, or a newer one.
  if (gen == savedGen_) return;
  auto st = saveSession(sessionPlace_, s);
  savedGen_ = gen;
  // A file left behind by a failed delete is refused at the next start.
  if (s && !st) logf("saving the session: {}", st.error().text());
}

Result<std::string> App::accessToken(const Context& ctx) {
  // Waits for a renewal in progress only while the caller's budget lasts.
  std::unique_lock auth(authMu_, std::defer_lock);
  while (!auth.try_lock_for(20ms)) {
    if (auto e = ctx.err()) return fail(*e);
  }
  std::optional<StoredSession> s;
  std::string access;
  Time exp;
  {
    std::lock_guard lk(mu_);
    s = session_;
    access = access_;
    exp = accessExp_;
  }
  if (!s) return std::string();
  if (!access.empty() && nanosBetween(hooks_.now(), exp) > 60'000'000'000) return access;

  auto r = loginReply(
      api_->api(ctx, "POST", "/auth/refresh", "", ApiBody{{"refresh", s->Refresh}}, true));
  {
    std::lock_guard lk(mu_);
    // A sign-out or a new sign-in while the request ran owns the session now;
    // this renewal's answer no longer concerns it.
    bool same = session_ && session_->Refresh == s->Refresh;
    if (!r) {
      if (!same) return fail(r.error());
      if (!rejected(r.error())) {
        offlineAccount_ = true;
        return fail(r.error());
      }
      session_.reset();
      sessionGen_++;
      access_.clear();
      view_.Account.reset();
      signInMsg_ = r.error().text();
    } else {
      if (!same) return fail("the session ended while its token was renewed");
      adopt(*r);
    }
  }
  flushSession();
  if (!r) return fail(r.error());
  return r->Access;
}

void App::restoreSession() {
  auto s = loadSession(sessionPlace_);
  if (!s) return;
  {
    std::lock_guard lk(mu_);
    session_ = s;
    view_.Account = s->Account;
  }
  auto [ctx, cancel] = withTimeout(shellContext(), 20s);
  auto token = accessToken(ctx);
  cancel();
  if (!token) logf("restoring the session: {}", token.error().text());
}

Status App::SignIn(std::string login, std::string password) {
  std::string device = deviceName(hooks_.hostName());
  auto [ctx, cancel] = withTimeout(shellContext(), 25s);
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
    if (as<ApiError>(r.error())) return fail(r.error().text());
    logf("signing in: {}", r.error().text());
    return fail(std::string(kUnreachable));
  }
  {
    std::lock_guard lk(mu_);
    adopt(*r);
    signInMsg_.clear();
    fixChannel();
    emit();
  }
  flushSession();
  logf("signed in as {}", r->Account.Name);
  Refresh();
  return {};
}

void App::SignOut() {
  std::optional<StoredSession> was;
  {
    std::lock_guard lk(mu_);
    was.swap(session_);
    sessionGen_++;
    access_.clear();
    view_.Account.reset();
    emit();
  }
  flushSession();
  if (was) {
    // The service forgets the token even while the launcher closes: a budget
    // of its own, not the application's.
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    (void)api_->api(ctx, "POST", "/auth/logout", "", ApiBody{{"refresh", was->Refresh}}, false);
    cancel();
  }
  Refresh();
}

std::string App::gameTicket() {
  auto [ctx, cancel] = withTimeout(shellContext(), 6s);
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

void App::OpenAccountPage(std::string page) {
  OpenURL(accountPageAddress(brand_.Website, page));
}

Status App::ResendVerification() {
  auto [ctx, cancel] = withTimeout(shellContext(), 15s);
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
