// Command dispatch, port contexts and the handlers of the host's commands.
//
// Every host packet arrives whole through CpmWireDataReceive, which routes it
// by its command byte. The handlers parse with protocol/wire.h only, answer at
// once (queueing a refused reply), and return the packet's credit: at once for
// everything but a write taken into a buffer, whose credit the poll cycle
// returns when the buffer has been written out.
#include "protocol/cpm.h"

#include <cstring>

#include "driver/driver.h"
#include "port/port.h"
#include "protocol/deferred.h"
#include "protocol/wire.h"
#include "trace/trace_messages.h"
#include "winapi.h"

namespace prnfwd {

using trace::ProtocolMsg;

CpmContext* g_cpmContextTable[kChannelCount] = {};
uint64_t g_cpmContextMask = 0;
uint32_t g_dataArrived = 0;

const CpmHandler CpmDispatchTable[wire::kCmdCount] = {
    CpmSrvOpen,       // 0x40 open request
    CpmSrvClose,      // 0x41 close request
    CpmSrvNoEnt,      // 0x42 unassigned
    CpmSrvWrite,      // 0x43 short write
    CpmSrvWrite,      // 0x44 long write
    CpmSrvGetStatus,  // 0x45 status request
    CpmSrvNoEnt,      // 0x46 unassigned
    CpmSrvConnect,    // 0x47 connect request
};

namespace {

// Sends a reply built in the caller's storage; when the engine refuses it, a
// copy waits in the deferred queue. False when it could not be queued either.
bool SendReply(const uint8_t* reply, uint8_t channel, uint16_t size) {
  if (CpmRVPWrite(reply, channel, size) == 0) return true;
  return QueueDeferred(kDeferredPacket, reply, channel, size) != 0;
}

// The checks and the work of an open request of at least 4 bytes, in their
// order; the first that fails gives the open status. *portHandle is set only
// on success.
uint16_t OpenChannelPort(HookRecord* hookRecord, uint8_t channel, uint16_t length,
                         const wire::OpenRequest& request, uint16_t* portHandle) {
  if (length > wire::kOpenRequestSize) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenTooLong, "CpmSrvOpen", length,
                 static_cast<uint32_t>(wire::kOpenRequestSize));
    return wire::kOpenTooLong;
  }
  if (request.channel != channel) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenWrongChannel, "CpmSrvOpen", request.channel, channel);
    return wire::kOpenWrongChannel;
  }
  if ((request.flags & wire::kOpenFlagsRequired) != wire::kOpenFlagsRequired) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenBadFlags, "CpmSrvOpen", request.flags);
    return wire::kOpenBadFlags;
  }
  const uint8_t port = CpmChannelToPort(channel);
  if (port == kNoPort) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenNotMapped, "CpmSrvOpen", channel);
    return wire::kOpenNotMapped;
  }

  // From here on the events carry their values only.
  CpmContext* existing = g_cpmContextTable[channel];
  if (existing != nullptr) {
    if (existing->state == kContextClosing) {
      // The host closed while data waited and opens again before the poll
      // cycle finished the close: the same port, buffer and counters go on.
      PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kOpenReuseClosing, channel);
      existing->state = kContextOpen;
      *portHandle = port;
      return wire::kOpenOk;
    }
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenAlreadyOpen, channel);
    return wire::kOpenAlreadyOpen;
  }

  const uint16_t size = TransportWindowSize(hookRecord);
  if (size == 0) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenNoWindow, size);
    return wire::kOpenNoBuffer;
  }

  PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kOpenPort, port);
  const int32_t opened = LptOpen(port);
  if (opened != 0) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenPortFailed, port);
    return CpmMapPortResult(static_cast<uint32_t>(opened));
  }

  winapi::HANDLE heap = winapi::GetProcessHeap();
  auto* context = static_cast<CpmContext*>(winapi::HeapAlloc(heap, 0, sizeof(CpmContext)));
  uint8_t* buffer = context != nullptr ? static_cast<uint8_t*>(winapi::HeapAlloc(heap, 0, size)) : nullptr;
  if (buffer == nullptr) {
    winapi::HeapFree(heap, 0, context);
    // The port was opened for this context; without one nothing would ever
    // close it again, and every later open of the channel would be refused as
    // already open. Give it back before answering.
    LptClose(port);
    return wire::kOpenNoBuffer;
  }

  context->state = kContextOpen;
  context->portIndex = port;
  context->uncreditedBytes = 0;
  context->bufferSize = size;
  context->fillOffset = 0;
  context->drainOffset = 0;
  context->buffer = buffer;
  uint32_t status = 0;
  context->lastPortStatus = LptStatus(port, &status) == 0 ? static_cast<uint16_t>(status) : 0;
  PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kOpenFirstStatus, context->lastPortStatus);
  g_cpmContextTable[channel] = context;
  g_cpmContextMask |= uint64_t{1} << channel;
  PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kOpenDone, port);
  *portHandle = port;
  return wire::kOpenOk;
}

}  // namespace

