// Host status updates, window credit and the queue of items the engine could
// not take at once. The queue is a singly linked list from its oldest item;
// it is first in, first out across every channel, packets and credits mixed.
#include "protocol/deferred.h"

#include <cstring>

#include "abi/engine_abi.h"
#include "driver/driver.h"
#include "protocol/wire.h"
#include "trace/trace_messages.h"
#include "winapi.h"

namespace prnfwd {

using trace::ProtocolMsg;

DeferredReply* g_deferredQueue = nullptr;

namespace {

constexpr uint16_t kTryLater = static_cast<uint16_t>(abi::kTryLater);

void FreeItem(DeferredReply* item) {
  winapi::HANDLE heap = winapi::GetProcessHeap();
  winapi::HeapFree(heap, 0, item->data);
  winapi::HeapFree(heap, 0, item);
}

}  // namespace

uint16_t CpmHostStatusUpdate(uint8_t channel, uint16_t status) {
  PRNFWD_TRACE(kEntryExit, 12, ProtocolMsg::kHostStatusUpdateEntry, "CpmHostStatusUpdate", status, channel);
  uint8_t update[wire::kHostStatusUpdateSize];
  wire::BuildHostStatusUpdate(update, status);
  uint16_t r = CpmRVPWrite(update, channel, static_cast<uint16_t>(sizeof update));
  if (r == 0) return 0;
  if (r == kTryLater) {
    PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kHostStatusUpdateTryLater, "CpmHostStatusUpdate");
    return r;
  }
  PRNFWD_TRACE(kError, 9, ProtocolMsg::kHostStatusUpdateFailed, "CpmHostStatusUpdate", r);
  return r;
}

uint16_t CpmOpenWindow(uint8_t channel, uint16_t count) {
  // A credit never overtakes an item that is already waiting.
  if (g_deferredQueue != nullptr) {
    QueueDeferred(kDeferredCredit, nullptr, channel, count);
    return 0;
  }
  uint16_t r = CpmSendWindowCredit(channel, count);
  if (r == 0) return 0;
  if (r == kTryLater) {
    QueueDeferred(kDeferredCredit, nullptr, channel, count);
    return 0;
  }
  PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenWindowFailed, "CpmOpenWindow", r);
  return r;
}

uint32_t QueueDeferred(uint32_t type, const uint8_t* data, uint8_t channel, uint32_t length) {
  winapi::HANDLE heap = winapi::GetProcessHeap();
  auto* item = static_cast<DeferredReply*>(winapi::HeapAlloc(heap, 0, sizeof(DeferredReply)));
  if (item == nullptr) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kQueueNoMemory, "QueueDeferred", type, length, channel);
    return 0;
  }
  item->data = nullptr;
  if (type == kDeferredPacket && data != nullptr) {
    // The caller's packet storage is short-lived: the item keeps its own copy.
    auto* copy = static_cast<uint8_t*>(winapi::HeapAlloc(heap, 0, length));
    if (copy == nullptr) {
      winapi::HeapFree(heap, 0, item);
      return 0;
    }
    std::memcpy(copy, data, length);
    item->data = copy;
  }
  item->type = static_cast<uint8_t>(type);
  item->channel = channel;
  item->length = length;
  item->next = nullptr;

  DeferredReply** link = &g_deferredQueue;
  while (*link != nullptr) link = &(*link)->next;
  *link = item;
  return 1;
}

void ProcessDeferred() {
  DeferredReply* head = g_deferredQueue;
  if (head == nullptr) return;
  const uint16_t length = static_cast<uint16_t>(head->length);
  switch (head->type) {
    case kDeferredPacket: {
      PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kDeferredSendPacket, "ProcessDeferred", head->channel);
      if (CpmRVPWrite(head->data, head->channel, length) != 0) return;
      break;
    }
    case kDeferredCredit: {
      // Straight to the engine: a refused credit stays where it is instead of
      // being queued a second time.
      PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kDeferredSendCredit, "ProcessDeferred", head->channel);
      if (CpmSendWindowCredit(head->channel, length) != 0) return;
      break;
    }
    default:
      PRNFWD_TRACE(kError, 9, ProtocolMsg::kDeferredUnknownType, "ProcessDeferred", head->type, head->channel);
      break;
  }
  PRNFWD_TRACE(kError, 9, ProtocolMsg::kDeferredRemoved, "ProcessDeferred", head->channel, head->type);
  g_deferredQueue = head->next;
  FreeItem(head);
}

void ResetDeferredStateForTesting() {
  while (g_deferredQueue != nullptr) {
    DeferredReply* item = g_deferredQueue;
    g_deferredQueue = item->next;
    FreeItem(item);
  }
}

}  // namespace prnfwd
