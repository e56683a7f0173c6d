// Page requests that no embedded file answers, and their answers: what a
// shell hands to the launcher's fallback handler (the news pictures) and
// sends back to the page.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "net/http.h"

namespace vorn::launcher::shell {

// A request for a page file that no embedded file answers.
struct AssetRequest {
  std::string method;
  std::string path;     // starts with "/"; the query, if any, follows it
  net::Headers header;  // such as "Range"
  Context ctx;          // ends when the page gives up the request; never, when it cannot
};
struct AssetResponse {
  int status = 404;
  std::string contentType;
  net::Headers header;  // besides the content type and length, which the shell sets
  std::string body;
};
using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

}  // namespace vorn::launcher::shell
