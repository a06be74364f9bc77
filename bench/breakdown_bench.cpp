// What one window of the pipeline costs outside the driver, so that the
// pipeline's figure can be taken apart: the sink's write of one window's data
// and the stand-in taking one credit.
#include <benchmark/benchmark.h>

#include <vector>

#include "abi/bytes.h"
#include "bench_session.h"
#include "port/port.h"
#include "winapi.h"

namespace prnfwd::bench {
namespace {

// The write the poll pass makes for one window of 1024: 1020 bytes onto the
// sink device, straight through the platform call.
void SinkWrite(benchmark::State& state) {
  Session session(1024);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const std::vector<uint8_t> data(1020, 0x5A);
  winapi::HANDLE device = g_portTable[session.context()->portIndex].handle;
  for (auto _ : state) {
    winapi::DWORD written = 0;
    benchmark::DoNotOptimize(winapi::WriteFile(device, data.data(), 1020, &written, nullptr));
  }
}

// The stand-in taking one window credit (class 88), without the driver.
void StandInCredit(benchmark::State& state) {
  Session session(1024, false);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  uint8_t credit[abi::kCreditDataSize] = {session.channel(), 0x00, 0x04};
  uint8_t record[abi::kInformationRecordSize] = {};
  bytes::StoreLe32(record + abi::kInfoClass, abi::kClassWindowCredit);
  bytes::StorePtr(record + abi::kInfoData, credit);
  bytes::StoreLe16(record + abi::kInfoDataLength, static_cast<uint16_t>(abi::kCreditDataSize));
  for (auto _ : state) {
    uint16_t sizeWord = abi::kInfoSizeWord;
    benchmark::DoNotOptimize(session.engine().OnInformation(true, record, &sizeWord));
  }
}

BENCHMARK(SinkWrite);
BENCHMARK(StandInCredit);

}  // namespace
}  // namespace prnfwd::bench
