// vorn-devserver: the account service, the news feed and the content store
// over HTTP on one loopback address, for tests, the demo and publishers who
// try a brand on one machine.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "tools/devserver/accounts.h"
#include "tools/devserver/feed.h"

namespace {

namespace fs = std::filesystem;
using vorn::devserver::Accounts;

constexpr const char* kHelp = R"(usage:
  vorn-devserver --data DIR add-user LOGIN EMAIL - ENT[,ENT...]
      adds or replaces a user (its sessions end) and exits; the password is
      read from standard input (one line), or given in place of - (where
      other users of this machine can read it); ENT is a list of
      entitlements such as play,beta ("" for none); the password is kept
      only as an Argon2id hash
  vorn-devserver --data DIR [--listen HOST:PORT] [--host NAME] [--store DIR]
                 [--feed DIR] [flags]
      serves, and prints its address (http://HOST:PORT) as the first line of
      standard output once it accepts connections; then one line per
      request: method, path, status

where:
  --data DIR              users and tokens (made when missing)
  --listen HOST:PORT      address to listen on; 127.0.0.1:0 (a free loopback
                          port) by default
  --host NAME             also answer requests for the host name NAME (any
                          port) or NAME:PORT, such as the name of a proxy in
                          front; may be repeated. Without it only the listen
                          address, localhost, 127.0.0.1 and [::1] with the
                          listen port are answered; other names get 421
  --store DIR             serves a content store folder at /store/ with byte
                          ranges (launcher: -src http://HOST:PORT/store)
  --store-auth            the store answers only requests with a valid
                          access token (401 otherwise)
  --feed DIR              serves the news feed at /feed.xml with its post pages
                          and pictures
  --access-lifetime SEC   lifetime of access tokens (900)
  --refresh-lifetime SEC  lifetime of refresh tokens (2592000)
  --ticket-lifetime SEC   lifetime of game tickets (120)
misbehaviour, for tests:
  --slow MS               every account reply waits MS milliseconds first
  --fail-status CODE      every account request answers CODE (such as 500)
  --refresh-status CODE   token renewals answer CODE (401: session ended)
  --non-json              successful account replies carry an HTML body
  --help                  this text

account endpoints (POST, JSON bodies): /auth/login, /auth/refresh,
/auth/logout, /auth/resend (bearer; writes the confirmation e-mail with its
link to DIR/mail/), /auth/verify {"token"} (what the e-mail's link does; GET
/auth/verify?token=TOKEN is the link itself), /launcher/ticket (bearer), and
/launcher/check {"ticket"} for a game to check a ticket once.
)";

// Returns 2 for main to exit with, which tells a wrong command line from a failure at run time
// (1).
int usage(const std::string& why) {
  std::cerr << "vorn-devserver: " << why << "\n(vorn-devserver --help explains the flags)\n";
  return 2;
}

// Accepts a whole non-negative decimal number. std::stoll stops at the first character it can't
// use and leaves that position in n, so "12x" gives n = 2 against a size of 3 and is refused.
// Empty and overflowing input throw and end as false. `out` may have been written even when the
// result is false, as with "-5".
bool number(const std::string& s, long long& out) {
  try {
    size_t n = 0;
    out = std::stoll(s, &n);
    return n == s.size() && out >= 0;
  } catch (...) {
    return false;
  }
}

// Compares the text only and resolves no name. main uses it just to decide whether to print a
// warning.
bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A Host value split into its name ("[::1]" keeps its brackets) and port
// ("" when it has none); none when it is no host at all.
std::optional<std::pair<std::string, std::string>> splitHost(std::string_view h) {
  // Lower case on both sides, the configured names and the request's, makes the later comparison
  // ignore case, as host names require.
  std::string v = vorn::toLower(vorn::trim(h));
  size_t nameEnd = v.size();
  if (v.starts_with("[")) {
    nameEnd = v.find(']');
    if (nameEnd == std::string::npos) return std::nullopt;
    // Steps past the bracket so that it stays in the name: in "[::1]:80" the bracket is at 4, the
    // name ends at 5 and the port is "80".
    nameEnd++;
  } else if (auto c = v.find(':'); c != std::string::npos) {
    // The first colon ends the name, so an IPv6 address without brackets is refused: "::1" leaves
    // ":1" as its port, which is not all digits.
    nameEnd = c;
  }
  std::string name = v.substr(0, nameEnd), port;
  if (nameEnd < v.size()) {
    // Only a bracketed name can get here without a colon, as in "[::1]x".
    if (v[nameEnd] != ':') return std::nullopt;
    port = v.substr(nameEnd + 1);
    // A colon with nothing after it is refused too. The port stays text and is later compared as
    // text, so its range is not checked here.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return std::pair{name, port};
}

// The host names this service answers for. A page of a name that an
// attacker points at this address (DNS rebinding) must not read the
// accounts, the store or the feed: its requests carry that name.
class HostNames {
 public:
  // `port` must be the port really bound, not the 0 that asks for a free one, because it becomes
  // part of the names. `listenHost` comes without brackets; they are added back here because a
  // Host header carries an IPv6 address in brackets.
  HostNames(const std::string& listenHost, int port, const std::vector<std::string>& extra) {
    std::string shown =
        listenHost.find(':') != std::string::npos ? "[" + listenHost + "]" : listenHost;
    for (const std::string& n :
         {shown, std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]")}) {
      exact_.push_back(vorn::toLower(n) + ":" + std::to_string(port));
      // Clients leave the port out of the Host header when it is HTTP's default, 80, so only then
      // does a bare name count as this address.
      if (port == 80) exact_.push_back(vorn::toLower(n));
    }
    for (const auto& e : extra) {
      auto h = splitHost(e);
      // main has already refused --host values that don't split, so nothing a user typed is
      // dropped silently here.
      if (!h) continue;
      // "demo.example" is answered on any port, while "demo.example:8443" is answered with that
      // port only.
      if (h->second.empty()) {
        anyPort_.push_back(h->first);
      } else {
        exact_.push_back(h->first + ":" + h->second);
      }
    }
  }

  bool allows(std::string_view host) const {
    // The same split as in the constructor, so both sides have the same form: "LOCALHOST:8080"
    // becomes "localhost:8080" and is found in exact_ when 8080 is the bound port.
    auto h = splitHost(host);
    if (!h) return false;
    std::string whole = h->second.empty() ? h->first : h->first + ":" + h->second;
    return std::ranges::find(exact_, whole) != exact_.end() ||
           std::ranges::find(anyPort_, h->first) != anyPort_.end();
  }

 private:
  // exact_ holds "name:port" entries, and bare names when the port is 80; anyPort_ holds names
  // that match whatever port the request gives.
  std::vector<std::string> exact_, anyPort_;
};

// A password in place of "-" is one line of standard input.
std::optional<std::string> readPassword() {
  std::string line;
  // Fails only when the input ends before any character; an empty line is an empty password, not a
  // missing one.
  if (!std::getline(std::cin, line)) return std::nullopt;
  // Input with CRLF line ends would otherwise make the carriage return part of the password.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

// Reads the flags, then either runs add-user and exits or sets up the server in a fixed order:
// routes and the check before them, folders, bind, host names, address line, and last the loop
// that answers requests.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path data, store, feed;
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> hostNames;
  bool storeAuth = false;
  vorn::devserver::Faults faults;
  vorn::devserver::Lifetimes life;
  std::vector<std::string> command;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, and moves i on so that the loop doesn't read
    // it again as a flag.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    // Converts the number to the type of its target, so the same helper also serves --slow, which
    // counts milliseconds.
    auto seconds = [&](auto& out) {
      std::string v;
      long long n = 0;
      if (!value(v) || !number(v, n)) return false;
      out = std::remove_reference_t<decltype(out)>(n);
      return true;
    };
    std::string v;
    long long n = 0;
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--data") {
      if (!value(v)) return usage("--data needs a folder");
      data = v;
    } else if (a == "--listen") {
      if (!value(listen)) return usage("--listen needs HOST:PORT");
    } else if (a == "--host") {
      if (!value(v) || !splitHost(v)) return usage("--host needs a host name");
      hostNames.push_back(v);
    } else if (a == "--store") {
      if (!value(v)) return usage("--store needs a folder");
      store = v;
    } else if (a == "--store-auth") {
      storeAuth = true;
    } else if (a == "--feed") {
      if (!value(v)) return usage("--feed needs a folder");
      feed = v;
    } else if (a == "--access-lifetime") {
      if (!seconds(life.access)) return usage("--access-lifetime needs seconds");
    } else if (a == "--refresh-lifetime") {
      if (!seconds(life.refresh)) return usage("--refresh-lifetime needs seconds");
    } else if (a == "--ticket-lifetime") {
      if (!seconds(life.ticket)) return usage("--ticket-lifetime needs seconds");
    } else if (a == "--slow") {
      if (!seconds(faults.slow)) return usage("--slow needs milliseconds");
    } else if (a == "--fail-status") {
      // The range check comes before the cast to int below, so the cast can't lose anything.
      if (!value(v) || !number(v, n) || n < 100 || n > 599)
        return usage("--fail-status needs a status");
      faults.failStatus = static_cast<int>(n);
    } else if (a == "--refresh-status") {
      if (!value(v) || !number(v, n) || n < 100 || n > 599)
        return usage("--refresh-status needs a status");
      faults.refreshStatus = static_cast<int>(n);
    } else if (a == "--non-json") {
      faults.nonJson = true;
    } else if (a.starts_with("--")) {
      return usage("unknown flag " + a);
    } else {
      // The first argument that is no flag starts the command and takes everything after it, so
      // flags such as --data must come before add-user.
      command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
  }
  if (data.empty()) return usage("--data DIR is required");
  Accounts accounts(data, life);

  if (!command.empty()) {
    if (command[0] != "add-user") return usage("unknown command " + command[0]);
    // The command's own name and its four arguments; an empty "" for the entitlements still counts
    // as one.
    if (command.size() != 5) return usage("add-user needs LOGIN EMAIL - ENT[,ENT...]");
    std::string password = command[3];
    if (password == "-") {
      auto line = readPassword();
      if (!line) {
        std::cerr << "vorn-devserver: add-user: no password on standard input\n";
        return 1;
      }
      password = std::move(*line);
    }
    std::vector<std::string> ents;
    std::string_view rest = command[4];
    // Empty pieces are dropped after trimming: "play,,beta," gives play and beta, and "" gives no
    // entitlements. Without a comma, substr takes all that is left and the loop ends.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (auto t = vorn::trim(rest.substr(0, comma)); !t.empty()) ents.emplace_back(t);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (auto st = accounts.addUser(command[1], command[2], password, ents); !st) {
      std::cerr << "vorn-devserver: " << st.error().text() << "\n";
      return 1;
    }
    std::cout << "user " << command[1] << " saved\n";
    return 0;
  }

  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". An empty
  // port fails in number(), while 0 passes and asks for a free port.
  auto colon = listen.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || !number(listen.substr(colon + 1), port) || port > 65535) {
    return usage("--listen needs HOST:PORT");
  }
  std::string host = listen.substr(0, colon);
  // The socket is bound to the bare address; the brackets return where the address is printed or
  // compared with a Host header.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!isLoopback(host)) {
    std::cerr << "vorn-devserver: listening on " << host
              << ", beyond this machine: this service is for development only\n";
  }

  httplib::Server srv;
  // accounts is declared before srv and so outlives it.
  accounts.addRoutes(srv, faults);
  // Set once bound, before the first request: the port is part of each name.
  std::optional<HostNames> names;
  // Runs ahead of the routes and the mounted store folder, so one check covers them all. Handled
  // ends the request with the reply set here; Unhandled passes it on. The captures are references
  // to main's variables, which live until the listening ends.
  srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    using httplib::Server;
    auto refuseHost = [&](int status, const std::string& why) {
      res.status = status;
      // No body on a ranged request: the server would cut the range out of it.
      if (req.ranges.empty()) {
        res.set_content(vorn::json::compact(nlohmann::json{{"error", why}, {"code", "bad_host"}}),
                        "application/json");
      }
      return Server::HandlerResponse::Handled;
    };
    // Counted first because get_header_value returns a single value: with two Host headers, the
    // check below would see only one of them.
    size_t hosts = req.get_header_value_count("Host");
    if (hosts == 0 || vorn::trim(req.get_header_value("Host")).empty())
      return refuseHost(400, "The request has no Host header.");
    if (hosts > 1) return refuseHost(400, "The request has more than one Host header.");
    if (!names->allows(req.get_header_value("Host"))) {
      return refuseHost(421,
                        "This service does not answer for this host name. To serve it under "
                        "another name, start it with --host NAME.");
    }
    if (storeAuth && !store.empty() && req.path.starts_with("/store/")) {
      std::string h = req.get_header_value("Authorization");
      // Skips seven characters, the length of "Bearer ". A missing or shorter header gives an
      // empty token, which goes through the same lookup.
      std::string token = h.size() > 7 ? h.substr(7) : "";
      if (!accounts.accessOwner(token)) {
        // No body: the server would cut a ranged request's range out of it.
        res.status = 401;
        return Server::HandlerResponse::Handled;
      }
    }
    return Server::HandlerResponse::Unhandled;
  });
  if (!store.empty()) {
    // set_mount_point tells of a missing folder only by its return value, so the check here is
    // what gives the user a message.
    if (!fs::is_directory(store)) return usage("--store: " + store.string() + " is not a folder");
    // Files with byte ranges, as any static web server serves a store.
    srv.set_mount_point("/store", store.string());
  }
  if (!feed.empty()) {
#ifdef VORN_DEVSERVER_FEED
    vorn::devserver::addFeedRoutes(srv, feed);
#else
    // Stops the start instead of ignoring the flag, so nobody waits for a feed that this build
    // can't serve.
    std::cerr << "vorn-devserver: --feed: this build has no news feed\n";
    return 1;
#endif
  }
  srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    // Standard output is buffered in blocks when it goes to a pipe; without the flush a test
    // reading the log would see lines late.
    std::fflush(stdout);
  });

  // bind_to_any_port returns the port it chose, bind_to_port only whether it worked; both are
  // brought to one form here, a port number or -1.
  int bound = port == 0
                  ? srv.bind_to_any_port(host)
                  : (srv.bind_to_port(host, static_cast<int>(port)) ? static_cast<int>(port) : -1);
  if (bound <= 0) {
    std::cerr << "vorn-devserver: cannot listen on " << listen << "\n";
    return 1;
  }
  // With port 0 the number is known only now. This must stay ahead of listen_after_bind, since the
  // handler above dereferences names on every request that has one Host header.
  names.emplace(host, bound, hostNames);
  // Bound and listening: connections queue from here on.
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // A parent process can wait for this line to learn the port, so it must come before any log line
  // and be flushed at once.
  std::printf("http://%s:%d\n", shown.c_str(), bound);
  std::fflush(stdout);
  // Blocks here, answering requests, until the server stops.
  return srv.listen_after_bind() ? 0 : 1;
}
