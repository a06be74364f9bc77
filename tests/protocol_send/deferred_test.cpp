// Host status updates, window credit and the queue of waiting items, driven
// against scripted engine results.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "send_fixture.h"

namespace prnfwd {
namespace {

using hostengine::Call;
using trace::ProtocolMsg;
using Bytes = std::vector<uint8_t>;

using DeferredTest = SendTest;

// Used with level 12 so that an event missing from a check was really not raised, and not just
// filtered out.
constexpr uint32_t kAllFlags = trace::kError | trace::kInfo | trace::kEntryExit;

// --- Host status update -------------------------------------------------------------

TEST_F(DeferredTest, HostStatusUpdateIsSentAtOnceAndNeverQueued) {
  // Each row lets the engine answer the request for send space in one way. The result is passed
  // back to the caller, and in contrast to window credit even a busy engine leaves nothing in the
  // queue.
  struct Case {
    uint32_t engineResult;  // from ReserveSendSpace
    uint16_t expected;
    ProtocolMsg traced;     // besides the entry event; kHostStatusUpdateEntry for none
  };
  const Case cases[] = {
      {0, 0, ProtocolMsg::kHostStatusUpdateEntry},
      {1016, 1016, ProtocolMsg::kHostStatusUpdateTryLater},
      {5, 5, ProtocolMsg::kHostStatusUpdateFailed},
  };
  ASSERT_EQ(sim::EnableTrace(kAllFlags, 12), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineResult);
    sim::ClearTraceEvents();
    engine_->ClearLogs();
    // Without a script the engine accepts the packet, which is what the row with 0 needs.
    if (c.engineResult != 0) engine_->Script(Call::kReserveSendSpace, c.engineResult);
    EXPECT_EQ(CpmHostStatusUpdate(4, 0x0190), c.expected);
    EXPECT_TRUE(Queue().empty());

    auto entry = Events(ProtocolMsg::kHostStatusUpdateEntry);
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0].String(0), "CpmHostStatusUpdate");
    EXPECT_EQ(entry[0].U32(1), 0x0190u);
    EXPECT_EQ(entry[0].U32(2), 4u);
    // Checked in each row, so the success row also proves that neither refusal event appears.
    EXPECT_EQ(Events(ProtocolMsg::kHostStatusUpdateTryLater).size(),
              c.traced == ProtocolMsg::kHostStatusUpdateTryLater ? 1u : 0u);
    auto failed = Events(ProtocolMsg::kHostStatusUpdateFailed);
    ASSERT_EQ(failed.size(), c.traced == ProtocolMsg::kHostStatusUpdateFailed ? 1u : 0u);
    if (!failed.empty()) {
      EXPECT_EQ(failed[0].U32(1), c.engineResult);
    }

