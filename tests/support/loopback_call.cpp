// A call to a running launcher's loopback port, as its page or a second
// launch makes it, for scripts that drive a launcher from outside
// (scripts/test-windows): the port and the key come from the launcher's
// instance file, so that the key is on no command line; the request comes
// from a program of this system (under Wine a Wine process, whose user the
// launcher can tell: a Linux program's it cannot, and refuses).
//
// loopback_call INSTANCE_FILE PATH [BODY]
//
// POSTs BODY (default "[]") as JSON to http://127.0.0.1:PORT/PATH with the
// key, prints the answer's body and ends with 0 for a 2xx answer, else 1.
#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace vorn;
  std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  if (args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr, "usage: loopback_call INSTANCE_FILE PATH [BODY]\n");
    return 2;
  }
  auto data = platform::readFile(platform::pathFromUtf8(args[0]));
  if (!data) {
    std::fprintf(stderr, "loopback_call: %s\n", data.error().text().c_str());
    return 1;
  }
  auto inst = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (!inst.is_object() || !inst.contains("port") || !inst.contains("key")) {
    std::fprintf(stderr, "loopback_call: no port and key in %s\n", args[0].c_str());
    return 1;
  }
  httplib::Client cli("127.0.0.1", inst.value("port", 0));
  cli.set_connection_timeout(5);
  cli.set_read_timeout(20);
  std::string path = args[1].starts_with("/") ? args[1] : "/" + args[1];
  httplib::Headers h{{"X-Vorn-Key", inst.value("key", "")}};
  auto r = cli.Post(path, h, args.size() == 3 ? args[2] : "[]", "application/json");
  if (!r) {
    std::fprintf(stderr, "loopback_call: %s\n", httplib::to_string(r.error()).c_str());
    return 1;
  }
  std::fwrite(r->body.data(), 1, r->body.size(), stdout);
  return r->status >= 200 && r->status < 300 ? 0 : 1;
}
