// Choosing the printer for a port, on the simulated platform: the configured
// name, the port's network connection, the local printers' port lists and the
// profile's default printer, with every retry and failure on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "port/port.h"
#include "sim/sim.h"

namespace prnfwd {
namespace {

constexpr const char* kDefault = "Profile Default";

// When result is 0 the name is always empty, because Resolve does not look at the output buffer
// then. An expected value of {0, ""} therefore says nothing about what the lookup left in the
// buffer.
struct Resolved {
  int32_t result;
  std::string name;
};

// Both the simulated platform and g_windowsPrinter are global, so each test starts from a reset
// platform and an empty configured name. The name is emptied again afterwards so that it cannot
// steer a later test in the same program.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    Configure("");
  }
  void TearDown() override {
    // Every work buffer is given back, whatever path the lookup took.
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
    Configure("");
  }

  // An empty name means that no printer is configured. strncpy writes no terminator when the name
  // fills the whole count, so the last byte is set by hand; a longer name is cut to one less than
  // the array size.
  static void Configure(const char* name) {
    std::strncpy(g_windowsPrinter, name, sizeof g_windowsPrinter - 1);
    g_windowsPrinter[sizeof g_windowsPrinter - 1] = '\0';
  }
  // Stores "Profile Default,winspool,LPT1:", of which only the part before the first comma is the
  // printer's name. Tests that leave this call out have no default printer to fall back on.
  static void SetDefaultPrinter() {
    sim::SetProfileString("windows", "device", std::string(kDefault) + ",winspool,LPT1:");
  }

  // The buffer is filled with '#' so that a missing terminator or an unwritten result shows up
  // instead of passing as an empty string. The buffer is read as a string only after a nonzero
  // result, which is when the lookup must have terminated it.
  static Resolved Resolve(const char* port, uint32_t outSize = 512) {
    std::vector<char> out(outSize, '#');
    int32_t result = GetPrinterForPort(port, out.data(), outSize);
    return {result, result != 0 ? std::string(out.data()) : std::string()};
  }
};

// --- The configured name -----------------------------------------------------

TEST_F(PrinterTest, ConfiguredNameIsTakenAsItIsOrSelectsTheDefault) {
  struct Case {
    const char* configured;
    bool profileHasDefault;
    Resolved expected;
  };
  const Case cases[] = {
      // Not compared with the installed printers: the open fails later.
      {"No Such Printer", true, {1, "No Such Printer"}},
      {"default", true, {1, kDefault}},
      {"DEFAULT", true, {1, kDefault}},
      {"DeFault", true, {1, kDefault}},
      {"default", false, {0, ""}},
      // Only the whole word selects the default printer.
      {"default ", true, {1, "default "}},
      {"defaults", true, {1, "defaults"}},
  };
  // Each case also sets up a connection and a local printer for LPT1:, both of which would serve
  // the port. The zero call counts below show that a configured name, even one that leads to a
  // missing default, ends the search before either is asked for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    sim::Reset();
    sim::AddPrinter("Local LPT", "LPT1:");
    sim::AddConnection("LPT1:", "\\\\server\\queue");
    if (c.profileHasDefault) SetDefaultPrinter();
    Configure(c.configured);

    Resolved got = Resolve("LPT1:");
    EXPECT_EQ(got.result, c.expected.result);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(sim::CountCalls("WNetGetConnectionA"), 0);
    EXPECT_EQ(sim::CountCalls("EnumPrintersA"), 0);
    EXPECT_EQ(sim::CountCalls("OpenPrinterA"), 0);
    EXPECT_EQ(sim::LocalAllocCount(), 0);
  }
}

TEST_F(PrinterTest, ConfiguredNameIsCutToTheOutputSize) {
  Configure("Printer Twelve");
  // Eight bytes hold seven characters and the terminator, so "Printer Twelve" becomes "Printer".
  // The result is still 1: unlike a connection or local printer name that does not fit, a
  // configured name is cut and not passed over.
  Resolved got = Resolve("LPT1:", 8);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.name, "Printer");
}

