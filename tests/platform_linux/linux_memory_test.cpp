/*
 * Checks the Win32-style heap and local memory calls: zeroed blocks, empty requests, freeing null,
 * and the refusal of flags and heap handles that are not supported.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "api/winapi.h"

namespace {

using namespace winapi;

bool AllZero(const void* block, std::size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(block);
  for (std::size_t i = 0; i < bytes; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(LinuxMemory, ZeroedBlocksFromHeapAndLocalMemory) {
  constexpr std::size_t kBytes = 4096;
  void* heapBlock = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kBytes);
  ASSERT_NE(heapBlock, nullptr);
  EXPECT_TRUE(AllZero(heapBlock, kBytes));
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, heapBlock));

  void* localBlock = LocalAlloc(LPTR, kBytes);
  ASSERT_NE(localBlock, nullptr);
  EXPECT_TRUE(AllZero(localBlock, kBytes));
  // LocalFree reports success by returning null, the reverse of HeapFree, whose success is a true
  // result.
  EXPECT_EQ(LocalFree(localBlock), nullptr);

  // A zero-byte request is a block of its own, freed like any other.
  void* empty = HeapAlloc(GetProcessHeap(), 0, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, empty));

  // Freeing null succeeds in both families, so cleanup code need not test for it.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(LinuxMemory, RefusesWhatItDoesNotSupport) {
  constexpr DWORD kHeapGenerateExceptions = 0x4;
  constexpr UINT kLmemMoveable = 0x2;

  SetLastError(ERROR_SUCCESS);
  // An unsupported flag fails the call; ignoring it would hand back a block without the behaviour
  // asked for.
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), kHeapGenerateExceptions, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(LocalAlloc(kLmemMoveable, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  int notAHeap = 0;
  SetLastError(ERROR_SUCCESS);
  // The heap argument is checked, so an arbitrary address is not accepted in place of the process
  // heap.
  EXPECT_EQ(HeapAlloc(&notAHeap, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
