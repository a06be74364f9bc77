// Load, open and close through the procedure table; settings; channel hooking;
// the engine calls; the channel SDK library.
#include <cstring>
#include <string>
#include <vector>

#include "abi/bytes.h"
#include "spine_fixture.h"

namespace spine_test {
namespace {

using hostengine::Call;
using hostengine::InfoCall;
namespace abi = prnfwd::abi;
namespace bytes = prnfwd::bytes;

// Bit n stands for channel n, so channels 1 to 4 give 2 + 4 + 8 + 16 = 30.
constexpr uint32_t kAllFourBits = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4);

// Picks the channel number queries out of the engine's log, leaving out hooks and the session
// query. The log's order is kept, so the result also shows the order in which the driver asked.
std::vector<std::string> QueriedNames(const hostengine::Engine& engine) {
  std::vector<std::string> names;
  for (const InfoCall& call : engine.InfoLog(false, abi::kClassChannelNumber)) names.push_back(call.channelName);
  return names;
}

// --- The open sequence ---------------------------------------------------------

TEST_F(SpineTest, OpenHooksTheFourChannelsInOrder) {
  ASSERT_EQ(LoadAndOpen(), 0u);

  EXPECT_EQ(engine().OpenSizeWord(), 48);
  // The COM ports come first although their channels are 3 and 4 and the LPT channels are 1 and 2.
  // Tests that fail the nth call or allocation depend on this order.
  EXPECT_EQ(QueriedNames(engine()), (std::vector<std::string>{"QRXCOM1", "QRXCOM2", "QRXLPT1", "QRXLPT2"}));

  // Query, hook, query, hook ... then the session query, every record with
  // the lengths and size word the engine expects.
  const auto& log = engine().InfoLog();
  // Four pairs of query and hook make 8 entries, and the session query is the ninth, at index 8.
  // The count must be asserted first because the loop below indexes the log directly.
  ASSERT_EQ(log.size(), 9u);
  for (int i = 0; i < 8; i += 2) {
    EXPECT_FALSE(log[i].isSet);
    EXPECT_EQ(log[i].infoClass, abi::kClassChannelNumber);
    EXPECT_EQ(log[i].dataLength, 16);
    EXPECT_EQ(log[i].sizeWord, 24);
    EXPECT_TRUE(log[i + 1].isSet);
    EXPECT_EQ(log[i + 1].infoClass, abi::kClassWriteHook);
    EXPECT_EQ(log[i + 1].dataLength, 80);
    EXPECT_EQ(log[i + 1].sizeWord, 24);
    // The hook must carry the number that the query just before it returned, so each pair is
    // compared with itself and not with a fixed channel.
    EXPECT_EQ(log[i + 1].channel, log[i].channel);
    EXPECT_EQ(log[i + 1].driverInstance, reinterpret_cast<uintptr_t>(engine().DriverInstance()));
    EXPECT_EQ(log[i + 1].callback, reinterpret_cast<uintptr_t>(&prnfwd::CpmChannelCallback));
    // The engine leaves its own value at 24 after every hook; the driver
    // clears it before the next registration.
    EXPECT_EQ(log[i + 1].instanceField24, 0u);
  }
  EXPECT_EQ(log[8].infoClass, abi::kClassSession);
  EXPECT_EQ(log[8].dataLength, 40);
  EXPECT_EQ(log[8].sizeWord, 24);
  ASSERT_EQ(log[8].data.size(), 40u);
  EXPECT_EQ(bytes::LoadLe16(log[8].data.data()), 0);

  EXPECT_EQ(prnfwd::g_com1Channel, 3);
  EXPECT_EQ(prnfwd::g_com2Channel, 4);
  EXPECT_EQ(prnfwd::g_lpt1Channel, 1);
  EXPECT_EQ(prnfwd::g_lpt2Channel, 2);
  // These masks count ports, not channels: two hooked ports give bits 0 and 1, which is 3. A
  // channel mask for LPT channels 1 and 2 would be 6.
  EXPECT_EQ(prnfwd::g_lptMask, 3);
  EXPECT_EQ(prnfwd::g_comMask, 3);
  EXPECT_EQ(engine().OpenChannelMask(), kAllFourBits);
  EXPECT_EQ(engine().InstanceChannelMask(), kAllFourBits);
  EXPECT_EQ(prnfwd::g_driverInstance, engine().DriverInstance());

  // The record table is indexed by channel number, so the record in slot n must also name channel
  // n. The window of 1024 is the default of the WindowSize setting.
  for (uint16_t channel : {1, 2, 3, 4}) {
    SCOPED_TRACE(channel);
    const prnfwd::HookRecord* record = prnfwd::g_hookRecordTable[channel];
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, prnfwd::kHookReady);
    EXPECT_EQ(record->windowSize, 1024u);
    EXPECT_EQ(record->channel, channel);
    EXPECT_TRUE(engine().HasCallback(channel));
  }
  // One heap block per HookRecord, and the open leaves no other block allocated. The close and
  // reopen tests build on this count.
  EXPECT_EQ(sim::LiveHeapBlocks(), 4u);
}

