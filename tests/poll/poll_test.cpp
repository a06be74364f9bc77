// The poll cycle through the engine's poll entry: pacing, status updates,
// writing buffered data (whole, partial, failed, not ready), credit for a
// written-out buffer, finishing a close; and flush and close-all.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace prnfwd::testing {
namespace {

using trace::ProtocolMsg;

constexpr uint8_t kLpt1 = 1;  // the stand-in's channel numbers
constexpr uint8_t kLpt2 = 2;
constexpr uint32_t kPassDidWork = 0;  // DriverPollPorts: the pass sent an update or wrote
constexpr uint32_t kPollIdle = 21;

// Ports always read 0x90 while open; tests move a port's status here to reach
// the status-change and not-ready paths.
void SetPortStatus(uint32_t port, uint32_t status) { g_portTable[port].status = status; }

std::vector<std::string> WritePrinterCalls() {
  std::vector<std::string> out;
  for (const auto& call : sim::Calls()) {
    if (call.function == "WritePrinter") out.push_back(call.detail);
  }
  return out;
}

class PollTest : public DriverTest {
 protected:
  struct Pacing {
    int32_t limit;
    int32_t count;
  };
  static Pacing Now() { return {g_pollSkipLimit, g_pollSkipCount}; }

  // Buffers `data` on the channel in long writes; returns the packet bytes sent.
  uint32_t Buffer(uint8_t channel, const Bytes& data) {
    EXPECT_EQ(Deliver(channel, LongWrite(data)), data.size() + 4);
    return static_cast<uint32_t>(data.size() + 4);
  }
  const sim::Job& OnlyJob() {
    EXPECT_EQ(sim::Jobs().size(), 1u);
    return sim::Jobs().at(0);
  }
};

// --- Pacing -----------------------------------------------------------------

TEST_F(PollTest, PacingFromAFreshLoad) {
  // No contexts: each pass finds nothing and the limit climbs by one.
  const struct {
    uint32_t result;
    Pacing after;
  } calls[] = {
      {kPollIdle, {1, 0}},  // pass
      {kPollIdle, {1, 1}},  // skipped
      {kPollIdle, {2, 0}},  // pass
      {kPollIdle, {2, 1}},  {kPollIdle, {2, 2}}, {kPollIdle, {3, 0}},
  };
  int n = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE("call " + std::to_string(++n));
    EXPECT_EQ(engine().Poll(), c.result);
    EXPECT_EQ(g_pollSkipLimit, c.after.limit);
    EXPECT_EQ(g_pollSkipCount, c.after.count);
  }
}

TEST_F(PollTest, IdlePassesBackOffToOneInNine) {
  // An update that the engine keeps refusing is attempted on every pass, so
  // DriverPollPorts answers 0 exactly on the calls that make a pass.
  OpenPort(kLpt1);
  engine().ScriptFrom(hostengine::Call::kReserveSendSpace, 1, abi::kTryLater);
  SetPortStatus(0, 0x98);

  std::vector<int> passes;
  for (int call = 1; call <= 72; ++call) {
    if (engine().Poll() == kPassDidWork) passes.push_back(call);
  }
  // After a pass with limit N, N calls are skipped; N climbs 1, 2, ... 8.
  EXPECT_EQ(passes, (std::vector<int>{1, 3, 6, 10, 15, 21, 28, 36, 45, 54, 63, 72}));
  EXPECT_EQ(g_pollSkipLimit, 8);
  EXPECT_EQ(g_pollSkipCount, 0);
}

TEST_F(PollTest, DataLeftWaitingResetsThePacing) {
  OpenPort(kLpt1);
  for (int i = 0; i < 4; ++i) engine().Poll();  // passes on calls 1 and 3
  ASSERT_EQ(g_pollSkipLimit, 2);
  ASSERT_EQ(g_pollSkipCount, 1);

  // Data that arrives while calls are skipped waits for the next due pass.
  SetPortStatus(0, 0x80);  // not ready
  Buffer(kLpt1, Pattern(100));
  engine().Poll();
  EXPECT_EQ(g_pollSkipLimit, 2);
  EXPECT_EQ(g_pollSkipCount, 2);
  engine().Poll();  // the pass: not ready, the data waits
  EXPECT_EQ(g_pollSkipLimit, -3);
  EXPECT_EQ(g_pollSkipCount, 0);

  // With nothing waiting any more, four more calls make passes before the
  // first is skipped.
  CpmFlush(kLpt1);
  const Pacing after[] = {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {1, 1}};
  for (const Pacing& p : after) {
    engine().Poll();
    EXPECT_EQ(g_pollSkipLimit, p.limit);
    EXPECT_EQ(g_pollSkipCount, p.count);
  }
}