// --- Connection, local printers, default --------------------------------------

struct World {
  const char* label;
  // Runs inside the test loop after sim::Reset, not while the table is being built; otherwise the
  // reset would wipe out what it adds.
  std::function<void()> build;
  const char* port;
  Resolved expected;
  bool enumerated;  // EnumPrintersA was called
};

TEST_F(PrinterTest, PreferenceOrderWithoutAConfiguredName) {
  // Where a wrong match is possible, the default printer is also set, so the name returned tells
  // which source won. Matching compares four characters without regard to case: "lpt1" serves
  // "LPT1:", and port "COM1" finds "COM12:" because both begin with COM1. In "COM2:, LPT1:" the
  // second field begins with a blank, so its first four characters are " LPT" and the search goes
  // on to the default.
  const World cases[] = {
      {"connection wins over a local printer",
       [] {
         sim::AddConnection("LPT1:", "\\\\server\\queue");
         sim::AddPrinter("Local LPT", "LPT1:");
         SetDefaultPrinter();
       },
       "LPT1:", {1, "\\\\server\\queue"}, false},
      {"connection of another port is not used",
       [] {
         sim::AddConnection("LPT2:", "\\\\server\\other");
         sim::AddPrinter("Local LPT", "COM1:,LPT1:");
       },
       "LPT1:", {1, "Local LPT"}, true},
      {"second field of a port list",
       [] { sim::AddPrinter("Local LPT", "COM1:,LPT1:"); },
       "LPT1:", {1, "Local LPT"}, true},
      {"first of two printers listing the port",
       [] {
         sim::AddPrinter("Serial", "COM2:");
         sim::AddPrinter("First LPT", "LPT1:");
         sim::AddPrinter("Second LPT", "LPT1:");
       },
       "LPT1:", {1, "First LPT"}, true},
      {"lower-case field",
       [] { sim::AddPrinter("Lower", "lpt1"); },
       "LPT1:", {1, "Lower"}, true},
      {"four characters decide: COM1 matches COM12:",
       [] { sim::AddPrinter("Twelve", "COM12:"); },
       "COM1", {1, "Twelve"}, true},
      {"empty fields are skipped",
       [] { sim::AddPrinter("Sparse", ",,COM2:,,LPT1:,"); },
       "LPT1:", {1, "Sparse"}, true},
      {"a leading blank is kept and does not match",
       [] {
         sim::AddPrinter("Blank", "COM2:, LPT1:");
         SetDefaultPrinter();
       },
       "LPT1:", {1, kDefault}, true},
      {"a field shorter than four never matches",
       [] {
         sim::AddPrinter("Short", "LPT,LP,L");
         SetDefaultPrinter();
       },
       "LPT1:", {1, kDefault}, true},
      {"an empty port list matches nothing",
       [] {
         sim::AddPrinter("Nothing", "");
         sim::AddPrinter("Commas", ",,,");
         SetDefaultPrinter();
       },
       "LPT1:", {1, kDefault}, true},
      {"no printer at all: the default",
       [] { SetDefaultPrinter(); },
       "LPT1:", {1, kDefault}, true},
      {"nothing anywhere",
       [] { sim::AddPrinter("Serial", "COM1:"); },
       "LPT1:", {0, ""}, true},
  };
  for (const World& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    c.build();
    Resolved got = Resolve(c.port);
    EXPECT_EQ(got.result, c.expected.result);
    EXPECT_EQ(got.name, c.expected.name);
    // These short lists fit the first buffer, so an enumeration takes exactly one call. A second
    // call would mean a needless retry.
    EXPECT_EQ(sim::CountCalls("EnumPrintersA"), c.enumerated ? 1 : 0);
    // Checked for each case as well as in TearDown, so that a buffer left behind is reported under
    // the label of the case that caused it.
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  }
}

