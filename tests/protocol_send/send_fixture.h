// The driver opened through the host-engine stand-in over the simulated
// platform, so that packets and credits go to a recording engine whose results
// a test scripts. Every test starts with an empty waiting queue and ends by
// checking that nothing leaked and that the output functions were called in
// order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "hostengine.h"
#include "protocol/deferred.h"
#include "sim/sim.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"

namespace prnfwd {

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    trace::ResetTraceStateForTesting();
    ResetDriverStateForTesting();
    ResetDeferredStateForTesting();
    engine_ = std::make_unique<hostengine::Engine>(&Load);
    ASSERT_EQ(engine_->Load(), 0u);
    ASSERT_EQ(engine_->Open(), 0u);
    engine_->ClearScripts();
    engine_->ClearLogs();
    engine_->TakePackets();
    engine_->TakeCredits();
    sim::ClearTraceEvents();
    baselineBlocks_ = sim::LiveHeapBlocks();
  }

  void TearDown() override {
    ResetDeferredStateForTesting();
    EXPECT_EQ(sim::LiveHeapBlocks(), baselineBlocks_) << "waiting items leaked";
    EXPECT_EQ(engine_->OrderErrors(), 0);
    engine_.reset();
  }

  static std::vector<const DeferredReply*> Queue() {
    std::vector<const DeferredReply*> items;
    for (const DeferredReply* item = g_deferredQueue; item != nullptr; item = item->next) items.push_back(item);
    return items;
  }

  // Trace events of one message, in order.
  template <typename Msg>
  static std::vector<sim::TraceRecord> Events(Msg msg) {
    std::vector<sim::TraceRecord> out;
    for (const sim::TraceRecord& event : sim::TraceEvents()) {
      if (event.guid == trace::MessageGroup<Msg>::kGuid && event.number == static_cast<uint16_t>(msg))
        out.push_back(event);
    }
    return out;
  }

  std::unique_ptr<hostengine::Engine> engine_;
  std::size_t baselineBlocks_ = 0;
};

}  // namespace prnfwd
