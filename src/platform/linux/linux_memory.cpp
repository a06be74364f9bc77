// The process heap and local memory, both over the C allocator.
//
// There is one heap: GetProcessHeap hands out the address of a private marker
// and HeapAlloc/HeapFree refuse any other heap handle. Zero-byte requests get
// a valid block of their own, as they do on Win32.
#include <cstdlib>

#include "linux/linux_errors.h"

namespace winapi {

namespace {

char g_processHeapMarker;

void* AllocateBlock(SIZE_T bytes, bool zeroed) {
  const SIZE_T n = bytes == 0 ? 1 : bytes;
  void* block = zeroed ? std::calloc(1, n) : std::malloc(n);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

}  // namespace

HANDLE GetProcessHeap() { return &g_processHeapMarker; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((flags & ~HEAP_ZERO_MEMORY) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return AllocateBlock(bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::free(block);
  return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // LMEM_FIXED is 0: a fixed block is the only kind there is.
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return AllocateBlock(bytes, (flags & LMEM_ZEROINIT) != 0);
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

}  // namespace winapi
