// Sending to the host: host status updates, window credit, and the deferred
// queue that holds what the engine cannot take at the moment.
// (CpmRVPWrite and CpmSendWindowCredit are in driver/driver.h.)
#pragma once

#include <cstdint>

namespace prnfwd {

inline constexpr uint8_t kDeferredPacket = 1;
inline constexpr uint8_t kDeferredCredit = 2;

struct DeferredReply {
  DeferredReply* next;  // younger item; null at the tail
  uint8_t type;         // kDeferredPacket or kDeferredCredit
  uint8_t* data;        // the item's own packet copy; null for a credit
  uint8_t channel;
  uint32_t length;      // packet length or credit count
};

// The oldest waiting item; null when the queue is empty.
extern DeferredReply* g_deferredQueue;

// Sends a host status update (0xC7) now; never queues. 0 sent, 1016 not now,
// else the failure.
uint16_t CpmHostStatusUpdate(uint8_t channel, uint16_t status);
// Returns `count` bytes of credit for the channel: at once, or queued behind
// waiting items (or on 1016). 0 when sent or queued; else the failure result.
uint16_t CpmOpenWindow(uint8_t channel, uint16_t count);
// Appends an item (type 1 copies `length` bytes of `data`). 1 queued, 0 when
// memory ran out.
uint32_t QueueDeferred(uint32_t type, const uint8_t* data, uint8_t channel, uint32_t length);
// Offers the head item once; removes it when the engine takes it.
void ProcessDeferred();

// Frees every waiting item (tests only).
void ResetDeferredStateForTesting();

}  // namespace prnfwd
