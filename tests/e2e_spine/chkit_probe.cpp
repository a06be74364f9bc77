// libchkit.so for the tests: records InitChKit and DeinitChKit.
#include "chkit_probe.h"

namespace {
ChKitProbeCalls g_calls = {};
}

// The counts add up while the arguments are overwritten by each call. Nothing resets either, so a
// test sees totals since the library was loaded.
extern "C" uint32_t InitChKit(void* engTable, uint64_t value40) {
  ++g_calls.init;
  g_calls.engTable = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(engTable));
  g_calls.value40 = value40;
  return 0;
}

extern "C" uint32_t DeinitChKit() {
  ++g_calls.deinit;
  return 0;
}

extern "C" ChKitProbeCalls* ChKitProbeCallsGet() { return &g_calls; }
