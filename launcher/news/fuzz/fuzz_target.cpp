// libFuzzer entry: every input is read as an RSS feed whose items become what
// the page shows, as a post page searched for its picture, as text with HTML
// references, and as a byte range asked of a stored picture. Nothing may
// crash or hang, and what reaches the page must keep the properties below.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/news/news.h"

using namespace vorn;
using namespace vorn::launcher::news;

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool valid(std::string_view s) {
  return validUtf8(s) == s;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void checkItem(const FeedItem& f) {
  NewsItem it = makeItem(f);
  for (const std::string* s : {&it.Title, &it.URL, &it.Date, &it.Summary}) {
    if (!valid(*s)) broken("not UTF-8", *s);
  }
  // Shown to the page as JSON: must serialise.
  try {
    (void)toJson(it).dump();
  } catch (const std::exception& e) {
    broken("JSON", e.what());
  }
  size_t n = codePoints(it.Summary);
  if (n > kSummaryMax + 1) broken("summary too long", it.Summary);
  if (n == kSummaryMax + 1 && !it.Summary.ends_with("\u2026")) broken("cut without …", it.Summary);
  if (it.Date != validUtf8(f.pubDate) && it.Date.size() > 11) broken("date", it.Date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto feed = readFeed(in)) {
    for (const auto& f : *feed) checkItem(f);
  }
  // The same text as each field of one item.
  checkItem(FeedItem{std::string(in), std::string(in), std::string(in), std::string(in)});

  std::string picture = findPicture(in);
  if (!valid(picture)) broken("picture not UTF-8", picture);
  if (!picture.empty() && in.find("og:image") == std::string_view::npos) {
    broken("picture without og:image", picture);
  }
  std::string name = storedName(in);
  if (name.size() < 24 || name.find_first_of("/\\:") != std::string::npos) broken("name", name);

  std::string decoded = decodeEntities(in);
  if (in.find('&') == std::string_view::npos && decoded != in) broken("decoded without &", decoded);

  launcher::shell::AssetRequest req;
  req.header.Set("Range", std::string(in.substr(0, 64)));
  std::string body(in.substr(std::min<size_t>(in.size(), 64)));
  auto res = serveBytes(req, "x.png", body);
  if (res.status != 200 && res.status != 206 && res.status != 416) broken("status", res.body);
  if (res.status != 416 && res.body.size() > body.size()) broken("range body", res.body);
  if (res.status == 200 && res.body != body) broken("whole body", res.body);

  // A picture's type: one of the kept ones, and only for bytes that begin
  // like one.
  std::string_view ext = pictureExtension(in);
  if (!ext.empty() && ext != ".webp" && ext != ".png" && ext != ".jpg" && ext != ".gif" &&
      ext != ".avif") {
    broken("picture type", std::string(ext));
  }
  if (!ext.empty() && in.size() < 3) broken("picture type of a few bytes", std::string(in));
  return 0;
}