namespace {

// The write handler without its trace points (defined with TakeWrite below).
void SrvWriteUntraced(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length);

// CpmDispatchTable for packets routed while the trace gate is closed: the
// same handlers, the write handler's instance without trace points, so that a
// job's data costs one test of the gate per packet.
const CpmHandler kUntracedDispatchTable[wire::kCmdCount] = {
    CpmSrvOpen,        // 0x40 open request
    CpmSrvClose,       // 0x41 close request
    CpmSrvNoEnt,       // 0x42 unassigned
    SrvWriteUntraced,  // 0x43 short write
    SrvWriteUntraced,  // 0x44 long write
    CpmSrvGetStatus,   // 0x45 status request
    CpmSrvNoEnt,       // 0x46 unassigned
    CpmSrvConnect,     // 0x47 connect request
};

// Routes one packet by its command byte; built with and without its trace
// points.
template <bool kTraced>
uint32_t Route(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length) {
  if (length < wire::kMinCommandSize) {
    CpmOpenWindow(channel, length);
    return 0;
  }
  const uint8_t command = data[0];
  const uint8_t index = static_cast<uint8_t>(command - wire::kCmdFirst);
  if (index >= wire::kCmdCount) {
    PRNFWD_TRACE_IF(kTraced, kError, 9, ProtocolMsg::kWireUnknownCommand, "CpmWireDataReceive", command);
    CpmOpenWindow(channel, length);
    return 0;
  }
  PRNFWD_TRACE_IF(kTraced, kInfo, 11, ProtocolMsg::kWireDispatch, "CpmWireDataReceive", command, length);
  const CpmHandler* table = kTraced ? CpmDispatchTable : kUntracedDispatchTable;
  table[index](hookRecord, channel, data, length);
  return length;
}

[[gnu::cold, gnu::noinline]] uint32_t RouteTraced(HookRecord* hookRecord, uint8_t channel, const uint8_t* data,
                                                  uint16_t length) {
  return Route<true>(hookRecord, channel, data, length);
}

}  // namespace

uint32_t CpmWireDataReceive(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length) {
  if (channel >= kChannelCount) return 0;
  if (PRNFWD_TRACE_ANY()) return RouteTraced(hookRecord, channel, data, length);
  return Route<false>(hookRecord, channel, data, length);
}

void CpmSrvOpen(HookRecord* hookRecord, uint8_t channel, const uint8_t* data, uint16_t length) {
  PRNFWD_TRACE(kEntryExit, 12, ProtocolMsg::kOpenEntry, "CpmSrvOpen", channel, length);
  wire::OpenRequest request;
  if (!wire::ParseOpenRequest(data, length, &request)) {
    CpmOpenWindow(channel, length);
    return;
  }
  uint16_t portHandle = wire::kInvalidPortHandle;
  const uint16_t status = OpenChannelPort(hookRecord, channel, length, request, &portHandle);
  CpmOpenWindow(channel, length);

  uint8_t reply[wire::kOpenReplySize];
  wire::BuildOpenReply(reply, request.tag, portHandle, status);
  if (!SendReply(reply, channel, sizeof reply)) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kOpenReplyLost, channel);
  }
}