    auto sent = engine_->TakePackets();
    if (c.engineResult == 0) {
      ASSERT_EQ(sent.size(), 1u);
      // The status 0x0190 travels with its low byte first, as 90 01.
      EXPECT_EQ(sent[0].bytes, (Bytes{0xC7, 0x00, 0x90, 0x01}));
      // The space asked for is 4 bytes more than the packet's own 4. The 6-byte reply further down
      // reserves 10 by the same rule.
      EXPECT_EQ(sent[0].reserved, 8u);
      EXPECT_EQ(sent[0].channel, 4u);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// --- Window credit -----------------------------------------------------------------------

TEST_F(DeferredTest, CreditGoesOutAtOnceWhenNothingWaits) {
  EXPECT_EQ(CpmOpenWindow(3, 1024), 0u);
  auto calls = engine_->InfoLog(true, 88);
  ASSERT_EQ(calls.size(), 1u);
  // Channel 3, then the count with its low byte first: 1024 is 0x0400, so 00 04.
  EXPECT_EQ(calls[0].data, (Bytes{0x03, 0x00, 0x04}));
  EXPECT_EQ(calls[0].dataLength, 3u);
  EXPECT_EQ(calls[0].sizeWord, 24u);
  EXPECT_TRUE(Queue().empty());

  // A count of 0 is a credit like any other.
  EXPECT_EQ(CpmOpenWindow(3, 0), 0u);
  // Credits leaves the log as it is, unlike TakeCredits, so the credit of 1024 is still entry 0
  // and the new one is entry 1.
  ASSERT_EQ(engine_->Credits().size(), 2u);
  EXPECT_EQ(engine_->Credits()[1].count, 0u);
}

// A busy engine is hidden from the caller: the credit is queued and 0 returned. Other failures
// come back as a nonzero result with one trace event, and nothing is queued.
TEST_F(DeferredTest, CreditRefusals) {
  struct Case {
    const char* name;
    uint32_t engineResult;
    bool tableMissing;
    uint16_t expected;
    bool queued;
  };
  // Only the low 16 bits are compared with 1016, so 0x000103F8 counts as busy too. 0x00010000 has
  // nothing in those bits; returned as it is, it would read as success, so it becomes 0xFFFF.
  const Case cases[] = {
      {"engine busy", 1016, false, 0, true},
      {"busy in the low 16 bits", 0x00010000u | 1016u, false, 0, true},
      {"engine failure", 5, false, 5, false},
      {"failure with nothing in the low 16 bits", 0x00010000u, false, 0xFFFF, false},
      {"no engine table", 0, true, 1011, false},
  };
  ASSERT_EQ(sim::EnableTrace(kAllFlags, 12), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between rows: an item left by a busy row would make the next credit wait behind it,
    // and the engine would not be asked at all.
    ResetDeferredStateForTesting();
    sim::ClearTraceEvents();
    engine_->SetEngineTableMissing(c.tableMissing);
    if (!c.tableMissing) engine_->Script(Call::kSetCredit, c.engineResult);
    EXPECT_EQ(CpmOpenWindow(3, 1024), c.expected);
    // Put back before the checks, so the next row starts with a working engine whatever this one
    // did.
    engine_->SetEngineTableMissing(false);

    auto items = Queue();
    if (c.queued) {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]->type, kDeferredCredit);
      EXPECT_EQ(items[0]->channel, 3u);
      // A credit item carries its count in the length field and has no data block.
      EXPECT_EQ(items[0]->length, 1024u);
      EXPECT_EQ(items[0]->data, nullptr);
      EXPECT_TRUE(Events(ProtocolMsg::kOpenWindowFailed).empty());
    } else {
      EXPECT_TRUE(items.empty());
      auto failed = Events(ProtocolMsg::kOpenWindowFailed);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].String(0), "CpmOpenWindow");
      // The event holds the 16-bit result the caller gets and not the engine's raw value: 0xFFFF
      // for 0x00010000.
      EXPECT_EQ(failed[0].U32(1), c.expected);
    }
  }
  EXPECT_TRUE(engine_->Credits().empty());
}

TEST_F(DeferredTest, CreditWaitsBehindAWaitingItemWithoutAskingTheEngine) {
  const uint8_t reply[] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00};
  // The waiting packet is on channel 2 and the credit below on channel 3, so the order holds
  // across channels and not only within one.
  ASSERT_EQ(QueueDeferred(kDeferredPacket, reply, 2, sizeof reply), 1u);
  // The engine would accept this credit, but sending it now would let it overtake the older
  // packet. The caller gets 0, just as if it had been sent.
  EXPECT_EQ(CpmOpenWindow(3, 512), 0u);
  EXPECT_EQ(engine_->CallCount(Call::kSetCredit), 0);
  auto items = Queue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]->type, kDeferredCredit);
  EXPECT_EQ(items[1]->channel, 3u);
  EXPECT_EQ(items[1]->length, 512u);
}

// --- The waiting queue -----------------------------------------------------------------------

