// Where redirects may take credentials, and which peers a request that must
// stay on the public network may reach.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "tests/support/support.h"
#include "tests/support/tls.h"  // POSIX only

using namespace vorn;
using namespace vorn::net;
using namespace std::chrono_literals;

namespace {

// A server that redirects "/go?to=URL" (status from "code", 307 by default)
// and records what arrives at "/end". Plain HTTP on the shared test server;
// HTTPS (POSIX only) with a certificate of a test CA.
class Hop {
 public:
  // One request as it arrived at "/end". An empty `auth` means that it carried no Authorization
  // header.
  struct Seen {
    std::string method, auth, body;
  };

  Hop() : plain_(std::make_unique<vorn::testing::HttpServer>()) {
    // The handlers are in place before the server starts, so no request can arrive ahead of them.
    route(plain_->server());
    plain_->start();
    url_ = plain_->url();
  }
#ifndef _WIN32
  // Binds first, to learn the port the system picked, then listens on a thread of its own. The
  // constructor returns only once the server runs, so the URL works from the start and the
  // destructor's stop() meets a running server.
  explicit Hop(const vorn::testing::TestCA::ServerCert& cert)
      : tls_(std::make_unique<httplib::SSLServer>(cert.certFile.c_str(), cert.keyFile.c_str())) {
    route(*tls_);
    int port = tls_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { tls_->listen_after_bind(); });
    while (!tls_->is_running()) std::this_thread::sleep_for(1ms);
    url_ = "https://127.0.0.1:" + std::to_string(port);
  }
#endif
  ~Hop() {
    // `thread_` is started only along with `tls_`. It must be joined here, as destroying a
    // joinable std::thread ends the program.
    if (tls_) {
      tls_->stop();
      thread_.join();
    }
  }

  // The base URL with another host name for the same server.
  std::string url(std::string_view host = "127.0.0.1") const {
    std::string u = url_;
    return u.replace(u.find("127.0.0.1"), 9, host);
  }
  std::vector<Seen> seen() {
    // The handlers write on the server's threads, so the caller gets a copy made under the lock.
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  void route(httplib::Server& srv) {
    auto go = [](const httplib::Request& req, httplib::Response& res) {
      int code = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 307;
      res.set_redirect(req.get_param_value("to"), code);
    };
    // Holds `this`, so a Hop must stay where it was built; its mutex already rules out copying and
    // moving.
    auto end = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // Recorded before the response goes out: a test that has its answer also finds the request
      // in seen().
      seen_.push_back({req.method, req.get_header_value("Authorization"), req.body});
      res.set_content("arrived", "text/plain");
    };
    srv.Get("/go", go);
    srv.Post("/go", go);
    srv.Get("/end", end);
    srv.Post("/end", end);
  }

  // Members go in reverse order, so the lock and the records, declared first, outlive the servers
  // whose handlers use them.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<vorn::testing::HttpServer> plain_;
  std::unique_ptr<httplib::Server> tls_;
  std::thread thread_;
  std::string url_;
};