TEST_F(SpineTest, OpenLooksUpTheLibrariesInOrder) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  std::vector<std::string> expected(std::begin(abi::kLibraryNames), std::end(abi::kLibraryNames));
  // The expected list comes from the driver's own name table, so comparing it with the lookups
  // proves the order but not the content. The size and both end names are therefore pinned
  // separately.
  ASSERT_EQ(expected.size(), 17u);
  EXPECT_EQ(expected.front(), "QRXMEM");
  EXPECT_EQ(expected.back(), "QRXMMA");
  EXPECT_EQ(engine().Lookups(), expected);
  EXPECT_EQ(prnfwd::g_libraryTables[abi::kLibraryIndexMemIni], engine().LibraryTable("QRXMEMINI"));
  EXPECT_EQ(prnfwd::g_libraryTables[abi::kLibraryIndexOs], engine().LibraryTable("QRXOS"));
}

TEST_F(SpineTest, SettingsAreReadInOrderWithTheirDefaults) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  using hostengine::SettingRead;
  const auto& reads = engine().SettingReads();
  // The loop below runs over the reads and indexes the expected rows with the same counter, so a
  // seventh read would run past the array without this check.
  ASSERT_EQ(reads.size(), 6u);
  const struct {
    SettingRead::Kind kind;
    const char* section;
    const char* key;
    const char* answer;
  } expected[] = {
      {SettingRead::kBool, "NBClient", "CPMAllowed", "1"},
      {SettingRead::kInt, "ClientPrinterPort", "WindowSize", "1024"},
      {SettingRead::kInt, "ClientPrinterPort", "PrinterResetTime", "1100"},
      {SettingRead::kInt, "ClientPrinterPort", "PrintBlockLimit", "0"},
      {SettingRead::kInt, "ClientPrinterPort", "PrintMaxRetry", "0"},
      {SettingRead::kString, "ClientPrinterPort", "WindowsPrinter", ""},
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(reads[i].kind, expected[i].kind);
    EXPECT_EQ(reads[i].section, expected[i].section);
    EXPECT_EQ(reads[i].key, expected[i].key);
    EXPECT_EQ(reads[i].answer, expected[i].answer);
  }
  EXPECT_EQ(prnfwd::g_windowSize, 1024u);
  EXPECT_EQ(prnfwd::g_printerResetTime, 1100u);
  EXPECT_EQ(prnfwd::g_printBlockLimit, 250u);  // a read 0 is kept as 250
  EXPECT_EQ(prnfwd::g_printMaxRetry, 0u);
  EXPECT_STREQ(prnfwd::g_windowsPrinter, "");
}

// One setting as text and the values it must lead to. The hookWindow column is compared in the
// WindowSize branch alone; the other rows carry 0 there as a filler.
struct SettingCase {
  const char* key;
  const char* value;
  uint32_t stored;      // the driver's value afterwards
  uint32_t hookWindow;  // the HookRecord window (WindowSize cases)
};

