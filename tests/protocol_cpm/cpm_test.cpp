// Host packets in, replies and credit out: dispatch, the open checks in their
// order, close, write into the context buffer, status and connect requests.
#include "protocol/cpm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "driver_fixture.h"

namespace prnfwd::testing {
namespace {

using trace::ProtocolMsg;

constexpr uint8_t kLpt1 = 1;  // the stand-in's channel numbers
constexpr uint8_t kLpt2 = 2;
constexpr uint8_t kCom1 = 3;

// Builds the six reply bytes a test expects: type, echoed tag, then port handle and status, each
// with its low byte first. OpenReply(0x07, 0xFFFF, 0x1809) gives C0 07 FF FF 09 18.
Bytes OpenReply(uint8_t tag, uint16_t handle, uint16_t status) {
  return {wire::kOpenReply, tag, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
          static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
}

// --- Dispatch ---------------------------------------------------------------

using CpmDispatchTest = DriverTest;

// No port is opened here, so the write rows take their no-context path. Two separate rules are
// pinned: credit equals the packet's length in every row, even a rejected one, while the result is
// 0 when the packet has fewer than 2 bytes or a type outside the range.
TEST_F(CpmDispatchTest, ResultAndCreditByPacket) {
  struct Case {
    const char* what;
    Bytes packet;
    uint32_t result;
    uint32_t credit;
    bool unknownTraced;
  };
  // 0x3F and 0x48 sit just outside the accepted 0x40 to 0x47 and catch a bound that is off by one.
  // 0x42 and 0x46 lie inside it, so they count as taken: the result is their length and no event
  // appears.
  const Case cases[] = {
      {"empty packet", {}, 0, 0, false},
      {"1 byte", {0x40}, 0, 1, false},
      {"command below the range", {0x3F, 0x00}, 0, 2, true},
      {"command above the range", {0x48, 0x00, 0x00}, 0, 3, true},
      {"reply type from the host", {0xC0, 0x00}, 0, 2, true},
      {"open, too short for a reply", {0x40, 0x00, kLpt1}, 3, 3, false},
      {"close, wrong length", {0x41, 0x00}, 2, 2, false},
      {"unassigned 0x42", {0x42, 0x01, 0x02}, 3, 3, false},
      {"short write without a port", {0x43, 0x01, 0xAA}, 3, 3, false},
      {"long write without a port", {0x44, 0x00}, 2, 2, false},
      {"unassigned 0x46", {0x46, 0x00}, 2, 2, false},
      {"connect, short", {0x47, 0x00}, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one driver. Without this, the second unknown type would find two events and
    // fail the size check.
    sim::ClearTraceEvents();
    EXPECT_EQ(Deliver(kLpt1, c.packet), c.result);
    // Reading the credit also drains it, which keeps one row's bytes out of the next row's sum.
    EXPECT_EQ(TakeCredit(), c.credit);
    EXPECT_TRUE(TakePackets().empty());
    auto unknown = Events(ProtocolMsg::kWireUnknownCommand);
    if (c.unknownTraced) {
      ASSERT_EQ(unknown.size(), 1u);
      EXPECT_EQ(unknown[0].String(0), "CpmWireDataReceive");
      EXPECT_EQ(unknown[0].U32(1), c.packet[0]);
    } else {
      EXPECT_TRUE(unknown.empty());
    }
    // Packets of 0 or 1 byte must leave the whole protocol group silent, not just the
    // unknown-command event.
    if (c.packet.size() < 2) {
      EXPECT_EQ(ProtocolEventCount(), 0u);
    }
  }
  // A reply held back in the queue would not show up in TakePackets, so the queue is checked as
  // well.
  EXPECT_EQ(DeferredCount(), 0u);
}

// The packet is a well-formed status request, so only the channel can be the reason for the drop.
// 64 is the first number past the limit and 255 the largest a byte holds. Unlike a bad packet on a
// valid channel, this one earns no credit.
TEST_F(CpmDispatchTest, ChannelAbove63IsDroppedWithoutCredit) {
  const Bytes status = {wire::kCmdStatus, 0x01};
  EXPECT_EQ(CpmWireDataReceive(nullptr, 64, status.data(), 2), 0u);
  EXPECT_EQ(CpmWireDataReceive(nullptr, 255, status.data(), 2), 0u);
  EXPECT_EQ(TakeCredit(), 0u);
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(ProtocolEventCount(), 0u);
}

// A plain TEST, since the mapping needs no loaded driver. The last row is 66556, whose low 16 bits
// are 1020; it must still get the fallback 0xFF0E and not 0xFF07, so the mapping has to look at
// all 32 bits. 5 takes the same fallback.
TEST(CpmMapPortResult, OpenStatusByPortResult) {
  const struct {
    uint32_t result;
    uint16_t status;
  } cases[] = {{0, 0},          {1001, 0xFF07}, {1020, 0xFF07}, {1021, 0xFF07}, {1033, 0xFF08},
               {1049, 0xFF08}, {1015, 0xFF0E}, {1034, 0xFF0E}, {5, 0xFF0E},    {0x10000 + 1020, 0xFF0E}};
  for (const auto& c : cases) EXPECT_EQ(CpmMapPortResult(c.result), c.status) << c.result;
}

// --- Open -------------------------------------------------------------------

// One open request against a prepared driver: the first failing check gives
// the status, every failure answers port handle 0xFFFF and leaves no context,
// and every request of 4 bytes or more earns its length at once.
struct OpenCase {
  const char* name;
  // Runs after SetUp has loaded and opened the driver, and before the packet is delivered. It is a
  // plain function pointer, so a lambda in the table cannot capture anything.
  void (*prepare)(hostengine::Engine& engine);
  uint8_t channel;  // the channel the packet arrives on
  Bytes packet;
  // The port's index on success. It is not the channel number: LPT2 arrives on channel 2 and
  // answers handle 1.
  uint16_t handle;
  uint16_t status;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure; without
// it the struct would be dumped as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class CpmOpenStatusTest : public DriverTest, public ::testing::WithParamInterface<OpenCase> {};

void NoPreparation(hostengine::Engine&) {}

// Where a row breaks several checks, its status tells which one runs first: the 5-byte packet also
// names channel 9 and lacks both flags, yet answers 0x1809. The two flag rows each leave out one
// of the bits 0x10 and 0x01, and 0xFF shows that extra bits do no harm. The no-printer row uses
// LPT2 because the fixture's printer does not serve that port.
const OpenCase kOpenCases[] = {
    {"TooLongBeatsEveryOtherCheck", NoPreparation, kLpt1, {0x40, 0x07, 0x09, 0x00, 0x00}, 0xFFFF, 0x1809},
    {"WrongChannelBeatsBadFlags", NoPreparation, kLpt1, {0x40, 0x07, kLpt2, 0x00}, 0xFFFF, 0xFF07},
    {"FlagsWithout0x10", NoPreparation, kLpt1, {0x40, 0x07, kLpt1, 0x01}, 0xFFFF, 0x0C07},
    {"FlagsWithout0x01", NoPreparation, kLpt1, {0x40, 0x07, kLpt1, 0x10}, 0xFFFF, 0x0C07},
    {"ChannelNotMapped", NoPreparation, 9, {0x40, 0x07, 9, 0x11}, 0xFFFF, 0x0207},
    {"AlreadyOpen",
     [](hostengine::Engine& engine) { engine.Deliver(kLpt1, OpenRequest(0x01, kLpt1)); },
     kLpt1, {0x40, 0x07, kLpt1, 0x11}, 0xFFFF, 0x200A},
    {"PortOpenedElsewhere", [](hostengine::Engine&) { LptOpen(0); }, kLpt1, {0x40, 0x07, kLpt1, 0x11}, 0xFFFF,
     0xFF07},
    {"DeviceMissing", [](hostengine::Engine& engine) { engine.SetDirectPortAccess(1); }, kLpt1,
     {0x40, 0x07, kLpt1, 0x11}, 0xFFFF, 0xFF07},
    {"PrinterNotOpened", [](hostengine::Engine&) { sim::FailNext("OpenPrinterA", winapi::ERROR_INVALID_HANDLE); },
     kLpt1, {0x40, 0x07, kLpt1, 0x11}, 0xFFFF, 0xFF08},
    {"NoPrinterForPort", [](hostengine::Engine&) { g_windowsPrinter[0] = '\0'; }, kLpt2,
     {0x40, 0x07, kLpt2, 0x11}, 0xFFFF, 0xFF08},
    {"NoMemoryForContext", [](hostengine::Engine&) { sim::FailAllocationAt(1, sim::AllocKind::kHeap); }, kLpt1,
     {0x40, 0x07, kLpt1, 0x11}, 0xFFFF, 0x1801},
    {"NoMemoryForBuffer", [](hostengine::Engine&) { sim::FailAllocationAt(2, sim::AllocKind::kHeap); }, kLpt1,
     {0x40, 0x07, kLpt1, 0x11}, 0xFFFF, 0x1801},
    {"OpensWithAnyFurtherFlags", NoPreparation, kLpt1, {0x40, 0x07, kLpt1, 0xFF}, 0, 0},
    {"OpensLpt2", [](hostengine::Engine&) {}, kLpt2, {0x40, 0x07, kLpt2, 0x11}, 1, 0},
};

TEST_P(CpmOpenStatusTest, ReplyCreditAndContext) {
  const OpenCase& c = GetParam();
  c.prepare(engine());
  // A preparation may itself talk to the driver. In AlreadyOpen the first open leaves a reply and
  // 4 bytes of credit, which would otherwise be counted with the request under test.
  TakePackets();
  TakeCredit();
  // Both baselines are taken after the preparation, because AlreadyOpen starts with a live
  // context. A refused open must keep exactly that pointer, so comparing with null would be wrong
  // for this row.
  CpmContext* before = Context(c.channel);
  const std::size_t blocks = sim::LiveHeapBlocks();

  // Channel 9 is not hooked, so the engine has no callback for it: hand the
  // packet to the data callback as the engine would.
  const uint32_t result =
      engine().HasCallback(c.channel)
          ? Deliver(c.channel, c.packet)
          : CpmChannelCallback(nullptr, c.channel, c.packet.data(), static_cast<uint16_t>(c.packet.size()));
  // The result says that the packet was consumed, not that the open worked; the refusal is only in
  // the reply.
  EXPECT_EQ(result, c.packet.size());
  EXPECT_EQ(TakeCredit(), c.packet.size());

  // Taken from the engine directly, because the fixture's TakePackets keeps the bytes but drops
  // the channel checked below.
  const auto packets = engine().TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].channel, c.channel);
  EXPECT_EQ(packets[0].bytes, OpenReply(0x07, c.handle, c.status));

  if (c.status == 0) {
    ASSERT_NE(Context(c.channel), nullptr);
    EXPECT_EQ(Context(c.channel)->portIndex, c.handle);
  } else {
    // A refused open leaves the channel as it was: nothing made, nothing kept.
    EXPECT_EQ(Context(c.channel), before);
    // Matters most for NoMemoryForBuffer: the context has already been allocated when the buffer
    // fails, and must be freed again.
    EXPECT_EQ(sim::LiveHeapBlocks(), blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, CpmOpenStatusTest, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& param) {
                           // The row's name becomes part of the test's name, so names must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(param.param.name);
                         });

using CpmOpenTest = DriverTest;

// COM1 arrives on channel 3 but has port index 4, so the reply's handle bytes are 04 00 and the
// port table is checked at 4. Mixing up the two numbers would fail here.
TEST_F(CpmOpenTest, FreshContextOnCom1) {
  ASSERT_EQ(Deliver(kCom1, {0x40, 0x37, kCom1, 0x11}), 4u);
  EXPECT_EQ(TakeCredit(), 4u);
  const auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (Bytes{0xC0, 0x37, 0x04, 0x00, 0x00, 0x00}));

  const CpmContext* context = Context(kCom1);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->state, kContextOpen);
  EXPECT_EQ(context->portIndex, 4);
  // The fixture makes no WindowSize setting, so this is the size used by default. The write tests
  // below rely on it.
  EXPECT_EQ(context->bufferSize, 1024u);
  EXPECT_EQ(context->fillOffset, 0);
  EXPECT_EQ(context->drainOffset, 0);
  EXPECT_EQ(context->uncreditedBytes, 0);
  EXPECT_EQ(context->lastPortStatus, 0x90);
  EXPECT_EQ(g_portTable[4].isOpen, 1u);

  // From the context check on, the open's events carry their values only.
  const auto done = Events(ProtocolMsg::kOpenDone);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0].values.size(), 1u);
  // The value stands at index 0 here. Events that carry the function name, such as
  // kWireUnknownCommand, have it there and their first value at index 1.
  EXPECT_EQ(done[0].U32(0), 4u);
}

