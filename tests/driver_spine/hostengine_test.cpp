// The host-engine stand-in itself: its settings reader, its scripts and its
// output capture, which every driver test relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hostengine.h"
#include "spine_fixture.h"

namespace {

using hostengine::Call;
using hostengine::Engine;

// The settings and script tests build their Engine around this stub and call the On... functions
// directly. They load and open no driver, so its result plays no part.
uint32_t NoDriver(uint8_t*) { return 0; }

// A row of either table below. `expected` is the parsed value, or the default handed to the getter
// when the text must be rejected.
struct IntCase {
  const char* text;
  int32_t expected;
};

TEST(HostEngineSettings, IntegersAndBooleans) {
  Engine engine(&NoDriver);
  // The default -99 matches no valid row, so getting it back means the text was refused.
  // 4294967295 still fits 32 bits and reads as -1, while 4294967296 needs a 33rd bit and is
  // refused.
  const IntCase ints[] = {
      {"42", 42},         {" 7 ", 7},           {"0x10", 16},         {"0XfF", 255},     {"-5", -5},
      {"4294967295", -1}, {"0xFFFFFFFF", -1},   {"4294967296", -99},  {"12abc", -99},    {"", -99},
      {"0x", -99},        {"010", 10},  // no octal
  };
  // The same key is set on every pass, so a later SetSetting has to replace the earlier value.
  for (const IntCase& c : ints) {
    engine.SetSetting("S", "K", c.text);
    EXPECT_EQ(engine.OnIniGetInt("S", "K", -99), c.expected) << '"' << c.text << '"';
  }
  // The default 7 is neither 0 nor 1, which tells a rejected word ("maybe") from a real false or
  // true. "2" must come back as 1, not as the number itself.
  const IntCase bools[] = {
      {"1", 1},  {"0", 0},  {"true", 1},  {"FALSE", 0}, {"yes", 1}, {"no", 0},
      {"On", 1}, {"off", 0}, {"2", 1},    {"maybe", 7},
  };
  for (const IntCase& c : bools) {
    engine.SetSetting("S", "B", c.text);
    EXPECT_EQ(engine.OnIniGetBool("S", "B", 7), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(engine.OnIniGetInt("S", "Absent", 3), 3);
  engine.SetSetting("S", "K", "42");
  EXPECT_EQ(engine.OnIniGetInt("s", "k", 0), 42);  // names ignore case
}

TEST(HostEngineSettings, StringsFitTheBuffer) {
  Engine engine(&NoDriver);
  engine.SetSetting("S", "K", "abcdef");
  // Filled without a terminator, so the string comparisons below hold only if the getter writes
  // one itself.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // The size 4 includes the terminator: three characters of "abcdef" fit, and the result counts
  // those stored, not the six of the setting.
  EXPECT_EQ(engine.OnIniGetString("S", "K", "", buffer, 4), 3);
  EXPECT_STREQ(buffer, "abc");
  // A default is cut to the buffer in the same way as a stored value.
  EXPECT_EQ(engine.OnIniGetString("S", "Absent", "dflt", buffer, 4), 3);
  EXPECT_STREQ(buffer, "dfl");
}

TEST(HostEngineSettings, IniFileAndOverrides) {
  // The process id keeps test processes running at the same time from writing each other's file.
  const std::string path = ::testing::TempDir() + "hostengine_test." + std::to_string(getpid()) + ".ini";
  {
    // The inner block closes the stream, so the text is on file before LoadIni reads it.
    std::ofstream out(path);
    out << "; comment\n[NBClient]\nCPMAllowed = off\n[ClientPrinterPort]\nWindowSize=0x800\nWindowsPrinter=Desk Jet\n";
  }
  Engine engine(&NoDriver);
  std::string error;
  ASSERT_TRUE(engine.LoadIni(path, &error)) << error;
  // The default is the opposite of the file's "off", so 0 can only come from the file.
  EXPECT_EQ(engine.OnIniGetBool("NBClient", "CPMAllowed", 1), 0);
  EXPECT_EQ(engine.OnIniGetInt("ClientPrinterPort", "WindowSize", 0), 2048);
  char buffer[32];
  engine.OnIniGetString("ClientPrinterPort", "WindowsPrinter", "", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Desk Jet");
  engine.SetSetting("ClientPrinterPort", "WindowSize", "512");  // code wins over the file
  EXPECT_EQ(engine.OnIniGetInt("ClientPrinterPort", "WindowSize", 0), 512);

  {
    // Opening the stream again truncates the file, which makes the broken line the third one, as
    // the error text must say.
    std::ofstream out(path);
    out << "[A]\nkey=1\nthis line is broken\n";
  }
  EXPECT_FALSE(engine.LoadIni(path, &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  EXPECT_FALSE(engine.LoadIni(path + ".absent", &error));
  std::remove(path.c_str());
}

TEST(HostEngineScripts, QueuedThenFromTheNthCall) {
  Engine engine(&NoDriver);
  void* table = nullptr;
  // The arguments are the call, its result and how often to give it. The queue is then 5, 5, 6,
  // and the fourth lookup finds it empty and succeeds.
  engine.Script(Call::kLookupLibrary, 5, 2);
  engine.Script(Call::kLookupLibrary, 6);
  EXPECT_EQ(engine.OnLookupLibrary("QRXOS", &table), 5u);
  EXPECT_EQ(engine.OnLookupLibrary("QRXOS", &table), 5u);
  EXPECT_EQ(engine.OnLookupLibrary("QRXOS", &table), 6u);
  EXPECT_EQ(table, nullptr);  // refused lookups fill nothing
  EXPECT_EQ(engine.OnLookupLibrary("QRXOS", &table), 0u);
  EXPECT_EQ(table, engine.LibraryTable("QRXOS"));
  // The position counts from the engine's first lookup, not from here. Four were made already, so
  // the fifth still succeeds and the sixth and later ones return 9.
  engine.ScriptFrom(Call::kLookupLibrary, 6, 9);
  EXPECT_EQ(engine.OnLookupLibrary("QRXOS", &table), 0u);
  EXPECT_EQ(engine.OnLookupLibrary("QRXOS", &table), 9u);
  EXPECT_EQ(engine.OnLookupLibrary("QRXOS", &table), 9u);
  // Refused lookups count too: four before ScriptFrom and three after it.
  EXPECT_EQ(engine.CallCount(Call::kLookupLibrary), 7);
  // Without this the standing 9 would answer the next lookup and hide the engine's own result for
  // an unknown name.
  engine.ClearScripts();
  EXPECT_EQ(engine.OnLookupLibrary("NOSUCH", &table), hostengine::kEngineNotFound);
}

// With recording off the stand-in goes on counting what the driver sends
// while its logs stay as they were; turned on again, it records again.
class HostEngineRecordingTest : public spine_test::SpineTest {};

TEST_F(HostEngineRecordingTest, OffKeepsTheCountersOnly) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  const uint16_t channel = engine().ChannelNumber("QRXLPT1");
  const uint8_t status[] = {0x45, 0x21};  // a status request: an 8-byte reply, 2 bytes of credit
  // Empties what the open left behind, so that the emptiness checks below see only the deliveries
  // of this test.
  engine().ClearLogs();
  engine().TakePackets();
  engine().TakeCredits();
  // The totals already include traffic from the open, so later checks compare against these
  // starting values.
  const uint64_t packets = engine().PacketCount();
  const uint64_t credit = engine().CreditTotal(static_cast<uint8_t>(channel));

  engine().SetRecording(false);
  EXPECT_EQ(engine().Deliver(channel, status, sizeof status), 2u);
  EXPECT_EQ(engine().Deliver(channel, status, sizeof status), 2u);
  EXPECT_TRUE(engine().Packets().empty());
  EXPECT_TRUE(engine().Credits().empty());
  EXPECT_TRUE(engine().InfoLog().empty());
  EXPECT_TRUE(engine().OutputLog().empty());
  // Each request adds one packet and 2 bytes of credit, so two requests add 2 and 4.
  EXPECT_EQ(engine().PacketCount(), packets + 2);
  EXPECT_EQ(engine().CreditTotal(static_cast<uint8_t>(channel)), credit + 4);
  EXPECT_EQ(engine().OrderErrors(), 0) << "the output functions are checked all the same";

  engine().SetRecording(true);
  EXPECT_EQ(engine().Deliver(channel, status, sizeof status), 2u);
  // Just the third reply is here: what was sent while recording was off is not added to the log
  // afterwards.
  ASSERT_EQ(engine().Packets().size(), 1u);
  EXPECT_EQ(engine().Packets()[0].bytes.size(), 8u);
  EXPECT_EQ(engine().Packets()[0].bytes[1], 0x21);
  ASSERT_EQ(engine().Credits().size(), 1u);
  EXPECT_EQ(engine().Credits()[0].count, 2u);
  EXPECT_EQ(engine().PacketCount(), packets + 3);
  EXPECT_EQ(engine().CreditTotal(static_cast<uint8_t>(channel)), credit + 6);
}

// A host that answers the driver keeps its packets and credits with the logs
// off, and takes them into storage it trades with the engine.
TEST_F(HostEngineRecordingTest, KeptTrafficWithoutTheLogs) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  const uint16_t channel = engine().ChannelNumber("QRXLPT1");
  const uint8_t status[] = {0x45, 0x21};
  engine().ClearLogs();
  engine().TakePackets();
  engine().TakeCredits();

  engine().SetRecording(false);
  // Overrides the recording switch for packets and credits alone; the information and output logs
  // stay empty.
  engine().SetTrafficKept(true);
  EXPECT_EQ(engine().Deliver(channel, status, sizeof status), 2u);
  EXPECT_EQ(engine().Deliver(channel, status, sizeof status), 2u);
  EXPECT_TRUE(engine().InfoLog().empty());
  EXPECT_TRUE(engine().OutputLog().empty());
  ASSERT_EQ(engine().Packets().size(), 2u);
  EXPECT_EQ(engine().Packets()[1].channel, channel);
  ASSERT_EQ(engine().Packets()[1].bytes.size(), 8u);
  EXPECT_EQ(engine().Packets()[1].bytes[1], 0x21);
  ASSERT_EQ(engine().Credits().size(), 2u);

  std::vector<hostengine::Credit> credits(5);  // stale entries, cleared by the take
  // The capacity of 16 marks this storage, so that it can be recognised inside the engine after
  // the take.
  credits.reserve(16);
  std::vector<hostengine::Packet> packets;
  engine().TakeCredits(&credits);
  engine().TakePackets(&packets);
  // Two entries, not seven: the take replaces the five stale ones instead of appending to them.
  ASSERT_EQ(credits.size(), 2u);
  EXPECT_EQ(credits[0].channel, channel);
  EXPECT_EQ(credits[0].count, 2u);
  EXPECT_EQ(packets.size(), 2u);
  EXPECT_TRUE(engine().Credits().empty());
  EXPECT_TRUE(engine().Packets().empty());
  EXPECT_GE(engine().Credits().capacity(), 16u) << "the engine keeps the storage it was handed";

  // With both switches off nothing is stored any more, though the delivery still returns 2.
  engine().SetTrafficKept(false);
  EXPECT_EQ(engine().Deliver(channel, status, sizeof status), 2u);
  EXPECT_TRUE(engine().Packets().empty());
  EXPECT_TRUE(engine().Credits().empty());
}

}  // namespace
