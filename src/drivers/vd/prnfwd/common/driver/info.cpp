// Procedure-table slots 4 to 7: module information, the poll entry, and the
// query and set entries. None of them traces.
#include "abi/bytes.h"
#include "abi/engine_abi.h"
#include "driver/driver.h"
#include "protocol/cpm.h"

namespace prnfwd {

namespace {

// Fixed content of the module information record.
constexpr uint8_t kModuleByte3 = 3;
constexpr uint8_t kModuleByte4 = 1;
constexpr uint8_t kModuleByte5 = 1;
constexpr uint16_t kModuleValue256 = 256;

}  // namespace

uint32_t DriverModuleInfo(uint8_t* driverInstance, uint8_t* request, uint16_t* sizeWord) {
  *sizeWord = abi::kModuleInfoRequestSize;
  const uint16_t offered = bytes::LoadLe16(request + abi::kModReqLength);
  bytes::StoreLe16(request + abi::kModReqLength, abi::kModuleInfoRecordSize);
  if (offered < abi::kModuleInfoRecordSize) return abi::kBufferTooSmall;

  // Bytes the table leaves out keep what the caller put there.
  uint8_t* record = bytes::LoadPtr<uint8_t>(request + abi::kModReqBuffer);
  const auto window = static_cast<uint16_t>(g_windowSize);
  bytes::StoreLe16(record + abi::kModLength, abi::kModuleInfoRecordSize);
  record[abi::kModByte3] = kModuleByte3;
  record[abi::kModByte4] = kModuleByte4;
  record[abi::kModByte5] = kModuleByte5;
  bytes::StoreLe32(record + abi::kModChannelMask, bytes::LoadLe32(driverInstance + abi::kInstChannelMask));
  bytes::StoreLe16(record + abi::kModValue256, kModuleValue256);
  bytes::StoreLe16(record + abi::kModWindowA, window);
  bytes::StoreLe16(record + abi::kModWindowB, window);
  record[abi::kModLptMask] = g_lptMask;
  record[abi::kModComMask] = g_comMask;
  return abi::kOk;
}

uint32_t DriverPollPorts(uint8_t* /*driverInstance*/, void* /*unused*/, uint16_t* /*sizeWord*/) {
  return CpmPollAllPorts() == 1 ? abi::kOk : abi::kPollIdle;
}

uint32_t DriverQueryInfo(uint8_t* driverInstance, uint8_t* infoRequest, uint16_t* sizeWord) {
  const uint32_t infoClass = bytes::LoadLe32(infoRequest + abi::kInfoReqClass);
  if (infoClass != abi::kQueryClassLastError) {
    *sizeWord = abi::kInfoSizeWord;
    return abi::kOk;
  }
  if (bytes::LoadLe32(infoRequest + abi::kInfoReqLength) < abi::kLastErrorRecordSize) {
    return abi::kBufferTooSmall;
  }
  // The value from the DriverInstance, then an empty text.
  uint8_t* record = bytes::LoadPtr<uint8_t>(infoRequest + abi::kInfoReqBuffer);
  bytes::StoreLe32(record, bytes::LoadLe32(driverInstance + abi::kInstLastErrorValue));
  record[4] = 0;
  bytes::StoreLe32(infoRequest + abi::kInfoReqReturned, abi::kLastErrorRecordSize);
  return abi::kOk;
}

uint32_t DriverSetInfo(uint8_t* /*driverInstance*/, uint8_t* infoRequest) {
  if (bytes::LoadLe32(infoRequest + abi::kInfoReqClass) == abi::kSetClassFlush) {
    // The buffer's first byte names the channel; a request without a buffer
    // names none and is ignored.
    const uint8_t* buffer = bytes::LoadPtr<const uint8_t>(infoRequest + abi::kInfoReqBuffer);
    if (buffer != nullptr) CpmFlush(buffer[0]);
  }
  return abi::kOk;
}

}  // namespace prnfwd