TEST_F(PrinterTest, ConnectionCallsUseTheFirstGuessThenTheReportedLength) {
  // A remote name longer than the first 256-byte guess.
  const std::string remote = "\\\\server\\" + std::string(290, 'q');
  // The name has 9 + 290 = 299 characters, so it needs 300 bytes with its terminator. That is more
  // than the first 256 but still fits the 512-byte output, so only the work buffer has to grow.
  sim::AddConnection("LPT1:", remote);
  Resolved got = Resolve("LPT1:");
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.name, remote);

  std::vector<std::string> connectionCalls;
  std::vector<std::string> allocations;
  for (const sim::CallRecord& call : sim::Calls()) {
    if (call.function == "WNetGetConnectionA") connectionCalls.push_back(call.detail);
    if (call.function == "LocalAlloc") allocations.push_back(call.detail);
  }
  const std::string needed = std::to_string(remote.size() + 1);
  // The detail of a connection call is the port followed by the buffer size offered. The retry
  // must use the reported 300 bytes exactly, and the allocation list must show the same two sizes
  // with no further buffer for an enumeration.
  EXPECT_EQ(connectionCalls, (std::vector<std::string>{"LPT1: 256", "LPT1: " + needed}));
  EXPECT_EQ(allocations, (std::vector<std::string>{"256", needed}));
  EXPECT_EQ(sim::CountCalls("EnumPrintersA"), 0);
}

TEST_F(PrinterTest, ConnectionFailuresFallThroughToTheLocalPrinters) {
  struct Case {
    const char* label;
    winapi::DWORD error;
    // How many calls in a row fail with this error. A further failure may be queued behind them,
    // so expectedCalls can be larger.
    int times;
    int expectedCalls;
  };
  const Case cases[] = {
      {"not connected", winapi::ERROR_NOT_CONNECTED, 1, 1},
      {"network error", winapi::ERROR_NO_NETWORK, 1, 1},
      {"too small twice: no third try", winapi::ERROR_MORE_DATA, 2, 2},
      {"too small, then another error", winapi::ERROR_MORE_DATA, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    sim::AddConnection("LPT1:", "\\\\server\\queue");
    sim::AddPrinter("Local LPT", "LPT1:");
    sim::FailNext("WNetGetConnectionA", c.error, c.times);
    // Queued behind the single ERROR_MORE_DATA, this error meets the retry: one call fails for
    // size, the second for the name, which makes the expected two. Without it the retry would
    // succeed and the connection would win over the local printer.
    if (c.error == winapi::ERROR_MORE_DATA && c.times == 1)
      sim::FailNext("WNetGetConnectionA", winapi::ERROR_BAD_NET_NAME);
    Resolved got = Resolve("LPT1:");
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.name, "Local LPT");
    EXPECT_EQ(sim::CountCalls("WNetGetConnectionA"), c.expectedCalls);
    EXPECT_EQ(sim::CountCalls("EnumPrintersA"), 1);
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  }
}

TEST_F(PrinterTest, EnumerationRetriesOnceWithTheNeededSize) {
  // Enough printers that their records and strings outgrow 16384 bytes; the
  // one serving the port comes last.
  for (int i = 0; i < 60; ++i)
    sim::AddPrinter("Serial " + std::to_string(i), "COM2:", std::string(300, 'c'));
  // The 300-character strings of the other printers alone take 60 x 300 = 18000 bytes, which is
  // beyond 16384. Finding this last entry shows that the second call's complete list is searched.
  sim::AddPrinter("Last LPT", "LPT1:");
  Resolved got = Resolve("LPT1:");
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.name, "Last LPT");

  std::vector<std::string> sizes;
  for (const sim::CallRecord& call : sim::Calls())
    if (call.function == "EnumPrintersA") sizes.push_back(call.detail);
  // This has to be an ASSERT, since the next lines index both entries and would read past the end
  // of a shorter list.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], "16384");
  // Only a lower bound is checked, because the exact size depends on how the records and their
  // strings are laid out.
  EXPECT_GT(std::stoul(sizes[1]), 16384u);
}

