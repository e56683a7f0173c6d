#include "launcher/brand.h"

#include "base/json.h"

namespace vorn::launcher {

// Found by json::get's list reader through argument-dependent lookup.
Status get(const json::Json& v, ChannelInfo& c) {
  VORN_TRY(json::expectObject(v, "a channel"));
  VORN_TRY(json::field(v, "id", c.ID));
  VORN_TRY(json::field(v, "name", c.Name));
  VORN_TRY(json::field(v, "desc", c.Desc));
  VORN_TRY(json::field(v, "ent", c.Ent));
  return {};
}

Status get(const json::Json& v, Link& l) {
  VORN_TRY(json::expectObject(v, "a link"));
  VORN_TRY(json::field(v, "name", l.Name));
  VORN_TRY(json::field(v, "url", l.URL));
  return {};
}

Status get(const json::Json& v, LauncherDist& d) {
  VORN_TRY(json::expectObject(v, "the launcher record"));
  VORN_TRY(json::field(v, "product", d.Product));
  VORN_TRY(json::field(v, "channel", d.Channel));
  VORN_TRY(json::field(v, "exe", d.Exe));
  return {};
}

Result<Brand> decodeBrand(std::string_view text) {
  auto j = VORN_TRY(json::parse(text));
  VORN_TRY(json::expectObject(j, "a brand"));
  Brand b;
  VORN_TRY(json::field(j, "product", b.Product));
  VORN_TRY(json::field(j, "name", b.Name));
  VORN_TRY(json::field(j, "tagline", b.Tagline));
  VORN_TRY(json::field(j, "publisher", b.Publisher));
  VORN_TRY(json::field(j, "source", b.Source));
  VORN_TRY(json::field(j, "api", b.API));
  VORN_TRY(json::field(j, "accountRequired", b.AccountRequired));
  VORN_TRY(json::field(j, "keys", b.Keys));
  VORN_TRY(json::field(j, "platform", b.Platform));
  VORN_TRY(json::field(j, "channels", b.Channels));
  VORN_TRY(json::field(j, "defaultChannel", b.DefaultChannel));
  VORN_TRY(json::field(j, "newsFeed", b.NewsFeed));
  VORN_TRY(json::field(j, "website", b.Website));
  VORN_TRY(json::field(j, "links", b.Links));
  VORN_TRY(json::field(j, "backgrounds", b.Backgrounds));
  VORN_TRY(json::field(j, "launcher", b.Launcher));
  VORN_TRY(json::field(j, "folder", b.Folder));
  return b;
}

Result<Brand> loadBrand(const FileTree& files) {
  auto text = VORN_TRY(files.readFile(kBrandPath));
  auto b = decodeBrand(text);
  if (!b) return fail(wrap(b.error(), "brand: "));
  return b;
}

bool hasChannel(const Brand& b, std::string_view id) {
  for (const auto& c : b.Channels) {
    if (c.ID == id) return true;
  }
  return false;
}

}  // namespace vorn::launcher