TEST_F(DeferredTest, WaitingItemsGoOutOldestFirstOnePerCall) {
  // Packets and credits alternate on four different channels, so sorting by type or channel would
  // break the expected order.
  const uint8_t first[] = {0xC0, 0x11, 0x00, 0x00, 0x00, 0x00};
  const uint8_t second[] = {0xC5, 0x22, 0x00, 0x00, 0x07, 0x04, 0x00, 0x00};
  ASSERT_EQ(QueueDeferred(kDeferredPacket, first, 2, sizeof first), 1u);
  ASSERT_EQ(QueueDeferred(kDeferredCredit, nullptr, 5, 100), 1u);
  ASSERT_EQ(QueueDeferred(kDeferredPacket, second, 7, sizeof second), 1u);
  ASSERT_EQ(QueueDeferred(kDeferredCredit, nullptr, 2, 0), 1u);

  ProcessDeferred();
  auto packets = engine_->TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].channel, 2u);
  EXPECT_EQ(packets[0].bytes, Bytes(first, first + sizeof first));
  EXPECT_EQ(packets[0].reserved, 10u);
  // The first call sends the packet and stops, although a credit is next in line and the engine
  // would take it.
  EXPECT_TRUE(engine_->Credits().empty());

  ProcessDeferred();
  EXPECT_TRUE(engine_->TakePackets().empty());
  auto credits = engine_->TakeCredits();
  ASSERT_EQ(credits.size(), 1u);
  EXPECT_EQ(credits[0].channel, 5u);
  EXPECT_EQ(credits[0].count, 100u);

  ProcessDeferred();
  packets = engine_->TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].channel, 7u);
  EXPECT_EQ(packets[0].bytes, Bytes(second, second + sizeof second));
  EXPECT_TRUE(engine_->Credits().empty());

  ProcessDeferred();
  credits = engine_->TakeCredits();
  ASSERT_EQ(credits.size(), 1u);
  EXPECT_EQ(credits[0].channel, 2u);
  // A waiting credit of 0 is sent like the others and not skipped, in line with a direct call.
  EXPECT_EQ(credits[0].count, 0u);
  EXPECT_TRUE(Queue().empty());

  // An empty queue asks the engine nothing.
  engine_->ClearLogs();
  ProcessDeferred();
  EXPECT_TRUE(engine_->OutputLog().empty());
  EXPECT_TRUE(engine_->InfoLog().empty());
}

// Both kinds of head are tried with each refusal. Here 5 means waiting as well, while a direct
// CpmOpenWindow gives the credit up on 5: once an item is queued, no engine error removes it.
TEST_F(DeferredTest, RefusedHeadHoldsBackEverythingBehindIt) {
  struct Case {
    bool headIsPacket;
    uint32_t refusal;
  };
  // A refusal with nothing in its low 16 bits is a refusal all the same.
  const Case cases[] = {{false, 1016}, {false, 5}, {false, 0x00010000}, {true, 1016}, {true, 5}, {true, 0x00010000}};
  const uint8_t reply[] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.headIsPacket ? "packet" : "credit") << " refused " << c.refusal);
    ResetDeferredStateForTesting();
    // ScriptFrom keeps refusing from the given call on, so its effect has to be removed before the
    // next row.
    engine_->ClearScripts();
    engine_->ClearLogs();
    if (c.headIsPacket) {
      ASSERT_EQ(QueueDeferred(kDeferredPacket, reply, 4, sizeof reply), 1u);
      // The item behind the head is of the other kind and would be accepted, so only the order can
      // hold it back.
      ASSERT_EQ(QueueDeferred(kDeferredCredit, nullptr, 6, 10), 1u);
      engine_->ScriptFrom(Call::kReserveSendSpace, 1, c.refusal);
    } else {
      ASSERT_EQ(QueueDeferred(kDeferredCredit, nullptr, 4, 10), 1u);
      ASSERT_EQ(QueueDeferred(kDeferredPacket, reply, 6, sizeof reply), 1u);
      engine_->ScriptFrom(Call::kSetCredit, 1, c.refusal);
    }
    // These are pointers to the items, so the later comparison also catches an item that was
    // removed and queued again as a new one.
    const auto before = Queue();

    for (int i = 0; i < 3; ++i) ProcessDeferred();
    if (c.headIsPacket) {
      // One attempt for each of the three calls, all for the head. The zero for the other kind
      // shows that the item behind it was never offered.
      EXPECT_EQ(engine_->CallCount(Call::kReserveSendSpace), 3);
      EXPECT_EQ(engine_->CallCount(Call::kSetCredit), 0);
    } else {
      EXPECT_EQ(engine_->CallCount(Call::kSetCredit), 3);
      EXPECT_EQ(engine_->CallCount(Call::kReserveSendSpace), 0);
      for (const auto& call : engine_->InfoLog(true, 88)) EXPECT_EQ(call.channel, 4u);
    }
    EXPECT_EQ(Queue(), before);  // the same items, head unchanged
    EXPECT_EQ(before[0]->length, c.headIsPacket ? sizeof reply : 10u);

    // Once the engine takes it, the head goes and the next one follows on the next call.
    engine_->ClearScripts();
    ProcessDeferred();
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0], before[1]);
    ProcessDeferred();
    EXPECT_TRUE(Queue().empty());
    // One packet and one credit in total, so the refused attempts left no duplicates behind.
    EXPECT_EQ(engine_->TakePackets().size(), 1u);
    EXPECT_EQ(engine_->TakeCredits().size(), 1u);
  }
}

