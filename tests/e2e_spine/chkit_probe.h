// A stand-in for the channel SDK library, built as libchkit.so for the tests
// only. It counts the driver's calls so a test can read them back through
// ChKitProbeCallsGet() (looked up in the same loaded copy).
#pragma once

#include <cstdint>

struct ChKitProbeCalls {
  int init;
  int deinit;
  uint64_t engTable;  // InitChKit's first argument
  uint64_t value40;   // InitChKit's second argument
};

extern "C" {
using ChKitProbeCallsFn = ChKitProbeCalls* (*)();
// The library's exports.
__attribute__((visibility("default"))) uint32_t InitChKit(void* engTable, uint64_t value40);
__attribute__((visibility("default"))) uint32_t DeinitChKit();
__attribute__((visibility("default"))) ChKitProbeCalls* ChKitProbeCallsGet();
}
