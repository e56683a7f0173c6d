/*
 * Finds a MIME type by binary search in a fixed table keyed by lower-case extension, dot included.
 * An unknown extension gives an empty view, and the views returned refer to static text, so
 * callers may keep them.
 */
#include "base/mime.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/text.h"

namespace vorn {

namespace {

// Sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kTypes = {{
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};
// The binary search needs this order, so an entry added in the wrong place stops the build.
static_assert(std::ranges::is_sorted(kTypes, {},
                                     &std::pair<std::string_view, std::string_view>::first));

}  // namespace

std::string_view mimeType(std::string_view name) {
  // Folders are not split off: "dir.png/file" gives ".png/file", which is not in the table.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = asciiLower(name.substr(dot));
  auto it = std::ranges::lower_bound(kTypes, std::string_view(ext), {},
                                     &std::pair<std::string_view, std::string_view>::first);
  // lower_bound gives the first entry not less than ext, so equality must still be checked: ".gz"
  // lands on ".htm" and yields nothing.
  return it != kTypes.end() && it->first == ext ? it->second : "";
}

}  // namespace vorn
