// Procedure-table slots 4, 6 and 7 through the engine stand-in: the module
// information record, the query classes and the flush set class.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_fixture.h"

namespace prnfwd::testing {
namespace {

// A byte the driver leaves alone still reads 0xAA, so a stray write shows up even when it writes
// zero.
constexpr uint8_t kUntouched = 0xAA;
constexpr uint8_t kLpt1 = 1;

// The 50-byte record as the driver fills it; the bytes it does not write keep
// the caller's kUntouched.
Bytes ModuleRecord(uint32_t channelMask, uint16_t window, uint8_t lptMask, uint8_t comMask) {
  // Bytes 2, 6 to 35, 42 and 43 are never set below and so must keep the filler.
  Bytes r(50, kUntouched);
  r[0] = 50;
  r[1] = 0;
  r[3] = 3;
  r[4] = 1;
  r[5] = 1;
  // Lowest byte first: a mask of 0x1E is stored as 1E 00 00 00.
  for (int i = 0; i < 4; ++i) r[36 + i] = static_cast<uint8_t>(channelMask >> (8 * i));
  r[40] = 0x00;
  r[41] = 0x01;  // 256
  // The window appears twice as a little-endian word: 2048 is 0x0800, so both pairs read 00 08.
  r[44] = r[46] = static_cast<uint8_t>(window);
  r[45] = r[47] = static_cast<uint8_t>(window >> 8);
  r[48] = lptMask;
  r[49] = comMask;
  return r;
}

class InfoBeforeOpenTest : public DriverTest {
  bool OpenAtSetUp() override { return false; }
};

TEST_F(InfoBeforeOpenTest, ModuleInfoCarriesTheLoadTimeValues) {
  Bytes buffer(64, kUntouched);
  uint16_t sizeWord = 0;
  uint16_t lengthAfter = 0;
  EXPECT_EQ(engine().ModuleInfo(buffer.data(), 64, &sizeWord, &lengthAfter), 0u);
  EXPECT_EQ(sizeWord, 16);
  EXPECT_EQ(lengthAfter, 50);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 50), ModuleRecord(0, 100, 0, 0));
  // The caller offered 64 bytes, but the driver may write only the 50 of the record.
  EXPECT_EQ(Bytes(buffer.begin() + 50, buffer.end()), Bytes(14, kUntouched));
}

class InfoTest : public DriverTest {
  void Configure(hostengine::Engine& engine) override {
    engine.SetSetting("ClientPrinterPort", "WindowSize", "2048");
    engine.SetInstanceValue16(0x11223344);
  }
};

// The limit is exact: 49 is refused and 50 accepted. 0xFFFF must count as large; read as a signed
// word it would be -1 and be refused.
TEST_F(InfoTest, ModuleInfoNeedsFiftyBytes) {
  const struct {
    uint16_t length;
    uint32_t result;
  } cases[] = {{0, 1004}, {49, 1004}, {50, 0}, {0xFFFF, 0}};
  const uint32_t mask = engine().InstanceChannelMask();
  ASSERT_EQ(mask, 0x1Eu);  // channels 1 to 4
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes buffer(50, kUntouched);
    uint16_t sizeWord = 0;
    uint16_t lengthAfter = 0;
    EXPECT_EQ(engine().ModuleInfo(buffer.data(), c.length, &sizeWord, &lengthAfter), c.result);
    EXPECT_EQ(sizeWord, 16);
    // The needed length is reported on refusal too, so a caller can learn it from a failed call.
    EXPECT_EQ(lengthAfter, 50);
    EXPECT_EQ(buffer, c.result == 0 ? ModuleRecord(mask, 2048, 3, 3) : Bytes(50, kUntouched));
  }
}

TEST_F(InfoTest, QueryClassZeroNeeds292Bytes) {
  Bytes buffer(300, kUntouched);
  uint16_t sizeWord = 0x7777;
  uint32_t returned = 0x5555;
  // One byte short: the call fails and leaves the buffer and both outputs as they were.
  EXPECT_EQ(engine().QueryInfo(0, buffer.data(), 291, &sizeWord, &returned), 1004u);
  EXPECT_EQ(buffer, Bytes(300, kUntouched));
  EXPECT_EQ(sizeWord, 0x7777);
  EXPECT_EQ(returned, 0x5555u);

  EXPECT_EQ(engine().QueryInfo(0, buffer.data(), 292, &sizeWord, &returned), 0u);
  // The value 0x11223344 from Configure, lowest byte first, then one zero byte. The other 287
  // bytes of the required 292 stay unwritten, yet the returned count covers them.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{0x44, 0x33, 0x22, 0x11, 0x00}));
  EXPECT_EQ(Bytes(buffer.begin() + 5, buffer.end()), Bytes(295, kUntouched));
  EXPECT_EQ(returned, 292u);
  EXPECT_EQ(sizeWord, 0x7777);  // class 0 leaves the size word alone
}

TEST_F(InfoTest, OtherQueryClassesOnlySetTheSizeWord) {
  for (uint32_t infoClass : {1u, 5u, 7u, 88u}) {
    SCOPED_TRACE(infoClass);
    Bytes buffer(300, kUntouched);
    uint16_t sizeWord = 0;
    uint32_t returned = 0x5555;
    // These classes report success without data, so the result alone does not tell a caller that
    // the buffer was filled.
    EXPECT_EQ(engine().QueryInfo(infoClass, buffer.data(), 300, &sizeWord, &returned), 0u);
    EXPECT_EQ(sizeWord, 24);
    EXPECT_EQ(returned, 0x5555u);
    EXPECT_EQ(buffer, Bytes(300, kUntouched));
  }
}

TEST_F(InfoTest, SetClassSevenFlushesTheNamedChannel) {
  OpenPort(kLpt1);
  ASSERT_EQ(Deliver(kLpt1, LongWrite(Pattern(300))), 304u);

  // Other classes, a channel without a port, or no buffer: nothing happens.
  EXPECT_EQ(engine().SetInfo(8, {kLpt1, 0}), 0u);
  // The first byte names the channel. Channel 2 has no port, and the LPT1 number in second place
  // must not be taken for the target.
  EXPECT_EQ(engine().SetInfo(7, {2, kLpt1}), 0u);
  EXPECT_EQ(engine().SetInfo(7, {}), 0u);
  // The port has to survive the calls above, or the flush below would have nothing to show.
  ASSERT_NE(Context(kLpt1), nullptr);

  // The second byte differs from the earlier calls and makes no difference.
  EXPECT_EQ(engine().SetInfo(7, {kLpt1, 0xFF}), 0u);
  EXPECT_EQ(Context(kLpt1), nullptr);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_EQ(TakeCredit(), 0u);  // the flushed data earns no credit
}

}  // namespace
}  // namespace prnfwd::testing