class SettingValueTest : public SpineTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingValueTest, ValueIsStored) {
  const SettingCase& c = GetParam();
  // The setting has to be in place before the open, because the driver reads its settings there
  // and not at each use.
  engine().SetSetting("ClientPrinterPort", c.key, c.value);
  ASSERT_EQ(LoadAndOpen(), 0u);
  const std::string key = c.key;
  if (key == "WindowSize") {
    // The global keeps the full 32-bit number while the record gets its low 16 bits. For 70000 the
    // global stays 70000 and the window becomes 70000 - 65536 = 4464; for 65536 the window becomes
    // 0.
    EXPECT_EQ(prnfwd::g_windowSize, c.stored);
    ASSERT_NE(prnfwd::g_hookRecordTable[1], nullptr);
    EXPECT_EQ(prnfwd::g_hookRecordTable[1]->windowSize, c.hookWindow);
  } else if (key == "PrintBlockLimit") {
    EXPECT_EQ(prnfwd::g_printBlockLimit, c.stored);
  } else if (key == "PrinterResetTime") {
    EXPECT_EQ(prnfwd::g_printerResetTime, c.stored);
  } else {
    EXPECT_EQ(prnfwd::g_printMaxRetry, c.stored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingValueTest,
    ::testing::Values(SettingCase{"WindowSize", "2048", 2048, 2048},
                      SettingCase{"WindowSize", "0x400", 1024, 1024},
                      // Used as a 16-bit value: only the low 16 bits reach the record.
                      SettingCase{"WindowSize", "65536", 65536, 0},
                      SettingCase{"WindowSize", "70000", 70000, 70000 - 65536},
                      SettingCase{"PrintBlockLimit", "0", 250, 0},
                      SettingCase{"PrintBlockLimit", "7", 7, 0},
                      SettingCase{"PrinterResetTime", "5", 5, 0},
                      SettingCase{"PrintMaxRetry", "3", 3, 0}));

TEST_F(SpineTest, StoredOnlySettingsChangeNothingTheEngineSees) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  // Both baseline values are copied, not held by reference, since the engine that owns the log is
  // destroyed before the comparison.
  const auto plain = engine().InfoLog().size();
  const uint32_t plainMask = engine().OpenChannelMask();
  // The second open must start from a fresh engine, driver state and simulation. Otherwise
  // leftovers of the first open could hide or cause a difference between the two runs.
  engine_.reset();
  ResetDriver();
  sim::Reset();

  engine_ = std::make_unique<hostengine::Engine>(&Load);
  engine().SetSetting("ClientPrinterPort", "PrinterResetTime", "1");
  engine().SetSetting("ClientPrinterPort", "PrintBlockLimit", "99999");
  engine().SetSetting("ClientPrinterPort", "PrintMaxRetry", "42");
  ASSERT_EQ(LoadAndOpen(), 0u);
  EXPECT_EQ(engine().InfoLog().size(), plain);
  EXPECT_EQ(engine().OpenChannelMask(), plainMask);
  EXPECT_EQ(prnfwd::g_hookRecordTable[1]->windowSize, 1024u);
}

TEST_F(SpineTest, WindowsPrinterIsReadIntoItsBuffer) {
  engine().SetSetting("ClientPrinterPort", "WindowsPrinter", "Office Laser");
  ASSERT_EQ(LoadAndOpen(), 0u);
  EXPECT_STREQ(prnfwd::g_windowsPrinter, "Office Laser");

  // A longer name is cut to the buffer, still terminated.
  engine().Close();
  // Changing the setting has no effect until the next open reads it again, hence the close before
  // and the open after.
  engine().SetSetting("ClientPrinterPort", "WindowsPrinter", std::string(300, 'p'));
  ASSERT_EQ(engine().Open(), 0u);
  // 127 characters and the terminator fill 128 bytes; the other 173 characters of the name are
  // dropped.
  EXPECT_EQ(std::string(prnfwd::g_windowsPrinter), std::string(127, 'p'));
}

TEST_F(SpineTest, WithoutTheSettingsTableEverySettingTakesItsDefault) {
  engine().SetLibraryMissing("QRXMEMINI");
  // This value would refuse the open if it could be read. The open succeeds, which shows that
  // without the table the driver falls back to its defaults and does not ask the engine another
  // way.
  engine().SetSetting("NBClient", "CPMAllowed", "0");
  engine().SetSetting("ClientPrinterPort", "WindowSize", "4096");
  engine().SetSetting("ClientPrinterPort", "WindowsPrinter", "Ignored");
  ASSERT_EQ(LoadAndOpen(), 0u);
  EXPECT_TRUE(engine().SettingReads().empty());
  EXPECT_EQ(prnfwd::g_windowSize, 1024u);
  // The default block limit is 250 here as well, so it does not depend on the engine answering 0
  // first.
  EXPECT_EQ(prnfwd::g_printBlockLimit, 250u);
  EXPECT_STREQ(prnfwd::g_windowsPrinter, "");
  EXPECT_EQ(engine().OpenChannelMask(), kAllFourBits);
}

TEST_F(SpineTest, DirectPortAccessFollowsTheOsTable) {
  EXPECT_EQ(prnfwd::DirectPortAccess(), 0u);  // before any open: no table

  engine().SetDirectPortAccess(1);
  ASSERT_EQ(LoadAndOpen(), 0u);
  EXPECT_EQ(prnfwd::DirectPortAccess(), 1u);
  engine().SetDirectPortAccess(0);
  EXPECT_EQ(prnfwd::DirectPortAccess(), 0u);  // read at each call

  // A later open whose lookup of QRXOS fails must not keep the old table.
  engine().SetDirectPortAccess(1);
  // The engine still has direct access switched on at this point. The result is 0 because the
  // failed lookup overwrote the table pointer with null, and DirectPortAccess treats a null table
  // as off.
  engine().Close();
  engine().SetLibraryMissing("QRXOS");
  ASSERT_EQ(engine().Open(), 0u);
  EXPECT_EQ(prnfwd::g_libraryTables[abi::kLibraryIndexOs], nullptr);
  EXPECT_EQ(prnfwd::DirectPortAccess(), 0u);
}

// --- Refusals and failures -----------------------------------------------------------

class CpmAllowedTest : public SpineTest, public ::testing::WithParamInterface<const char*> {};

// CPMAllowed is the first setting read, so a refusal ends the open before the remaining settings,
// the channel queries and any allocation. The four text forms in the list below all count as
// false.
TEST_P(CpmAllowedTest, SwitchedOffRefusesBeforeHooking) {
  engine().SetSetting("NBClient", "CPMAllowed", GetParam());
  // A mask that no hooked channel would produce: bit 7 lies outside channels 1 to 4. Finding it
  // unchanged afterwards shows that the driver neither cleared it nor added to it.
  engine().SetOpenChannelMask(0x80);
  ASSERT_EQ(engine().Load(), 0u);
  EXPECT_EQ(engine().Open(), abi::kMappingDisabled);

  EXPECT_TRUE(engine().InfoLog().empty());
  EXPECT_EQ(engine().OpenSizeWord(), 48);
  EXPECT_EQ(prnfwd::g_lpt1Channel, prnfwd::kChannelNotHooked);
  EXPECT_EQ(prnfwd::g_lpt2Channel, prnfwd::kChannelNotHooked);
  EXPECT_EQ(prnfwd::g_com1Channel, prnfwd::kChannelNotHooked);
  EXPECT_EQ(prnfwd::g_com2Channel, prnfwd::kChannelNotHooked);
  EXPECT_EQ(prnfwd::g_lptMask, 0);
  EXPECT_EQ(prnfwd::g_comMask, 0);
  // 100 is the value before any setting is read. A completed read would have left 1024, so the two
  // values tell a skipped read from a defaulted one.
  EXPECT_EQ(prnfwd::g_windowSize, 100u);  // the settings after it are not read
  // The engine's mask stays and still reaches the instance.
  EXPECT_EQ(engine().OpenChannelMask(), 0x80u);
  EXPECT_EQ(engine().InstanceChannelMask(), 0x80u);
  EXPECT_EQ(sim::LiveHeapBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FalseForms, CpmAllowedTest, ::testing::Values("0", "false", "no", "off"));

TEST_F(SpineTest, HookRecordAllocationFailureSkipsOnlyThatHook) {
  ASSERT_EQ(engine().Load(), 0u);
  // The failure is armed after the load and hits the first heap allocation of the open. COM1 is
  // queried first, so that allocation is its record.
  sim::FailAllocationAt(1, sim::AllocKind::kHeap);  // COM1's HookRecord
  ASSERT_EQ(engine().Open(), 0u);

  EXPECT_EQ(prnfwd::g_hookRecordTable[3], nullptr);
  EXPECT_FALSE(engine().HasCallback(3));
  const auto hooks = engine().InfoLog(true, abi::kClassWriteHook);
  ASSERT_EQ(hooks.size(), 3u);
  // The first registration that reaches the engine is COM2's on channel 4. COM1 never gets as far
  // as the engine because its record is allocated before the hook is requested.
  EXPECT_EQ(hooks[0].channel, 4);
  // The hook's result is not examined: COM1 still has its number and its bit.
  EXPECT_EQ(prnfwd::g_com1Channel, 3);
  EXPECT_EQ(engine().OpenChannelMask(), kAllFourBits);
  EXPECT_EQ(sim::LiveHeapBlocks(), 3u);

  // The failure itself, as SetupTransport and CpmHookLpt report it.
  sim::FailAllocationAt(1, sim::AllocKind::kHeap);
  prnfwd::HookRecord* slot = nullptr;
  // On failure the caller's slot stays null, so a null entry in the record table reliably means
  // that the channel has no record.
  EXPECT_EQ(prnfwd::SetupTransport(9, 10, 20, &slot), abi::kNoMemory);
  EXPECT_EQ(slot, nullptr);
  sim::FailAllocationAt(1, sim::AllocKind::kHeap);
  // The failure has to be armed again because the call above used it up. CpmHookLpt passes the
  // error on unchanged and leaves the table entry for channel 9 empty.
  EXPECT_EQ(prnfwd::CpmHookLpt(engine().DriverInstance(), 9, 10, 20), abi::kNoMemory);
  EXPECT_EQ(prnfwd::g_hookRecordTable[9], nullptr);
}

TEST_F(SpineTest, RefusedRegistrationKeepsTheEarlierOutputSet) {
  // The last of the four registrations (LPT2) is refused; the engine writes
  // a poison output set into the refused record.
  engine().SetPoisonRefusedHooks(true);
  // From the fourth registration on the engine answers 5. The hooks run COM1, COM2, LPT1, LPT2, so
  // the first three succeed and LPT2 on channel 2 is refused.
  engine().ScriptFrom(Call::kSetWriteHook, 4, 5);
  ASSERT_EQ(LoadAndOpen(), 0u);

  EXPECT_FALSE(engine().HasCallback(2));
  ASSERT_NE(prnfwd::g_hookRecordTable[2], nullptr);  // the record stays in its slot
  // The bit for channel 2 is set even though the engine refused the hook: the mask follows the
  // channel number query and not the outcome of the registration.
  EXPECT_EQ(engine().OpenChannelMask(), kAllFourBits);

  const uint8_t status[4] = {0xC7, 0x00, 0x90, 0x00};
  // The write goes through the shared output set, which each successful hook replaces. Had the
  // refused record been copied too, this packet would leave through the poison set. Serial 3 is
  // the third registration, the last one that succeeded.
  ASSERT_EQ(prnfwd::CpmRVPWrite(status, 2, sizeof status), 0);
  ASSERT_EQ(engine().Packets().size(), 1u);
  EXPECT_EQ(engine().Packets()[0].handleSerial, 3u);  // LPT1's set, not the poison
}

// The engine answers with 32 bits and the hook functions report 16. The cases cover values that
// fit, one that loses its high part, and one whose low half is zero.
struct HookResultCase {
  uint32_t engineResult;
  uint32_t hookResult;
};

class HookResultTest : public SpineTest, public ::testing::WithParamInterface<HookResultCase> {};

TEST_P(HookResultTest, RefusalIsReturnedAsSixteenBits) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  // Scripted after the open so that the open's own four hooks succeed and the refusal meets the
  // direct call on channel 9, which is otherwise unused.
  engine().Script(Call::kSetWriteHook, GetParam().engineResult);
  EXPECT_EQ(prnfwd::CpmHookLpt(engine().DriverInstance(), 9, 64, 64), GetParam().hookResult);
  EXPECT_FALSE(engine().HasCallback(9));
  // A refused hook keeps its record in the table, unlike a failed allocation, which leaves the
  // slot null. A filled slot therefore does not prove that the engine has a callback for that
  // channel.
  ASSERT_NE(prnfwd::g_hookRecordTable[9], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Results, HookResultTest,
                         ::testing::Values(HookResultCase{5, 5}, HookResultCase{1016, 1016},
                                           HookResultCase{0x12345, 0x2345},
                                           // Cut to 16 bits this one would read as success.
                                           HookResultCase{0x10000, 0xFFFF}));

// The session query is the last step of the open, so by the time it fails all four channels are
// registered. The open returns the engine's code without undoing them, and the mask still reaches
// the instance.
TEST_F(SpineTest, RefusedSessionQueryFailsTheOpenButKeepsTheHooks) {
  engine().Script(Call::kQuerySession, 1016);
  ASSERT_EQ(engine().Load(), 0u);
  EXPECT_EQ(engine().Open(), 1016u);
  for (uint16_t channel : {1, 2, 3, 4}) {
    EXPECT_TRUE(engine().HasCallback(channel));
    EXPECT_NE(prnfwd::g_hookRecordTable[channel], nullptr);
  }
  EXPECT_EQ(engine().InstanceChannelMask(), kAllFourBits);
}

// A number the engine reports for QRXLPT2 and whether the driver should accept it. The rows sit on
// both sides of the limit: 63 is the last number accepted and 64 the first refused.
struct ChannelNumberCase {
  uint16_t number;
  bool hooked;
};

class ChannelNumberTest : public SpineTest, public ::testing::WithParamInterface<ChannelNumberCase> {};

TEST_P(ChannelNumberTest, OnlyNumbersBelow64AreHooked) {
  const ChannelNumberCase& c = GetParam();
  engine().SetChannelNumber("QRXLPT2", c.number);
  ASSERT_EQ(LoadAndOpen(), 0u);

  // The bits of LPT1, COM1 and COM2, which must come out the same whatever number LPT2 is given.
  const uint32_t others = (1u << 1) | (1u << 3) | (1u << 4);
  if (c.hooked) {
    EXPECT_EQ(prnfwd::g_lpt2Channel, c.number);
    // The mask has 32 bits while channel numbers go up to 63, so the bit wraps around: channel 40
    // sets bit 8 and channel 63 sets bit 31. Channel 0 is valid and sets bit 0.
    EXPECT_EQ(engine().OpenChannelMask(), others | (1u << (c.number % 32)));
    EXPECT_TRUE(engine().HasCallback(c.number));
    ASSERT_NE(prnfwd::g_hookRecordTable[c.number], nullptr);
    EXPECT_EQ(prnfwd::g_hookRecordTable[c.number]->channel, c.number);
  } else {
    // A refused number is not stored, so the port looks as if it had never been hooked and the
    // other three are unaffected.
    EXPECT_EQ(prnfwd::g_lpt2Channel, prnfwd::kChannelNotHooked);
    EXPECT_EQ(engine().OpenChannelMask(), others);
    EXPECT_FALSE(engine().HasCallback(c.number));
    EXPECT_EQ(engine().InfoLog(true, abi::kClassWriteHook).size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Numbers, ChannelNumberTest,
                         ::testing::Values(ChannelNumberCase{0, true}, ChannelNumberCase{40, true},
                                           ChannelNumberCase{63, true}, ChannelNumberCase{64, false},
                                           ChannelNumberCase{300, false}, ChannelNumberCase{0xFFFF, false}));

TEST_F(SpineTest, FailedChannelQuerySkipsThatRow) {
  // The scripted answer applies to one query, so the three later channels are still found.
  engine().Script(Call::kQueryChannelNumber, 5);  // QRXCOM1
  ASSERT_EQ(LoadAndOpen(), 0u);
  EXPECT_EQ(prnfwd::g_com1Channel, prnfwd::kChannelNotHooked);
  EXPECT_FALSE(engine().HasCallback(3));
  EXPECT_EQ(prnfwd::g_hookRecordTable[3], nullptr);
  // A failed query costs the port its bit, leaving 30 - 8 = 22. This differs from a failed hook,
  // where the number is already known and the bit stays.
  EXPECT_EQ(engine().OpenChannelMask(), kAllFourBits & ~(1u << 3));
  EXPECT_EQ(engine().InfoLog(true, abi::kClassWriteHook).size(), 3u);
}

TEST_F(SpineTest, MissingEngineTableGivesNoEngineTable) {
  engine().SetEngineTableMissing(true);
  ASSERT_EQ(engine().Load(), 0u);
  // The channel queries fail in the same way but merely skip their rows. The session query is the
  // one whose result the open returns. With no channel number there is no record to allocate
  // either, hence the zero heap blocks.
  EXPECT_EQ(engine().Open(), abi::kNoEngineTable);  // the session query
  EXPECT_TRUE(engine().InfoLog().empty());
  EXPECT_EQ(engine().OpenChannelMask(), 0u);
  EXPECT_EQ(prnfwd::g_lpt1Channel, prnfwd::kChannelNotHooked);
  EXPECT_EQ(sim::LiveHeapBlocks(), 0u);

  uint8_t record[abi::kInformationRecordSize] = {};
  uint16_t sizeWord = 24;
  // The same code also comes back from a direct call and from the credit path, so a caller sees
  // one result however it reaches the absent table.
  EXPECT_EQ(prnfwd::EngineCall(engine().DriverInstance(), abi::kEngineSlotSetInformation, record, &sizeWord),
            abi::kNoEngineTable);
  EXPECT_EQ(prnfwd::CpmSendWindowCredit(1, 10), abi::kNoEngineTable);
  EXPECT_TRUE(engine().Credits().empty());
}

TEST_F(SpineTest, EngineCallPassesHandleRecordAndSizeWord) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  // Drops the entries of the open, so that the log holds just the call made below.
  engine().ClearLogs();
  // One byte for the channel and two for the count, low byte first: 0x00, 0x04 is 0x0400 = 1024.
  // The length of 3 stored in the record covers exactly these bytes.
  uint8_t credit[3] = {7, 0x00, 0x04};
  uint8_t record[abi::kInformationRecordSize] = {};
  bytes::StoreLe32(record + 0, 88);
  bytes::StorePtr(record + 8, credit);
  bytes::StoreLe16(record + 16, 3);
  uint16_t sizeWord = 24;
  // A result wider than 16 bits shows that EngineCall does not cut it, in contrast to the hook
  // functions, which reduce theirs.
  engine().Script(Call::kSetCredit, 0xABCDEF);
  EXPECT_EQ(prnfwd::EngineCall(engine().DriverInstance(), abi::kEngineSlotSetInformation, record, &sizeWord),
            0xABCDEFu);  // the whole 32-bit result
  ASSERT_EQ(engine().InfoLog().size(), 1u);
  EXPECT_EQ(engine().InfoLog()[0].channel, 7);
  EXPECT_EQ(engine().InfoLog()[0].creditCount, 1024);

  // An instance without an EngineLink is the same as a missing table.
  uint8_t bare[abi::kDriverInstanceSize] = {};
  EXPECT_EQ(prnfwd::EngineCall(bare, abi::kEngineSlotSetInformation, record, &sizeWord), abi::kNoEngineTable);
}

// --- The data callback ------------------------------------------------------------------

TEST_F(SpineTest, CallbackHandsPacketsOfHookedChannelsToTheProtocol) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  // A packet too short for a command comes straight back as credit.
  const uint8_t shortPacket[1] = {0x40};
  EXPECT_EQ(engine().Deliver("QRXLPT1", shortPacket, 1), 0u);
  // One byte came in and one byte of credit goes out, so a packet that is too short does not use
  // up the sender's window.
  EXPECT_EQ(engine().CreditSum(1), 1u);

  // A channel number past the tables is dropped, not cut to 8 bits (257
  // would otherwise pass for channel 1).
  engine().TakeCredits();
  for (uint16_t channel : {64, 257, 0xFFFF}) {
    EXPECT_EQ(prnfwd::CpmChannelCallback(nullptr, channel, shortPacket, 1), 0u);
  }
  EXPECT_TRUE(engine().Credits().empty());
}

// --- Close, reopen, unload -----------------------------------------------------------------

TEST_F(SpineTest, CloseFreesHookRecordsAndKeepsTheRest) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  ASSERT_EQ(engine().Close(), 0u);
  // The freed slots must also be nulled; a stale pointer here would be freed again by the next
  // open or close.
  for (prnfwd::HookRecord* record : prnfwd::g_hookRecordTable) EXPECT_EQ(record, nullptr);
  EXPECT_EQ(sim::LiveHeapBlocks(), 0u);
  // Channel numbers, masks and the output set stay for the next open.
  EXPECT_EQ(prnfwd::g_lpt1Channel, 1);
  EXPECT_EQ(prnfwd::g_lptMask, 3);
  EXPECT_NE(prnfwd::g_outputSet.commitSend, nullptr);

  // The log still holds the first open's hooks. Cleared here, the count of four shows that the
  // reopen registers every channel again.
  engine().ClearLogs();
  ASSERT_EQ(engine().Open(), 0u);
  EXPECT_EQ(engine().InfoLog(true, abi::kClassWriteHook).size(), 4u);
  EXPECT_EQ(sim::LiveHeapBlocks(), 4u);
}

TEST_F(SpineTest, SecondOpenWithoutCloseReplacesTheHookRecords) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  ASSERT_EQ(sim::LiveHeapBlocks(), 4u);
  engine().SetSetting("ClientPrinterPort", "WindowSize", "512");
  // An open over live records has to free them before it fills the slots, otherwise eight blocks
  // would be live. The new window of 512 shows that the record was rebuilt and not kept.
  ASSERT_EQ(engine().Open(), 0u);
  EXPECT_EQ(sim::LiveHeapBlocks(), 4u);  // the first open's records were freed
  EXPECT_EQ(prnfwd::g_hookRecordTable[1]->windowSize, 512u);
  ASSERT_EQ(engine().Close(), 0u);
  EXPECT_EQ(sim::LiveHeapBlocks(), 0u);
}