void CpmSrvClose(HookRecord* /*hookRecord*/, uint8_t channel, const uint8_t* data, uint16_t length) {
  uint16_t portHandle = 0;
  if (!wire::ParseCloseRequest(data, length, &portHandle)) {
    CpmOpenWindow(channel, length);
    return;
  }
  CpmContext* context = g_cpmContextTable[channel];
  if (context != nullptr && portHandle == context->portIndex) {
    PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kCloseRequest, "CpmSrvClose", channel);
    if (context->drainOffset < context->fillOffset) {
      // The poll cycle closes the port once the data is written out.
      PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kCloseAfterWrite, "CpmSrvClose", channel);
      context->state = kContextClosing;
    } else {
      PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kCloseNow, "CpmSrvClose", channel);
      CpmEndContext(channel);
    }
  }
  CpmOpenWindow(channel, static_cast<uint16_t>(wire::kCloseRequestSize));
}

namespace {

// The write handler's work, built twice: with its trace points for a trace
// session, and without them for everything else (see CpmSrvWrite).
template <bool kTraced>
void TakeWrite(uint8_t channel, const uint8_t* data, uint16_t length) {
  PRNFWD_TRACE_IF(kTraced, kEntryExit, 12, ProtocolMsg::kWriteEntry, "CpmSrvWrite", channel, length);
  wire::WriteRequest request;
  if (!wire::ParseWriteRequest(data, length, &request)) {
    CpmOpenWindow(channel, length);
    return;
  }
  CpmContext* context = g_cpmContextTable[channel];
  if (context == nullptr) {
    CpmOpenWindow(channel, length);
    return;
  }
  // The count is the data actually delivered: a packet that claims more than
  // it carries stores only what it carries, and one that carries nothing is
  // handled as empty, so its credit is not held back by an empty buffer.
  const uint32_t count = request.count;
  if (count == 0) {
    PRNFWD_TRACE_IF(kTraced, kError, 9, ProtocolMsg::kWriteEmpty, "CpmSrvWrite", channel);
    CpmOpenWindow(channel, length);
    return;
  }

  context->uncreditedBytes = static_cast<uint16_t>(context->uncreditedBytes + length);
  PRNFWD_TRACE_IF(kTraced, kInfo, 11, ProtocolMsg::kWriteTaken, "CpmSrvWrite", count, channel);

  uint32_t stored;
  if (context->fillOffset == context->drainOffset) {
    stored = count;
    if (count > context->bufferSize) {
      PRNFWD_TRACE_IF(kTraced, kError, 9, ProtocolMsg::kWriteTooLarge, "CpmSrvWrite", count, context->bufferSize);
      stored = context->bufferSize;
    }
    std::memcpy(context->buffer, request.data, stored);
    context->fillOffset = static_cast<int32_t>(stored);
    context->drainOffset = 0;
    PRNFWD_TRACE_IF(kTraced, kInfo, 11, ProtocolMsg::kWriteStored, "CpmSrvWrite", stored);
  } else {
    // Buffered data never moves: new data goes behind it, into what is left.
    const uint32_t fill = static_cast<uint32_t>(context->fillOffset);
    const uint64_t end = static_cast<uint64_t>(fill) + count;
    stored = count;
    if (end > context->bufferSize) {
      PRNFWD_TRACE_IF(kTraced, kError, 9, ProtocolMsg::kWriteOverrun, "CpmSrvWrite", static_cast<uint32_t>(end),
                      context->bufferSize);
      stored = context->bufferSize - fill;
    }
    std::memcpy(context->buffer + fill, request.data, stored);
    PRNFWD_TRACE_IF(kTraced, kInfo, 11, ProtocolMsg::kWriteAppended, "CpmSrvWrite", stored, fill);
    context->fillOffset = static_cast<int32_t>(fill + stored);
  }
  if (stored > 0) g_dataArrived = 1;
}

// Out of line, so that the instance without trace points keeps its own lean
// prologue.
[[gnu::cold, gnu::noinline]] void TakeWriteTraced(uint8_t channel, const uint8_t* data, uint16_t length) {
  TakeWrite<true>(channel, data, length);
}

void SrvWriteUntraced(HookRecord* /*hookRecord*/, uint8_t channel, const uint8_t* data, uint16_t length) {
  TakeWrite<false>(channel, data, length);
}

}  // namespace

