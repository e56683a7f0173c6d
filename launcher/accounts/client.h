// The account service's client: one request operation over a client of its
// own, the refusal record, and the replies the launcher reads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "launcher/accounts/account.h"
#include "net/http.h"

namespace vorn::launcher {

// A request the service answered with a status of 300 or above. The error's
// text is `Msg` alone, or the reply's status line when the service sent none;
// besides this record it carries the status as net::HTTPStatus.
struct ApiError {
  int Status = 0;
  std::string Msg;
  std::string Code;
  std::string Field;
};

// The reply of sign-in and of token renewal.
struct LoginResult {
  AccountInfo Account;
  std::string Refresh;
  std::string Access;
  Time AccessExpires;
};

// Reads a sign-in or renewal reply. "accessExpires" must be RFC 3339 text:
// any other form makes the whole reply unreadable.
Result<LoginResult> readLoginResult(std::string_view body);

// Reads the game-ticket reply: its one member, named "ticket" in any letter
// case; empty when the reply lacks it.
Result<std::string> readTicket(std::string_view body);

// The base address with one trailing "/" removed, then `path`.
std::string apiAddress(std::string_view base, std::string_view path);

// A request body: members that are all strings, written in name order.
using ApiBody = std::map<std::string, std::string>;

// The account client's transport: 20 s for a whole request, redirects
// followed (http and https only; never with credentials to another origin),
// proxies from the environment.
net::Transport accountTransport();

class AccountClient {
 public:
  explicit AccountClient(std::string base, net::Transport t = accountTransport());

  // One request. `token` non-empty: sent as a bearer token. `in`: the JSON
  // body (none: an empty body). With `read`, the body of a success reply is
  // returned; without, it is not read and "" comes back. A refusal fails with
  // an ApiError payload; transport failures come back unchanged.
  Result<std::string> api(const Context& ctx, std::string_view method, std::string_view path,
                          std::string_view token, const std::optional<ApiBody>& in, bool read);

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::unique_ptr<net::Client> http_;
};

}  // namespace vorn::launcher