TEST_F(PollTest, DeferredItemIsOfferedOnASkippedCall) {
  engine().Poll();  // limit 1: the next call makes no pass
  engine().Script(hostengine::Call::kSetCredit, abi::kTryLater);
  Deliver(kLpt1, {0x42, 0x00, 0x00});
  ASSERT_EQ(DeferredCount(), 1u);
  ASSERT_EQ(TakeCredit(), 0u);

  EXPECT_EQ(engine().Poll(), kPollIdle);
  EXPECT_EQ(g_pollSkipCount, 1);  // skipped
  EXPECT_EQ(DeferredCount(), 0u);
  EXPECT_EQ(TakeCredit(), 3u);
}

// --- Writing and credit -----------------------------------------------------

TEST_F(PollTest, WholeBufferWrittenReturnsItsCredit) {
  OpenPort(kLpt1);
  const Bytes data = Pattern(500);
  const uint32_t sent = Buffer(kLpt1, data);
  ASSERT_EQ(TakeCredit(), 0u);

  EXPECT_EQ(engine().Poll(), kPassDidWork);
  const CpmContext* context = Context(kLpt1);
  EXPECT_EQ(context->drainOffset, 500);
  EXPECT_EQ(context->fillOffset, 500);
  EXPECT_EQ(context->uncreditedBytes, 0);
  EXPECT_EQ(TakeCredit(), sent);
  EXPECT_EQ(OnlyJob().data, data);
  EXPECT_EQ(g_pollSkipLimit, 1);  // nothing left waiting: the limit climbs

  // The written-out buffer fills from offset 0 again.
  const Bytes next = Pattern(20, 9);
  Buffer(kLpt1, next);
  EXPECT_EQ(context->drainOffset, 0);
  EXPECT_EQ(context->fillOffset, 20);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), context->buffer));
}

TEST_F(PollTest, PartialWriteLeavesTheRestForTheNextPass) {
  OpenPort(kLpt1);
  const Bytes data = Pattern(500);
  const uint32_t sent = Buffer(kLpt1, data);
  sim::ShortCount("WritePrinter", 200);

  EXPECT_EQ(engine().Poll(), kPassDidWork);
  EXPECT_EQ(Context(kLpt1)->drainOffset, 200);
  EXPECT_EQ(TakeCredit(), 0u);
  EXPECT_EQ(g_pollSkipLimit, -3);

  EXPECT_EQ(engine().Poll(), kPassDidWork);
  EXPECT_EQ(WritePrinterCalls(), (std::vector<std::string>{"Office Laser 500", "Office Laser 300"}));
  EXPECT_EQ(OnlyJob().data, data);
  EXPECT_EQ(TakeCredit(), sent);
}

TEST_F(PollTest, FailedWriteIsOfferedAgainFromTheSameOffset) {
  OpenPort(kLpt1);
  const Bytes data = Pattern(300);
  const uint32_t sent = Buffer(kLpt1, data);
  sim::FailNext("WritePrinter", winapi::ERROR_GEN_FAILURE);

  EXPECT_EQ(engine().Poll(), kPollIdle);
  EXPECT_EQ(Context(kLpt1)->drainOffset, 0);
  EXPECT_EQ(g_pollSkipLimit, -3);
  EXPECT_EQ(TakeCredit(), 0u);

  EXPECT_EQ(engine().Poll(), kPassDidWork);
  EXPECT_EQ(OnlyJob().data, data);
  EXPECT_EQ(TakeCredit(), sent);
}

TEST_F(PollTest, PortThatCannotBeReadIsLeftOut) {
  OpenPort(kLpt1);
  Buffer(kLpt1, Pattern(50));
  LptClose(0);  // the port table no longer has the port open

  EXPECT_EQ(engine().Poll(), kPollIdle);
  EXPECT_EQ(sim::CountCalls("WritePrinter"), 0);
  EXPECT_EQ(Context(kLpt1)->drainOffset, 0);
  EXPECT_EQ(g_pollSkipLimit, 1);  // not counted as holding data
}

// --- Status -----------------------------------------------------------------