[[maybe_unused]] std::string param(std::string_view s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a byte above 7F must give two
  // hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

#ifndef _WIN32
TEST(Redirect, CredentialsStayWithTheirOrigin) {
  vorn::testing::TempDir tmp;
  auto ca = vorn::testing::TestCA::create(tmp.path(), "ca");
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->issue("srv", "IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(cert) << cert.error().text();

  Hop a;
  Hop b;
  Hop s(*cert);
  Hop s2(*cert);
  Transport t;
  t.CAFile = ca->certFile().string();
  Client client(t);

  // Stripped: followed, without the credentials.
  enum Outcome { Followed, Stripped, Refused };
  struct Case {
    std::string name;
    std::string from;  // the origin that redirects
    // The server whose records are checked; `toUrl` is how the redirect addresses it. In "other
    // host, same port" both ends are the same server, and only the name makes the origin differ.
    Hop* to;
    std::string toUrl;  // the origin redirected to
    // With an Authorization header, with a secret body (307 and 308), with
    // neither.
    Outcome auth, secret, plain;
  };
  // The pattern: within an origin everything follows; to another origin the header is dropped and
  // a secret body stops the redirect; from https to http even a plain request is refused.
  std::vector<Case> cases = {
      {"same origin", a.url(), &a, a.url(), Followed, Followed, Followed},
      {"same origin, host in capitals", a.url("localhost"), &a, a.url("LOCALHOST"), Followed,
       Followed, Followed},
      {"same origin over https", s.url(), &s, s.url(), Followed, Followed, Followed},
      {"other port", a.url(), &b, b.url(), Stripped, Refused, Followed},
      {"other host, same port", a.url(), &a, a.url("localhost"), Stripped, Refused, Followed},
      {"other https port", s.url(), &s2, s2.url(), Stripped, Refused, Followed},
      {"https to http", s.url(), &a, a.url(), Refused, Refused, Refused},
      {"https to http, same host", s.url("localhost"), &a, a.url("localhost"), Refused, Refused,
       Refused},
      {"http to https, same host", a.url(), &s, s.url(), Stripped, Refused, Followed},
  };
  for (auto& c : cases) {
    // Both codes keep the method and body, so a followed POST would hand its body to the target.
    for (int code : {307, 308}) {
      for (int kind = 0; kind < 3; kind++) {
        SCOPED_TRACE(c.name + " " + std::to_string(code) + " kind " + std::to_string(kind));
        // The servers serve all the rounds, so an earlier arrival would upset the counts below.
        c.to->clear();
        Request req;
        req.URL = c.from + "/go?code=" + std::to_string(code) + "&to=" + param(c.toUrl + "/end");
        Outcome want = c.plain;
        if (kind == 0) {
          req.Header.Set("Authorization", "Bearer tok");
          want = c.auth;
        } else if (kind == 1) {
          req.Method = "POST";
          req.Body = Bytes{'p', 'w'};
          req.Secret = true;
          want = c.secret;
        }
        auto r = client.Do(Context(), req);
        auto seen = c.to->seen();
        if (want != Refused) {
          ASSERT_TRUE(r) << r.error().text();
          EXPECT_EQ(r->StatusCode, 200);
          ASSERT_EQ(seen.size(), 1u);
          // The header is expected only where it was sent and the origin stayed the same: "other
          // port" with kind 0 arrives with an empty one.
          EXPECT_EQ(seen[0].auth, kind == 0 && want == Followed ? "Bearer tok" : "");
          EXPECT_EQ(seen[0].body, kind == 1 ? "pw" : "");
        } else {
          ASSERT_FALSE(r);
          EXPECT_TRUE(is(r.error(), ErrRedirectRefused)) << r.error().text();
          // The message quotes the target just as the Location header gave it.
          EXPECT_NE(r.error().text().find("refused: \"" + c.toUrl + "/end\""), std::string::npos)
              << r.error().text();
          EXPECT_TRUE(seen.empty());
        }
      }
    }
  }

  // A 303 turns the POST into a GET without its body, which may then go on
  // to any origin.
  b.clear();
  // The same secret POST from `a` to `b` is refused with a 307, in the row "other port".
  Request see;
  see.Method = "POST";
  see.URL = a.url() + "/go?code=303&to=" + param(b.url() + "/end");
  see.Body = Bytes{'p', 'w'};
  see.Secret = true;
  auto r = client.Do(Context(), see);
  ASSERT_TRUE(r) << r.error().text();
  auto seen = b.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
}
#endif

TEST(PublicAddress, Classes) {
  struct Case {
    std::string ip;
    bool isPublic;
  };
  std::vector<Case> cases = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"2606:4700::6810:85e5", true},
      {"[2001:db8::1]", true},
      {"::ffff:93.184.216.34", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"192.169.0.1", true},
      {"169.253.255.255", true},
      {"fec0::1", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"::1", false},
      {"[::1]", false},
      {"0:0:0:0:0:0:0:1", false},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"febf:ffff::1", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"::", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:7f00:1", false},
      {"::FFFF:10.1.2.3", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:0.0.0.0", false},
      // No literal: nothing to call public.
      {"", false},
      {"localhost", false},
      {"1.2.3", false},
      {"256.1.1.1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"12345::", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsPublicAddress(c.ip), c.isPublic) << c.ip;
}

TEST(PublicPeers, RefusedBeforeAnyRequestAndAfterRedirects) {
  Hop a;
  Client client;

  // The server is on loopback, by literal and by name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Request req;
    req.URL = a.url(host) + "/end";
    req.Peers = Reach::Public;
    auto r = client.Do(Context(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrAddressRefused)) << r.error().text();
    EXPECT_NE(r.error().text().find("not a public address"), std::string::npos);
  }
  // Refusing must come before sending: an error after the request had arrived would not be enough.
  EXPECT_TRUE(a.seen().empty());

  // A connection kept from an unchecked request is not reused by a checked
  // one.
  auto open = client.Get(Context(), a.url() + "/end");
  ASSERT_TRUE(open) << open.error().text();
  // Read to its end and closed, so that the connection can go back to the pool; otherwise the next
  // request would have nothing to reuse.
  ASSERT_TRUE(ReadAll(*open->Body));
  open->Body->close();
  EXPECT_EQ(open->PeerAddress, "127.0.0.1");
  a.clear();
  Request again;
  again.URL = a.url() + "/end";
  again.Peers = Reach::Public;
  auto r = client.Do(Context(), again);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrAddressRefused)) << r.error().text();
  EXPECT_TRUE(a.seen().empty());
}

