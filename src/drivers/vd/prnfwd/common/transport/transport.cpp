// The transport: one HookRecord per hooked channel, holding the channel's
// window size for the contexts opened on it.
#include "transport/transport.h"

#include "abi/engine_abi.h"
#include "trace/trace_messages.h"
#include "winapi.h"

namespace prnfwd {

using trace::TransportMsg;

HookRecord* g_hookRecordTable[kChannelCount] = {};

uint32_t SetupTransport(uint8_t channel, uint16_t windowA, uint16_t windowB, HookRecord** slot) {
  PRNFWD_TRACE(kInfo, 9, TransportMsg::kSetupWindows, "SetupTransport", windowA, windowB);
  winapi::HANDLE heap = winapi::GetProcessHeap();
  auto* record = static_cast<HookRecord*>(winapi::HeapAlloc(heap, winapi::HEAP_ZERO_MEMORY, sizeof(HookRecord)));
  if (record == nullptr) {
    PRNFWD_TRACE(kEntryExit, 12, TransportMsg::kSetupNoMemory, "SetupTransport", abi::kNoMemory);
    return abi::kNoMemory;  // the slot keeps what it held
  }
  record->windowSize = windowB;
  record->channel = channel;
  record->state = kHookReady;
  // A second open without a close in between finds the first open's record
  // still in the slot; it is freed here rather than lost.
  if (*slot != nullptr) winapi::HeapFree(heap, 0, *slot);
  *slot = record;
  PRNFWD_TRACE(kEntryExit, 12, TransportMsg::kSetupDone, "SetupTransport");
  return abi::kOk;
}

uint16_t TransportWindowSize(const HookRecord* hookRecord) {
  if (hookRecord == nullptr || hookRecord->state != kHookReady) return 0;
  return static_cast<uint16_t>(hookRecord->windowSize);
}

void FreeHookRecords() {
  winapi::HANDLE heap = winapi::GetProcessHeap();
  for (HookRecord*& slot : g_hookRecordTable) {
    if (slot == nullptr) continue;
    winapi::HeapFree(heap, 0, slot);
    slot = nullptr;
  }
}

void ResetTransportStateForTesting() { FreeHookRecords(); }

}  // namespace prnfwd