struct StatusCase {
  const char* name;
  uint32_t portStatus;
  Bytes update;  // empty: none
  bool written;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class PollStatusTest : public PollTest, public ::testing::WithParamInterface<StatusCase> {};

const StatusCase kStatusCases[] = {
    {"NotSelected", 0x80, {0xC7, 0x00, 0x80, 0x00}, false},  // 0x10 is in the change mask
    {"BitsOutsideTheMask", 0xD0, {}, true},                  // 0x40 is not
    {"ErrorBitSet", 0x98, {0xC7, 0x00, 0x98, 0x00}, true},
    {"BusyAndChanged", 0x11, {0xC7, 0x00, 0x11, 0x00}, false},
    {"HighBitsCutTo16", 0x10190, {0xC7, 0x00, 0x90, 0x01}, true},
};

TEST_P(PollStatusTest, UpdateAndWrite) {
  const StatusCase& c = GetParam();
  OpenPort(kLpt1);
  ASSERT_EQ(Context(kLpt1)->lastPortStatus, 0x90);
  Buffer(kLpt1, Pattern(40));
  SetPortStatus(0, c.portStatus);

  EXPECT_EQ(engine().Poll(), kPassDidWork);
  const auto packets = engine().TakePackets();
  if (c.update.empty()) {
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(Context(kLpt1)->lastPortStatus, 0x90);
  } else {
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].channel, kLpt1);
    EXPECT_EQ(packets[0].bytes, c.update);
    EXPECT_EQ(Context(kLpt1)->lastPortStatus, static_cast<uint16_t>(c.portStatus));
  }
  EXPECT_EQ(sim::CountCalls("WritePrinter"), c.written ? 1 : 0);
  // Data that waits on a port that is not ready keeps every call a pass.
  EXPECT_EQ(g_pollSkipLimit, c.written ? 1 : -3);
}

INSTANTIATE_TEST_SUITE_P(Ports, PollStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(PollTest, RefusedUpdateIsSentAgainOnTheNextPass) {
  OpenPort(kLpt1);
  Buffer(kLpt1, Pattern(40));
  SetPortStatus(0, 0x88);  // changed and not ready, so every call makes a pass
  engine().Script(hostengine::Call::kReserveSendSpace, abi::kTryLater);

  EXPECT_EQ(engine().Poll(), kPassDidWork);
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(Context(kLpt1)->lastPortStatus, 0x90);
  EXPECT_EQ(DeferredCount(), 0u);  // updates are never queued

  EXPECT_EQ(engine().Poll(), kPassDidWork);
  EXPECT_EQ(TakePackets(), (std::vector<Bytes>{{0xC7, 0x00, 0x88, 0x00}}));
  EXPECT_EQ(Context(kLpt1)->lastPortStatus, 0x88);

  EXPECT_EQ(engine().Poll(), kPollIdle);  // nothing changed, nothing written
  EXPECT_TRUE(TakePackets().empty());
}

TEST_F(PollTest, DataArrivedIsClearedOnlyWhenNothingWaits) {
  OpenPort(kLpt1);
  SetPortStatus(0, 0x80);
  Buffer(kLpt1, Pattern(40));
  engine().Poll();
  EXPECT_EQ(g_dataArrived, 1u);
  EXPECT_TRUE(Events(ProtocolMsg::kPollDataDone).empty());

  SetPortStatus(0, 0x90);
  engine().Poll();
  EXPECT_EQ(g_dataArrived, 0u);
  EXPECT_EQ(Events(ProtocolMsg::kPollDataDone).size(), 1u);
}

// --- Closing ----------------------------------------------------------------

TEST_F(PollTest, ClosingContextEndsAfterItsLastWrite) {
  const std::size_t blocks = sim::LiveHeapBlocks();
  OpenPort(kLpt1);
  const Bytes data = Pattern(700);
  const uint32_t sent = Buffer(kLpt1, data);
  Deliver(kLpt1, CloseRequest(0));
  ASSERT_EQ(TakeCredit(), 4u);
  sim::ShortCount("WritePrinter", 400);

  engine().Poll();  // 400 bytes: the context stays, still closing
  ASSERT_NE(Context(kLpt1), nullptr);
  EXPECT_EQ(Context(kLpt1)->state, kContextClosing);
  EXPECT_FALSE(OnlyJob().ended);

  engine().Poll();  // the last 300: credit, then the port closes
  EXPECT_EQ(TakeCredit(), sent);
  EXPECT_EQ(Context(kLpt1), nullptr);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_TRUE(OnlyJob().ended);
  EXPECT_EQ(OnlyJob().data, data);
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
  EXPECT_EQ(sim::LiveHeapBlocks(), blocks);
  EXPECT_EQ(Events(ProtocolMsg::kPollClosed).size(), 1u);
}

// --- Flush and close-all ----------------------------------------------------

TEST_F(PollTest, FlushWithoutAContextOnlyReports) {
  const struct {
    uint8_t channel;
    ProtocolMsg event;
  } cases[] = {{64, ProtocolMsg::kFlushBadChannel}, {255, ProtocolMsg::kFlushBadChannel},
               {kLpt2, ProtocolMsg::kFlushNoContext}};
  OpenPort(kLpt1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    sim::ClearTraceEvents();
    CpmFlush(c.channel);
    const auto events = Events(c.event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].U32(1), c.channel);
    EXPECT_EQ(ProtocolEventCount(), 1u);
  }
  EXPECT_NE(Context(kLpt1), nullptr);
}