TEST_F(SpineTest, LoadFillsAndUnloadClearsTheLoadRecord) {
  uint8_t* record = engine().LoadRecord();
  // The value at offset 48 belongs to the engine. It is saved before the load and compared after
  // the unload to show that the driver leaves it alone through both.
  const uint64_t registry = bytes::LoadLe64(record + 48);
  ASSERT_EQ(engine().Load(), 0u);
  // Load fills the word at 4 and the pointers at 8 and 16. Unload sets the same three fields back
  // to zero.
  EXPECT_EQ(bytes::LoadLe16(record + 4), 8);
  EXPECT_NE(bytes::LoadLe64(record + 8), 0u);
  EXPECT_NE(bytes::LoadLe64(record + 16), 0u);
  // The data area is 32 zero bytes that the driver leaves alone.
  const auto* area = bytes::LoadPtr<const uint8_t>(record + 16);
  ASSERT_EQ(LoadAndOpen(), 0u);
  ASSERT_EQ(engine().Close(), 0u);
  // Checked before the unload, after a whole open and close have had the chance to write to the
  // area.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(area[i], 0) << i;

  ASSERT_EQ(engine().Unload(), 0u);
  EXPECT_EQ(bytes::LoadLe16(record + 4), 0);
  EXPECT_EQ(bytes::LoadLe64(record + 8), 0u);
  EXPECT_EQ(bytes::LoadLe64(record + 16), 0u);
  EXPECT_EQ(bytes::LoadLe64(record + 48), registry);
}

