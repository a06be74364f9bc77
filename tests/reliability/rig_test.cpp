// The ledger itself: a driver that loses or invents a byte of credit or data,
// or keeps a block it should have freed, must be caught at the next step. The
// faults are planted by hand in the driver's tables between two steps.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/cpm.h"
#include "protocol/deferred.h"
#include "protocol/wire.h"
#include "rig.h"
#include "sim/sim.h"
#include "winapi.h"

namespace prnfwd::reliability {
namespace {

constexpr uint8_t kLpt1 = 1;  // the stand-in's channel for QRXLPT1

// Opens LPT1 and buffers 100 data bytes; with `waiting`, the engine refuses
// credit first, so the open's credit waits in the deferred queue.
void Prepare(Rig& rig, bool waiting) {
  if (waiting) rig.engine().Script(hostengine::Call::kSetCredit, abi::kTryLater, 1);
  const uint8_t open[] = {wire::kCmdOpen, 1, kLpt1, wire::kOpenFlagsRequired};
  rig.Deliver(kLpt1, open, sizeof open);
  std::vector<uint8_t> write(4 + 100, 0x33);
  write[0] = wire::kCmdLongWrite;
  write[2] = 100;
  rig.Deliver(kLpt1, write.data(), write.size());
}

struct Tampering {
  const char* name;
  bool waiting;
  std::function<void()> plant;
  const char* expected;  // part of the failure text
  std::function<void()> cleanup = [] {};
};

void* g_plantedBlock = nullptr;

void PrintTo(const Tampering& t, std::ostream* os) { *os << t.name; }

class LedgerTest : public ::testing::TestWithParam<Tampering> {};

TEST_P(LedgerTest, CatchesAPlantedFaultAtTheNextStep) {
  const Tampering& t = GetParam();
  Rig rig(RigConfig{});
  Prepare(rig, t.waiting);
  ASSERT_TRUE(rig.ok()) << rig.failure();
  t.plant();
  // A step that touches nothing of the planted state.
  const uint8_t status[] = {wire::kCmdStatus, 9};
  rig.Deliver(2, status, sizeof status);
  t.cleanup();
  ASSERT_FALSE(rig.ok());
  EXPECT_NE(rig.failure().find(t.expected), std::string::npos) << rig.failure();
}

const Tampering kTamperings[] = {
    {"UncreditedCountShrinks", false, [] { g_cpmContextTable[kLpt1]->uncreditedBytes -= 1; }, "uncredited"},
    {"WaitingCreditGrows", true, [] { g_deferredQueue->length += 1; }, "credit of channel 1"},
    {"WaitingCreditVanishes", true,
     [] {
       DeferredReply* item = g_deferredQueue;
       g_deferredQueue = item->next;
       winapi::HeapFree(winapi::GetProcessHeap(), 0, item);
     },
     "credit of channel 1"},
    {"BufferedDataVanishes", false, [] { g_cpmContextTable[kLpt1]->fillOffset -= 1; }, "data of port 0"},
    {"BlockLeft", false, [] { g_plantedBlock = winapi::HeapAlloc(winapi::GetProcessHeap(), 0, 8); },
     "heap blocks live", [] { winapi::HeapFree(winapi::GetProcessHeap(), 0, g_plantedBlock); }},
    {"OffsetsCross", false, [] { g_cpmContextTable[kLpt1]->drainOffset = 101; }, "offsets"},
};

INSTANTIATE_TEST_SUITE_P(Planted, LedgerTest, ::testing::ValuesIn(kTamperings),
                         [](const ::testing::TestParamInfo<Tampering>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace prnfwd::reliability
