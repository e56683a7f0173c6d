// The least work a repair of a folder must do, and nothing else: read every
// regular file below DIR through a buffer of 256 KiB and hash it with SHA-256,
// on THREADS threads (default: every core), largest files first. No manifest,
// no per-chunk digests, no stamps, no checks; the repair benchmark sets its
// figure beside this one to show how much of the gap to `openssl speed` the
// reading itself costs on the machine at hand.
//
//   hash_floor DIR [THREADS]     prints "<files> files, <bytes> bytes"
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: hash_floor DIR [THREADS]\n");
    return 2;
  }
  int threads = argc == 3 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;

  struct entry {
    std::uintmax_t size;
    fs::path path;
  };
  std::vector<entry> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(argv[1], ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    files.push_back({it->file_size(), it->path()});
  }
  if (ec) {
    std::fprintf(stderr, "hash_floor: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const entry& a, const entry& b) { return a.size > b.size; });

  std::atomic<size_t> next{0};
  std::atomic<std::uintmax_t> total{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    constexpr size_t kBlock = size_t{256} << 10;
    auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (size_t i; (i = next++) < files.size();) {
      std::FILE* f = std::fopen(files[i].path.c_str(), "rb");
      if (!f) {
        failed = true;
        continue;
      }
      std::setvbuf(f, nullptr, _IONBF, 0);  // straight into buf, no second buffer
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      size_t n;
      while ((n = std::fread(buf.get(), 1, kBlock, f)) > 0) {
        EVP_DigestUpdate(ctx.get(), buf.get(), n);
        total += n;
      }
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &len);
      if (std::ferror(f)) failed = true;
      std::fclose(f);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::printf("%zu files, %ju bytes\n", files.size(), static_cast<std::uintmax_t>(total));
  if (failed) {
    std::fprintf(stderr, "hash_floor: some files could not be read\n");
    return 1;
  }
  return 0;
}