// --- The channel SDK library --------------------------------------------------------------

struct ChKitCalls {
  int init = 0;
  int deinit = 0;
  void* engTable = nullptr;
  uint64_t value40 = 0;
  // Starts at -1, since 0 is the expected count and must not be mistaken for an InitChKit that
  // never ran.
  int hookedAtInit = -1;  // write hooks the engine had seen when InitChKit ran
  // Starts as true, the failing value, so the test passes only if DeinitChKit ran and found the
  // record gone.
  bool contextsLeftAtDeinit = true;
};
// The fake exports are plain functions without a context argument, so they record their calls in a
// global. The fixture clears it before each test.
ChKitCalls g_chkit;
const hostengine::Engine* g_chkitEngine = nullptr;

uint32_t FakeInitChKit(void* engTable, uint64_t value40) {
  ++g_chkit.init;
  g_chkit.engTable = engTable;
  g_chkit.value40 = value40;
  // The whole log is counted, queries included, so 0 means that the driver had not yet asked the
  // engine for a channel number either.
  g_chkit.hookedAtInit = static_cast<int>(g_chkitEngine->InfoLog().size());
  return 0;
}

uint32_t FakeDeinitChKit() {
  ++g_chkit.deinit;
  // Slot 1 belongs to LPT1 and stands for the whole table. It tells whether the release happens
  // before or after the driver frees its records.
  g_chkit.contextsLeftAtDeinit = prnfwd::g_hookRecordTable[1] != nullptr;
  return 0;
}

