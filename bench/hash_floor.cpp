// The least work a repair of a folder must do, and nothing else: read every
// regular file below DIR through a buffer of 256 KiB and hash it with SHA-256,
// on THREADS threads (default: every core), largest files first. No manifest,
// no per-chunk digests, no stamps, no checks; the repair benchmark sets its
// figure beside this one to show how much of the gap to `openssl speed` the
// reading itself costs on the machine at hand.
//
//   hash_floor DIR [THREADS]     prints "<files> files, <bytes> bytes"
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct entry {
  std::uintmax_t size;
  std::string path;
};
std::vector<entry> files;

int add(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) {
    files.push_back({static_cast<std::uintmax_t>(st->st_size), path});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: hash_floor DIR [THREADS]\n");
    return 2;
  }
  int threads = argc == 3 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;

  struct stat top {};
  if (stat(argv[1], &top) != 0 || !S_ISDIR(top.st_mode)) {
    std::fprintf(stderr, "hash_floor: %s: not a folder\n", argv[1]);
    return 1;
  }
  // nftw hands over each file's size with its path, from one lstat.
  if (nftw(argv[1], add, 64, FTW_PHYS) != 0) {
    std::fprintf(stderr, "hash_floor: %s: cannot walk it\n", argv[1]);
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
      int fd = ::open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed = true;
        continue;
      }
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      ssize_t n;
      while ((n = ::read(fd, buf.get(), kBlock)) > 0) {
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
        total += static_cast<std::uintmax_t>(n);
      }
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &len);
      if (n < 0) failed = true;
      ::close(fd);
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
