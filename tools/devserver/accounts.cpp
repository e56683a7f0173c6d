/*
 * Implements an account service over HTTP: a password buys a refresh and an access token, the
 * access token buys a launcher ticket, and the ticket is redeemed once for the account's details.
 * Tokens live in tokens_, three JSON maps (refresh, access, tickets) guarded by mu_ and mirrored
 * to tokens.json. Users are not cached: each is a JSON file read when needed. accessOwner takes
 * mu_ itself, while issue, saveTokens and userWithVerifyToken rely on the caller holding it. A
 * route that issues tokens must call saveTokens after issue, or they are lost on restart.
 */
#include "tools/devserver/accounts.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/platform.h"

namespace vorn::devserver {

using nlohmann::json;

namespace {

int64_t nowSeconds() {
  return Time::now().unixSeconds;
}

// Returns 2n hex digits for n random bytes, so randomHex(32) gives a 64-character token. Throws
// instead of returning an error, so a weak or empty token can't be handed out when the generator
// fails.
std::string randomHex(size_t n) {
  std::vector<uint8_t> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  return hexEncode(b);
}

// Argon2id with the commonly advised cost for interactive logins.
Result<std::string> hashPassword(const std::string& password) {
  std::vector<uint8_t> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail("no random bytes");
  // The memory cost is in KiB: 19 * 1024 = 19456, the m value in kDummyPasswordHash. Change the
  // costs here and there together, or known and unknown logins take different times to check.
  const uint32_t t = 2, m = 19 * 1024, p = 1;
  size_t len = argon2_encodedlen(t, m, p, static_cast<uint32_t>(salt.size()), 32, Argon2_id);
  std::string out(len, '\0');
  int rc = argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt.data(),
                                 salt.size(), 32, out.data(), out.size());
  if (rc != ARGON2_OK) return fail(std::string("argon2: ") + argon2_error_message(rc));
  // The encoded length leaves room for the terminating zero, so the string is cut at the first
  // zero to keep padding out of the user file.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Reads the request's JSON object; members that are not strings read as "".
json body(const httplib::Request& req) {
  // With exceptions turned off, malformed JSON parses to a discarded value, which is not an
  // object. Bad input thus ends up as an empty object, and the handlers report their fields as
  // missing.
  auto v = json::parse(req.body, nullptr, false);
  return v.is_object() ? v : json::object();
}

// A missing member and one of another type both read as "", so callers need to test only for
// empty.
std::string member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // "bearer " is 7 characters and its case is ignored. A header with nothing after the scheme
  // gives "", which accessOwner refuses.
  if (h.size() > 7 && toLower(h.substr(0, 7)) == "bearer ") return h.substr(7);
  return {};
}

void reply(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(vorn::json::compact(j), "application/json");
}

// `field` names the input a client should mark; it is left out of the JSON when empty.
void refuse(httplib::Response& res, int status, std::string msg, std::string code,
            std::string field = "") {
  json j{{"error", std::move(msg)}, {"code", std::move(code)}};
  if (!field.empty()) j["field"] = std::move(field);
  reply(res, status, j);
}

// A file name for a login: hex, so that no login chooses a path. Logins are
// matched without regard to case.
std::string loginKey(const std::string& login) {
  // For example "ABC" becomes "abc" and then 616263. Lowering before encoding is what makes "ABC"
  // and "abc" share one user file and one mail file.
  std::string key = toLower(login);
  return hexEncode(asBytes(key));
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both; its
// time does not depend on where they differ. Two empty strings count as equal, so a caller must
// reject an empty token beforehand.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Checked in place of a stored hash when a login is unknown. Its parameters must match those of
// hashPassword, so that the check costs the same work.
const char* const kDummyPasswordHash =
    "$argon2id$v=19$m=19456,t=2,p=1$VfmpBF8+4J60oMd705t0bQ$"
    "50cy2j4Sr/K3p/QjiZR5Zx4GOiBFtu44wDiiyucjgwA";

// The cost and salt are read from `encoded` itself, so hashes stored under earlier costs still
// verify after hashPassword changes. A malformed hash counts as a wrong password.
bool checkPassword(const std::string& encoded, const std::string& password) {
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

Accounts::Accounts(fs::path dataDir, Lifetimes life, PasswordCheck check)
    : dir_(std::move(dataDir)), life_(life), check_(std::move(check)) {
  // All three maps are created before load, which replaces only those it finds as objects. Later
  // code can then index them without checking that they exist.
  tokens_ =
      json{{"refresh", json::object()}, {"access", json::object()}, {"tickets", json::object()}};
  (void)load();  // a missing or broken token file starts empty: every session ends
}

fs::path Accounts::userFile(const std::string& login) const {
  return dir_ / "users" / (loginKey(login) + ".json");
}

fs::path Accounts::mailFile(const std::string& login) const {
  return dir_ / "mail" / (loginKey(login) + ".txt");
}

Status Accounts::load() {
  auto b = platform::readFile(dir_ / "tokens.json");
  if (!b) return fail(b.error());
  auto v = json::parse(asText(*b), nullptr, false);
  if (!v.is_object()) return fail("tokens.json: not an object");
  for (const char* k : {"refresh", "access", "tickets"}) {
    if (v.contains(k) && v[k].is_object()) tokens_[k] = v[k];
  }
  return {};
}

// The caller holds mu_, so that the map can't change while it is turned into text. Mode 0600 keeps
// the file, which contains live tokens, to its owner.
Status Accounts::saveTokens() {
  std::string text = vorn::json::indented(tokens_);
  if (auto st = platform::mkdirAll(dir_); !st) return st;
  return platform::writeFileAtomic(dir_ / "tokens.json", asBytes(text), 0600);
}

// Fails both when the file can't be read and when it holds no JSON object; the routes treat either
// as an account that does not exist.
Result<json> Accounts::readUser(const std::string& login) {
  auto b = VORN_TRY(platform::readFile(userFile(login)));
  auto v = json::parse(asText(b), nullptr, false);
  if (!v.is_object()) return fail("user file of " + quote(login) + " is broken");
  return v;
}

// `u` must hold a string "login", since the file name is derived from it.
Status Accounts::writeUser(const json& u) {
  fs::path p = userFile(u["login"].get<std::string>());
  if (auto st = platform::mkdirAll(p.parent_path()); !st) return st;
  std::string text = vorn::json::indented(u);
  return platform::writeFileAtomic(p, asBytes(text), 0600);
}

Status Accounts::addUser(const std::string& login, const std::string& email,
                         const std::string& password, const std::vector<std::string>& ents) {
  if (trim(login).empty()) return fail("add-user: the login is empty");
  if (password.empty()) return fail("add-user: the password is empty");
  // Hashing is slow by design, so it happens before mu_ is taken and does not hold up other
  // requests.
  auto hash = VORN_TRY(hashPassword(password));
  // Replacing a user starts from scratch: it gets a new id, is unverified again and loses any
  // pending confirmation link.
  json u{{"id", "u-" + randomHex(8)},
         {"login", login},
         {"name", login},
         {"email", email},
         {"verified", false},
         {"entitlements", ents},
         {"password", hash},
         {"resends", json::array()}};
  std::lock_guard lk(mu_);
  // Replacing a user ends its sessions: the old password may have leaked.
  for (const char* k : {"refresh", "access", "tickets"}) {
    for (auto it = tokens_[k].begin(); it != tokens_[k].end();) {
      if (toLower(it.value().value("login", "")) == toLower(login)) {
        // erase returns the iterator after the removed entry, so the loop advances by itself only
        // when nothing was removed.
        it = tokens_[k].erase(it);
      } else {
        ++it;
      }
    }
  }
  // The sessions are dropped on disk before the new record is written. If the second write fails,
  // the old record stays but its sessions are already gone.
  if (auto st = saveTokens(); !st) return st;
  return writeUser(u);
}

// Picks the members a client may see. The password hash, the confirmation token and the resend
// times are left out, so a new member of the user file stays private until it is added here.
json Accounts::accountOf(const json& u) const {
  return json{{"id", u.value("id", "")},
              {"name", u.value("name", "")},
              {"email", u.value("email", "")},
              {"verified", u.value("verified", false)},
              {"entitlements", u.value("entitlements", json::array())}};
}

// The caller holds mu_ and saves afterwards. Expiry times are absolute Unix seconds: at 1000 with
// an access lifetime of 900, the access token gets exp 1900. Only that expiry is told to the
// client, as formatted text.
json Accounts::issue(const std::string& login) {
  int64_t now = nowSeconds();
  std::string refresh = randomHex(32), access = randomHex(32);
  int64_t accessExp = now + life_.access.count();
  tokens_["refresh"][refresh] = json{{"login", login}, {"exp", now + life_.refresh.count()}};
  tokens_["access"][access] = json{{"login", login}, {"exp", accessExp}};
  Time t;
  t.unixSeconds = accessExp;
  return json{{"refresh", refresh}, {"access", access}, {"accessExpires", t.format()}};
}

std::optional<std::string> Accounts::accessOwner(const std::string& token) {
  std::lock_guard lk(mu_);
  auto& a = tokens_["access"];
  auto it = a.find(token);
  // The expiry second itself is already too late: a token with exp 1900 is refused at 1900. An
  // entry without exp reads as 0 and so counts as expired.
  if (token.empty() || it == a.end() || it.value().value("exp", int64_t{0}) <= nowSeconds()) {
    return std::nullopt;
  }
  return it.value().value("login", "");
}

// Scans the user files one by one, as no index from token to user is kept. Unreadable or broken
// files are skipped, and a missing folder simply ends the loop with the same failure as an unknown
// token.
Result<json> Accounts::userWithVerifyToken(const std::string& token) {
  std::error_code ec;
  for (fs::directory_iterator it(dir_ / "users", ec), end; !ec && it != end; it.increment(ec)) {
    auto b = platform::readFile(it->path());
    if (!b) continue;
    auto u = json::parse(asText(*b), nullptr, false);
    if (u.is_object() && sameSecret(member(u, "verifyToken"), token)) return u;
  }
  return fail("no account has this link");
}

// The handlers capture `this`, so this object must outlive the server's use of them; `faults` is
// copied, and later changes to the caller's switches have no effect.
void Accounts::addRoutes(httplib::Server& srv, const Faults& faults) {
  // Every account route goes through here: the misbehaviour switches first.
  auto handle = [faults](bool isRefresh, auto handler) {
    return [faults, isRefresh, handler](const httplib::Request& req, httplib::Response& res) {
      if (faults.slow.count() > 0) std::this_thread::sleep_for(faults.slow);
      // A refresh-specific status wins over the general one. With refreshStatus 503 and failStatus
      // 500, a refresh gets 503 and other routes get 500; with refreshStatus 0, a refresh gets 500
      // too.
      int forced = isRefresh && faults.refreshStatus ? faults.refreshStatus : faults.failStatus;
      if (forced) {
        if (forced == 401) {
          refuse(res, 401, "Your session has ended. Please sign in again.", "session_ended");
        } else {
          refuse(res, forced, "The account service is having trouble.", "forced");
        }
        // A forced failure returns before the handler runs, so no token is issued or used up by
        // it.
        return;
      }
      handler(req, res);
      // Replaces the body only after the handler has done its work, so the state has changed even
      // though the client can't read the answer. The status stays as it was, and refusals keep
      // their JSON.
      if (faults.nonJson && res.status < 300) res.set_content("<html>ok</html>", "text/html");
    };
  };
  auto route = [&srv, handle](const std::string& path, bool isRefresh, auto handler) {
    srv.Post(path, handle(isRefresh, handler));
  };

  route("/auth/login", false, [this](const httplib::Request& req, httplib::Response& res) {
    json in = body(req);
    std::string login = member(in, "login"), password = member(in, "password");
    if (login.empty()) return refuse(res, 400, "Enter your login.", "missing", "login");
    if (password.empty()) return refuse(res, 400, "Enter your password.", "missing", "password");
    auto u = readUser(login);
    // An unknown login costs one hash too: a quicker refusal would tell
    // which logins exist.
    std::string stored = u ? member(*u, "password") : std::string();
    bool known = !stored.empty();
    // The password check runs outside mu_, so a slow hash does not block other requests. For an
    // unknown login the result is ignored: `known` alone forces the refusal.
    bool match = check_(known ? stored : std::string(kDummyPasswordHash), password);
    if (!known || !match) {
      return refuse(res, 401, "Wrong login or password.", "bad_credentials");
    }
    std::lock_guard lk(mu_);
    // The tokens carry the login as stored, whatever letter case was typed.
    json out = issue(u->value("login", login));
    out["account"] = accountOf(*u);
    if (auto st = saveTokens(); !st) return refuse(res, 500, st.error().text(), "storage");
    reply(res, 200, out);
  });

  route("/auth/refresh", true, [this](const httplib::Request& req, httplib::Response& res) {
    std::string refresh = member(body(req), "refresh");
    // Held from the lookup to the save, so of two requests with the same refresh token only the
    // first finds it.
    std::lock_guard lk(mu_);
    auto& r = tokens_["refresh"];
    auto it = r.find(refresh);
    if (refresh.empty() || it == r.end() || it.value().value("exp", int64_t{0}) <= nowSeconds()) {
      return refuse(res, 401, "Your session has ended. Please sign in again.", "session_ended");
    }
    // Copied out first, because erasing the entry below invalidates `it`.
    std::string login = it.value().value("login", "");
    auto u = readUser(login);
    if (!u) return refuse(res, 401, "This account no longer exists.", "no_account");
    // The old refresh token is used up: a replayed one is refused.
    r.erase(it);
    json out = issue(login);
    out["account"] = accountOf(*u);
    if (auto st = saveTokens(); !st) return refuse(res, 500, st.error().text(), "storage");
    reply(res, 200, out);
  });

  route("/auth/logout", false, [this](const httplib::Request& req, httplib::Response& res) {
    std::string refresh = member(body(req), "refresh");
    std::lock_guard lk(mu_);
    // Erasing an unknown or empty token does nothing, so logging out twice also answers 204.
    // Access tokens are kept in their own map and run until their expiry.
    tokens_["refresh"].erase(refresh);
    (void)saveTokens();  // an unsaved logout is undone only by a crash of this service
    res.status = 204;
  });

  route("/auth/resend", false, [this](const httplib::Request& req, httplib::Response& res) {
    // accessOwner locks and releases mu_ itself, so it must run before the guard below; under that
    // guard it would lock the same mutex twice.
    auto login = accessOwner(bearer(req));
    if (!login) return refuse(res, 401, "Please sign in again.", "bad_token");
    // One change of a user file at a time: each writes through the same
    // temporary name.
    std::lock_guard lk(mu_);
    auto u = readUser(*login);
    if (!u) return refuse(res, 401, "This account no longer exists.", "no_account");
    // A missing member compares as not true, so such an account counts as unconfirmed.
    if ((*u)["verified"] == true) {
      return refuse(res, 409, "Your e-mail address is already confirmed.", "verified");
    }
    // The e-mail: a new link replaces the one sent before. The service
    // sends no mail; the newest one to each user waits in DIR/mail/.
    std::string token = randomHex(32);
    (*u)["verifyToken"] = token;
    (*u)["resends"].push_back(Time::now().format());
    std::string link = "http://" + req.get_header_value("Host") + "/auth/verify?token=" + token;
    std::string mail = "To: " + member(*u, "email") +
                       "\nSubject: Confirm your e-mail address\n\n"
                       "Open this link to confirm your e-mail address:\n" +
                       link + "\n";
    fs::path mf = mailFile(*login);
    if (auto st = platform::mkdirAll(mf.parent_path()); !st) {
      return refuse(res, 500, st.error().text(), "storage");
    }
    if (auto st = platform::writeFileAtomic(mf, asBytes(mail), 0600); !st) {
      return refuse(res, 500, st.error().text(), "storage");
    }
    // The new token counts only once this write succeeds, because verification reads user files.
    // If it fails, the link stored before remains the valid one.
    if (auto st = writeUser(*u); !st) return refuse(res, 500, st.error().text(), "storage");
    res.status = 204;
  });

  // What the confirmation e-mail's link does: the address is confirmed. The
  // link's token is what proves that its owner read the mail; a link works
  // once. GET is the link opened in a browser, POST {"token"} the same for
  // scripts.
  auto verify = [this](const httplib::Request& req, httplib::Response& res) {
    // A request parameter wins over the JSON body, which is read only when there is no such
    // parameter.
    std::string token =
        req.has_param("token") ? req.get_param_value("token") : member(body(req), "token");
    // This check is needed beyond the message: a user without a pending link has an empty
    // verifyToken, which an empty token would match.
    if (token.empty()) return refuse(res, 400, "This link has no token.", "missing", "token");
    // Covers both the search and the write, so two requests with one link can't both succeed.
    std::lock_guard lk(mu_);
    auto u = userWithVerifyToken(token);
    if (!u) {
      return refuse(res, 403, "This link is not valid, or it was used already.", "bad_token",
                    "token");
    }
    (*u)["verified"] = true;
    // With the member gone, a later search for this token finds no account and the link is
    // refused.
    u->erase("verifyToken");
    if (auto st = writeUser(*u); !st) return refuse(res, 500, st.error().text(), "storage");
    if (req.method == "GET") {
      res.status = 200;
      res.set_content("Your e-mail address is confirmed.\n", "text/plain");
    } else {
      res.status = 204;
    }
  };
  srv.Get("/auth/verify", handle(false, verify));
  srv.Post("/auth/verify", handle(false, verify));

  // Trades an access token for a short-lived ticket, so that the game can be given proof of the
  // account without the session's own tokens. The ticket is saved before it is sent.
  route("/launcher/ticket", false, [this](const httplib::Request& req, httplib::Response& res) {
    auto login = accessOwner(bearer(req));
    if (!login) return refuse(res, 401, "Please sign in again.", "bad_token");
    std::lock_guard lk(mu_);
    std::string ticket = randomHex(24);
    tokens_["tickets"][ticket] =
        json{{"login", *login}, {"exp", nowSeconds() + life_.ticket.count()}};
    if (auto st = saveTokens(); !st) return refuse(res, 500, st.error().text(), "storage");
    reply(res, 200, json{{"ticket", ticket}});
  });

  // The game's side: a ticket is good once, for its owner's account.
  route("/launcher/check", false, [this](const httplib::Request& req, httplib::Response& res) {
    std::string ticket = member(body(req), "ticket");
    std::string login;
    {
      std::lock_guard lk(mu_);
      auto& t = tokens_["tickets"];
      auto it = t.find(ticket);
      if (ticket.empty() || it == t.end() || it.value().value("exp", int64_t{0}) <= nowSeconds()) {
        return refuse(res, 401, "This ticket is not valid.", "bad_ticket");
      }
      login = it.value().value("login", "");
      // Removed before the account is looked up, so a ticket is used up even when its account no
      // longer exists.
      t.erase(it);
      (void)saveTokens();  // a ticket that outlives a crash here is still single-use in memory
    }
    auto u = readUser(login);
    if (!u) return refuse(res, 401, "This account no longer exists.", "no_account");
    reply(res, 200, json{{"account", accountOf(*u)}});
  });
}

}  // namespace vorn::devserver
