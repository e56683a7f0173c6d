/*
 * Runs the client, its header list, its proxy lookup and its body readers against small local
 * servers, and pins results as well as error texts. HttpServer routes by path and is started once
 * its routes are registered; RawServer hands a connection to a handler that writes chosen bytes,
 * so that cut, silent or malformed answers can be staged. What handlers record for the test sits
 * behind a mutex or in an atomic, because they run beside the test's own thread. A typical test
 * goes from a Transport to a Client, from there to a Response, and drains its body with ReadAll or
 * a loop of small reads.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "tests/support/support.h"

using namespace vorn;
using namespace vorn::net;
using namespace std::chrono_literals;
using vorn::testing::HttpServer;
using vorn::testing::RawConn;
using vorn::testing::RawServer;

namespace {

// Copies the bytes into a string of its own, so the result does not depend on how long `b` lives.
std::string text(const Bytes& b) {
  return std::string(asText(b));
}

// Drains the response to its end. A failed read is recorded as a test failure but does not stop
// the caller, which gets "" and goes on to its own comparison.
std::string body(Response& r) {
  auto b = ReadAll(*r.Body);
  EXPECT_TRUE(b) << b.error().text();
  return b ? text(*b) : "";
}

// Answers every request on a connection with `response`, keeping it open.
RawServer::Handler answer(std::string response) {
  // The response is captured by value because the handler runs long after answer() has returned.
  // An empty head or a failed write ends the loop and with it the connection.
  return [response](RawConn& c) {
    while (!c.readHead().empty()) {
      if (!c.write(response)) return;
    }
  };
}

// Builds a Transport that sees just the variables in `env`. A name that is not in the map yields
// nullopt, so proxy settings of the machine running the tests cannot leak in.
Transport withEnv(std::map<std::string, std::string> env) {
  Transport t;
  // The map is copied into the function, since the Transport and the clients made from it outlive
  // the argument.
  t.Getenv = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return t;
}

}  // namespace

TEST(Headers, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Many", "1");
  // The same name in another case is a second value of one field, so Add has to keep both.
  h.Add("x-many", "2");
  EXPECT_EQ(h.Get("content-TYPE"), "a");
  EXPECT_EQ(h.Values("X-MANY"), (std::vector<std::string>{"1", "2"}));
  // Set must remove the "1" and the "2" alike, though they were added under different spellings,
  // and leave a single value.
  h.Set("X-Many", "3");
  EXPECT_EQ(h.Values("x-many"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Value("missing"), "");
}

TEST(Client, ReadsStatusLineHeadersAndDeclaredLength) {
  // `wire` is the raw answer the server sends; the other members are what the client must make of
  // it. A `length` of -1 stands for a body with no declared length.
  struct Case {
    std::string name, wire;
    int code;
    std::string status, body;
    int64_t length;
  };
  std::vector<Case> cases = {
      {"phrase as sent", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nX-Thing: a\r\n\r\nabc",
       404, "404 Not Found", "abc", 3},
      {"server's own phrase", "HTTP/1.1 200 Fine Thanks\r\nX-Thing: a\r\nContent-Length: 0\r\n\r\n",
       200, "200 Fine Thanks", "", 0},
      {"chunked: length unknown",
       "HTTP/1.1 200 OK\r\nX-Thing: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "200 OK", "abcde", -1},
      // Nothing was asked compressed, so nothing is decoded: these bytes
      // are no gzip stream and would fail a decoder.
      {"encoded body passed as sent",
       "HTTP/1.1 200 OK\r\nX-Thing: a\r\nContent-Encoding: gzip\r\nContent-Length: "
       "4\r\n\r\n\x1f\x8bzz",
       200, "200 OK", "\x1f\x8bzz", 4},
      {"interim answer skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\nX-Thing: a\r\nContent-Length: "
       "2\r\n\r\nno",
       403, "403 Forbidden", "no", 2},
  };
  Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, on the stack of the loop body: it has to stay up until body() below
    // has drained the response.
    RawServer srv(answer(c.wire));
    auto r = client.Get(Context(), srv.url() + "/x");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->StatusCode, c.code);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Proto, "HTTP/1.1");
    EXPECT_EQ(r->Header.Get("x-thing"), "a");
    EXPECT_EQ(r->ContentLength, c.length);
    // For the chunked case the expected text is the joined payload: chunks of 3 and 2 bytes, "abc"
    // and "de", give "abcde" without the framing.
    EXPECT_EQ(body(*r), c.body);
  }
}

// Compares the request head as it arrived with what the caller set, in both directions: the fields
// asked for are there, and two that HTTP libraries like to add are not.
TEST(Client, SendsOnlyTheHeadersAskedFor) {
  std::mutex mu;
  std::string head;
  RawServer srv([&](RawConn& c) {
    // The head is read before the lock is taken, so the mutex is not held while the handler waits
    // for the client. Only the copy into `head` needs it.
    auto h = c.readHead();
    {
      std::lock_guard lk(mu);
      head = h;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Client client;
  Request req;
  req.URL = srv.url() + "/a/b.json";
  req.Header.Set("User-Agent", "tester/1");
  req.Header.Set("Range", "bytes=0-9");
  auto r = client.Do(Context(), req);
  ASSERT_TRUE(r) << r.error().text();
  // Taken again for the checks, because `head` belongs to both the handler's thread and this one.
  std::lock_guard lk(mu);
  EXPECT_TRUE(head.starts_with("GET /a/b.json HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: tester/1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nRange: bytes=0-9\r\n"), std::string::npos) << head;
  // No compression may be negotiated: bodies and ranges are the stored bytes.
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept:"), std::string::npos) << head;
}

TEST(Client, RefusesHeaderValuesThatWouldSplitTheRequest) {
  RawServer srv(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Client client;
  Request req;
  req.URL = srv.url() + "/x";
  // Written out as it stands, the CR LF would end the Authorization field and make X-Evil a field
  // of its own.
  req.Header.Set("Authorization", "Bearer t\r\nX-Evil: 1");
  auto r = client.Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid header field value for \"Authorization\""),
            std::string::npos)
      << r.error().text();
  // The refusal comes before any connection is opened, so not even a part of the request reaches
  // the server.
  EXPECT_EQ(srv.connections(), 0);
}

// Pulls 3 MiB in pieces of at most 1000 bytes, so the stream must pause and resume many times
// without losing or repeating a byte.
TEST(Client, StreamsLargeBodiesThroughSmallReads) {
  const std::string data = vorn::testing::patternBytes(3 << 20, 7);
  HttpServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(data, "application/octet-stream");
  });
  srv.start();
  Client client;
  auto r = client.Get(Context(), srv.url() + "/big");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ContentLength, static_cast<int64_t>(data.size()));
  std::string got;
  uint8_t buf[1000];
  for (;;) {
    auto n = r->Body->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    // Zero bytes is the regular end of the body; a failure arrives as an error in the Result and
    // is caught by the line above.
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
  r->Body->close();
  // Reading after close() is an error, not the zero that marks a regular end, so a closed body
  // cannot be mistaken for a complete one.
  auto again = r->Body->read(buf);
  EXPECT_FALSE(again);
}

// First one thread makes requests in a row, which must share one connection, then several threads
// use the same client at once.
TEST(Client, KeepsConnectionsForReuse) {
  RawServer srv(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Client client;
  for (int i = 0; i < 5; i++) {
    auto r = client.Get(Context(), srv.url() + "/x");
    ASSERT_TRUE(r) << r.error().text();
    // Reading the body to its end is part of the test: the connection can serve the next request
    // only once nothing of this answer is left on it.
    EXPECT_EQ(body(*r), "ok");
  }
  EXPECT_EQ(srv.connections(), 1);

  // Many threads share the client; each needs at most a connection of its own.
  constexpr int kThreads = 4;
  // Counted in an atomic by all the threads. The inner scope destroys the jthreads, which joins
  // them, so the count is final when it is checked.
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < 20; i++) {
          auto r = client.Get(Context(), srv.url() + "/x");
          // A failed request is skipped, not reported here; it shows up as a total below kThreads
          // * 20, that is below 80.
          if (!r) continue;
          auto b = ReadAll(*r->Body);
          if (b && text(*b) == "ok") ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok, kThreads * 20);
  // The bound is 1 + 4 = 5: the connection of the sequential part plus one for each thread. Fewer
  // is fine, as threads may pick up each other's idle connections.
  EXPECT_LE(srv.connections(), 1 + kThreads);
}

// Covers the two ways an idle connection ends: too many of them for one host, and too long without
// use.
TEST(Client, BoundsAndExpiresIdleConnections) {
  // Counts handlers that have left their loop, which is how the server side notices that the
  // client closed a connection.
  std::atomic<int> closed{0};
  auto handler = [&](RawConn& c) {
    while (!c.readHead().empty()) {
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) break;
    }
    closed++;
  };
  // Polls a condition every 10 ms for up to 5 s, since closing is seen by the server only after a
  // delay. It evaluates the condition once more at the end, so a wait that ran out yields false.
  auto waitFor = [](auto cond) {
    for (auto until = Clock::now() + 5s; !cond() && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  };

  // Four responses open at once take four connections; two stay idle after.
  RawServer srv(handler);
  Transport t;
  t.MaxIdleConnsPerHost = 2;
  Client client(t);
  auto openMany = [&](int n) {
    // Holding the responses with their bodies unread keeps their connections in use, so the next
    // Get in the loop cannot reuse one and has to open its own.
    std::vector<Response> open;
    for (int i = 0; i < n; i++) {
      auto r = client.Get(Context(), srv.url() + "/x");
      EXPECT_TRUE(r) << r.error().text();
      if (r) open.push_back(std::move(*r));
    }
    // Draining comes after the last Get; done inside the first loop it would free connections
    // early and the count of four would not be reached.
    for (auto& r : open) EXPECT_EQ(body(r), "ok");
  };
  openMany(4);
  EXPECT_EQ(srv.connections(), 4);
  // Four connections less the two that may stay idle leaves two to close. Waiting for them here
  // also makes sure the next round starts with just the kept pair.
  EXPECT_TRUE(waitFor([&] { return closed >= 2; }));
  openMany(2);  // served by the two kept connections
  EXPECT_EQ(srv.connections(), 4);
  // Still two: the second round closed nothing, because its two connections fit within
  // MaxIdleConnsPerHost.
  EXPECT_EQ(closed, 2);

  // An idle connection is closed once its idle time is up.
  closed = 0;
  // The second server shares the handler and therefore the counter, which is why that was reset.
  // The pair still held by `client` has the default idle time of 90 s and does not disturb the
  // count during the waits here.
  RawServer srv2(handler);
  Transport quick;
  quick.IdleConnTimeout = 200ms;
  Client expiring(quick);
  auto r = expiring.Get(Context(), srv2.url() + "/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(body(*r), "ok");
  r->Body->close();
  EXPECT_TRUE(waitFor([&] { return closed == 1; })) << "the idle connection was kept";
  auto again = expiring.Get(Context(), srv2.url() + "/x");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(body(*again), "ok");
  // One connection for each request: the first had expired, so the second request had to open a
  // new one rather than fail on the closed one.
  EXPECT_EQ(srv2.connections(), 2);
}

// A client goes at once, however its pool's reaper is waiting: for its
// first idle connection, for the time-out of one, or just woken. (Under
// Windows the reaper's wait once missed the wake-up now and then, and the
// client's end waited for good.)
TEST(Client, EndsWhileItsIdleConnectionsWait) {
  HttpServer srv;
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  srv.start();
  // Each round builds and destroys a whole Client. Repetition is the point, as the order of the
  // reaper's steps and the destructor differs from round to round.
  for (int i = 0; i < 200; i++) {
    Transport t;
    // Odd rounds let the connection expire at about the moment the client ends. Even rounds leave
    // 90 s to go, so a destructor that waited for the time-out would make the test hang visibly.
    t.IdleConnTimeout = i % 2 ? 1ms : 90s;
    Client c(t);
    auto r = c.Get(Context(), srv.url() + "/x");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(body(*r), "ok");
    r->Body->close();  // the connection goes idle and the reaper starts
    // Now and then the reaper has settled into its wait.
    if (i % 4 == 0) std::this_thread::sleep_for(2ms);
  }
}

// Leaves an answer of 4 MiB after one read of at most 10 bytes, then asks the same server for
// something else through the same client.
TEST(Client, BodyClosedEarlyDoesNotSpoilTheNextRequest) {
  const std::string big = vorn::testing::patternBytes(4 << 20, 3);
  HttpServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.server().Get("/small", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("small", "text/plain");
  });
  srv.start();
  Client client;
  {
    // This scope ends the Response without a call to close(), so it is the destructor that has to
    // give up the transfer.
    auto r = client.Get(Context(), srv.url() + "/big");
    ASSERT_TRUE(r) << r.error().text();
    uint8_t b[10];
    ASSERT_TRUE(r->Body->read(b));
  }  // dropped with most of the body unread
  auto r = client.Get(Context(), srv.url() + "/small");
  ASSERT_TRUE(r) << r.error().text();
  // Bytes left over from /big must not be taken for this answer: the connection is either dropped
  // or cleared before the client uses it again.
  EXPECT_EQ(body(*r), "small");
}

TEST(Client, ShortBodyIsAnErrorNotAHang) {
  struct Case {
    std::string name, wire;
  };
  // The first answer declares 100 bytes and sends 10. The second completes a chunk of 10 (hex a),
  // then announces 64 (hex 40) and sends three.
  std::vector<Case> cases = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n40\r\nabc"},
  };
  Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&](RawConn& conn) {
      conn.readHead();
      conn.write(c.wire);
    });  // the handler returns and the connection is cut
    auto r = client.Get(Context(), srv.url() + "/x");
    // The header fields arrived complete, so the request itself succeeds; the damage can only show
    // while the body is being read.
    ASSERT_TRUE(r) << r.error().text();
    std::string got;
    std::optional<Error> err;
    // Smaller than the 10 bytes that do arrive, so they take at least two reads, and the error
    // must come after them rather than in their place.
    uint8_t buf[7];
    for (;;) {
      auto n = r->Body->read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    // Only the beginning is compared, because the chunked case may also deliver some or all of the
    // "abc" from its unfinished chunk.
    EXPECT_TRUE(got.starts_with("0123456789")) << got;
    ASSERT_TRUE(err.has_value()) << "the cut body read as complete";
    // A failure in the middle of a body names the request too, although Do returned long before
    // it.
    EXPECT_NE(err->text().find(srv.url() + "/x"), std::string::npos) << err->text();
  }
}

// Cancels while a body read waits, then while the response's header fields are awaited, and last
// uses a context that has already ended.
TEST(Client, CancelAbortsAWaitAtOnce) {
  // Headers and five bytes, then nothing for 30 s.
  RawServer slowBody([](RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
    c.wait(30s);
  });
  RawServer silent([](RawConn& c) {
    c.readHead();
    c.wait(30s);
  });
  Client client;
  // Both cancelled waits are measured together; the bound at the end of the test is well under the
  // 30 s for which either server stays silent.
  auto start = Clock::now();

  auto [ctx, cancel] = withCancel(Context());
  auto r = client.Get(ctx, slowBody.url() + "/x");
  ASSERT_TRUE(r) << r.error().text();
  uint8_t buf[64];
  // A read returns what is there, five bytes of "hello", and does not wait to fill the buffer of
  // 64. The next read then has nothing to return and blocks.
  auto n = r->Body->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  // The delay of 100 ms gives the read below time to start waiting, so the cancellation has to
  // wake it rather than be noticed on entry.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto blocked = r->Body->read(buf);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), Canceled)) << blocked.error().text();

  // A context of its own, because the first one is cancelled by now and would fail the request
  // before it was sent.
  auto [ctx2, cancel2] = withCancel(Context());
  std::jthread canceller2([cancel2] {
    std::this_thread::sleep_for(100ms);
    cancel2();
  });
  auto waiting = client.Get(ctx2, silent.url() + "/x");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(is(waiting.error(), Canceled));
  EXPECT_EQ(waiting.error().text(), "GET \"" + silent.url() + "/x\": context canceled");

  EXPECT_LT(Clock::now() - start, 20s);  // well before either server gives up

  // An ended context sends nothing.
  RawServer unused(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // Reuses the first context, cancelled above. Do looks at its parent context before anything
  // else, so the server sees no connection.
  auto late = client.Get(ctx, unused.url() + "/x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), Canceled));
  EXPECT_EQ(unused.connections(), 0);
}

// The header time-out has to end a request that gets no answer, yet must stop counting once the
// header fields are in.
TEST(Client, TimesOutWaitingForResponseHeadersOnly) {
  RawServer silent([](RawConn& c) {
    c.readHead();
    c.wait(30s);
  });
  // Headers at once, then the body in pieces spread over longer than the
  // header time-out: that is not a time-out.
  RawServer slowBody([](RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    // Three waits of 150 ms stretch the body over 450 ms, more than twice the 200 ms allowed for
    // the header fields.
    for (std::string_view piece : {"ab", "cd", "ef"}) {
      if (c.wait(150ms)) return;
      c.write(piece);
    }
  });
  Transport t;
  t.ResponseHeaderTimeout = 200ms;
  Client client(t);

  auto r = client.Get(Context(), silent.url() + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET \"" + silent.url() + "/x\": timeout awaiting response headers");

  auto slow = client.Get(Context(), slowBody.url() + "/x");
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(body(*slow), "abcdef");
}

// The server accepts the connection but never speaks, so connecting succeeds and the handshake is
// the step that hangs.
TEST(Client, TimesOutATLSHandshakeThatNeverEnds) {
  RawServer silent([](RawConn& c) { c.wait(30s); });
  Transport t;
  t.TLSHandshakeTimeout = 200ms;
  Client client(t);
  // An https URL on the plain server's port makes the client start a handshake there.
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  auto r = client.Get(Context(), url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET \"" + url + "\": TLS handshake timeout");
}

// The time-out for the whole request keeps running after Get has returned and must end a read that
// waits for the other 95 bytes.
TEST(Client, OverallTimeoutCoversTheBody) {
  RawServer slowBody([](RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
    c.wait(30s);
  });
  Transport t;
  t.Timeout = 300ms;
  Client client(t);
  auto r = client.Get(Context(), slowBody.url() + "/x");
  // The header fields come at once, well within the 300 ms, so the time-out may not strike before
  // the body is read.
  ASSERT_TRUE(r) << r.error().text();
  auto b = ReadAll(*r->Body);
  ASSERT_FALSE(b);
  // The identity is that of a passed deadline, because Do turns Transport::Timeout into a context
  // with a deadline.
  EXPECT_TRUE(is(b.error(), DeadlineExceeded)) << b.error().text();
  EXPECT_NE(b.error().text().find("timeout"), std::string::npos) << b.error().text();
}

// Walks a chain of redirects on one server, a redirected POST and an endless loop, and looks at
// what arrived at each stop.
TEST(Client, FollowsRedirects) {
  HttpServer srv;
  std::mutex mu;
  std::map<std::string, std::string> auth;  // path -> Authorization seen
  std::string method;
  // Filled in after start(), when the port is known. The handler captures it by reference and
  // reads it only when a request comes.
  int port = 0;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lk(mu);
    auth[req.path] = req.get_header_value("Authorization");
    method = req.method;
  };
  srv.server().Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // A relative target with the library's default status, 302. A GET stays a GET on it.
    res.set_redirect("/same");
  });
  srv.server().Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // An absolute target that names the server's own port. It has to count as the same origin, or
    // the Authorization field checked for /other would be gone.
    res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/other", 307);
  });
  srv.server().Get("/other", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("arrived", "text/plain");
  });
  srv.server().Post("/form", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // After a 303 the client goes on with GET and an empty body. /done is registered for GET only,
    // so a repeated POST would not find it.
    res.set_redirect("/done", 303);
  });
  srv.server().Get("/done", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("done", "text/plain");
  });
  srv.server().Get(
      "/loop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  srv.start();
  // The port is whatever follows the last colon of the server's URL.
  port = std::stoi(srv.url().substr(srv.url().rfind(':') + 1));

  Client client;
  Request req;
  req.URL = srv.url() + "/start";
  req.Header.Set("Authorization", "Bearer secret");
  auto r = client.Do(Context(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(body(*r), "arrived");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(auth["/start"], "Bearer secret");
    EXPECT_EQ(auth["/same"], "Bearer secret");
    EXPECT_EQ(auth["/other"], "Bearer secret");
  }

  Request post;
  post.Method = "POST";
  post.URL = srv.url() + "/form";
  post.Body = Bytes{'a', '=', '1'};
  auto p = client.Do(Context(), post);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(body(*p), "done");
  {
    std::lock_guard lk(mu);
    // Holds the method of the last recorded request, the one to /done, and so shows that the POST
    // became a GET.
    EXPECT_EQ(method, "GET");
  }

  auto loop = client.Get(Context(), srv.url() + "/loop");
  ASSERT_FALSE(loop);
  // Hops count from 0, so the tenth redirect answer arrives at hop 9, where hop + 1 reaches the
  // default MaxRedirects of 10 and Do gives up.
  EXPECT_EQ(loop.error().text(), "GET \"" + srv.url() + "/loop\": stopped after 10 redirects");
}

TEST(Client, ProxyComesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, proxy;
  };
  // Among the hosts, 127.0.0.1.example is the trap: it begins like a loopback address but is an
  // ordinary name, so the proxy applies. HTTP_PROXY says nothing about https URLs.
  std::vector<Case> cases = {
      {{{"HTTP_PROXY", "http://up:1"}}, "http://store.example/x", "http://up:1"},
      {{{"http_proxy", "http://low:1"}}, "http://store.example/x", "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://store.example/x",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}}, "https://store.example/x", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https://store.example/x", "http://s:1"},
      {{{"https_proxy", "http://s:2"}}, "https://store.example/x", "http://s:2"},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.0.0.1:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.1.2.3/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://localhost/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://[::1]:80/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.0.0.1.example/x", "http://up:1"},
      // ALL_PROXY stands in for the scheme's own variable, never over it.
      {{{"ALL_PROXY", "http://all:1"}}, "https://store.example/x", "http://all:1"},
      {{{"all_proxy", "socks5h://all:1"}}, "http://store.example/x", "socks5h://all:1"},
      {{{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "https://store.example/x",
       "http://s:1"},
      {{{"ALL_PROXY", "http://all:1"}}, "http://localhost:8080/x", ""},
  };
  for (auto& c : cases) {
    // ProxyFor is asked directly; no request is sent, so the hosts and proxies in the table need
    // not exist.
    EXPECT_EQ(ProxyFor(withEnv(c.env), c.url), c.proxy) << c.url;
  }
}

TEST(Client, NoProxyExemptsHostsPortsAndRanges) {
  struct Case {
    std::string noProxy, url;
    bool exempt;
  };
  std::vector<Case> cases = {
      {"*", "http://store.example/x", true},
      {"store.example", "http://store.example/x", true},
      {"store.example", "http://cdn.store.example/x", true},
      {".store.example", "http://cdn.store.example/x", true},
      {"store.example", "http://mystore.example/x", false},
      {"store.example", "http://store.example.org/x", false},
      {"STORE.example", "http://Store.Example/x", true},
      {"other.example, store.example", "http://store.example/x", true},
      {"other.example\tstore.example", "http://store.example/x", true},
      // A port exempts that port only; the scheme's port counts when the URL
      // names none.
      {"store.example:8080", "http://store.example:8080/x", true},
      {"store.example:8080", "http://store.example/x", false},
      {"store.example:80", "http://store.example/x", true},
      {"store.example:443", "https://store.example/x", true},
      {"store.example:443", "http://store.example/x", false},
      {"10.1.2.3:8080", "http://10.1.2.3:8080/x", true},
      {"10.1.2.3:8080", "http://10.1.2.3:9090/x", false},
      {"[fd00::5]:8080", "http://[fd00::5]:8080/x", true},
      {"[fd00::5]:8080", "http://[fd00::5]:9090/x", false},
      // IPv6 literals without brackets, in any spelling of the address.
      {"fd00::5", "http://[fd00::5]/x", true},
      {"fd00:0:0::5", "http://[fd00::5]/x", true},
      {"fd00::6", "http://[fd00::5]/x", false},
      // CIDR ranges cover address literals, never names.
      {"10.0.0.0/8", "http://10.200.3.4/x", true},
      {"10.0.0.0/8", "http://11.0.0.1/x", false},
      {"192.168.4.0/22", "http://192.168.7.255/x", true},
      {"192.168.4.0/22", "http://192.168.8.0/x", false},
      {"203.0.113.7/32", "http://203.0.113.7/x", true},
      {"0.0.0.0/0", "http://198.51.100.1/x", true},
      {"0.0.0.0/0", "http://[fd00::1]/x", false},
      {"fd00::/8", "http://[fd12:3456::1]/x", true},
      {"fd00::/8", "http://[fe80::1]/x", false},
      {"10.0.0.0/8", "http://ten.example/x", false},
      {"10.0.0.0/33", "http://10.0.0.1/x", false},
      {"10.0.0.0/x", "http://10.0.0.1/x", false},
      {"", "http://store.example/x", false},
      {",, ,", "http://store.example/x", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " for " + c.url);
    // Both spellings of the variable are tried with each entry, one at a time, so neither can hide
    // a fault in the other.
    for (std::string var : {"NO_PROXY", "no_proxy"}) {
      // The same proxy serves both schemes, so the result depends on the exemption alone: "" when
      // the host is exempt, the proxy otherwise.
      auto t =
          withEnv({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {var, c.noProxy}});
      EXPECT_EQ(ProxyFor(t, c.url), c.exempt ? "" : "http://p:1") << var;
    }
  }
}

TEST(Client, SendsRequestsThroughTheProxy) {
  std::mutex mu;
  std::string head;
  RawServer proxy([&](RawConn& c) {
    auto h = c.readHead();
    {
      std::lock_guard lk(mu);
      head = h;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  Client viaProxy(withEnv({{"HTTP_PROXY", proxy.url()}}));
  // Names under .invalid are reserved and never resolve, so an answer proves that the proxy was
  // contacted and the client did not look up the name itself.
  auto r = viaProxy.Get(Context(), "http://store.invalid/p/x.json");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(body(*r), "proxied");
  EXPECT_EQ(r->Proxy, "127.0.0.1:" + std::to_string(proxy.port()));
  {
    std::lock_guard lk(mu);
    // A proxy for plain HTTP gets the whole URL in the request line, not just the path as a server
    // would.
    EXPECT_TRUE(head.starts_with("GET http://store.invalid/p/x.json HTTP/1.1\r\n")) << head;
  }

  // NO_PROXY sends the request direct: the name does not resolve.
  for (std::string noProxy : {"other.example,.invalid", "store.invalid:80"}) {
    // The first list matches by domain suffix, the second by name and port: the URL names no port,
    // so the 80 of http is compared.
    Client exempt(withEnv({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", noProxy}}));
    auto d = exempt.Get(Context(), "http://store.invalid/p/x.json");
    ASSERT_FALSE(d);
    EXPECT_EQ(
        d.error().text(),
        "GET \"http://store.invalid/p/x.json\": dial tcp: lookup store.invalid: no such host");
  }
  // Neither exempt client came near the proxy; the one connection is that of the first request.
  EXPECT_EQ(proxy.connections(), 1);
  // An entry for another port leaves the proxy in place.
  Client otherPort(withEnv({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "store.invalid:8080"}}));
  auto o = otherPort.Get(Context(), "http://store.invalid/p/x.json");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(body(*o), "proxied");
  // Another client with a pool of its own, hence a second connection to the proxy.
  EXPECT_EQ(proxy.connections(), 2);
}

// A proxy that fails is named as the proxy, never as the server behind it,
// and its password never shows.
TEST(Client, FailuresThroughAProxyNameTheProxy) {
  int closedPort;
  {
    // Started only to learn a port number. When the scope ends the server is gone, and a
    // connection to its port is refused.
    RawServer gone(answer(""));
    closedPort = gone.port();
  }
  std::string dead = "127.0.0.1:" + std::to_string(closedPort);
  auto refuseTunnel = [](std::string answer) {
    // Answers only a CONNECT request, which is how a client asks a proxy for a tunnel to an https
    // server. Anything else ends without an answer.
    return [answer](RawConn& c) {
      if (c.readHead().starts_with("CONNECT ")) c.write(answer);
    };
  };
  RawServer forbids(refuseTunnel("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  RawServer wantsPassword(
      refuseTunnel("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                   "realm=\"p\"\r\nContent-Length: 0\r\n\r\n"));
  auto hp = [](RawServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };

  struct Case {
    std::string name, proxy, url, want;
  };
  // The proxies are written in several ways: with user and password, without a scheme, and without
  // a port, where 1080 is filled in. The wanted texts show the bare host and port in each case.
  std::vector<Case> cases = {
      {"proxy refuses connections", "http://user:secret@" + dead, "http://store.invalid/x",
       "GET \"http://store.invalid/x\" via proxy " + dead +
           ": the proxy could not be reached: dial tcp " + dead + ": connect: connection refused"},
      {"proxy refuses, https store", dead, "https://store.invalid/x",
       "GET \"https://store.invalid/x\" via proxy " + dead +
           ": the proxy could not be reached: dial tcp " + dead + ": connect: connection refused"},
      {"proxy's name does not resolve", "proxy.invalid", "http://store.invalid/x",
       "GET \"http://store.invalid/x\" via proxy proxy.invalid:1080: the proxy could not be "
       "reached: lookup proxy.invalid: no such host"},
      {"proxy forbids the tunnel", forbids.url(), "https://store.invalid/x",
       "GET \"https://store.invalid/x\" via proxy " + hp(forbids) + ": 403 Forbidden"},
      {"proxy wants a password", wantsPassword.url(), "https://store.invalid/x",
       "GET \"https://store.invalid/x\" via proxy " + hp(wantsPassword) +
           ": 407 Proxy Authentication Required: the proxy wants a user name and password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables name the case's proxy, so the scheme of the URL decides only whether a tunnel
    // is needed.
    Client client(withEnv({{"HTTP_PROXY", c.proxy}, {"HTTPS_PROXY", c.proxy}}));
    auto r = client.Get(Context(), c.url);
    ASSERT_FALSE(r);
    // The whole text is compared, not a part of it, so a password from the proxy's URL could not
    // slip in unnoticed.
    EXPECT_EQ(r.error().text(), c.want);
    // A refused tunnel counts as unreachable just like a refused connection: the server behind the
    // proxy was not reached either way.
    EXPECT_TRUE(is(r.error(), ErrUnreachable));
    // The server was never asked: no status of its own.
    EXPECT_EQ(as<HTTPStatus>(r.error()), nullptr);
  }
}

// Uses a URL with a token in its query, and a name that stands in for it in the message.
TEST(Client, FailuresUseTheCallersNameForTheRequest) {
  int port;
  {
    RawServer gone(answer(""));
    port = gone.port();
  }
  Client client;
  Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(port) + "/game/x.json?token=secret";
  req.Name = "game/x.json from the store";
  auto r = client.Do(Context(), req);
  ASSERT_FALSE(r);
  // Equality with the full text also proves that neither the URL nor its token appears beside the
  // caller's name.
  EXPECT_EQ(r.error().text(), "GET game/x.json from the store: dial tcp 127.0.0.1:" +
                                  std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(is(r.error(), ErrUnreachable));

  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // Do takes the request by value, so the first call left `req` intact. This time it fails on the
  // ended context before the URL is even parsed, and still uses the name.
  auto c = client.Do(ctx, req);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "GET game/x.json from the store: context canceled");
}

TEST(Client, TransportErrorsNameTheRequest) {
  int port;
  {
    RawServer gone(answer(""));
    port = gone.port();
  }
  Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = client.Get(Context(), url);
  ASSERT_FALSE(r);
  // Without a Name, the quoted URL takes its place after the method.
  EXPECT_EQ(r.error().text(), "GET \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                  ": connect: connection refused");

  // The scheme is checked in Do right after the URL is parsed, so this fails without an attempt to
  // connect.
  auto scheme = client.Get(Context(), "ftp://127.0.0.1/x");
  ASSERT_FALSE(scheme);
  EXPECT_NE(scheme.error().text().find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

// Callers decide by a failure's kind, never by its words: each failure
// carries exactly the identity that fits it, whatever its text says.
TEST(Client, FailuresCarryTheirKind) {
  // None means that the failure carries none of the four identities checked at the end, not that
  // there was no failure.
  enum Kind { None, Unreachable, TimedOutKind, TLS, Lost };
  RawServer silent([](RawConn& c) {
    c.readHead();
    c.wait(30s);
  });
  // Speaks plain HTTP at once, to a client that expects a TLS handshake.
  // Read as a TLS record, "HTTP/" announces 20527 bytes; some TLS stacks
  // wait for all of them before they look at the record, so the answer is
  // longer than that.
  RawServer plain([](RawConn& c) {
    // The first five bytes are taken for a record header whose last two give the length: 'P' is 80
    // and '/' is 47, so 80 * 256 + 47 = 20527. The 24000 bytes of body exceed that by themselves.
    c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 24000\r\n\r\n" + std::string(24000, 'x'));
    c.wait(5s);
  });
  RawServer stalls([](RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    c.wait(30s);
  });
  // Takes the request and returns without writing, so the connection closes before any answer.
  RawServer empty([](RawConn& c) { c.readHead(); });
  // Each answers and then closes the connection.
  auto once = [](std::string wire) {
    return [wire](RawConn& c) {
      c.readHead();
      c.write(wire);
    };
  };
  RawServer cutShort(once("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"));
  // The chunk announces 10 bytes (hex a) and four arrive, as in the case with a declared length
  // above.
  RawServer cutChunked(once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123"));
  int closedPort;
  {
    RawServer gone(answer(""));
    closedPort = gone.port();
  }
  // Short limits let the silent and stalling servers fail within 200 ms instead of the default 15
  // to 30 s.
  Transport quick;
  quick.ResponseHeaderTimeout = 200ms;
  quick.TLSHandshakeTimeout = 200ms;
  quick.StallTimeout = 200ms;
  Client client(quick);
  Client lostProxy(withEnv({{"HTTP_PROXY", "http://proxy.invalid:3128"}}));
  Client deadProxy(withEnv({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closedPort)}}));

  struct Case {
    std::string name;
    // The failure is produced only when its case runs, and the function may create a client or
    // context that lives just for that call.
    std::function<Error()> fail;
    Kind want;
  };
  // Collects the failure wherever it occurs, in the request or later in the body. A request that
  // succeeds throughout yields a marker error that the loop below rejects.
  auto get = [](Client& c, const Context& ctx, const std::string& url) -> Error {
    auto r = c.Get(ctx, url);
    if (!r) return r.error();
    auto b = ReadAll(*r->Body);
    return b ? Error("no failure") : b.error();
  };
  std::string tlsSilent = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  std::string tlsPlain = "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  // The functions refer to the servers and clients above by reference, so those have to be
  // declared first and outlive the table.
  std::vector<Case> cases{
      {"connection refused",
       [&] { return get(client, Context(), "http://127.0.0.1:" + std::to_string(closedPort)); },
       Unreachable},
      {"name does not resolve", [&] { return get(client, Context(), "http://store.invalid/x"); },
       Unreachable},
      {"proxy name does not resolve",
       [&] { return get(lostProxy, Context(), "http://store.invalid/x"); }, Unreachable},
      {"proxy refuses", [&] { return get(deadProxy, Context(), "http://store.invalid/x"); },
       Unreachable},
      {"no response headers", [&] { return get(client, Context(), silent.url() + "/x"); },
       TimedOutKind},
      {"TLS handshake never ends", [&] { return get(client, Context(), tlsSilent); }, TimedOutKind},
      {"body stalls", [&] { return get(client, Context(), stalls.url() + "/x"); }, TimedOutKind},
      {"caller's deadline passes",
       [&] {
         // A client with default limits: its own wait for header fields is 30 s, so the caller's
         // 200 ms deadline is certain to be the one that ends the request.
         Client patient;
         auto [ctx, cancel] = withTimeout(Context(), 200ms);
         return get(patient, ctx, silent.url() + "/x");
       },
       TimedOutKind},
      // A handshake time-out of its own: the refusal comes at once, but a
      // loaded machine may take longer than the quick client's 200 ms to
      // read and judge the answer (seen under Wine).
      {"not TLS on the other end",
       [&] {
         Transport patient = quick;
         patient.TLSHandshakeTimeout = 20s;
         Client c(patient);
         return get(c, Context(), tlsPlain);
       },
       TLS},
      {"caller cancels",
       [&] {
         auto [ctx, cancel] = withCancel(Context());
         cancel();
         return get(client, ctx, silent.url() + "/x");
       },
       None},
      {"unsupported scheme", [&] { return get(client, Context(), "ftp://127.0.0.1/x"); }, None},
      {"closed without an answer", [&] { return get(client, Context(), empty.url() + "/x"); },
       Lost},
      {"body cut short", [&] { return get(client, Context(), cutShort.url() + "/x"); }, Lost},
      {"chunked body cut", [&] { return get(client, Context(), cutChunked.url() + "/x"); }, Lost},
  };
  for (const auto& c : cases) {
    Error e = c.fail();
    EXPECT_NE(e.text(), "no failure") << c.name;
    // Each of the four checks works both ways: the wanted identity must be present and the other
    // three absent, so a failure with two kinds is caught as well.
    EXPECT_EQ(is(e, ErrUnreachable), c.want == Unreachable) << c.name << ": " << e.text();
    EXPECT_EQ(is(e, TimedOut), c.want == TimedOutKind) << c.name << ": " << e.text();
    EXPECT_EQ(is(e, ErrTLS), c.want == TLS) << c.name << ": " << e.text();
    EXPECT_EQ(is(e, ErrConnectionLost), c.want == Lost) << c.name << ": " << e.text();
  }
}

TEST(BytesBody, ReadsItsBytesThenEnds) {
  auto b = BytesBody(Bytes{'a', 'b', 'c'});
  auto all = ReadAll(*b);
  ASSERT_TRUE(all);
  EXPECT_EQ(text(*all), "abc");
  uint8_t x[1];
  // A read past the end gives zero again and not an error; only a closed or broken body would
  // fail.
  EXPECT_EQ(*b->read(x), 0u);
}

TEST(ReadAll, StopsAtItsLimitWithoutHoldingTheExcess) {
  struct Case {
    size_t size, limit;
    bool ok;
  };
  // The pairs sit on the boundary: a body exactly as long as the limit passes, one byte more
  // fails, and a limit of 0 still accepts an empty body.
  for (auto c : std::vector<Case>{{0, 0, true},
                                  {10, 10, true},
                                  {11, 10, false},
                                  {200'000, 200'000, true},
                                  {200'001, 200'000, false},
                                  {5, SIZE_MAX, true}}) {
    auto data = vorn::testing::patternBytes(c.size);
    auto s = BytesBody(Bytes(data.begin(), data.end()));
    auto b = ReadAll(*s, c.limit);
    EXPECT_EQ(b.has_value(), c.ok) << c.size << " of at most " << c.limit;
    if (b) {
      // A successful read must return the full contents, not merely stay within the limit.
      EXPECT_EQ(text(*b), data);
    } else {
      EXPECT_TRUE(b.error().same(ErrTooLarge)) << b.error().text();
    }
  }

  // An endless body fails once it passes the limit, having read little more.
  struct Endless final : ReadCloser {
    size_t served = 0;
    // Fills whatever buffer it is given and never reports an end, so `served` is the sum of the
    // buffer sizes ReadAll asked for.
    Result<size_t> read(std::span<uint8_t> buf) override {
      std::fill(buf.begin(), buf.end(), uint8_t{'x'});
      served += buf.size();
      return buf.size();
    }
    void close() override {}
  } endless;
  auto b = ReadAll(endless, 100'000);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().same(ErrTooLarge));
  // One byte beyond the limit is needed to know that it was passed, and no more may be asked for.
  // ReadAll therefore has to shrink its last buffer to fit.
  EXPECT_LE(endless.served, 100'001u);
}

TEST(Client, StalledBodiesFailWhileSlowReadersDoNot) {
  Transport t;
  t.StallTimeout = 400ms;
  // The client fails a body when fewer than 64 bytes arrive during 400 ms of waiting.
  t.StallBytes = 64;
  Client client(t);
  struct Case {
    std::string name;
    RawServer::Handler serve;
  };
  std::vector<Case> stalls{
      {"silence after the headers",
       [](RawConn& c) {
         c.readHead();
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
         c.wait(60s);
       }},
      {"one byte at a time",
       [](RawConn& c) {
         c.readHead();
         if (!c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
         // One chunk of a single byte every 50 ms makes about eight bytes in 400 ms, far below the
         // 64 required. The loop ends when the client hangs up or the handler's wait is cut short.
         while (c.write("1\r\nx\r\n") && !c.wait(50ms)) {
         }
       }},
  };
  for (auto& c : stalls) {
    RawServer srv(c.serve);
    auto start = Clock::now();
    auto r = client.Get(Context(), srv.url() + "/x");
    // The header fields arrive in both cases, so the request succeeds and the stall belongs to the
    // body.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto b = ReadAll(*r->Body);
    ASSERT_FALSE(b) << c.name;
    EXPECT_NE(b.error().text().find("stalled"), std::string::npos) << b.error().text();
    EXPECT_NE(b.error().text().find(srv.url() + "/x"), std::string::npos) << b.error().text();
    EXPECT_LT(Clock::now() - start, 20s) << c.name;  // the server would go on for a minute
  }

  // Time the reader spends away from the body is not a stall: the whole body
  // came at once and waits in the connection.
  std::string whole(4000, 'y');
  // With the default Transport values for everything but the stall limits, the client reads 4000
  // bytes in pieces of at most 100.
  RawServer fast(answer("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + whole));
  auto r = client.Get(Context(), fast.url() + "/x");
  ASSERT_TRUE(r) << r.error().text();
  std::string got;
  uint8_t buf[100];
  for (;;) {
    auto n = r->Body->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
    // Each pause is 800 ms, twice the stall time-out. Were it counted as waiting for the server,
    // the next read would fail.
    if (got.size() == 100 || got.size() == 2000) std::this_thread::sleep_for(t.StallTimeout * 2);
  }
  EXPECT_EQ(got, whole);
}
