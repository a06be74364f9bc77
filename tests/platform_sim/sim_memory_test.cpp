// Heap and local memory: failure at the n-th allocation and block accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

using namespace winapi;
using sim::AllocKind;

// Checks the simulator's heap and local allocators: scripted failures, zeroing, refused arguments
// and the count of live blocks. Both families share the failure script, which can be aimed at one
// kind or at either, but their attempts and live blocks are counted apart. A test scripts its
// failures first, allocates, and compares the counts before and after freeing. The fixture resets
// script and counts before each test.
class SimMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

TEST_F(SimMemoryTest, FailAllocationAtCountsTheChosenKind) {
  // Each case runs the allocation sequence "HLHLHL" (H = HeapAlloc, L =
  // LocalAlloc) and names the one attempt that must fail.
  struct Case {
    int n;
    AllocKind kind;
    int failing;  // index into the sequence, -1 for none
  };
  // The count runs over attempts of the chosen kind. The third LocalAlloc in "HLHLHL" is at index
  // 5 and the second HeapAlloc at index 2; a fourth HeapAlloc never comes, so nothing fails, and n
  // = 0 also means no failure.
  const Case cases[] = {
      {1, AllocKind::kAny, 0},  {4, AllocKind::kAny, 3},   {1, AllocKind::kLocal, 1},
      {3, AllocKind::kLocal, 5}, {2, AllocKind::kHeap, 2}, {4, AllocKind::kHeap, -1},
      {0, AllocKind::kAny, -1},
  };
  const char sequence[] = "HLHLHL";
  for (const Case& c : cases) {
    // The fixture resets once per test, but the cases share one test, so counts and script must be
    // cleared here for n to start from the first attempt.
    sim::Reset();
    sim::FailAllocationAt(c.n, c.kind);
    std::vector<void*> heap;
    std::vector<void*> local;
    for (int i = 0; sequence[i] != '\0'; ++i) {
      // Clearing the error ties the code checked below to this attempt and not to an earlier one.
      SetLastError(0);
      void* block = sequence[i] == 'H' ? HeapAlloc(GetProcessHeap(), 0, 8) : LocalAlloc(LPTR, 8);
      SCOPED_TRACE("n=" + std::to_string(c.n) + " attempt " + std::to_string(i));
      if (i == c.failing) {
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
      } else {
        EXPECT_NE(block, nullptr);
        (sequence[i] == 'H' ? heap : local).push_back(block);
      }
    }
    // Attempts are counted whether or not they succeed, so both totals stay 3, while the live
    // counts leave out the failed attempt.
    EXPECT_EQ(sim::HeapAllocCount(), 3);
    EXPECT_EQ(sim::LocalAllocCount(), 3);
    EXPECT_EQ(sim::LiveHeapBlocks(), heap.size());
    EXPECT_EQ(sim::LiveLocalBlocks(), local.size());
    // Success looks different in the two families: HeapFree returns TRUE, LocalFree returns null.
    for (void* block : heap) EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    for (void* block : local) EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(sim::LiveHeapBlocks(), 0u);
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  }
}

TEST_F(SimMemoryTest, FailAllAllocationsHitsOnlyItsKind) {
  sim::FailAllAllocations(AllocKind::kLocal);
  // Asking twice shows that this failure persists, unlike FailAllocationAt, which fails one
  // attempt.
  EXPECT_EQ(LocalAlloc(LMEM_FIXED, 1), nullptr);
  EXPECT_EQ(LocalAlloc(LMEM_FIXED, 1), nullptr);
  void* block = HeapAlloc(GetProcessHeap(), 0, 1);
  ASSERT_NE(block, nullptr);
  HeapFree(GetProcessHeap(), 0, block);
}

TEST_F(SimMemoryTest, ZeroingFlagsAndRefusedFlags) {
  auto* zeroed = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
  // LPTR includes the zero-fill flag, so this block must come back cleared just as the
  // HEAP_ZERO_MEMORY one does.
  auto* local = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(zeroed, nullptr);
  ASSERT_NE(local, nullptr);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(zeroed[i], 0);
    EXPECT_EQ(local[i], 0);
  }
  void* empty = HeapAlloc(GetProcessHeap(), 0, 0);
  EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";

  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0x1, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LocalAlloc(0x2 /* moveable */, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  int otherHeap;
  EXPECT_EQ(HeapAlloc(&otherHeap, 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The two are the zeroed block and the empty one; the refused calls added nothing and the local
  // block is counted separately.
  EXPECT_EQ(sim::LiveHeapBlocks(), 2u);

  // Freeing null is accepted by both families and reports success.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  HeapFree(GetProcessHeap(), 0, zeroed);
  HeapFree(GetProcessHeap(), 0, empty);
  LocalFree(local);
}

TEST_F(SimMemoryTest, AFailedFreeKeepsTheBlockLive) {
  void* block = LocalAlloc(LMEM_FIXED, 4);
  sim::FailNext("LocalFree", ERROR_INVALID_HANDLE);
  // LocalFree signals failure by handing the same pointer back, so the caller still owns the
  // block.
  EXPECT_EQ(LocalFree(block), block);
  EXPECT_EQ(sim::LiveLocalBlocks(), 1u);
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
}

TEST_F(SimMemoryTest, ABlockKeptAcrossResetIsNotLiveButMayBeFreed) {
  void* kept = HeapAlloc(GetProcessHeap(), 0, 16);
  sim::Reset();
  EXPECT_EQ(sim::LiveHeapBlocks(), 0u);
  void* fresh = HeapAlloc(GetProcessHeap(), 0, 16);
  // The block from before the reset can be freed without an abort, and doing so must not lower the
  // count, which still covers the fresh block.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, kept));
  EXPECT_EQ(sim::LiveHeapBlocks(), 1u);
  HeapFree(GetProcessHeap(), 0, fresh);
}

using SimMemoryDeathTest = SimMemoryTest;

// EXPECT_DEATH runs its statement in a child process, so an abort there leaves this process's
// blocks and counts untouched. The pattern is matched against what the child printed to stderr,
// which must name the offending call.
TEST_F(SimMemoryDeathTest, BadFreesAbortNamingTheCall) {
  EXPECT_DEATH(
      {
        void* block = HeapAlloc(GetProcessHeap(), 0, 8);
        HeapFree(GetProcessHeap(), 0, block);
        HeapFree(GetProcessHeap(), 0, block);
      },
      "HeapFree.*not a live block");
  // The block is live but belongs to the other family, so the message names its origin instead of
  // calling it dead.
  EXPECT_DEATH(
      {
        void* block = LocalAlloc(LMEM_FIXED, 8);
        HeapFree(GetProcessHeap(), 0, block);
      },
      "HeapFree.*from LocalAlloc");
  EXPECT_DEATH(
      {
        static int notABlock;
        LocalFree(&notABlock);
      },
      "LocalFree.*not a live block");
}

}  // namespace