void CpmSrvWrite(HookRecord* /*hookRecord*/, uint8_t channel, const uint8_t* data, uint16_t length) {
  // Nearly every packet of a job is a write: one test of the trace gate picks
  // the instance, instead of one test per trace point on the way.
  if (PRNFWD_TRACE_ANY()) {
    TakeWriteTraced(channel, data, length);
  } else {
    TakeWrite<false>(channel, data, length);
  }
}

void CpmSrvGetStatus(HookRecord* /*hookRecord*/, uint8_t channel, const uint8_t* data, uint16_t length) {
  uint8_t tag = 0;
  if (!wire::ParseStatusRequest(data, length, &tag)) {
    CpmOpenWindow(channel, length);
    return;
  }
  CpmOpenWindow(channel, length);

  uint8_t reply[wire::kStatusReplySize];
  const CpmContext* context = g_cpmContextTable[channel];
  if (context != nullptr) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kStatusReport, "CpmSrvGetStatus", context->lastPortStatus);
    wire::BuildStatusReply(reply, tag, context->lastPortStatus, 0);
  } else {
    wire::BuildStatusReply(reply, tag, 0, wire::kStatusNoPort);
  }
  if (!SendReply(reply, channel, sizeof reply)) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kStatusReplyLost, "CpmSrvGetStatus", channel);
  }
}

void CpmSrvConnect(HookRecord* /*hookRecord*/, uint8_t channel, const uint8_t* data, uint16_t length) {
  PRNFWD_TRACE(kEntryExit, 12, ProtocolMsg::kConnectEntry, "CpmSrvConnect");
  wire::ConnectRequest request;
  if (wire::ParseConnectRequest(data, length, &request)) {
    PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kConnectValues, "CpmSrvConnect", request.value1, request.value2);
  }
  CpmOpenWindow(channel, length);
}

void CpmSrvNoEnt(HookRecord* /*hookRecord*/, uint8_t channel, const uint8_t* /*data*/, uint16_t length) {
  PRNFWD_TRACE(kEntryExit, 12, ProtocolMsg::kNoEntEntry, "CpmSrvNoEnt", channel, length);
  CpmOpenWindow(channel, length);
}

uint8_t CpmChannelToPort(uint8_t channel) {
  // A channel that is not hooked holds 0xFFFF and never matches.
  const uint16_t number = channel;
  if (number == g_lpt1Channel) return 0;  // "LPT1:"
  if (number == g_lpt2Channel) return 1;  // "LPT2:"
  if (number == g_com1Channel) return 4;  // "COM1"
  if (number == g_com2Channel) return 5;  // "COM2"
  return kNoPort;
}

uint16_t CpmMapPortResult(uint32_t lptOpenResult) {
  switch (lptOpenResult) {
    case abi::kOk:
      return wire::kOpenOk;
    case abi::kNoMemory:
    case abi::kPortInUse:
    case abi::kBadPortIndex:
      return wire::kOpenPortRefused;
    case abi::kPrinterOpenFailed:
    case abi::kNoPrinterFound:
      return wire::kOpenNoPrinter;
    default:
      return wire::kOpenPortFailed;
  }
}

void CpmEndContext(uint8_t channel) {
  CpmContext* context = g_cpmContextTable[channel];
  // A context ended while data still waits (a flush, or the driver closing)
  // drops that data: its job would be cut short, so it is cancelled rather
  // than completed. Every other end completes the job.
  if (context->drainOffset < context->fillOffset) {
    LptCancel(context->portIndex);
  } else {
    LptClose(context->portIndex);
  }
  g_cpmContextTable[channel] = nullptr;
  g_cpmContextMask &= ~(uint64_t{1} << channel);
  winapi::HANDLE heap = winapi::GetProcessHeap();
  winapi::HeapFree(heap, 0, context->buffer);
  winapi::HeapFree(heap, 0, context);
}

void ResetCpmStateForTesting() {
  // The port table is reset by its own group; only the memory is given back.
  winapi::HANDLE heap = winapi::GetProcessHeap();
  for (CpmContext*& context : g_cpmContextTable) {
    if (context == nullptr) continue;
    winapi::HeapFree(heap, 0, context->buffer);
    winapi::HeapFree(heap, 0, context);
    context = nullptr;
  }
  g_cpmContextMask = 0;
  g_dataArrived = 0;
  g_pollSkipLimit = 0;
  g_pollSkipCount = 0;
}

}  // namespace prnfwd