TEST_F(PrinterTest, EnumerationFailuresGoToTheDefaultPrinter) {
  struct Case {
    const char* label;
    std::vector<winapi::DWORD> errors;  // one per failing EnumPrintersA call, in order
    int expectedCalls;
  };
  const Case cases[] = {
      {"spooler error: no retry", {winapi::ERROR_GEN_FAILURE}, 1},
      {"too small twice", {winapi::ERROR_INSUFFICIENT_BUFFER, winapi::ERROR_INSUFFICIENT_BUFFER}, 2},
      {"too small, then another error",
       {winapi::ERROR_INSUFFICIENT_BUFFER, winapi::ERROR_GEN_FAILURE}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    sim::AddPrinter("Local LPT", "LPT1:");
    SetDefaultPrinter();
    // The errors are used up in the order queued, one for each call. The local printer does serve
    // LPT1:, so getting the default's name proves that the failed enumeration was given up.
    for (winapi::DWORD error : c.errors) sim::FailNext("EnumPrintersA", error);
    Resolved got = Resolve("LPT1:");
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.name, kDefault);
    EXPECT_EQ(sim::CountCalls("EnumPrintersA"), c.expectedCalls);
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  }
}

TEST_F(PrinterTest, FailedAllocationSkipsStraightToTheDefaultPrinter) {
  struct Case {
    const char* label;
    bool longRemote;     // the connection outgrows the first buffer
    bool bigPrinterList; // the printer list outgrows the first buffer
    // Counted from 1 over the whole lookup. The connection buffer is the first allocation; the
    // second is either its larger replacement or the first enumeration buffer, depending on
    // whether the remote name outgrew 256 bytes.
    int failingAlloc;    // which LocalAlloc fails
    bool connected;      // WNetGetConnectionA is called at all
    int enumerations;
  };
  const Case cases[] = {
      {"first connection buffer", false, false, 1, false, 0},
      {"second connection buffer", true, false, 2, true, 0},
      {"first enumeration buffer", false, false, 2, true, 0},
      {"second enumeration buffer", false, true, 3, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    // The 300 characters need 301 bytes with the terminator, which forces the second connection
    // buffer.
    if (c.longRemote) sim::AddConnection("LPT1:", std::string(300, 'r'));
    // The list itself stays at one printer; the injected error alone makes the lookup ask for a
    // larger buffer. In that case allocation 1 is for the connection, 2 for the first enumeration
    // and 3, the failing one, for the retry.
    if (c.bigPrinterList) sim::FailNext("EnumPrintersA", winapi::ERROR_INSUFFICIENT_BUFFER);
    sim::AddPrinter("Local LPT", "LPT1:");
    SetDefaultPrinter();
    sim::FailAllocationAt(c.failingAlloc, sim::AllocKind::kLocal);

    Resolved got = Resolve("LPT1:");
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.name, kDefault);
    EXPECT_EQ(sim::CountCalls("WNetGetConnectionA") > 0, c.connected);
    EXPECT_EQ(sim::CountCalls("EnumPrintersA"), c.enumerations);
    // The failed attempt is counted too, so equality means that nothing more was allocated after
    // it: the default printer is read without a work buffer.
    EXPECT_EQ(sim::LocalAllocCount(), c.failingAlloc);
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  }
}

