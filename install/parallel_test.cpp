#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "install/run.h"
#include "tests/support/support.h"

using namespace vorn;
using namespace vorn::install;
using namespace std::chrono_literals;

TEST(Parallel, RunsEveryIndexOnce) {
  for (int workers : {1, 3, 64}) {
    std::mutex mu;
    std::multiset<size_t> seen;
    std::atomic<int> running{0}, peak{0};
    auto st = parallel(Context::background(), workers, 40, [&](size_t i) -> Status {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(100us);
      --running;
      std::lock_guard lk(mu);
      seen.insert(i);
      return {};
    });
    ASSERT_TRUE(st);
    ASSERT_EQ(seen.size(), 40u);
    for (size_t i = 0; i < 40; i++) EXPECT_EQ(seen.count(i), 1u) << i;
    EXPECT_LE(peak.load(), std::min(workers, 40));
  }
  int calls = 0;
  EXPECT_TRUE(parallel(Context::background(), 4, 0, [&](size_t) -> Status {
    calls++;
    return {};
  }));
  EXPECT_TRUE(parallel(Context::background(), 0, 5, [&](size_t) -> Status {
    calls++;
    return {};
  }));
  EXPECT_EQ(calls, 0);
}

TEST(Parallel, FirstFailureStopsFurtherItems) {
  std::atomic<int> started{0};
  auto st = parallel(Context::background(), 1, 10, [&](size_t i) -> Status {
    started++;
    if (i == 3) return fail("item 3 broke");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "item 3 broke");
  EXPECT_EQ(started.load(), 4);

  // With several tasks, items already running finish; only one error wins.
  std::atomic<int> finished{0};
  st = parallel(Context::background(), 4, 100, [&](size_t i) -> Status {
    if (i < 4) {
      std::this_thread::sleep_for(20ms);
      finished++;
      return fail("slow item failed");
    }
    finished++;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "slow item failed");
  EXPECT_LT(finished.load(), 100);
}

TEST(Parallel, CallerCancellationEndsIt) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> started{0};
  auto st = parallel(ctx, 2, 1000, [&](size_t i) -> Status {
    started++;
    if (i == 5) cancel();
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), Canceled));
  EXPECT_LT(started.load(), 1000);

  // A failing item cancels only the pool's own token, never the caller's.
  auto [outer, stop] = withCancel(Context::background());
  EXPECT_FALSE(parallel(outer, 2, 4, [](size_t) -> Status { return fail("x"); }));
  EXPECT_FALSE(outer.done());
  stop();
}

TEST(RemovedFiles, CountsPathsTheTargetLacksLetterCaseAside) {
  manifest::Manifest prev, next;
  prev.Files = {{"Data/Map.bin", 0, false, {}}, {"old.txt", 0, false, {}}, {"keep", 0, false, {}}};
  next.Files = {{"data/map.bin", 0, false, {}}, {"keep", 0, false, {}}, {"new", 0, false, {}}};
  EXPECT_EQ(removedFiles(&prev, next), 1);
  EXPECT_EQ(removedFiles(nullptr, next), 0);
  EXPECT_EQ(removedFiles(&next, prev), 1);  // "new"
  auto dropped = droppedFiles(&prev, next);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], &prev.Files[1]);
  EXPECT_TRUE(droppedFiles(&next, next).empty());

  // Many paths, in an order unlike the target's: exactly those the target
  // lacks, in the previous build's order.
  manifest::Manifest before, after;
  for (int i = 0; i < 1000; i++) after.Files.push_back({"f/" + std::to_string(i), 0, false, {}});
  for (int i = 999; i >= 0; i--) {
    before.Files.push_back({(i % 3 ? "F/" : "g/") + std::to_string(i), 0, false, {}});
  }
  std::vector<std::string> want, got;
  for (int i = 999; i >= 0; i--) {
    if (i % 3 == 0) want.push_back("g/" + std::to_string(i));
  }
  for (const manifest::File* f : droppedFiles(&before, after)) got.push_back(f->Path);
  EXPECT_EQ(got, want);
}

TEST(VerifyChunks, FlagsEachChunkAndCountsWhatWasRead) {
  vorn::testing::TempDir tmp;
  std::string a(100, 'a'), b(50, 'b'), c(70, 'c');
  manifest::Manifest m;
  m.Chunker = {16, 64, 128};
  m.Chunks = {{manifest::Sum(asBytes(a)), 100, 0, 0, 100, 0},
              {manifest::Sum(asBytes(b)), 50, 0, 0, 50, 0},
              {manifest::Sum(asBytes(c)), 70, 0, 0, 70, 0}};
  manifest::File f{"f", 270, false, {0, 1, 2, 1}};
  Bytes buf(128);
  std::atomic<int64_t> counter{0};

  EXPECT_FALSE(verifyChunks(tmp / "missing", m, f, &counter, buf));
  vorn::testing::writeFile(tmp / "short", a + b + c);
  EXPECT_FALSE(verifyChunks(tmp / "short", m, f, &counter, buf));
  EXPECT_EQ(counter.load(), 0);

  std::string bad = b;
  bad[10] = 'x';
  vorn::testing::writeFile(tmp / "f", a + b + c + bad);
  auto flags = verifyChunks(tmp / "f", m, f, &counter, buf);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (Flags{1, 1, 1, 0}));
  EXPECT_EQ(counter.load(), 270);  // the bad chunk counts too

  manifest::File empty{"e", 0, false, {}};
  vorn::testing::writeFile(tmp / "e", "");
  flags = verifyChunks(tmp / "e", m, empty, nullptr, buf);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->empty());
}

