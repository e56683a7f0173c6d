// The development service's news: an RSS feed, its post pages and their
// pictures, made from a folder a publisher edits while the service runs.
//
// The folder holds "posts.json" and the pictures below "img/":
//   {"title": "Devlog", "posts": [
//     {"slug": "winter", "title": "Winter update", "date": "2026-10-16T09:30:00+02:00",
//      "summary": "<p>HTML of the feed's description</p>", "body": "<p>HTML of the page</p>",
//      "image": "winter.png"}]}
// Posts appear in the feed in this order. "date" in RFC 3339 becomes the
// feed's RFC 1123 date with a numeric zone; any other text is sent as it is.
// "image" names a file in "img/" or is a whole address; without it the post
// page has no picture. Addresses in the feed and pages are built from the
// request's Host, so the folder works on any port.
#pragma once

#include <filesystem>

#include <httplib.h>

namespace vorn::devserver {

// Serves the RSS feed at "/feed.xml", its post pages and pictures from `dir`.
void addFeedRoutes(httplib::Server& srv, const std::filesystem::path& dir);

}  // namespace vorn::devserver