TEST_F(PrinterTest, NamesFitUpToOneLessThanTheOutputSize) {
  // With 16 bytes, 15 characters and the terminator just fit, while 16 characters would need 17.
  constexpr uint32_t kOutSize = 16;
  const std::string fits(kOutSize - 1, 'n');
  const std::string tooLong(kOutSize, 'n');
  struct Case {
    const char* label;
    bool viaConnection;
    const std::string* name;
    bool fits;
  };
  const Case cases[] = {
      {"remote name of outSize-1", true, &fits, true},
      {"remote name of outSize", true, &tooLong, false},
      {"printer name of outSize-1", false, &fits, true},
      {"printer name of outSize", false, &tooLong, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    if (c.viaConnection) sim::AddConnection("LPT1:", *c.name);
    // In the connection cases the local printer has a short name that would fit, so choosing it by
    // mistake would be noticed.
    sim::AddPrinter(c.viaConnection ? "Local LPT" : *c.name, "LPT1:");
    // "Profile Default" has 15 characters and so fits the 16-byte output whole.
    SetDefaultPrinter();
    // Cleared so that the error read after the lookup can only have been set by it.
    winapi::SetLastError(0);

    Resolved got = Resolve("LPT1:", kOutSize);
    EXPECT_EQ(got.result, 1);
    if (c.fits) {
      EXPECT_EQ(got.name, *c.name);
    } else {
      // Straight to the default printer; the reason stays in the last error.
      EXPECT_EQ(got.name, std::string(kDefault).substr(0, kOutSize - 1));
      EXPECT_EQ(winapi::GetLastError(), winapi::ERROR_INSUFFICIENT_BUFFER);
    }
    // A connection name that does not fit skips the local printers.
    EXPECT_EQ(sim::CountCalls("EnumPrintersA"), c.viaConnection ? 0 : 1);
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  }
}

// The 40-character name cannot fit in 16 bytes, and with no profile value the fallback fails as
// well. The last error must still report the short buffer, so the failed default lookup may not
// overwrite it.
TEST_F(PrinterTest, NameThatDoesNotFitWithNoDefaultFindsNothing) {
  sim::AddPrinter(std::string(40, 'p'), "LPT1:");
  winapi::SetLastError(0);
  EXPECT_EQ(Resolve("LPT1:", 16).result, 0);
  EXPECT_EQ(winapi::GetLastError(), winapi::ERROR_INSUFFICIENT_BUFFER);
}

// --- The profile's default printer --------------------------------------------

TEST_F(PrinterTest, DefaultPrinterIsTheFirstFieldOfTheProfileValue) {
  struct Case {
    const char* value;  // null: no value in the profile
    uint32_t outSize;
    Resolved expected;
  };
  const Case cases[] = {
      {"Office Laser,winspool,LPT1:", 512, {1, "Office Laser"}},
      {"Office Laser", 512, {1, "Office Laser"}},
      {" Blank Kept ,winspool", 512, {1, " Blank Kept "}},
      {",,,", 512, {0, ""}},
      {"", 512, {0, ""}},
      {nullptr, 512, {0, ""}},
      // Commas before the name do not end up in front of it.
      {",Office Laser,winspool", 512, {1, "Office Laser"}},
      // The profile read itself is bounded by the output size.
      {"Office Laser,winspool", 7, {1, "Office"}},
  };
  for (const Case& c : cases) {
    // A null value stands for a missing profile entry, so it needs a printable label here and must
    // not be passed to SetProfileString below.
    SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
    sim::Reset();
    if (c.value != nullptr) sim::SetProfileString("windows", "device", c.value);
    std::vector<char> out(c.outSize, '#');
    // Called directly, without Resolve, to test the profile parsing apart from the search. With an
    // output size of 7, six characters and the terminator remain, which gives "Office".
    int32_t result = GetDefaultPrinterA(out.data(), c.outSize);
    EXPECT_EQ(result, c.expected.result);
    // On failure the buffer may still be all '#' with no terminator, so reading it as a string
    // could run past its end.
    if (result != 0) {
      EXPECT_EQ(std::string(out.data()), c.expected.name);
    }
  }
}

}  // namespace
}  // namespace prnfwd