TEST(PublicPeers, ThroughAProxyOnlyLiteralsAreCheckedAndEveryHop) {
  Hop a;
  // Counted on the proxy's side and read by the test, hence atomic.
  std::atomic<int> asked{0};
  vorn::testing::RawServer proxy([&](vorn::testing::RawConn& c) {
    // Answers request after request on a kept connection, until no further head comes.
    for (auto head = c.readHead(); !head.empty(); head = c.readHead()) {
      asked++;
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied";
      // The trailing space ends the request's target, so this matches the path /hop and not one
      // that merely begins with it.
      if (head.find("/hop ") != std::string::npos) {
        answer = "HTTP/1.1 302 Found\r\nLocation: " + a.url() + "/end\r\nContent-Length: 0\r\n\r\n";
      }
      if (!c.write(answer)) return;
    }
  });
  Transport t;
  // Only HTTP_PROXY is set; other variables, a NO_PROXY among them, count as missing whatever the
  // machine's environment holds.
  t.Getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return proxy.url();
    return std::nullopt;
  };
  Client client(t);
  Request named;
  // Names under .invalid never resolve, so success shows that the client left the name to the
  // proxy.
  named.URL = "http://news.invalid/x";
  named.Peers = Reach::Public;
  auto r = client.Do(Context(), named);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->PeerAddress, "");  // the proxy's address is not the server's
  EXPECT_TRUE(ReadAll(*r->Body));

  Request literal;
  literal.URL = "http://10.1.2.3/x";
  literal.Peers = Reach::Public;
  auto l = client.Do(Context(), literal);
  ASSERT_FALSE(l);
  EXPECT_TRUE(is(l.error(), ErrAddressRefused)) << l.error().text();
  // Still 1, from the first request: the literal was refused before the proxy heard of it.
  EXPECT_EQ(asked.load(), 1);

  // A public name whose answer sends the request on to loopback, which is
  // reached directly.
  Request hop;
  hop.URL = "http://news.invalid/hop";
  hop.Peers = Reach::Public;
  auto h = client.Do(Context(), hop);
  ASSERT_FALSE(h);
  EXPECT_TRUE(is(h.error(), ErrAddressRefused)) << h.error().text();
  // Only /hop was added. Had the redirect's target gone through the proxy too, this would be 3.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(a.seen().empty());
}