TEST_F(PollTest, FlushDropsDataAndCreditButKeepsTheQueue) {
  const std::size_t blocks = sim::LiveHeapBlocks();
  OpenPort(kLpt1);
  Buffer(kLpt1, Pattern(600));
  sim::ShortCount("WritePrinter", 100);
  engine().Poll();  // a document is started and holds 100 bytes
  engine().Script(hostengine::Call::kSetCredit, abi::kTryLater);
  Deliver(kLpt1, {0x42, 0x00});  // its credit waits in the queue
  ASSERT_EQ(DeferredCount(), 1u);
  Buffer(kLpt1, Pattern(400));

  CpmFlush(kLpt1);
  EXPECT_EQ(Context(kLpt1), nullptr);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
  // The job was cut short: it is cancelled, never printed as if whole.
  EXPECT_EQ(OnlyJob().data.size(), 100u);
  EXPECT_TRUE(OnlyJob().cancelled);
  EXPECT_FALSE(OnlyJob().ended);
  EXPECT_EQ(TakeCredit(), 0u);
  EXPECT_EQ(DeferredCount(), 1u);
  EXPECT_EQ(sim::LiveHeapBlocks(), blocks + 1);  // the queued credit

  // The flushed channel opens again as new.
  OpenPort(kLpt1);
  EXPECT_EQ(Context(kLpt1)->fillOffset, 0);
}

TEST_F(PollTest, FlushOfAWrittenOutBufferCompletesTheJob) {
  OpenPort(kLpt1);
  const Bytes data = Pattern(300);
  Buffer(kLpt1, data);
  engine().Poll();  // everything written
  ASSERT_EQ(Context(kLpt1)->drainOffset, Context(kLpt1)->fillOffset);

  CpmFlush(kLpt1);
  EXPECT_EQ(Context(kLpt1), nullptr);
  EXPECT_TRUE(OnlyJob().ended);
  EXPECT_FALSE(OnlyJob().cancelled);
  EXPECT_EQ(OnlyJob().data, data);
}

// Contexts on the first and the last channel: one pass serves both, in
// channel order, and a context that ends leaves the other one served.
class PollEdgeChannelsTest : public PollTest {
  void Configure(hostengine::Engine& engine) override {
    engine.SetChannelNumber("QRXLPT1", 0);
    engine.SetChannelNumber("QRXLPT2", 63);
  }
};

TEST_F(PollEdgeChannelsTest, OnePassServesChannelZeroAndChannelSixtyThree) {
  OpenPort(0);
  OpenPort(63);
  const uint32_t sent0 = Buffer(0, Pattern(100, 1));
  const uint32_t sent63 = Buffer(63, Pattern(200, 2));

  sim::ClearCalls();
  EXPECT_EQ(engine().Poll(), kPassDidWork);
  EXPECT_EQ(WritePrinterCalls(), (std::vector<std::string>{std::string(kPrinter) + " 100",
                                                          std::string(kPrinter) + " 200"}));
  EXPECT_EQ(engine().CreditSum(0), sent0);
  EXPECT_EQ(engine().CreditSum(63), sent63);

  CpmFlush(0);
  const Bytes more = Pattern(30, 3);
  Buffer(63, more);
  sim::ClearCalls();
  for (int call = 0; call < 9 && Context(63)->drainOffset < Context(63)->fillOffset; ++call) engine().Poll();
  EXPECT_EQ(WritePrinterCalls(), (std::vector<std::string>{std::string(kPrinter) + " 30"}));
  EXPECT_EQ(Context(63)->drainOffset, Context(63)->fillOffset);
}