TEST_F(DeferredTest, RemovalIsAnErrorClassEventAtLevel9) {
  struct Case {
    uint32_t flags;
    uint8_t level;
    bool seen;
  };
  // The first row passes with the error class alone at level 9. The second enables the other two
  // classes at a higher level and sees nothing, which proves the class. The third stops one level
  // lower, which proves the level.
  const Case cases[] = {
      {trace::kError, 9, true},
      {trace::kInfo | trace::kEntryExit, 12, false},
      {trace::kError, 8, false},
  };
  for (const Case& c : cases) {
    // The level is an 8-bit number and would be streamed as a character without the conversion to
    // int.
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " level " << int{c.level});
    ASSERT_EQ(sim::EnableTrace(c.flags, c.level), 0u);
    sim::ClearTraceEvents();
    ASSERT_EQ(QueueDeferred(kDeferredCredit, nullptr, 9, 64), 1u);
    ProcessDeferred();
    // The item goes in each row; tracing changes only what can be seen of it.
    ASSERT_TRUE(Queue().empty());
    auto removed = Events(ProtocolMsg::kDeferredRemoved);
    ASSERT_EQ(removed.size(), c.seen ? 1u : 0u);
    if (c.seen) {
      EXPECT_EQ(removed[0].String(0), "ProcessDeferred");
      EXPECT_EQ(removed[0].U32(1), 9u);
      EXPECT_EQ(removed[0].U32(2), kDeferredCredit);
    }
  }
}

// With the info class alone at level 9, each item raises one event of its own kind with its
// channel. Two calls are needed because each call offers a single item.
TEST_F(DeferredTest, OfferingIsTracedPerItem) {
  ASSERT_EQ(sim::EnableTrace(trace::kInfo, 9), 0u);
  const uint8_t reply[] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(QueueDeferred(kDeferredPacket, reply, 12, sizeof reply), 1u);
  ASSERT_EQ(QueueDeferred(kDeferredCredit, nullptr, 13, 6), 1u);
  ProcessDeferred();
  ProcessDeferred();
  auto packet = Events(ProtocolMsg::kDeferredSendPacket);
  auto credit = Events(ProtocolMsg::kDeferredSendCredit);
  ASSERT_EQ(packet.size(), 1u);
  ASSERT_EQ(credit.size(), 1u);
  EXPECT_EQ(packet[0].U32(1), 12u);
  EXPECT_EQ(credit[0].U32(1), 13u);
}

// An unknown type cannot be sent at all, so keeping it would block the queue for good. It is
// removed without asking the engine, and the credit behind it becomes the head.
TEST_F(DeferredTest, ItemOfUnknownTypeIsDroppedOnItsFirstOffer) {
  ASSERT_EQ(sim::EnableTrace(trace::kError, 9), 0u);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(QueueDeferred(9, bytes, 5, sizeof bytes), 1u);
  ASSERT_EQ(QueueDeferred(kDeferredCredit, nullptr, 6, 1), 1u);
  EXPECT_EQ(Queue()[0]->data, nullptr);  // only a packet keeps a copy

  ProcessDeferred();
  EXPECT_TRUE(engine_->OutputLog().empty());
  EXPECT_TRUE(engine_->InfoLog().empty());
  // The credit is still there: dropping the unknown item used up this call.
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0]->type, kDeferredCredit);
  auto unknown = Events(ProtocolMsg::kDeferredUnknownType);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].U32(1), 9u);
  EXPECT_EQ(unknown[0].U32(2), 5u);
  auto removed = Events(ProtocolMsg::kDeferredRemoved);
  ASSERT_EQ(removed.size(), 1u);
  // The order differs between the two events: the unknown-type event gives type 9 and then channel
  // 5, the removal event channel 5 and then type 9.
  EXPECT_EQ(removed[0].U32(1), 5u);
  EXPECT_EQ(removed[0].U32(2), 9u);
}

