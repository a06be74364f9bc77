// The process heap and local memory, counted block by block.
//
// Every block is a separate C allocation so that AddressSanitizer sees overruns
// and use after free. Blocks that are not asked to be zeroed are filled with a
// pattern, as a caller must not expect fresh memory to be zero.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/sim_world.h"

namespace sim {
namespace detail {
namespace {

constexpr unsigned char kFreshPattern = 0xA5;

// Only the address of this byte matters: GetProcessHeap returns it as the heap handle, and
// HeapAlloc and HeapFree compare against it.
char g_processHeap;

// Stops the process rather than returning an error, so a bad free shows up at the very call that
// made it.
[[noreturn]] void BadFree(const char* function, const void* block, const char* why) {
  std::fprintf(stderr, "sim: %s(%p): %s\n", function, block, why);
  std::abort();
}

// True when this attempt of `kind` is to fail.
bool AllocationFaultDue(World& world, AllocKind kind) {
  // The fail-all flags are looked at first, so an attempt they fail does not use up a step of the
  // countdown.
  if (kind == AllocKind::kHeap ? world.failAllHeap : world.failAllLocal) return true;
  if (world.allocFaultCountdown <= 0) return false;
  if (world.allocFaultKind != AllocKind::kAny && world.allocFaultKind != kind) return false;
  // Only matching attempts count down. With a countdown of 3, two attempts take it to 2 and 1 and
  // go on, the third takes it to 0 and fails. At 0 the check above lets later attempts through.
  return --world.allocFaultCountdown == 0;
}

void* Allocate(Call& call, AllocKind kind, std::size_t bytes, bool zeroed) {
  // The attempt is counted before it can fail, so heapAllocs and localAllocs include failed
  // attempts, while the live counts further down cover successes only.
  World& world = call.world();
  (kind == AllocKind::kHeap ? world.heapAllocs : world.localAllocs) += 1;
  winapi::DWORD code;
  if (call.Fails(&code)) return nullptr;
  if (AllocationFaultDue(world, kind)) return call.Refuse(winapi::ERROR_NOT_ENOUGH_MEMORY, nullptr);
  // A request for zero bytes still takes one byte from the C heap, so success gives a real,
  // distinct pointer that can be freed. The recorded size stays the 0 that was asked for.
  const std::size_t n = bytes == 0 ? 1 : bytes;
  void* block = zeroed ? std::calloc(1, n) : std::malloc(n);
  if (block == nullptr) return call.Refuse(winapi::ERROR_NOT_ENOUGH_MEMORY, nullptr);
  if (!zeroed) std::memset(block, kFreshPattern, n);
  // The epoch is stored with the block so that Release can tell whether a Reset came between
  // allocation and free.
  world.blocks[block] = Block{kind, bytes, world.epoch};
  (kind == AllocKind::kHeap ? world.liveHeap : world.liveLocal) += 1;
  call.Succeeded();
  return block;
}

// Frees a live block of `kind`; aborts on anything else.
void Release(Call& call, AllocKind kind, void* block) {
  World& world = call.world();
  auto it = world.blocks.find(block);
  // Released blocks leave the table, so a second free of the same address ends here unless that
  // address has been handed out again.
  if (it == world.blocks.end()) BadFree(call.function(), block, "not a live block (double free or foreign pointer)");
  if (it->second.kind != kind)
    BadFree(call.function(), block, kind == AllocKind::kHeap ? "block is from LocalAlloc" : "block is from HeapAlloc");
  // A block from before the last Reset is still freed properly, but it does not lower the live
  // count, which would otherwise lose a block of the current epoch.
  if (it->second.epoch == world.epoch) (kind == AllocKind::kHeap ? world.liveHeap : world.liveLocal) -= 1;
  world.blocks.erase(it);
  std::free(block);
}

}  // namespace
}  // namespace detail

void FailAllocationAt(int n, AllocKind kind) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Counting starts with the next matching attempt: 1 fails that one, 2 the one after it. Zero or
  // a negative number disarms the countdown.
  world.allocFaultCountdown = n > 0 ? n : 0;
  world.allocFaultKind = kind;
}

void FailAllAllocations(AllocKind kind) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Each test excludes only the opposite kind, so kAny passes both and sets both flags. They hold
  // until cleared, for instance by ClearFaults.
  if (kind != AllocKind::kLocal) world.failAllHeap = true;
  if (kind != AllocKind::kHeap) world.failAllLocal = true;
}

std::size_t LiveHeapBlocks() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  return world.liveHeap;
}

std::size_t LiveLocalBlocks() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  return world.liveLocal;
}

int HeapAllocCount() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  return world.heapAllocs;
}

int LocalAllocCount() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  return world.localAllocs;
}

}  // namespace sim

namespace winapi {

using sim::AllocKind;
using sim::detail::Call;

HANDLE GetProcessHeap() { return &sim::detail::g_processHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  Call call("HeapAlloc", std::to_string(bytes));
  // The two refusals here return before Allocate, which does the counting otherwise, so each adds
  // the attempt itself. Every HeapAlloc call is thus counted exactly once.
  if (heap != GetProcessHeap()) {
    call.world().heapAllocs += 1;
    return call.Refuse(ERROR_INVALID_HANDLE, nullptr);
  }
  if ((flags & ~HEAP_ZERO_MEMORY) != 0) {
    call.world().heapAllocs += 1;
    return call.Refuse(ERROR_INVALID_PARAMETER, nullptr);
  }
  return sim::detail::Allocate(call, AllocKind::kHeap, bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  Call call("HeapFree", "");
  if (heap != GetProcessHeap()) return call.Refuse(ERROR_INVALID_HANDLE, FALSE);
  if (flags != 0) return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  DWORD code;
  if (call.Fails(&code)) return FALSE;
  // Freeing null succeeds and does nothing. It must not reach Release, which would find no such
  // block and abort.
  if (block != nullptr) sim::detail::Release(call, AllocKind::kHeap, block);
  call.Succeeded();
  return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  Call call("LocalAlloc", std::to_string(bytes));
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    call.world().localAllocs += 1;
    return call.Refuse(ERROR_INVALID_PARAMETER, nullptr);
  }
  return sim::detail::Allocate(call, AllocKind::kLocal, bytes, (flags & LMEM_ZEROINIT) != 0);
}

HLOCAL LocalFree(HLOCAL block) {
  Call call("LocalFree", "");
  DWORD code;
  // LocalFree reports failure by handing the block back and success by returning null. After a
  // scripted failure the block is still live and the caller still owns it.
  if (call.Fails(&code)) return block;
  if (block != nullptr) sim::detail::Release(call, AllocKind::kLocal, block);
  call.Succeeded();
  return nullptr;
}

}  // namespace winapi
