// The transport: one HookRecord per hooked channel.
#pragma once

#include <cstdint>

namespace prnfwd {

inline constexpr int kChannelCount = 64;

struct HookRecord {
  uint32_t state;       // 1 = ready, the only value ever stored
  uint32_t windowSize;  // the 16-bit window size
  uint8_t channel;
};
inline constexpr uint32_t kHookReady = 1;

// Indexed by channel number; null while the channel is not hooked.
extern HookRecord* g_hookRecordTable[kChannelCount];

// Allocates the channel's HookRecord into *slot. 0, or 1001 with the slot
// unchanged when the allocation fails.
uint32_t SetupTransport(uint8_t channel, uint16_t windowA, uint16_t windowB, HookRecord** slot);

// The window size of a ready HookRecord: the buffer size of a context opened
// on its channel. 0 for a missing record or one that is not ready.
uint16_t TransportWindowSize(const HookRecord* hookRecord);

// Frees every HookRecord and empties the table.
void FreeHookRecords();

// Restores the load-time table (tests only): FreeHookRecords.
void ResetTransportStateForTesting();

}  // namespace prnfwd
