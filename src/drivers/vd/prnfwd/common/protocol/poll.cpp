// The poll cycle, flush and close-all.
//
// One call of CpmPollAllPorts has fixed phases: offer the oldest deferred
// item, decide from the pacing whether to make a pass, make one pass over the
// channels in order, then set the pacing from what the pass left behind.
#include <bit>
#include <cstdint>

#include "port/port.h"
#include "protocol/cpm.h"
#include "protocol/deferred.h"
#include "trace/trace_messages.h"

namespace prnfwd {

using trace::ProtocolMsg;

int32_t g_pollSkipLimit = 0;
int32_t g_pollSkipCount = 0;

namespace {

// A difference in these status bits is a status change worth reporting.
constexpr uint32_t kStatusChangeMask = 0x139;
// A pass that leaves data unwritten sets the limit here, so that the next four
// calls make a pass whatever they find.
constexpr int32_t kSkipLimitBusy = -3;
// At most this many calls are skipped between two passes.
constexpr int32_t kSkipLimitMax = 8;

// True when the pacing lets this call make a pass.
bool PassDue() {
  if (g_pollSkipLimit <= 0) return true;
  const int32_t skipped = g_pollSkipCount;
  g_pollSkipCount = skipped + 1;
  if (skipped < g_pollSkipLimit) return false;
  g_pollSkipCount = 0;
  return true;
}

// The first channel from `from` on that holds a context; kChannelCount when
// there is none. The mask is read afresh at each step of the pass, as the
// table would be.
int NextContext(int from) {
  if (from >= kChannelCount) return kChannelCount;
  const uint64_t rest = g_cpmContextMask & (~uint64_t{0} << from);
  return rest == 0 ? kChannelCount : std::countr_zero(rest);
}

// One pass over the contexts in channel order, and the pacing it leaves; built
// with and without its trace points (see PollPass).
template <bool kTraced>
uint32_t Pass() {
  uint32_t result = 0;
  int32_t holdingData = 0;
  for (int index = NextContext(0); index < kChannelCount; index = NextContext(index + 1)) {
    const auto channel = static_cast<uint8_t>(index);
    CpmContext* context = g_cpmContextTable[channel];
    if (context == nullptr) continue;

    uint32_t status = 0;
    if (LptStatus(context->portIndex, &status) != 0) continue;

    if (((status ^ context->lastPortStatus) & kStatusChangeMask) != 0) {
      // Only an update that went out is remembered; otherwise the next pass
      // finds the same change and sends it again.
      if (CpmHostStatusUpdate(channel, static_cast<uint16_t>(status)) == 0) {
        context->lastPortStatus = static_cast<uint16_t>(status);
      }
      result = 1;
    }

    if (context->drainOffset >= context->fillOffset) continue;
    ++holdingData;
    // The port takes data only with both bits set (not busy, selected).
    if ((status & kPortReady) != kPortReady) continue;

    PRNFWD_TRACE_IF(kTraced, kInfo, 9, ProtocolMsg::kPollWrite, "CpmPollAllPorts");
    const uint32_t pending = static_cast<uint32_t>(context->fillOffset - context->drainOffset);
    uint32_t written = 0;
    const uint8_t* data = context->buffer + context->drainOffset;
    const int32_t wrote = kTraced ? LptWriteBlock(context->portIndex, data, pending, &written)
                                  : LptWriteBlockUntraced(context->portIndex, data, pending, &written);
    if (wrote != 0) continue;
    result = 1;
    // A port never takes more than it was offered; should one report so, the
    // buffer still ends at fillOffset.
    if (written > pending) written = pending;
    context->drainOffset += static_cast<int32_t>(written);

    if (context->drainOffset == context->fillOffset) {
      PRNFWD_TRACE_IF(kTraced, kInfo, 11, ProtocolMsg::kPollWrittenOut, "CpmPollAllPorts", channel);
      CpmOpenWindow(channel, context->uncreditedBytes);
      --holdingData;
      context->uncreditedBytes = 0;
      if (context->state == kContextClosing) {
        PRNFWD_TRACE_IF(kTraced, kInfo, 9, ProtocolMsg::kPollClosed, "CpmPollAllPorts", channel);
        CpmEndContext(channel);
      }
    }
  }

  if (holdingData > 0) {
    g_pollSkipLimit = kSkipLimitBusy;
    g_pollSkipCount = 0;
  } else {
    if (g_dataArrived == 1) {
      PRNFWD_TRACE_IF(kTraced, kInfo, 11, ProtocolMsg::kPollDataDone, "CpmPollAllPorts");
    }
    g_dataArrived = 0;
    g_pollSkipLimit += 1;
    if (g_pollSkipLimit >= kSkipLimitMax) g_pollSkipLimit = kSkipLimitMax;
  }
  return result;
}

// Kept out of CpmPollAllPorts so that a call that makes no pass pays for
// nothing but its two comparisons; one test of the trace gate picks the
// instance, instead of one test per trace point of the pass.
[[gnu::noinline]] uint32_t PollPass() {
  return PRNFWD_TRACE_ANY() ? Pass<true>() : Pass<false>();
}

}  // namespace

uint32_t CpmPollAllPorts() {
  if (g_deferredQueue != nullptr) {
    PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kPollDeferred, "CpmPollAllPorts");
    ProcessDeferred();
  }
  if (!PassDue()) return 0;
  return PollPass();
}

void CpmFlush(uint8_t channel) {
  if (channel >= kChannelCount) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kFlushBadChannel, "CpmFlush", channel);
    return;
  }
  if (g_cpmContextTable[channel] == nullptr) {
    PRNFWD_TRACE(kError, 9, ProtocolMsg::kFlushNoContext, "CpmFlush", channel);
    return;
  }
  // Buffered data is dropped and its credit is not returned; items already
  // queued for the channel stay queued.
  PRNFWD_TRACE(kInfo, 9, ProtocolMsg::kFlushChannel, "CpmFlush", channel);
  CpmEndContext(channel);
}

void CpmCloseAllContexts() {
  PRNFWD_TRACE(kEntryExit, 12, ProtocolMsg::kCloseAllEntry, "CpmCloseAllContexts");
  for (int index = 0; index < kChannelCount; ++index) {
    const auto channel = static_cast<uint8_t>(index);
    if (g_cpmContextTable[channel] != nullptr) CpmEndContext(channel);
  }
}

}  // namespace prnfwd
