// The HTTP server under the shells' loopback ports (the browser shell's page
// and bridge, the single-instance hand-over): httplib's server, with each
// connection taken in hand from its accept on.
//
// - A connection from another user's program, or from off the loopback, is
//   closed before a byte of it is read (the peer's socket is looked up in the
//   system's table of connections).
// - A request's headers must arrive whole, within a short time and a size
//   bound, before httplib reads them; connections that wait for their
//   headers (new ones and idle ones between requests) are few at any time:
//   past the bound the one waiting longest is closed. A flood of slow or
//   silent connections thus holds only a few of the request threads.
// - The request's own checks (key, Host, Origin) run in the pre-routing
//   handler, after the headers and before any body is read; a refusal
//   closes the connection after its answer (refuse below), so that the
//   body is never read.
//
// How: httplib hands each accepted socket to process_and_close_socket, a
// virtual member that a server class may replace (private, but overridable).
// This one makes the checks above and then lets httplib's own
// process_request (protected, there for such servers) read and answer each
// request, through a stream that first replays the header bytes already
// taken. Written against cpp-httplib 0.11.4, the version Debian 12 ships and
// scripts/windeps pins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/error.h"
#include "platform/platform.h"

namespace vorn::launcher::shell {

struct LoopbackLimits {
  // From a connection's start, or the end of its last answer, until the end
  // of a request's headers.
  std::chrono::milliseconds headerTime{3000};
  // A request line and headers longer than this close the connection.
  size_t maxHeaderBytes = 16 << 10;
  // Connections waiting for their headers at once.
  size_t maxWaiting = 64;
};

class LoopbackServer : public httplib::Server {
 public:
  using Limits = LoopbackLimits;
  // `name` goes into the log lines ("browser shell").
  explicit LoopbackServer(std::string name, Limits limits = {});

  // Listens on a free port of 127.0.0.1, with room for a burst of
  // connections before they are accepted; the port, or -1.
  int bindLoopback();

  // Whether the program at the other end of a connection may talk to this
  // server: platform::loopbackPeerIsThisUser unless a test sets another.
  std::function<Result<bool>(platform::SocketHandle)> peerCheck;

  // Answers `req` with `status` and a short text, and closes its connection
  // after that answer: nothing more of it is read. For the handlers, on the
  // request's own thread.
  static void refuse(const httplib::Request& req, httplib::Response& res, int status,
                     std::string_view why);
  // Makes the connection of `req` close after the answer being made.
  static void closeAfter(const httplib::Request& req);

  // Ends the listen loop without closing the listening socket under a
  // waiting select(), which under Wine can then wait for good: the loop wakes
  // at its idle interval and leaves once the socket is taken; the caller
  // closes the socket after that.
  socket_t takeSocket() {
    auto s = svr_sock_.exchange(INVALID_SOCKET);
    endWaiting();
    return s;
  }
  // Closes the connections waiting for a request (idle ones between a
  // page's requests among them) at once, and every one that would wait
  // from now on, so that the server's end does not wait for them.
  void endWaiting();

  struct Counts {
    uint64_t connections = 0;  // accepted
    uint64_t otherUser = 0;    // closed at once: another user's, or off the loopback
    uint64_t slow = 0;         // closed waiting for headers: too slow, too long or pushed out
  };
  Counts counts() const;

 private:
  struct Conn;
  bool process_and_close_socket(socket_t sock) override;
  void listWaiting(Conn& c);
  void unlistWaiting(Conn& c);

  std::string name_;
  Limits limits_;
  mutable std::mutex mu_;
  std::list<Conn*> waiting_;  // the longest waiting first
  Counts counts_;
  bool toldOtherUser_ = false;
  bool ending_ = false;
};

}  // namespace vorn::launcher::shell
