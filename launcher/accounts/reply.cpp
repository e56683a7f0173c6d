// Reading the account service's replies: no network, no launcher state, so
// that a fuzzer can drive it alone.
#include "base/json.h"
#include "launcher/accounts/client.h"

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

}  // namespace vorn::launcher