TEST_F(CpmOpenTest, FailedAllocationGivesThePortBack) {
  // Counts heap allocations from this call on, so 1 is the next one, the context.
  sim::FailAllocationAt(1, sim::AllocKind::kHeap);
  Deliver(kLpt1, OpenRequest(0x01, kLpt1));
  ASSERT_EQ(TakePackets().at(0), OpenReply(0x01, 0xFFFF, 0x1801));
  // A port left marked as open would make each later open answer 0xFF07, as the
  // PortOpenedElsewhere row shows.
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);

  // The port is free again, so the next open succeeds.
  Deliver(kLpt1, OpenRequest(0x02, kLpt1));
  // The forced failure applies once, so nothing has to be switched off before this second open.
  EXPECT_EQ(TakePackets().at(0), OpenReply(0x02, 0, 0));
  EXPECT_NE(Context(kLpt1), nullptr);
}

class CpmNoWindowTest : public DriverTest {
  // The window size is used as 16 bits: 65536 leaves a buffer size of 0.
  void Configure(hostengine::Engine& engine) override {
    // SetUp calls Configure before it loads and opens the driver, so the setting is in place by
    // then.
    engine.SetSetting("ClientPrinterPort", "WindowSize", "65536");
  }
};

TEST_F(CpmNoWindowTest, EveryOpenIsRefused) {
  for (uint8_t channel : {kLpt1, kLpt2, kCom1}) {
    Deliver(channel, OpenRequest(0x05, channel));
    EXPECT_EQ(TakePackets().at(0), OpenReply(0x05, 0xFFFF, 0x1801));
    EXPECT_EQ(Context(channel), nullptr);
  }
  // The size is refused before a printer is touched. The status alone could not show this, because
  // 0x1801 is also the answer when an allocation fails.
  EXPECT_EQ(sim::CountCalls("OpenPrinterA"), 0);
}

