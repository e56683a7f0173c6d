// libFuzzer entry over the account service's replies: any input is read as a
// sign-in reply and as a ticket reply. Nothing may crash or hang, and a reply
// that reads must read back the same after being written out again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "launcher/accounts/client.h"

using namespace vorn;
using namespace vorn::launcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)readTicket(in);  // only must not crash
  auto r = readLoginResult(in);
  if (!r) return 0;
  json::Ordered o;
  o["account"] = toJson(r->Account);
  o["refresh"] = r->Refresh;
  o["access"] = r->Access;
  o["accessExpires"] = r->AccessExpires.format();
  auto again = readLoginResult(json::compact(o));
  if (!again || again->Account != r->Account || again->Refresh != r->Refresh ||
      again->Access != r->Access ||
      again->AccessExpires.unixSeconds != r->AccessExpires.unixSeconds ||
      again->AccessExpires.nanos != r->AccessExpires.nanos) {
    std::fprintf(stderr, "property broken: a reply that reads does not read back the same\n");
    std::abort();
  }
  return 0;
}