class ChKitTest : public SpineTest {
 protected:
  void SetUp() override {
    // The base must run first because it creates the engine whose address is taken below.
    SpineTest::SetUp();
    g_chkit = {};
    g_chkitEngine = engine_.get();
  }
};

TEST_F(ChKitTest, InitialisedAtOpenAndReleasedAtClose) {
  sim::AddModule("chkit.dll", {{"InitChKit", FakeInitChKit}, {"DeinitChKit", FakeDeinitChKit}});
  // Three distinct values, so a mix-up of the fields in the open record would show. The third is
  // the one InitChKit must receive unchanged in all 64 bits.
  engine().SetOpenRecordValues(0x2424, 0x3232, 0x4040404040404040ull);
  ASSERT_EQ(LoadAndOpen(), 0u);
  EXPECT_EQ(g_chkit.init, 1);
  EXPECT_EQ(g_chkit.engTable, engine().LibraryTable("QRXENG"));
  EXPECT_EQ(g_chkit.value40, 0x4040404040404040ull);
  EXPECT_EQ(g_chkit.hookedAtInit, 0);  // before the open hooks anything
  EXPECT_EQ(g_chkit.deinit, 0);
  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 1);

  ASSERT_EQ(engine().Close(), 0u);
  EXPECT_EQ(g_chkit.deinit, 1);
  EXPECT_FALSE(g_chkit.contextsLeftAtDeinit);  // after the driver closed
  // The module count falls to 0 at the close, so the driver gives back the one reference it took
  // at the open.
  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 0);

  // Closed again without an open in between: nothing left to release.
  ASSERT_EQ(engine().Close(), 0u);
  EXPECT_EQ(g_chkit.deinit, 1);
}

