#include <fmt/format.h>

#include "install/install.h"
#include "install/run.h"

namespace vorn::install {

const Error ErrNoBuild = Error::sentinel("the channel has no build for this platform");

vorn::Result<Target> Resolve(const Context& ctx, store::Source& src, std::string_view product,
                             std::string_view channel, uint64_t minSeq, std::string_view platform,
                             const std::vector<manifest::PublicKey>& keys) {
  return resolveKnowing(ctx, src, product, channel, minSeq, platform, keys, nullptr, {});
}

vorn::Result<Target> resolveKnowing(const Context& ctx, store::Source& src,
                                    std::string_view product, std::string_view channel,
                                    uint64_t minSeq, std::string_view platform,
                                    const std::vector<manifest::PublicKey>& keys,
                                    std::shared_ptr<const manifest::Manifest> known,
                                    const manifest::Hash& knownHash) {
  auto data = src.Get(ctx, store::ChannelPath(product, channel), store::kMaxChannelBytes);
  if (!data) {
    if (is(data.error(), store::ErrNotFound)) {
      return fail(Error::wrapped(
          fmt::format("channel {}/{} does not exist on {}", product, channel, src.String()),
          store::ErrNoChannel));
    }
    return fail(data.error());
  }
  auto ch = VORN_TRY(manifest::OpenChannel(*data, keys));
  if (ch.Product != product || ch.Name != channel) {
    return fail(
        fmt::format("channel file is for {}/{}, not {}/{}", ch.Product, ch.Name, product, channel));
  }
  if (ch.Seq < minSeq) {
    return fail(fmt::format("channel {} went back from sequence {} to {} (stale mirror or replay)",
                            channel, minSeq, ch.Seq));
  }
  auto it = ch.Builds.find(std::string(platform));
  if (it == ch.Builds.end()) {
    return fail(Error::wrapped(fmt::format("channel {} has no build for {}", channel, platform),
                               ErrNoBuild));
  }
  const manifest::Entry& entry = it->second;
  auto raw = src.Get(ctx, store::ManifestPath(product, entry.Manifest), store::kMaxManifestBytes);
  if (!raw) {
    return fail(Error::wrapped(
        fmt::format("manifest {}: {}", entry.Manifest.String(), raw.error().text()), raw.error()));
  }
  // The build already installed is not decoded a second time: its bytes
  // hash to the same name, so they are the same manifest.
  std::shared_ptr<const manifest::Manifest> m;
  if (known && knownHash == entry.Manifest && manifest::Sum(*raw) == entry.Manifest) {
    m = std::move(known);
  } else {
    m = std::make_shared<const manifest::Manifest>(
        VORN_TRY(manifest::Decode(*raw, entry.Manifest)));
  }
  if (m->Product != product || m->Platform != platform) {
    return fail(fmt::format("manifest is for {}/{}", m->Product, m->Platform));
  }
  Target t;
  t.Entry = entry;
  t.Channel = std::make_shared<const manifest::Channel>(std::move(ch));
  t.Manifest = std::move(m);
  TargetAccess::raw(t) = std::move(*raw);
  return t;
}

}  // namespace vorn::install
