// Sending to the host engine: driver packets through the output set, and
// window credit through the engine's set-information call.
#include <cstdint>

#include "abi/bytes.h"
#include "abi/engine_abi.h"
#include "driver/driver.h"
#include "trace/trace_messages.h"

namespace prnfwd {

using trace::DriverMsg;

uint16_t CutEngineResult(uint32_t result) {
  const auto cut = static_cast<uint16_t>(result);
  return result != 0 && cut == 0 ? 0xFFFFu : cut;
}

// The packet is handed to AppendSendData during this call, so the caller's
// storage may go away as soon as it returns. Nothing is allocated or kept.
uint16_t CpmRVPWrite(const uint8_t* packet, uint8_t channel, uint16_t length) {
  const OutputSet& out = g_outputSet;
  // The first refusal, judged on all 32 bits, ends the send. The reserve
  // covers the engine's 4-byte channel header too, counted in 32 bits so that
  // a 65535-byte packet does not wrap.
  uint32_t r = out.reserveSendSpace(out.outputHandle, static_cast<uint32_t>(length) + 4u);
  if (r != 0) {
    PRNFWD_TRACE(kInfo, 10, DriverMsg::kRvpWriteNoSpace, "CpmRVPWrite", length, channel);
    return CutEngineResult(r);
  }
  PRNFWD_TRACE(kInfo, 10, DriverMsg::kRvpWriteSending, "CpmRVPWrite", length, channel);
  r = out.appendChannelHeader(out.outputHandle, static_cast<uint16_t>(channel), length);
  if (r != 0) return CutEngineResult(r);
  r = out.appendSendData(out.outputHandle, packet, length);
  if (r != 0) return CutEngineResult(r);
  return CutEngineResult(out.commitSend(out.outputHandle));
}

uint16_t CpmSendWindowCredit(uint8_t channel, uint16_t count) {
  uint8_t credit[abi::kCreditDataSize];
  credit[abi::kCreditChannel] = channel;                 /* channel number (1 byte) */
  bytes::StoreLe16(credit + abi::kCreditCount, count);   /* byte count (2 bytes) */

  uint8_t record[abi::kInformationRecordSize];
  BuildInformationRecord(record, abi::kClassWindowCredit, credit, static_cast<uint16_t>(abi::kCreditDataSize));
  uint16_t sizeWord = abi::kInfoSizeWord;
  return CutEngineResult(EngineCall(g_driverInstance, abi::kEngineSlotSetInformation, record, &sizeWord));
}

}  // namespace prnfwd