// QueueDeferred has to copy a packet's bytes, because the caller may reuse or free its storage as
// soon as the call returns.
TEST_F(DeferredTest, WaitingPacketKeepsTheBytesItWasQueuedWith) {
  auto callerStorage = std::make_unique<uint8_t[]>(8);
  const uint8_t original[] = {0xC5, 0x44, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(callerStorage.get(), original, sizeof original);
  ASSERT_EQ(QueueDeferred(kDeferredPacket, callerStorage.get(), 3, sizeof original), 1u);
  // Overwriting first makes a kept pointer show up as wrong bytes even where reading freed memory
  // goes unnoticed.
  std::memset(callerStorage.get(), 0xEE, sizeof original);
  callerStorage.reset();  // a queue that kept the caller's pointer now reads freed memory

  ProcessDeferred();
  auto sent = engine_->TakePackets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, Bytes(original, original + sizeof original));
  EXPECT_EQ(sent[0].channel, 3u);
}

TEST_F(DeferredTest, OutOfMemoryLosesTheItemWithoutLeaking) {
  struct Case {
    int failingAllocation;  // 1: the item, 2: the packet copy
    // Only the failure of the item itself is traced; the failure of the packet copy is reported by
    // the return value alone.
    bool traced;
  };
  const uint8_t reply[] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(sim::EnableTrace(kAllFlags, 12), 0u);
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.failingAllocation);
    sim::ClearTraceEvents();
    sim::FailAllocationAt(c.failingAllocation, sim::AllocKind::kHeap);
    EXPECT_EQ(QueueDeferred(kDeferredPacket, reply, 8, sizeof reply), 0u);
    EXPECT_TRUE(Queue().empty());
    // Matters for the second row, where the item has been allocated when its copy fails and must
    // be released again.
    EXPECT_EQ(sim::LiveHeapBlocks(), baselineBlocks_);
    auto noMemory = Events(ProtocolMsg::kQueueNoMemory);
    ASSERT_EQ(noMemory.size(), c.traced ? 1u : 0u);
    if (c.traced) {
      EXPECT_EQ(noMemory[0].U32(1), kDeferredPacket);
      EXPECT_EQ(noMemory[0].U32(2), sizeof reply);
      EXPECT_EQ(noMemory[0].U32(3), 8u);
    }
  }

  // A busy engine and no memory: the credit is lost, and still reported as handled.
  engine_->Script(Call::kSetCredit, 1016);
  sim::FailAllocationAt(1, sim::AllocKind::kHeap);
  EXPECT_EQ(CpmOpenWindow(3, 16), 0u);
  EXPECT_TRUE(Queue().empty());

  // The failure does not stick: the next item is queued.
  EXPECT_EQ(QueueDeferred(kDeferredPacket, reply, 8, sizeof reply), 1u);
  EXPECT_EQ(Queue().size(), 1u);
}

// Covers the direct path of all three senders with an engine that accepts everything. The queue,
// by contrast, allocates an item and, for a packet, a copy of its bytes.
TEST_F(DeferredTest, SendingAtOnceAllocatesNothing) {
  ASSERT_EQ(sim::EnableTrace(kAllFlags, 12), 0u);  // trace points included
  // Counted after tracing is switched on, so anything that step allocates stays out of the
  // comparison.
  const int heapBefore = sim::HeapAllocCount();
  const int localBefore = sim::LocalAllocCount();
  const uint8_t reply[] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(CpmRVPWrite(reply, 1, sizeof reply), 0u);
  EXPECT_EQ(CpmOpenWindow(1, 6), 0u);
  EXPECT_EQ(CpmHostStatusUpdate(1, 0x90), 0u);
  EXPECT_EQ(sim::HeapAllocCount(), heapBefore);
  EXPECT_EQ(sim::LocalAllocCount(), localBefore);
  // The two packets are the reply and the status update; the window credit is logged separately.
  EXPECT_EQ(engine_->TakePackets().size(), 2u);
  EXPECT_EQ(engine_->TakeCredits().size(), 1u);
}

}  // namespace
}  // namespace prnfwd
