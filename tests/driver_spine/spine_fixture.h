// A driver linked into the test over the simulated platform, driven through
// its procedure table by the host-engine stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/driver.h"
#include "hostengine.h"
#include "port/port.h"
#include "protocol/cpm.h"
#include "protocol/deferred.h"
#include "sim/sim.h"
#include "trace/trace.h"
#include "transport/transport.h"

namespace spine_test {

// Every group back to its load-time state. HookRecords and contexts are freed
// here, so this runs before the simulated world is reset under them.
inline void ResetDriver() { prnfwd::ResetAllStateForTesting(); }

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    sim::Reset();
    engine_ = std::make_unique<hostengine::Engine>(&Load);
  }
  void TearDown() override {
    engine_.reset();  // closes and unloads the driver
    ResetDriver();
  }

  uint32_t LoadAndOpen() {
    uint32_t r = engine_->Load();
    if (r != 0) return r;
    return engine_->Open();
  }

  hostengine::Engine& engine() { return *engine_; }

  std::unique_ptr<hostengine::Engine> engine_;
};

}  // namespace spine_test
