// A driver loaded and opened through the host-engine stand-in over the
// simulated platform, with helpers that play the host's side of a channel.
// Shared by the protocol, poll, information and print-job tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "hostengine.h"
#include "port/port.h"
#include "protocol/cpm.h"
#include "protocol/deferred.h"
#include "protocol/wire.h"
#include "sim/sim.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"
#include "transport/transport.h"

namespace prnfwd::testing {

using Bytes = std::vector<uint8_t>;

// Forgets every piece of driver state a previous test may have left.
inline void ResetDriverState() { ResetAllStateForTesting(); }

inline Bytes OpenRequest(uint8_t tag, uint8_t channel, uint8_t flags = wire::kOpenFlagsRequired) {
  return {wire::kCmdOpen, tag, channel, flags};
}
inline Bytes CloseRequest(uint16_t portHandle) {
  return {wire::kCmdClose, 0, static_cast<uint8_t>(portHandle), static_cast<uint8_t>(portHandle >> 8)};
}
inline Bytes ShortWrite(const Bytes& data) {
  Bytes packet(wire::kShortWriteHeader + data.size());
  packet[0] = wire::kCmdShortWrite;
  packet[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), packet.begin() + wire::kShortWriteHeader);
  return packet;
}
// Byte 1 of a long write is never read; it carries a marker.
inline Bytes LongWrite(const Bytes& data) {
  const auto count = static_cast<uint16_t>(data.size());
  Bytes packet(wire::kLongWriteHeader + data.size());
  packet[0] = wire::kCmdLongWrite;
  packet[1] = 0xEE;
  packet[2] = static_cast<uint8_t>(count);
  packet[3] = static_cast<uint8_t>(count >> 8);
  std::copy(data.begin(), data.end(), packet.begin() + wire::kLongWriteHeader);
  return packet;
}
// `count` bytes of a pattern that shows misplaced or repeated data.
inline Bytes Pattern(std::size_t count, uint32_t seed = 1) {
  Bytes out(count);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

inline constexpr const char* kPrinter = "Office Laser";

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    sim::Reset();
    // The configured printer serves every port; LPT2: has no printer of its own.
    sim::AddPrinter(kPrinter, "LPT1:,COM1:,COM2:");
    engine_ = std::make_unique<hostengine::Engine>(&Load);
    engine_->SetSetting("ClientPrinterPort", "WindowsPrinter", kPrinter);
    Configure(*engine_);
    ASSERT_EQ(engine_->Load(), 0u);
    if (OpenAtSetUp()) {
      ASSERT_EQ(engine_->Open(), 0u);
      // Capture every event class at every level the driver uses.
      sim::EnableTrace(trace::kError | trace::kInfo | trace::kEntryExit, 12);
      sim::ClearTraceEvents();
    }
  }

  void TearDown() override {
    engine_.reset();
    ResetDriverState();
  }

  // Settings and engine choices before the open.
  virtual void Configure(hostengine::Engine& /*engine*/) {}
  virtual bool OpenAtSetUp() { return true; }

  hostengine::Engine& engine() { return *engine_; }
  uint8_t Channel(const char* name) const { return static_cast<uint8_t>(engine_->ChannelNumber(name)); }

  uint32_t Deliver(uint8_t channel, const Bytes& packet) { return engine_->Deliver(channel, packet); }

  // Packets the engine took since the last call, as raw bytes.
  std::vector<Bytes> TakePackets() {
    std::vector<Bytes> out;
    for (auto& p : engine_->TakePackets()) out.push_back(p.bytes);
    return out;
  }
  // Credit the engine took since the last call, summed per call.
  uint32_t TakeCredit() {
    uint32_t sum = 0;
    for (auto& c : engine_->TakeCredits()) sum += c.count;
    return sum;
  }

  // Opens the channel's port and checks the reply; drops packets and credit.
  void OpenPort(uint8_t channel, uint8_t tag = 0x37) {
    ASSERT_EQ(Deliver(channel, OpenRequest(tag, channel)), 4u);
    auto packets = TakePackets();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].size(), wire::kOpenReplySize);
    ASSERT_EQ(packets[0][4] | (packets[0][5] << 8), 0) << "open status";
    ASSERT_NE(g_cpmContextTable[channel], nullptr);
    TakeCredit();
  }

  CpmContext* Context(uint8_t channel) const { return g_cpmContextTable[channel]; }

  // Events of the protocol group with this message, in order.
  static std::vector<sim::TraceRecord> Events(trace::ProtocolMsg msg) {
    std::vector<sim::TraceRecord> out;
    for (const auto& e : sim::TraceEvents()) {
      if (e.guid == trace::MessageGroup<trace::ProtocolMsg>::kGuid && e.number == static_cast<uint16_t>(msg)) {
        out.push_back(e);
      }
    }
    return out;
  }
  static std::size_t ProtocolEventCount() {
    std::size_t n = 0;
    for (const auto& e : sim::TraceEvents()) {
      if (e.guid == trace::MessageGroup<trace::ProtocolMsg>::kGuid) ++n;
    }
    return n;
  }

  static std::size_t DeferredCount() {
    std::size_t n = 0;
    for (const DeferredReply* item = g_deferredQueue; item != nullptr; item = item->next) ++n;
    return n;
  }

  std::unique_ptr<hostengine::Engine> engine_;
};

}  // namespace prnfwd::testing
