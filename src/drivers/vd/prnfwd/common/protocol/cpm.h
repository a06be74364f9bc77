// Port contexts, command dispatch, the host-command handlers and the poll cycle.
#pragma once

#include <cstdint>

#include "transport/transport.h"

namespace prnfwd {

inline constexpr uint8_t kContextOpen = 1;
inline constexpr uint8_t kContextClosing = 2;

struct CpmContext {
  uint8_t state;             // kContextOpen or kContextClosing
  uint8_t portIndex;         // PortTable row: 0, 1, 4 or 5
  uint16_t uncreditedBytes;  // write-packet lengths taken in since the last credit
  uint16_t lastPortStatus;
  uint32_t bufferSize;       // 1 to 65535
  int32_t fillOffset;        // end of the buffered data
  int32_t drainOffset;       // next byte to write to the port
  uint8_t* buffer;           // bufferSize bytes, owned
};

// Indexed by channel number; null when no port is open on the channel.
extern CpmContext* g_cpmContextTable[kChannelCount];
// Bit n set while slot n of g_cpmContextTable holds a context, so that the poll
// pass goes from context to context instead of looking at every empty slot.
// Kept by the two places that change slots: CpmSrvOpen and CpmEndContext.
extern uint64_t g_cpmContextMask;
// Set by CpmSrvWrite when it stored data; read and cleared by the poll cycle.
extern uint32_t g_dataArrived;
// Poll pacing.
extern int32_t g_pollSkipLimit;
extern int32_t g_pollSkipCount;

inline constexpr uint8_t kNoPort = 255;

// Routes one host packet to its handler. The length when a handler ran, else 0.
uint32_t CpmWireDataReceive(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);

using CpmHandler = void (*)(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);
extern const CpmHandler CpmDispatchTable[8];
void CpmSrvOpen(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);
void CpmSrvClose(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);
void CpmSrvWrite(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);
void CpmSrvGetStatus(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);
void CpmSrvConnect(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);
void CpmSrvNoEnt(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);

uint8_t CpmChannelToPort(uint8_t channel);
uint16_t CpmMapPortResult(uint32_t lptOpenResult);

// One poll call: 1 when its pass sent a status update or wrote data, else 0.
uint32_t CpmPollAllPorts();
// Ends one channel's context at once, dropping its data.
void CpmFlush(uint8_t channel);
// Ends every context, dropping their data.
void CpmCloseAllContexts();

// Ends the channel's context: the port is closed (LptClose, or LptCancel when
// buffered data is dropped; the result is ignored), the slot cleared, the
// buffer and the record freed. Every path that ends a context goes through
// here. The channel must hold a context.
void CpmEndContext(uint8_t channel);

// Frees every context and restores pacing and flags (tests only).
void ResetCpmStateForTesting();

}  // namespace prnfwd