TEST_F(CpmOpenTest, RefusedReplyWaitsForThePollCycle) {
  // Refuses one request for send space, so the reply goes to the queue while the open itself goes
  // through.
  engine().Script(hostengine::Call::kReserveSendSpace, abi::kTryLater);
  Deliver(kLpt1, OpenRequest(0x21, kLpt1));
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(TakeCredit(), 4u);  // the credit went out before the reply was refused
  EXPECT_NE(Context(kLpt1), nullptr);
  ASSERT_EQ(DeferredCount(), 1u);

  // The script is used up by now, so this attempt succeeds. The reply still carries tag 0x21 and
  // its own channel, which the queue item had to keep.
  engine().Poll();
  const auto packets = engine().TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].channel, kLpt1);
  EXPECT_EQ(packets[0].bytes, OpenReply(0x21, 0, 0));
  EXPECT_EQ(DeferredCount(), 0u);
}

TEST_F(CpmOpenTest, ReplyThatCannotWaitIsLostButTheOpenStands) {
  engine().Script(hostengine::Call::kReserveSendSpace, abi::kTryLater);
  sim::FailAllocationAt(3, sim::AllocKind::kHeap);  // context, buffer, then the queue item
  Deliver(kLpt1, OpenRequest(0x21, kLpt1));
  EXPECT_EQ(DeferredCount(), 0u);
  // The open is not rolled back when its reply is lost. The host gets no answer, and the trace
  // event below is the only sign.
  EXPECT_NE(Context(kLpt1), nullptr);
  const auto lost = Events(ProtocolMsg::kOpenReplyLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].U32(0), kLpt1);
}