// The reader hashes any run of chunks through a buffer of any size: chunks
// that span reads, reads that span chunks, a range that starts mid-file.
TEST(ChunkReader, HashesARangeThroughAnyBuffer) {
  vorn::testing::TempDir tmp;
  std::string a(100, 'a'), b(50, 'b'), c(4099, 'c');
  manifest::Manifest m;
  m.Chunker = {16, 64, 8192};
  m.Chunks = {{manifest::Sum(asBytes(a)), 100, 0, 0, 100, 0},
              {manifest::Sum(asBytes(b)), 50, 0, 0, 50, 0},
              {manifest::Sum(asBytes(c)), 4099, 0, 0, 4099, 0}};
  manifest::File f{"f", 100 + 50 + 4099 + 50 + 4099 + 100, false, {0, 1, 2, 1, 2, 0}};
  std::string bad = c;
  bad[4098] = 'x';  // the last byte of the fifth chunk
  vorn::testing::writeFile(tmp / "f", a + b + c + b + bad + a);
  auto fh = platform::File::open(tmp / "f", platform::OpenMode::Read);
  ASSERT_TRUE(fh);

  struct Case {
    size_t k0, k1;
    int64_t off;
    Flags want;
  } cases[] = {
      {0, 6, 0, {1, 1, 1, 1, 0, 1}},
      {2, 5, 150, {0, 0, 1, 1, 0, 0}},
      {5, 6, 100 + 50 + 4099 + 50 + 4099, {0, 0, 0, 0, 0, 1}},
      {3, 3, 4249, {0, 0, 0, 0, 0, 0}},
  };
  for (size_t bufSize : {1, 7, 100, 4096, 5000, 1 << 20}) {
    Bytes buf(bufSize);
    ChunkReader reader(buf);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "buffer " << bufSize << " chunks " << c.k0 << "-" << c.k1);
      Flags flags(f.Chunks.size(), 0);
      std::atomic<int64_t> counter{0};
      EXPECT_TRUE(reader.hash(*fh, m, f, c.k0, c.k1, c.off, flags, &counter));
      EXPECT_EQ(flags, c.want);
      int64_t read = 0;
      for (size_t k = c.k0; k < c.k1; k++) read += m.Chunks[f.Chunks[k]].Size;
      EXPECT_EQ(counter.load(), read);
    }
    // A range beyond the end of the file: false, and the reader is fit for
    // the next range.
    Flags flags(f.Chunks.size(), 0);
    EXPECT_FALSE(reader.hash(*fh, m, f, 4, 6, 4300, flags, nullptr));
    EXPECT_EQ(flags[5], 0);
    EXPECT_TRUE(reader.hash(*fh, m, f, 0, 2, 0, flags, nullptr));
    EXPECT_EQ(flags[0] + flags[1], 2);
  }
}

TEST(NeedTable, KeepsEachChunksPlacesInOrderAndDropsThemAsTheyAreFilled) {
  needTable need;
  // Added as a plan adds them: file by file, so one chunk's places come
  // between other chunks'.
  need.add(7, {0, 0});
  need.add(3, {0, 100});
  need.add(7, {1, 50});
  need.add(9, {2, 0});
  need.add(7, {2, 10});
  need.seal();

  auto places = [](std::span<const place> ps) {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (const place& p : ps) out.emplace_back(p.t, p.off);
    return out;
  };
  using P = std::vector<std::pair<uint32_t, int64_t>>;
  EXPECT_EQ(need.size(), 3u);
  EXPECT_EQ(places(need.at(7)), (P{{0, 0}, {1, 50}, {2, 10}}));
  EXPECT_EQ(places(need.at(3)), (P{{0, 100}}));
  EXPECT_TRUE(need.at(4).empty());
  EXPECT_TRUE(need.at(100).empty());

  std::vector<uint32_t> chunks;
  for (const auto& [idx, ps] : need) chunks.push_back(idx);
  EXPECT_EQ(chunks, (std::vector<uint32_t>{3, 7, 9}));

  // Filling the middle place of a chunk keeps the others where they were.
  EXPECT_EQ(need.eraseIf(7, [](const place& p) { return p.t == 1; }), 2u);
  EXPECT_EQ(places(need.at(7)), (P{{0, 0}, {2, 10}}));
  EXPECT_EQ(need.size(), 3u);
  // A chunk with nothing left is gone, also from the iteration, and erasing
  // it again or erasing one never added changes nothing.
  need.erase(3);
  need.erase(3);
  need.erase(5);
  EXPECT_TRUE(need.at(3).empty());
  EXPECT_EQ(need.size(), 2u);
  chunks.clear();
  for (const auto& [idx, ps] : need) {
    chunks.push_back(idx);
    EXPECT_FALSE(ps.empty());
  }
  EXPECT_EQ(chunks, (std::vector<uint32_t>{7, 9}));
  need.erase(7);
  need.erase(9);
  EXPECT_TRUE(need.empty());
  EXPECT_EQ(need.begin(), need.end());
}

