// The one place where an error becomes the sentence a player reads. The
// words the sentences were first chosen by stay as a second way in, for
// failures that reach here without their kind (a text from another program,
// an older layer); what failed decides first.
#include "launcher/app.h"

#include "install/install.h"
#include "manifest/channel.h"
#include "net/http.h"
#include "store/store.h"

namespace vorn::launcher {

std::string friendly(const Error& err) {
  const std::string& t = err.text();
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (is(err, net::ErrUnreachable) || is(err, TimedOut) || has("no such host") ||
      has("connectex") || has("dial tcp") || has("timeout")) {
    return "The update server cannot be reached. Check your connection.";
  }
  if (is(err, manifest::ErrBadSignature) || has("signature")) {
    return "The update server sent data that is not signed by us. Nothing was installed.";
  }
  // By the status the server answered, never by digits in the text: error
  // texts carry hashes, and those hold "401" often enough.
  if (const auto* st = as<net::HTTPStatus>(err)) {
    if (st->Code == 401) return "Please sign in again.";
    if (st->Code == 403) return "Your account has no access to this channel.";
  }
  if (is(err, store::ErrNoChannel)) return "This channel is not available yet.";
  return t;
}

}  // namespace vorn::launcher
