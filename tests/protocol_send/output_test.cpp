// Driver packets through the output set, and window credit through the
// engine's set-information call.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "send_fixture.h"

namespace prnfwd {
namespace {

using hostengine::Call;
using hostengine::OutputFn;
using trace::DriverMsg;
using Bytes = std::vector<uint8_t>;

using OutputTest = SendTest;

// Byte i is (i * 31 + 7) mod 256, so the run starts 7, 38, 69 and byte 9 wraps from 286 to 30. As
// 31 is odd, no value repeats within 256 bytes, and a dropped or shifted byte changes the
// comparison.
Bytes Pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

TEST_F(OutputTest, ReservesPayloadPlusFourAndFramesTheChannel) {
  struct Case {
    uint16_t length;
    uint8_t channel;
  };
  // The lengths run from 1 to the largest a uint16_t holds. 65535 is the case that matters for the
  // reservation: 65535 + 4 is 65539, while a sum kept in 16 bits would wrap to 3.
  const Case cases[] = {{6, 3}, {4, 9}, {8, 63}, {1, 0}, {65535, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes packet = Pattern(c.length);
    // The log has to start empty for each case, because exactly four calls are expected below and
    // are looked up by position.
    engine_->ClearLogs();
    ASSERT_EQ(CpmRVPWrite(packet.data(), c.channel, c.length), 0u);
    std::vector<hostengine::Packet> sent = engine_->TakePackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reserved, static_cast<uint32_t>(c.length) + 4u);
    EXPECT_EQ(sent[0].channel, c.channel);
    // The header states the payload alone, without the four extra bytes: a 6-byte packet reserves
    // 10 but announces 6.
    EXPECT_EQ(sent[0].headerLength, c.length);
    EXPECT_EQ(sent[0].bytes, packet);
    const auto& log = engine_->OutputLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].fn, OutputFn::kReserveSendSpace);
    EXPECT_EQ(log[1].fn, OutputFn::kAppendChannelHeader);
    EXPECT_EQ(log[2].fn, OutputFn::kAppendSendData);
    EXPECT_EQ(log[3].fn, OutputFn::kCommitSend);
  }
}

TEST_F(OutputTest, FirstRefusalEndsTheSend) {
  struct Case {
    Call refusing;
    uint32_t engineResult;
    uint16_t expected;
    std::size_t callsMade;
  };
  // callsMade includes the refused call itself. A refusal from kAppendSendData gives 3: reserve,
  // header, data, and then no commit.
  const Case cases[] = {
      {Call::kReserveSendSpace, 1016, 1016, 1},
      {Call::kAppendChannelHeader, 1016, 1016, 2},
      {Call::kAppendSendData, 5, 5, 3},
      {Call::kCommitSend, 7, 7, 4},
      {Call::kAppendSendData, 0x00010005, 5, 3},  // passed on as its low 16 bits
      // Nothing in the low 16 bits is still a refusal: the send ends there and
      // the caller is not told it went out.
      {Call::kReserveSendSpace, 0x00010000, 0xFFFF, 1},
      {Call::kAppendChannelHeader, 0x00020000, 0xFFFF, 2},
      {Call::kCommitSend, 0x80000000, 0xFFFF, 4},
  };
  const Bytes packet = Pattern(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(hostengine::CallName(c.refusing));
    engine_->ClearScripts();
    engine_->ClearLogs();
    engine_->Script(c.refusing, c.engineResult);
    EXPECT_EQ(CpmRVPWrite(packet.data(), 2, 6), c.expected);
    EXPECT_EQ(engine_->OutputLog().size(), c.callsMade);
    // No packet may reach the engine's list, even when the refused call is the commit and all the
    // data was already appended.
    EXPECT_TRUE(engine_->TakePackets().empty());
  }
}

TEST_F(OutputTest, TracesTheSendOrTheMissingSpace) {
  const Bytes packet = Pattern(6);
  ASSERT_EQ(sim::EnableTrace(trace::kInfo, 10), 0u);

  ASSERT_EQ(CpmRVPWrite(packet.data(), 5, 6), 0u);
  auto sending = Events(DriverMsg::kRvpWriteSending);
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].String(0), "CpmRVPWrite");
  EXPECT_EQ(sending[0].U32(1), 6u);
  EXPECT_EQ(sending[0].U32(2), 5u);
  EXPECT_TRUE(Events(DriverMsg::kRvpWriteNoSpace).empty());

  // Events() searches everything recorded so far, so the kRvpWriteSending event of the first send
  // must go before its absence can be checked below.
  sim::ClearTraceEvents();
  engine_->Script(Call::kReserveSendSpace, 1016);
  ASSERT_EQ(CpmRVPWrite(packet.data(), 5, 6), 1016u);
  auto noSpace = Events(DriverMsg::kRvpWriteNoSpace);
  ASSERT_EQ(noSpace.size(), 1u);
  EXPECT_EQ(noSpace[0].U32(1), 6u);
  EXPECT_EQ(noSpace[0].U32(2), 5u);
  EXPECT_TRUE(Events(DriverMsg::kRvpWriteSending).empty());

  // Both points are finer detail: level 9 shows neither.
  sim::ClearTraceEvents();
  // kInfo stays on and two more flags join it, so the empty trace is due to the level dropping
  // from 10 to 9, not to a masked flag.
  ASSERT_EQ(sim::EnableTrace(trace::kInfo | trace::kError | trace::kEntryExit, 9), 0u);
  ASSERT_EQ(CpmRVPWrite(packet.data(), 5, 6), 0u);
  EXPECT_TRUE(sim::TraceEvents().empty());
}

TEST_F(OutputTest, CreditRecordCarriesChannelAndCount) {
  ASSERT_EQ(CpmSendWindowCredit(3, 1024), 0u);
  auto calls = engine_->InfoLog(true, 88);
  ASSERT_EQ(calls.size(), 1u);
  // One byte of channel, then the count in 16 bits with the low byte first: 1024 is 0x0400 and
  // goes out as 00 04.
  EXPECT_EQ(calls[0].data, (Bytes{0x03, 0x00, 0x04}));
  EXPECT_EQ(calls[0].dataLength, 3u);
  EXPECT_EQ(calls[0].sizeWord, 24u);
  ASSERT_EQ(engine_->Credits().size(), 1u);
  EXPECT_EQ(engine_->Credits()[0].channel, 3u);
  EXPECT_EQ(engine_->Credits()[0].count, 1024u);
}

TEST_F(OutputTest, CreditResultIsTheEngineResultIn16Bits) {
  struct Case {
    uint32_t engineResult;
    uint16_t expected;
  };
  // 0x0001ABCD comes back as its low half, 0xABCD. 0x00010000 has a low half of zero, which would
  // read as success, so 0xFFFF is returned instead.
  for (const Case& c : {Case{1016, 1016}, Case{5, 5}, Case{0x0001ABCD, 0xABCD}, Case{0x00010000, 0xFFFF}}) {
    SCOPED_TRACE(c.engineResult);
    engine_->Script(Call::kSetCredit, c.engineResult);
    EXPECT_EQ(CpmSendWindowCredit(7, 1), c.expected);
  }
  engine_->SetEngineTableMissing(true);
  EXPECT_EQ(CpmSendWindowCredit(7, 1), 1011u);
  engine_->SetEngineTableMissing(false);
  // One check at the end covers all the calls above: neither the four refused credits nor the one
  // sent without an engine table may be recorded.
  EXPECT_TRUE(engine_->Credits().empty());
}

}  // namespace
}  // namespace prnfwd
