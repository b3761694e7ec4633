// The row loop: every row exactly once, on the caller below the threshold and
// inside another loop, and still working in a child of fork().
#include "imaging/parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "imaging/ippi.h"
#include "tv_test.h"

namespace {

using tv::imaging::ForEachRow;
using tv::imaging::ForEachRowBlock;
using tv::imaging::kParallelBytes;

// Counts how often each row ran and on which threads.
struct RowTally {
  explicit RowTally(std::int64_t rows) : runs(static_cast<std::size_t>(rows)) {}
  void Run(std::int64_t y) {
    runs[static_cast<std::size_t>(y)].fetch_add(1);
    std::lock_guard lock(m);
    threads.insert(std::this_thread::get_id());
  }
  bool EachOnce() const {
    for (const auto& r : runs)
      if (r.load() != 1) return false;
    return true;
  }
  std::vector<std::atomic<int>> runs;
  std::mutex m;
  std::set<std::thread::id> threads;
};

struct LoopCase {
  const char* name;
  std::int64_t rows;
  std::int64_t rowBytes;
  bool inlineOnCaller;  // below the threshold: never leaves the calling thread
};

// Around the threshold, one row, rows that do not fill the last block, and more
// rows than blocks per thread.
const LoopCase kLoops[] = {
    {"NoRows", 0, 4096, true},
    {"OneHugeRow", 1, kParallelBytes * 4, true},
    {"JustBelowThreshold", kParallelBytes / 1024 - 1, 1024, true},
    {"AtThreshold", kParallelBytes / 1024, 1024, false},
    {"RaggedLastBlock", 1001, 4093, false},
    {"ManyShortRows", 100003, 16, false},
    {"FewLongRows", 3, kParallelBytes, false},
};

class RowLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RowLoop, RunsEveryRowOnce) {
  const LoopCase& c = GetParam();
  RowTally tally(c.rows);
  ForEachRow(c.rows, c.rowBytes, [&](std::int64_t y) { tally.Run(y); });
  EXPECT_TRUE(tally.EachOnce());
  if (c.inlineOnCaller && c.rows > 0) {
    EXPECT_EQ(tally.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowLoop, ::testing::ValuesIn(kLoops),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RowLoopBlocks, SlotsAreDistinctWhileRunningAndBelowTheCount) {
  const int slots = tv::imaging::ParallelSlots();
  std::vector<std::atomic<int>> busy(static_cast<std::size_t>(slots));
  std::atomic<bool> clash{false}, outside{false};
  ForEachRowBlock(4096, 4096, [&](std::int64_t, std::int64_t, int slot) {
    if (slot < 0 || slot >= slots) {
      outside = true;
      return;
    }
    if (busy[static_cast<std::size_t>(slot)].fetch_add(1) != 0) clash = true;
    std::this_thread::yield();
    busy[static_cast<std::size_t>(slot)].fetch_sub(1);
  });
  EXPECT_FALSE(outside);
  EXPECT_FALSE(clash);
}

TEST(RowLoopNesting, ALoopInsideARowRunsOnThatRowsThread) {
  constexpr std::int64_t kOuter = 64, kInner = 512;
  std::atomic<int> wrongThread{0};
  std::vector<std::atomic<int>> runs(kOuter * kInner);
  ForEachRow(kOuter, kParallelBytes, [&](std::int64_t y) {
    const auto me = std::this_thread::get_id();
    ForEachRow(kInner, kParallelBytes, [&](std::int64_t x) {
      if (std::this_thread::get_id() != me) ++wrongThread;
      runs[static_cast<std::size_t>(y * kInner + x)].fetch_add(1);
    });
  });
  EXPECT_EQ(wrongThread.load(), 0);
  for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(RowLoopConcurrency, LoopsFromSeveralThreadsAtOnceAllComplete) {
  constexpr int kCallers = 4;
  constexpr std::int64_t kRows = 20000;
  std::vector<std::unique_ptr<RowTally>> tallies;
  for (int i = 0; i < kCallers; ++i) tallies.push_back(std::make_unique<RowTally>(kRows));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        for (auto& r : tallies[static_cast<std::size_t>(i)]->runs) r = 0;
        ForEachRow(kRows, 64,
                   [&](std::int64_t y) { tallies[static_cast<std::size_t>(i)]->Run(y); });
        if (!tallies[static_cast<std::size_t>(i)]->EachOnce()) return;
      }
    });
  for (auto& t : callers) t.join();
  for (const auto& t : tallies) EXPECT_TRUE(t->EachOnce());
}

TEST(RowLoopThreads, OneThreadKeepsTheLoopOnTheCaller) {
  int saved = 0;
  ASSERT_EQ(ippGetNumThreads(&saved), ippStsNoErr);
  EXPECT_GE(saved, 1);
  EXPECT_EQ(ippSetNumThreads(0), ippStsBadArgErr);
  EXPECT_EQ(ippGetNumThreads(nullptr), ippStsNullPtrErr);
  ASSERT_EQ(ippSetNumThreads(1), ippStsNoErr);
  RowTally tally(4096);
  ForEachRow(4096, 4096, [&](std::int64_t y) { tally.Run(y); });
  ippSetNumThreads(saved);
  EXPECT_TRUE(tally.EachOnce());
  EXPECT_EQ(tally.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// A loop capped at two threads: the caller and at most one worker, the caller in
// slot 0 (where a saver writes what the other threads made).
TEST(RowLoopThreads, ACappedLoopUsesAtMostItsThreadsWithTheCallerInSlotZero) {
  RowTally tally(4096);
  std::atomic<bool> slotZeroElsewhere{false};
  const auto caller = std::this_thread::get_id();
  ForEachRowBlock(
      4096, 4096,
      [&](std::int64_t begin, std::int64_t end, int slot) {
        if (slot == 0 && std::this_thread::get_id() != caller) slotZeroElsewhere = true;
        for (std::int64_t y = begin; y < end; ++y) tally.Run(y);
        std::this_thread::yield();
      },
      2);
  EXPECT_TRUE(tally.EachOnce());
  EXPECT_LE(tally.threads.size(), 2u);
  EXPECT_FALSE(slotZeroElsewhere);
}

// Loops well above the threshold stay on the caller inside the scope, also after an
// inner scope has ended.
TEST(RowLoopThreads, InlineScopesKeepTheirThreadsLoopsOnTheCaller) {
  RowTally inner(4096), after(4096);
  {
    tv::imaging::InlineLoops outer;
    {
      tv::imaging::InlineLoops nested;
      ForEachRow(4096, 4096, [&](std::int64_t y) { inner.Run(y); });
    }
    ForEachRow(4096, 4096, [&](std::int64_t y) { after.Run(y); });
  }
  for (const RowTally* t : {&inner, &after}) {
    EXPECT_TRUE(t->EachOnce());
    EXPECT_EQ(t->threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

// The parent's workers do not exist in the child; the child's loops must neither
// wait for them nor lose their rows.
TEST(RowLoopFork, AChildOfForkRunsLoopsToTheEnd) {
  RowTally warm(4096);
  ForEachRow(4096, 4096, [&](std::int64_t y) { warm.Run(y); });
  ASSERT_TRUE(warm.EachOnce());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (int round = 0; round < 3 && ok; ++round) {
      RowTally t(4096);
      ForEachRow(4096, 4096, [&](std::int64_t y) { t.Run(y); });
      ok = t.EachOnce();
    }
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(tv::test::WaitChild(child), 0);
}

}  // namespace
