#include "launcher/accounts/client.h"

#include "base/json.h"
#include "launcher/app.h"

namespace vorn::launcher {

Result<LoginResult> readLoginResult(std::string_view body) {
  auto v = VORN_TRY(json::parse(body));
  if (!v.is_object())
    return fail("json: cannot read " + std::string(v.type_name()) + " as a reply");
  LoginResult r;
  if (const auto* a = json::member(v, "account")) {
    if (auto st = readAccount(*a, r.Account); !st) return fail(st.error());
  }
  if (auto st = json::field(v, "refresh", r.Refresh); !st) return fail(st.error());
  if (auto st = json::field(v, "access", r.Access); !st) return fail(st.error());
  // A reply without an expiry cannot say how long its token holds: the zero
  // time makes it stale at once, so the next need renews it.
  if (const auto* e = json::member(v, "accessExpires")) {
    if (!e->is_string()) return fail("json: accessExpires is not a date-time text");
    auto t = Time::parse(e->get<std::string>());
    if (!t) return fail(wrap(t.error(), "json: accessExpires: "));
    r.AccessExpires = *t;
  }
  return r;
}

Result<std::string> readTicket(std::string_view body) {
  auto v = VORN_TRY(json::parse(body));
  if (auto st = json::expectObject(v, "a ticket reply"); !st) return fail(st.error());
  std::string ticket;
  if (auto st = json::field(v, "ticket", ticket); !st) return fail(st.error());
  return ticket;
}

std::string apiAddress(std::string_view base, std::string_view path) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

net::Transport accountTransport() {
  net::Transport t;
  t.Timeout = std::chrono::seconds(20);
  return t;
}

AccountClient::AccountClient(std::string base, net::Transport t)
    : base_(std::move(base)), http_(std::make_unique<net::Client>(std::move(t))) {}

namespace {

Error apiError(int status, const std::string& statusLine, std::string_view body) {
  ApiError e;
  e.Status = status;
  // A refusal's body is read for what it holds; a body that is no JSON (a
  // proxy's error page) leaves the status line as the message.
  if (auto v = json::parse(body); v && v->is_object()) {
    (void)json::field(*v, "error", e.Msg);  // a wrong type leaves the member unread
    (void)json::field(*v, "code", e.Code);
    (void)json::field(*v, "field", e.Field);
  }
  if (e.Msg.empty()) e.Msg = statusLine;
  std::string text = e.Msg;
  return Error::withPayload(std::move(text), std::move(e));
}

}  // namespace

Result<std::string> AccountClient::api(const Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view token,
                                       const std::optional<ApiBody>& in, bool read) {
  net::Request req;
  req.Method = std::string(method);
  req.URL = apiAddress(base_, path);
  if (in) {
    std::string text = json::Json(*in).dump();
    req.Body.assign(text.begin(), text.end());
  }
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("User-Agent", "vorn-launcher-gui/" + std::string(launcherVersion()));
  if (!token.empty()) req.Header.Set("Authorization", "Bearer " + std::string(token));
  auto resp = VORN_TRY(http_->Do(ctx, std::move(req)));
  // The body closes with the response on every way out.
  if (resp.StatusCode < 300) {
    if (!read) return std::string();
    auto body = VORN_TRY(net::ReadAll(*resp.Body));
    return std::string(asText(body));
  }
  std::string body;
  if (auto b = net::ReadAll(*resp.Body)) body = std::string(asText(*b));
  return fail(apiError(resp.StatusCode, resp.Status, body));
}

}  // namespace vorn::launcher
