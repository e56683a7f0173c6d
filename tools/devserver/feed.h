// The development service's news feed routes.
#pragma once

#include <filesystem>

#include <httplib.h>

namespace vorn::devserver {
// Serves the RSS feed at "/feed.xml", its post pages and pictures from `dir`.
void addFeedRoutes(httplib::Server& srv, const std::filesystem::path& dir);
}  // namespace vorn::devserver
