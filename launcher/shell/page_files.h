// What every shell does alike with the page's requests.
#pragma once

#include <string>
#include <string_view>

namespace vorn::launcher::shell {

// The content type a page file is served with, by its name's ending.
std::string contentType(std::string_view path);

// A decoded request path the page may ask for: absolute from the page's
// root, in plain segments; nothing that climbs, names a drive, or means
// something else to a file system than to a URL.
bool plainPath(std::string_view p);

}  // namespace vorn::launcher::shell