class PollCloseAllTest : public PollTest {
  void Configure(hostengine::Engine& engine) override { engine.SetChannelNumber("QRXCOM1", 7); }
};

TEST_F(PollCloseAllTest, EndsEveryContextAndLeavesTheQueue) {
  const std::size_t blocks = sim::LiveHeapBlocks();
  OpenPort(kLpt2);
  OpenPort(7);
  Buffer(kLpt2, Pattern(100));
  Buffer(7, Pattern(200));
  engine().Script(hostengine::Call::kSetCredit, abi::kTryLater);
  Deliver(7, {0x42, 0x00});
  ASSERT_EQ(DeferredCount(), 1u);

  CpmCloseAllContexts();
  EXPECT_EQ(Context(kLpt2), nullptr);
  EXPECT_EQ(Context(7), nullptr);
  EXPECT_EQ(g_portTable[1].isOpen, 0u);
  EXPECT_EQ(g_portTable[4].isOpen, 0u);
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
  EXPECT_TRUE(sim::Jobs().empty());  // nothing was written
  EXPECT_EQ(TakeCredit(), 0u);
  EXPECT_EQ(DeferredCount(), 1u);
  EXPECT_EQ(sim::LiveHeapBlocks(), blocks + 1);
}

// --- Trace points of a job's data ---------------------------------------------

// One event of the protocol or the port group.
struct Event {
  bool port;
  uint16_t number;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << (e.port ? "port " : "protocol ") << e.number;
}

// A write and its pass run without trace points while no session wants any,
// and with all of theirs when one does: every event of the way, in order, as
// the session's flags and level select them.
TEST_F(PollTest, AWriteAndItsPassTraceWhatTheSessionAsksFor) {
  using trace::MessageGroup;
  using trace::PortMsg;
  auto P = [](ProtocolMsg m) { return Event{false, static_cast<uint16_t>(m)}; };
  auto Q = [](PortMsg m) { return Event{true, static_cast<uint16_t>(m)}; };
  const struct {
    const char* name;
    bool session;
    winapi::ULONG flags;
    winapi::UCHAR level;
    std::vector<Event> events;
  } cases[] = {
      {"no session", false, 0, 0, {}},
      {"errors only", true, trace::kError, 12, {}},
      {"info to level 10", true, trace::kInfo, 10,
       {P(ProtocolMsg::kPollWrite), Q(PortMsg::kWritePort), Q(PortMsg::kDocStart), Q(PortMsg::kDocStarted)}},
      {"everything", true, trace::kError | trace::kInfo | trace::kEntryExit, 12,
       {P(ProtocolMsg::kWireDispatch), P(ProtocolMsg::kWriteEntry), P(ProtocolMsg::kWriteTaken),
        P(ProtocolMsg::kWriteStored), P(ProtocolMsg::kPollWrite), Q(PortMsg::kWriteEnter), Q(PortMsg::kWritePort),
        Q(PortMsg::kDocStart), Q(PortMsg::kDocStarted), Q(PortMsg::kWritePrinterDone),
        P(ProtocolMsg::kPollWrittenOut), P(ProtocolMsg::kPollDataDone)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPort(kLpt1);
    sim::DisableTrace();  // the fixture's session wants everything
    if (c.session) {
      ASSERT_EQ(sim::EnableTrace(c.flags, c.level), 0u);
    }
    sim::ClearTraceEvents();
    const uint32_t sent = Buffer(kLpt1, Bytes(100, 0x42));
    const uint64_t credit = engine().CreditTotal(kLpt1) + sent;
    for (int i = 0; i < 16 && engine().CreditTotal(kLpt1) < credit; ++i) engine().Poll();
    EXPECT_EQ(engine().CreditTotal(kLpt1), credit);

    std::vector<Event> got;
    for (const sim::TraceRecord& r : sim::TraceEvents()) {
      if (r.guid == MessageGroup<ProtocolMsg>::kGuid) got.push_back({false, r.number});
      if (r.guid == MessageGroup<PortMsg>::kGuid) got.push_back({true, r.number});
    }
    EXPECT_EQ(got, c.events);
    Deliver(kLpt1, CloseRequest(Context(kLpt1)->portIndex));
    ASSERT_EQ(Context(kLpt1), nullptr);
    TakePackets();
    TakeCredit();
  }
}

}  // namespace
}  // namespace prnfwd::testing