// Writers of many files at once, with room for one idle handle so that files
// close and open again between their writes: each file is prepared exactly
// once, before any byte reaches it, and a file marked prepared never is.
TEST(StagedHandles, PreparesEachFileOnceBeforeItsFirstWrite) {
  vorn::testing::TempDir tmp;
  constexpr uint32_t kFiles = 12;
  constexpr int64_t kPiece = 64, kPieces = 40;
  auto pathOf = [&](uint32_t t) { return tmp / fmt::format("f{}", t); };
  // A leftover longer than the file: only preparing cuts it back.
  vorn::testing::writeFile(pathOf(3), std::string(kPiece * kPieces + 500, 'z'));
  // Prepared already (as staging does for files complete beforehand): its
  // preparation would mark it.
  vorn::testing::writeFile(pathOf(5), "");

  std::vector<std::atomic<int>> prepared(kFiles);
  std::atomic<int> early{0};
  stagedHandles h;
  h.init(std::vector<int64_t>(kFiles, kPiece * kPieces), pathOf, false, 1,
         [&](uint32_t t, const platform::File& f) -> Status {
           prepared[t]++;
           if (t == 5) VORN_TRY(f.writeAt(asBytes("prepared"), 0));
           return f.truncate(kPiece * kPieces);
         });
  h.prepared(5);

  std::atomic<size_t> next{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 6; w++) {
    writers.emplace_back([&] {
      for (size_t i = next++; i < kFiles * kPieces; i = next++) {
        auto t = static_cast<uint32_t>(i % kFiles);
        int64_t off = static_cast<int64_t>(i / kFiles) * kPiece;
        std::string bytes(kPiece, static_cast<char>('a' + t));
        auto st = h.with(t, kPiece, [&](const platform::File& f) -> Status {
          if (t != 5 && prepared[t].load() != 1) early++;
          return f.writeAt(asBytes(bytes), off);
        });
        EXPECT_TRUE(st) << st.error().text();
      }
    });
  }
  writers.clear();

  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(h.openCount(), 0u);  // every file complete, so closed
  for (uint32_t t = 0; t < kFiles; t++) {
    EXPECT_EQ(prepared[t].load(), t == 5 ? 0 : 1) << t;
    EXPECT_EQ(std::string(asText(*platform::readFile(pathOf(t)))),
              std::string(kPiece * kPieces, static_cast<char>('a' + t)))
        << t;
  }
}

TEST(EarlyFlush, FlushesWhenEnoughIsWrittenAndKeepsTheFirstFailure) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto waitFor = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return calls >= n; });
  };
  earlyFlush ef;
  ef.start(
      [&]() -> Status {
        std::lock_guard lk(mu);
        calls++;
        cv.notify_all();
        if (calls == 2) return fail("the disk is gone");
        return {};
      },
      100);

  // Below the mark nothing is due; crossing it wakes the flusher.
  ef.wrote(60);
  ef.wrote(39);
  ef.wrote(1);
  ASSERT_TRUE(waitFor(1)) << "no flush after 100 bytes";
  // Written by many threads at once, with a flush under way: the marks
  // crossed meanwhile are not lost.
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; w++) {
      writers.emplace_back([&] {
        for (int i = 0; i < 50; i++) ef.wrote(1);
      });
    }
  }
  ASSERT_TRUE(waitFor(2)) << "no flush after 200 more bytes";

  // The failed flush was the last: the flusher ends, and its failure stays
  // for the caller, however often it asks.
  ef.wrote(1000);
  auto st = ef.stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the disk is gone");
  EXPECT_FALSE(ef.stop());
  std::lock_guard lk(mu);
  EXPECT_EQ(calls, 2);
}

TEST(EarlyFlush, StopsWithoutFlushingWhatIsBelowTheMark) {
  std::atomic<int> calls{0};
  earlyFlush ef;
  ef.start(
      [&]() -> Status {
        calls++;
        return {};
      },
      1 << 20);
  ef.wrote(1000);
  EXPECT_TRUE(ef.stop());
  EXPECT_EQ(calls.load(), 0);  // the flush before the swap covers it
  earlyFlush never;            // not started: counting alone, stop succeeds
  never.wrote(1 << 30);
  EXPECT_TRUE(never.stop());
}