// --- Close ------------------------------------------------------------------

using CpmCloseTest = DriverTest;

TEST_F(CpmCloseTest, EmptyBufferClosesAtOnce) {
  // Taken before the open, so the comparison at the end covers the whole cycle: context and buffer
  // must both be gone.
  const std::size_t blocks = sim::LiveHeapBlocks();
  OpenPort(kLpt1);
  EXPECT_EQ(Deliver(kLpt1, CloseRequest(0)), 4u);
  EXPECT_EQ(Context(kLpt1), nullptr);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
  EXPECT_TRUE(sim::Jobs().empty());  // nothing was written, so no document
  // OpenPort already dropped the open's credit, so these 4 bytes belong to the close request
  // alone.
  EXPECT_EQ(TakeCredit(), 4u);
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(sim::LiveHeapBlocks(), blocks);
}

TEST_F(CpmCloseTest, BufferedDataLeavesTheContextClosing) {
  OpenPort(kLpt1);
  Deliver(kLpt1, ShortWrite(Pattern(10)));
  EXPECT_EQ(Deliver(kLpt1, CloseRequest(0)), 4u);
  ASSERT_NE(Context(kLpt1), nullptr);
  EXPECT_EQ(Context(kLpt1)->state, kContextClosing);
  // The port has to stay open, since the 10 buffered bytes still need it to be written out.
  EXPECT_EQ(g_portTable[0].isOpen, 1u);
  // Only the close request's own length comes back. The write's 12 bytes stay withheld together
  // with the data.
  EXPECT_EQ(TakeCredit(), 4u);
}