// InitChKit runs at each open, but the driver holds one module reference however many opens there
// were. That is why a single close brings the count back to 0.
TEST_F(ChKitTest, SecondOpenKeepsOneReference) {
  sim::AddModule("chkit.dll", {{"InitChKit", FakeInitChKit}, {"DeinitChKit", FakeDeinitChKit}});
  ASSERT_EQ(LoadAndOpen(), 0u);
  ASSERT_EQ(engine().Open(), 0u);
  EXPECT_EQ(g_chkit.init, 2);
  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 1);
  ASSERT_EQ(engine().Close(), 0u);
  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 0);
}

TEST_F(ChKitTest, MissingLibraryOrExportsAreSkipped) {
  ASSERT_EQ(LoadAndOpen(), 0u);  // no chkit.dll at all
  // A failed load ends the attempt at once: no export is looked up on a null module, and the close
  // has no module to free.
  EXPECT_EQ(sim::CountCalls("GetProcAddress"), 0);
  ASSERT_EQ(engine().Close(), 0u);
  EXPECT_EQ(sim::CountCalls("FreeLibrary"), 0);

  sim::AddModule("chkit.dll", {{"DeinitChKit", FakeDeinitChKit}});  // no InitChKit
  // The open succeeds without InitChKit, and the library stays loaded. DeinitChKit is then still
  // called at the close, since each export is used on its own and does not depend on the other.
  ASSERT_EQ(engine().Open(), 0u);
  EXPECT_EQ(g_chkit.init, 0);
  ASSERT_EQ(engine().Close(), 0u);
  EXPECT_EQ(g_chkit.deinit, 1);
  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 0);

  sim::AddModule("chkit.dll", {{"InitChKit", FakeInitChKit}});  // no DeinitChKit
  ASSERT_EQ(engine().Open(), 0u);
  EXPECT_EQ(g_chkit.init, 1);
  ASSERT_EQ(engine().Close(), 0u);
  // The count is still the 1 from the round before, because this module has no DeinitChKit. The
  // library is freed all the same, as the next check shows.
  EXPECT_EQ(g_chkit.deinit, 1);
  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 0);
}

}  // namespace
}  // namespace spine_test
