#include "launcher/accounts/client.h"

#include "base/json.h"
#include "launcher/version.h"

namespace vorn::launcher {

net::Transport accountTransport() {
  net::Transport t;
  t.Timeout = std::chrono::seconds(20);
  return t;
}

AccountClient::AccountClient(std::string base, net::Transport t)
    : base_(std::move(base)), http_(std::make_unique<net::Client>(std::move(t))) {}

namespace {

// The service's replies are a few hundred bytes; a longer one is not read
// into memory.
constexpr size_t kMaxReply = size_t(1) << 20;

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
  // The status also rides in the form every HTTP failure shares.
  Error line = Error::withPayload(statusLine, net::HTTPStatus{status});
  return Error::withPayload(std::move(text), std::move(e), line);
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
  // Every body the service takes holds a password or a refresh token, and
  // every other call is made with the access token: none goes elsewhere.
  req.Secret = true;
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("User-Agent", launcherUserAgent());
  if (!token.empty()) req.Header.Set("Authorization", "Bearer " + std::string(token));
  auto resp = VORN_TRY(http_->Do(ctx, std::move(req)));
  // The body closes with the response on every way out.
  if (resp.StatusCode < 300) {
    if (!read) return std::string();
    auto body = net::ReadAll(*resp.Body, kMaxReply);
    if (!body && body.error().same(net::ErrTooLarge)) {
      return fail("the account service's reply is larger than 1 MiB");
    }
    if (!body) return fail(body.error());
    return std::string(asText(*body));
  }
  // A refusal longer than that is known by its status line alone.
  std::string body;
  if (auto b = net::ReadAll(*resp.Body, kMaxReply)) body = std::string(asText(*b));
  return fail(apiError(resp.StatusCode, resp.Status, body));
}

}  // namespace vorn::launcher