TEST_F(CpmCloseTest, RequestsThatChangeNothing) {
  OpenPort(kLpt1);
  Deliver(kLpt1, ShortWrite(Pattern(10)));
  TakeCredit();
  // Each row is wrong in one point only. 0x0100 has the right low byte, 0, so a compare of one
  // byte would close the port. The 5-byte packet names the right handle and fails on length alone.
  // The last row names LPT2's own index, 1, but that channel has no context.
  const struct {
    const char* what;
    uint8_t channel;
    Bytes packet;
  } cases[] = {
      {"another port handle", kLpt1, CloseRequest(1)},
      {"handle with a high byte", kLpt1, CloseRequest(0x0100)},
      {"5 bytes", kLpt1, {0x41, 0x00, 0x00, 0x00, 0x00}},
      {"3 bytes", kLpt1, {0x41, 0x00, 0x00}},
      {"no context on the channel", kLpt2, CloseRequest(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Deliver(c.channel, c.packet), c.packet.size());
    EXPECT_EQ(TakeCredit(), c.packet.size());
    // LPT1 is checked in every row, also when the packet went to LPT2, to show that a close never
    // reaches another channel.
    ASSERT_NE(Context(kLpt1), nullptr);
    EXPECT_EQ(Context(kLpt1)->state, kContextOpen);
    EXPECT_EQ(Context(kLpt1)->fillOffset, 10);
  }
  EXPECT_TRUE(TakePackets().empty());
}

// An open on an open context is refused with 0x200A, but one on a closing context succeeds. It
// must keep the buffered bytes and the credit still owed for them, because neither has gone out
// yet.
TEST_F(CpmCloseTest, OpenTakesAClosingContextBackIntoUse) {
  OpenPort(kLpt1);
  Deliver(kLpt1, ShortWrite(Pattern(10)));
  Deliver(kLpt1, CloseRequest(0));
  TakeCredit();
  CpmContext* closing = Context(kLpt1);
  // The port never closed, so reopening must not open the printer a second time; the count is
  // compared at the end.
  const int opens = sim::CountCalls("OpenPrinterA");

  Deliver(kLpt1, OpenRequest(0x44, kLpt1));
  EXPECT_EQ(TakePackets().at(0), OpenReply(0x44, 0, 0));
  EXPECT_EQ(TakeCredit(), 4u);
  ASSERT_EQ(Context(kLpt1), closing);
  EXPECT_EQ(closing->state, kContextOpen);
  EXPECT_EQ(closing->fillOffset, 10);
  EXPECT_EQ(closing->drainOffset, 0);
  // The 10 data bytes plus the 2-byte header of the short write, unchanged by the reopen.
  EXPECT_EQ(closing->uncreditedBytes, 12);
  EXPECT_EQ(sim::CountCalls("OpenPrinterA"), opens);
}

// --- Write ------------------------------------------------------------------

using CpmWriteTest = DriverTest;

TEST_F(CpmWriteTest, EmptyBufferFillsFromZeroAndLaterDataIsAppended) {
  OpenPort(kLpt1);
  const Bytes first = Pattern(10, 1);
  const Bytes second = Pattern(300, 2);
  EXPECT_EQ(Deliver(kLpt1, ShortWrite(first)), 12u);
  const CpmContext* context = Context(kLpt1);
  EXPECT_EQ(context->fillOffset, 10);
  EXPECT_EQ(context->drainOffset, 0);
  EXPECT_EQ(context->uncreditedBytes, 12);
  EXPECT_EQ(g_dataArrived, 1u);
  EXPECT_EQ(TakeCredit(), 0u);  // held until the buffer is written out

  // 300 bytes do not fit the one-byte count of a short write, so this one takes the long form with
  // its 4-byte header: 304 in all.
  EXPECT_EQ(Deliver(kLpt1, LongWrite(second)), 304u);
  EXPECT_EQ(context->fillOffset, 310);
  // Headers count too, because the host spends window on whole packets: 316 bytes are owed for 310
  // stored.
  EXPECT_EQ(context->uncreditedBytes, 12 + 304);
  EXPECT_EQ(TakeCredit(), 0u);
  EXPECT_EQ(0, std::memcmp(context->buffer, first.data(), first.size()));
  EXPECT_EQ(0, std::memcmp(context->buffer + 10, second.data(), second.size()));
}

TEST_F(CpmWriteTest, DataIsCutToTheRoomLeft) {
  OpenPort(kLpt1);
  const CpmContext* context = Context(kLpt1);

  // Into an empty buffer: the first bufferSize bytes are kept.
  const Bytes big = Pattern(1500, 3);
  Deliver(kLpt1, LongWrite(big));
  EXPECT_EQ(context->fillOffset, 1024);
  EXPECT_EQ(0, std::memcmp(context->buffer, big.data(), 1024));
  // The packet counts in full, 1500 plus 4, although only 1024 bytes were kept. Counting stored
  // bytes would leave 480 out of the credit owed.
  EXPECT_EQ(context->uncreditedBytes, 1504);
  const auto tooLarge = Events(ProtocolMsg::kWriteTooLarge);
  ASSERT_EQ(tooLarge.size(), 1u);
  EXPECT_EQ(tooLarge[0].U32(1), 1500u);
  EXPECT_EQ(tooLarge[0].U32(2), 1024u);

  // Into a full buffer: nothing is stored, the flag stays as it was, and the
  // packet's length still waits for the buffer's credit.
  g_dataArrived = 0;
  Deliver(kLpt1, ShortWrite(Pattern(10)));
  EXPECT_EQ(context->fillOffset, 1024);
  EXPECT_EQ(g_dataArrived, 0u);
  EXPECT_EQ(context->uncreditedBytes, 1504 + 12);
  EXPECT_EQ(TakeCredit(), 0u);
}

TEST_F(CpmWriteTest, AppendIsCutAtTheEndOfTheBuffer) {
  OpenPort(kLpt1);
  const CpmContext* context = Context(kLpt1);
  Deliver(kLpt1, LongWrite(Pattern(1000, 4)));
  const Bytes tail = Pattern(50, 5);
  Deliver(kLpt1, LongWrite(tail));
  EXPECT_EQ(context->fillOffset, 1024);
  // From offset 1000 there is room for 24 of the 50 bytes, and they must be the first 24.
  EXPECT_EQ(0, std::memcmp(context->buffer + 1000, tail.data(), 24));
  const auto overrun = Events(ProtocolMsg::kWriteOverrun);
  ASSERT_EQ(overrun.size(), 1u);
  // The event gives the end the data would have reached, 1000 + 50, and not the cut value. An
  // oversized write into an empty buffer is traced as kWriteTooLarge instead.
  EXPECT_EQ(overrun[0].U32(1), 1050u);
}

TEST_F(CpmWriteTest, WritesThatStoreNothingReturnTheirCreditAtOnce) {
  OpenPort(kLpt1);
  // In the second row a byte follows the header but the count is 0, so the count decides. In the
  // third the count's high byte is missing. In the fourth the count is 10 but no data follows. A
  // missing context is found without an empty-write event.
  const struct {
    const char* what;
    uint8_t channel;
    Bytes packet;
    bool emptyTraced;
  } cases[] = {
      {"short write of 0 bytes", kLpt1, {0x43, 0x00}, true},
      {"long write of 0 bytes", kLpt1, {0x44, 0x09, 0x00, 0x00, 0xAB}, true},
      {"long write cut inside its header", kLpt1, {0x44, 0x09, 0x05}, true},
      {"count with no data behind it", kLpt1, {0x43, 0x0A}, true},
      {"no context on the channel", kLpt2, {0x43, 0x02, 0xAA, 0xBB}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::ClearTraceEvents();
    EXPECT_EQ(Deliver(c.channel, c.packet), c.packet.size());
    EXPECT_EQ(TakeCredit(), c.packet.size());
    // With nothing stored, no later buffer write-out would return this credit. It must therefore
    // go out now and not be added here as well, or it would be paid twice.
    EXPECT_EQ(Context(kLpt1)->uncreditedBytes, 0);
    EXPECT_EQ(Context(kLpt1)->fillOffset, 0);
    EXPECT_EQ(g_dataArrived, 0u);
    EXPECT_EQ(Events(ProtocolMsg::kWriteEmpty).size(), c.emptyTraced ? 1u : 0u);
  }
}

TEST_F(CpmWriteTest, CountBeyondThePacketStoresOnlyWhatArrived) {
  OpenPort(kLpt1);
  // Claims 16 bytes, carries 3: the stand-in delivers exactly 5 bytes, so a
  // read behind them would show under the address sanitizer.
  Deliver(kLpt1, {0x43, 0x10, 0x01, 0x02, 0x03});
  // Claims 65535 bytes and carries 2, the same check for the two-byte count. Together the writes
  // store 3 + 2 bytes and owe 5 + 6.
  Deliver(kLpt1, {0x44, 0x00, 0xFF, 0xFF, 0x04, 0x05});
  const CpmContext* context = Context(kLpt1);
  EXPECT_EQ(context->fillOffset, 5);
  EXPECT_EQ(context->uncreditedBytes, 11);
  EXPECT_EQ(0, std::memcmp(context->buffer, "\x01\x02\x03\x04\x05", 5));
}

// --- Status, connect --------------------------------------------------------

using CpmStatusTest = DriverTest;

TEST_F(CpmStatusTest, ReplyWithAndWithoutAPort) {
  OpenPort(kLpt1);
  // Byte 1 of each request comes back in its reply. The second request is a byte longer than the
  // first, which changes its credit to 3 but does not stop the answer.
  const struct {
    const char* what;
    uint8_t channel;
    Bytes packet;
    Bytes reply;
  } cases[] = {
      {"no port", kLpt2, {0x45, 0x5A}, {0xC5, 0x5A, 0x00, 0x00, 0x07, 0x04, 0x00, 0x00}},
      {"open port", kLpt1, {0x45, 0x5B, 0xFF}, {0xC5, 0x5B, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Deliver(c.channel, c.packet), c.packet.size());
    EXPECT_EQ(TakeCredit(), c.packet.size());
    const auto packets = engine().TakePackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].channel, c.channel);
    EXPECT_EQ(packets[0].bytes, c.reply);
  }
}

TEST_F(CpmStatusTest, ConnectOnlyTracesItsValues) {
  // The two values are read from bytes 4 to 7 with the low byte first: 34 12 is 0x1234 and 78 56
  // is 0x5678.
  EXPECT_EQ(Deliver(kLpt1, {0x47, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0}), 10u);
  EXPECT_EQ(TakeCredit(), 10u);
  auto values = Events(ProtocolMsg::kConnectValues);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].U32(1), 0x1234u);
  EXPECT_EQ(values[0].U32(2), 0x5678u);

  sim::ClearTraceEvents();
  // One byte short of the 10 just accepted: the values are not traced although their bytes are all
  // present, and the credit still comes back.
  EXPECT_EQ(Deliver(kLpt1, {0x47, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0}), 9u);
  EXPECT_EQ(TakeCredit(), 9u);
  EXPECT_TRUE(Events(ProtocolMsg::kConnectValues).empty());
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(Context(kLpt1), nullptr);
}

}  // namespace
}  // namespace prnfwd::testing
