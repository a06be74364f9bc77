// The port table and the four port operations on the simulated platform, in
// spooler mode and in device mode.
#include "port/port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "abi/bytes.h"
#include "abi/engine_abi.h"
#include "driver/driver.h"
#include "sim/sim.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"

namespace prnfwd {
namespace {

// Drives the port operations against a simulated world and checks the return code, the table row
// and the platform calls side by side. A test adds printers and devices, picks the mode through
// one word of a library table, opens a port, acts on it, and reads the result from g_portTable,
// the simulated jobs or the device's bytes. The port table, the configured printer name and the
// library table pointer are globals, so the fixture sets them afresh for every test. Loops over
// modes or cases call sim::Reset themselves, because the fixture runs only once per test.
constexpr const char* kFallbackJobName = "Velmar RVP Remote Job";
constexpr winapi::UINT kJobNameId = 49152;
// Listed in row order, so port 4 is COM1. The LPT names carry a colon and the COM names do not;
// devices are added under exactly these names.
constexpr const char* kNames[kPortCount] = {"LPT1:", "LPT2:", "LPT3:", "LPT4:",
                                            "COM1",  "COM2",  "COM3",  "COM4"};

enum class Mode { kSpooler, kDevice };
const char* ModeName(Mode mode) { return mode == Mode::kSpooler ? "spooler" : "device"; }

// The resource library's entry: hands back the module that s_resourceModule
// names, and records what it was called with.
void* s_resourceModule = nullptr;
// Holds the three numbers of the last call and, as the fourth value, whether the caller's module
// pointer was already set on entry.
std::vector<uint32_t> s_resourceArgs;
uint32_t GetResourceHandle(uint32_t a, uint32_t b, uint32_t c, void** module) {
  // The incoming module pointer has to be looked at here, before the next line can overwrite it.
  s_resourceArgs = {a, b, c, *module == nullptr ? 0u : 1u};
  // With no module named, the caller's pointer stays as it was although the result is still 0;
  // this is how a library that gives no module is played.
  if (s_resourceModule != nullptr) *module = s_resourceModule;
  return 0;
}

// Plugs a zeroed library table into the driver for the length of one test and offers helpers to
// choose the mode, fill the world and read back what reached the ports.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    ResetPortStateForTesting();
    g_windowsPrinter[0] = '\0';
    s_resourceModule = nullptr;
    s_resourceArgs.clear();
    std::memset(osTable_, 0, sizeof osTable_);
    // The driver finds the mode word through this global pointer. It points into the fixture
    // object, so it must be cleared again before that object goes away.
    g_libraryTables[abi::kLibraryIndexOs] = osTable_;
    SetMode(Mode::kSpooler);
  }
  void TearDown() override {
    // Closes what a failed assertion may have left open, while the library table is still in place
    // and before the port state is reset.
    for (uint32_t port = 0; port < kPortCount; ++port)
      if (g_portTable[port].isOpen != 0) LptClose(port);
    ResetPortStateForTesting();
    g_libraryTables[abi::kLibraryIndexOs] = nullptr;
    g_windowsPrinter[0] = '\0';
    // A leak check for every test in the file: it comes after the ports are closed, so no local
    // block may still be held.
    EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  }

  // Writes the mode as a 32-bit little-endian word: zero selects spooler mode, other values device
  // mode. In spooler mode deviceValue is ignored.
  void SetMode(Mode mode, uint32_t deviceValue = 1) {
    bytes::StoreLe32(osTable_ + abi::kOsDirectPortAccess, mode == Mode::kDevice ? deviceValue : 0);
  }
  // A world in which every port opens in the given mode: one printer serving
  // every port, and a device for every port name.
  void BuildWorld(Mode mode) {
    SetMode(mode);
    // The list spells the serial ports with a colon, while the table rows say "COM1". With no
    // configured printer, opening port 4 therefore has to match "COM1" to "COM1:".
    sim::AddPrinter("Laser", "LPT1:,LPT2:,LPT3:,LPT4:,COM1:,COM2:,COM3:,COM4:");
    for (const char* name : kNames) sim::AddDevice(name);
  }
  static void Configure(const char* printer) {
    // At most size - 1 bytes are copied, so the buffer's last byte is left alone. strncpy fills
    // the rest with zeros, so a short name leaves no tail of a longer one.
    std::strncpy(g_windowsPrinter, printer, sizeof g_windowsPrinter - 1);
  }

  static int32_t Write(uint32_t port, const std::string& text, uint32_t* written) {
    // The length comes from the string object and not from a terminator, so blocks with zero bytes
    // inside go through whole.
    return LptWriteBlock(port, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint32_t>(text.size()), written);
  }
  static std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }
  // The calls that reach a port: spooler and device calls, in order.
  static std::vector<std::string> PortCalls() {
    // Only these functions are kept, so string loads or library loads on the way do not disturb an
    // expected list. An entry reads like "WritePrinter Laser 4".
    static const char* const kPortFunctions[] = {"OpenPrinterA", "StartDocPrinterA", "WritePrinter",
                                                 "EndDocPrinter", "ClosePrinter",   "CreateFileA",
                                                 "WriteFile",     "CloseHandle"};
    std::vector<std::string> out;
    for (const sim::CallRecord& call : sim::Calls())
      for (const char* f : kPortFunctions)
        if (call.function == f) out.push_back(call.function + " " + call.detail);
    return out;
  }

  // Must outlive every use through g_libraryTables, which holds between SetUp and TearDown only.
  alignas(8) uint8_t osTable_[abi::kOsTableSize];
};

// --- Index and open checks ----------------------------------------------------

TEST_F(PortTest, IndexOutsideTheTableIsRefusedBeforeAnythingElse) {
  for (Mode mode : {Mode::kSpooler, Mode::kDevice}) {
    // 8 is the first index past the table, and 0xFFFFFFFF would pass as -1 if the bound were
    // compared as a signed number.
    for (uint32_t port : {8u, 9u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + " port " + std::to_string(port));
      sim::Reset();
      BuildWorld(mode);
      // The odd start values show that a bad index leaves both outputs untouched, unlike a failed
      // write on an open port, which sets the count to 0.
      uint32_t status = 0xABCD;
      uint32_t written = 0xABCD;
      EXPECT_EQ(LptOpen(port), 1021);
      EXPECT_EQ(LptStatus(port, &status), 1021);
      EXPECT_EQ(Write(port, "data", &written), 1021);
      EXPECT_EQ(LptClose(port), 1021);
      EXPECT_EQ(LptCancel(port), 1021);
      EXPECT_EQ(status, 0xABCDu);
      EXPECT_EQ(written, 0xABCDu);
      EXPECT_TRUE(PortCalls().empty());
    }
  }
}

// The closed row is noticed before any platform call, and the answer is 1015 in both modes,
// different from the 1021 of a bad index.
TEST_F(PortTest, ClosedPortRefusesStatusWriteAndClose) {
  for (Mode mode : {Mode::kSpooler, Mode::kDevice}) {
    SCOPED_TRACE(ModeName(mode));
    sim::Reset();
    BuildWorld(mode);
    uint32_t status = 0xABCD;
    uint32_t written = 0;
    EXPECT_EQ(LptStatus(0, &status), 1015);
    EXPECT_EQ(Write(0, "data", &written), 1015);
    EXPECT_EQ(LptClose(0), 1015);
    EXPECT_EQ(LptCancel(0), 1015);
    EXPECT_EQ(status, 0xABCDu);
    EXPECT_TRUE(PortCalls().empty());
  }
}

TEST_F(PortTest, EveryRowOpensUnderItsOwnNameAndReportsReady) {
  for (Mode mode : {Mode::kSpooler, Mode::kDevice}) {
    SCOPED_TRACE(ModeName(mode));
    sim::Reset();
    BuildWorld(mode);
    for (uint32_t port = 0; port < kPortCount; ++port) {
      SCOPED_TRACE(kNames[port]);
      EXPECT_STREQ(g_portTable[port].portName, kNames[port]);
      // Cleared for each port so that the list checked below holds this open alone. As LptStatus
      // runs before that check, the test also shows that a status query makes no spooler or device
      // call.
      sim::ClearCalls();
      ASSERT_EQ(LptOpen(port), 0);
      EXPECT_EQ(g_portTable[port].isOpen, 1u);
      EXPECT_NE(g_portTable[port].handle, nullptr);
      uint32_t status = 0;
      ASSERT_EQ(LptStatus(port, &status), 0);
      EXPECT_EQ(status, kPortReady);
      if (mode == Mode::kDevice) {
        EXPECT_EQ(PortCalls(), (std::vector<std::string>{std::string("CreateFileA ") + kNames[port]}));
        EXPECT_TRUE(sim::DeviceOpen(kNames[port]));
      } else {
        EXPECT_EQ(PortCalls(), (std::vector<std::string>{"OpenPrinterA Laser"}));
      }
    }
    for (uint32_t port = 0; port < kPortCount; ++port) EXPECT_EQ(LptClose(port), 0);
    // All eight rows opened the same printer, each with an open of its own, so every close has to
    // release its own handle.
    EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
  }
}

TEST_F(PortTest, SecondOpenIsRefusedAndLeavesTheFirstIntact) {
  for (Mode mode : {Mode::kSpooler, Mode::kDevice}) {
    SCOPED_TRACE(ModeName(mode));
    sim::Reset();
    BuildWorld(mode);
    ASSERT_EQ(LptOpen(1), 0);
    // A copy of the row, not a reference, so the handle can be compared after the refused open.
    const PortEntry before = g_portTable[1];
    sim::ClearCalls();
    EXPECT_EQ(LptOpen(1), 1020);
    EXPECT_TRUE(PortCalls().empty());
    EXPECT_EQ(g_portTable[1].handle, before.handle);
    EXPECT_EQ(g_portTable[1].isOpen, 1u);
    uint32_t written = 0;
    EXPECT_EQ(Write(1, "still open", &written), 0);
    EXPECT_EQ(LptClose(1), 0);
  }
}

// LptStatus answers from the table row and asks no device: the value planted in the row comes back
// unchanged.
TEST_F(PortTest, StatusReportsTheRowsStatusWord) {
  BuildWorld(Mode::kSpooler);
  ASSERT_EQ(LptOpen(4), 0);
  // Nothing in the driver changes it while the port is open; the poll cycle's
  // tests set it to reach their not-ready paths.
  g_portTable[4].status = 0x10;
  uint32_t status = 0;
  ASSERT_EQ(LptStatus(4, &status), 0);
  EXPECT_EQ(status, 0x10u);
}

// --- Spooler mode ---------------------------------------------------------------

TEST_F(PortTest, SpoolerOpenFailures) {
  // The call count tells the two failures apart: 1049 is returned before the spooler is asked,
  // 1033 after one failed OpenPrinterA.
  struct Case {
    const char* label;
    const char* configured;
    bool printerExists;
    int32_t expected;
    int openPrinterCalls;
  };
  const Case cases[] = {
      {"no printer for the port", "", false, 1049, 0},
      {"configured printer missing: no fallback", "Missing Printer", true, 1033, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    SetMode(Mode::kSpooler);
    if (c.printerExists) {
      sim::AddPrinter("Laser", "LPT1:");
      // Makes Laser usable both as the default printer and through its port list, so the 1033
      // shows that a configured name is never replaced by another printer.
      sim::SetProfileString("windows", "device", "Laser,winspool,LPT1:");
    }
    Configure(c.configured);
    EXPECT_EQ(LptOpen(0), c.expected);
    EXPECT_EQ(sim::CountCalls("OpenPrinterA"), c.openPrinterCalls);
    EXPECT_EQ(g_portTable[0].isOpen, 0u);
    EXPECT_EQ(g_portTable[0].handle, nullptr);
    EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
    g_windowsPrinter[0] = '\0';
  }
}

// The document is started by the first write and not by the open, so a port that is opened and
// closed unused leaves no empty job behind.
TEST_F(PortTest, OpenAndCloseWithoutWritesMakeNoDocument) {
  BuildWorld(Mode::kSpooler);
  ASSERT_EQ(LptOpen(0), 0);
  ASSERT_EQ(LptClose(0), 0);
  EXPECT_EQ(PortCalls(), (std::vector<std::string>{"OpenPrinterA Laser", "ClosePrinter Laser"}));
  EXPECT_TRUE(sim::Jobs().empty());
}

// Cancelling drops a started job instead of submitting it; with no job, or on a
// device, it is an ordinary close.
TEST_F(PortTest, CancelDropsAStartedJobAndOtherwiseCloses) {
  // In the first case the calls go from WritePrinter straight to ClosePrinter. The absent
  // EndDocPrinter is what separates a cancel from a close and leaves the job unsubmitted.
  const struct {
    const char* name;
    Mode mode;
    bool write;
    std::vector<std::string> calls;
  } cases[] = {
      {"spooler, job started", Mode::kSpooler, true,
       {"OpenPrinterA Laser", "StartDocPrinterA Laser Velmar RVP Remote Job", "WritePrinter Laser 4",
        "ClosePrinter Laser"}},
      {"spooler, no job", Mode::kSpooler, false, {"OpenPrinterA Laser", "ClosePrinter Laser"}},
      {"device", Mode::kDevice, true, {"CreateFileA LPT1:", "WriteFile LPT1: 4", "CloseHandle LPT1:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    BuildWorld(c.mode);
    ASSERT_EQ(LptOpen(0), 0);
    uint32_t written = 0;
    if (c.write) {
      ASSERT_EQ(Write(0, "data", &written), 0);
    }
    EXPECT_EQ(LptCancel(0), 0);
    EXPECT_EQ(g_portTable[0].isOpen, 0u);
    EXPECT_EQ(g_portTable[0].docStarted, 0u);
    EXPECT_EQ(PortCalls(), c.calls);
    for (const sim::Job& job : sim::Jobs()) {
      EXPECT_TRUE(job.cancelled);
      EXPECT_FALSE(job.ended);
    }
    if (c.mode == Mode::kDevice) {
      // Bytes already written to a device cannot be taken back, so a cancel leaves them there.
      EXPECT_EQ(Text(sim::DeviceData("LPT1:")), "data");
    }
    EXPECT_EQ(LptOpen(0), 0) << "the row can be opened again";
    ASSERT_EQ(LptClose(0), 0);
  }
}

TEST_F(PortTest, WritesBetweenOpenAndCloseFormOneJob) {
  BuildWorld(Mode::kSpooler);
  ASSERT_EQ(LptOpen(0), 0);
  // The middle block is built with an explicit length of 3, as a plain literal would end at its
  // leading zero byte. It shows that binary data passes unchanged.
  const std::string blocks[] = {"%!PS\n", std::string("\0\x1b\xff", 3), "showpage\n"};
  std::string expected;
  for (const std::string& block : blocks) {
    uint32_t written = 0;
    ASSERT_EQ(Write(0, block, &written), 0);
    EXPECT_EQ(written, block.size());
    expected += block;
  }
  EXPECT_EQ(g_portTable[0].docStarted, 1u);
  EXPECT_EQ(sim::CountCalls("StartDocPrinterA"), 1);
  ASSERT_EQ(LptClose(0), 0);
  EXPECT_EQ(g_portTable[0].docStarted, 0u);

  ASSERT_EQ(sim::Jobs().size(), 1u);
  const sim::Job& job = sim::Jobs()[0];
  EXPECT_EQ(job.printer, "Laser");
  EXPECT_EQ(Text(job.data), expected);
  EXPECT_TRUE(job.ended);
  EXPECT_FALSE(job.cancelled);
  EXPECT_EQ(job.datatype, "");  // the printer's own data type
  // The row keeps the job's id after the close, although docStarted is back to 0.
  EXPECT_EQ(g_portTable[0].jobId, job.id);

  // A second open makes a second job.
  ASSERT_EQ(LptOpen(0), 0);
  uint32_t written = 0;
  ASSERT_EQ(Write(0, "again", &written), 0);
  ASSERT_EQ(LptClose(0), 0);
  ASSERT_EQ(sim::Jobs().size(), 2u);
  EXPECT_EQ(Text(sim::Jobs()[1].data), "again");
  EXPECT_TRUE(sim::Jobs()[1].ended);
}

TEST_F(PortTest, JobNameComesFromTheResourceModuleOrTheFixedName) {
  // Describes what the resource library offers and which strings exist, so that each step of the
  // search for a job name can be made to fail by itself.
  struct Case {
    const char* label;
    bool libraryPresent;
    bool libraryExports;
    bool libraryGivesModule;
    const char* resourceString;    // string 49152 of the resource module
    const char* executableString;  // string 49152 of the executable
    const char* expected;
  };
  // The executable's string is used only when no module was obtained. Once the library has handed
  // one over, a string absent from it leads directly to the fixed name, even though the executable
  // has one.
  const Case cases[] = {
      {"resource module's string", true, true, true, "Remote print job", "Executable job",
       "Remote print job"},
      {"library gives no module: the executable's string", true, true, false, nullptr,
       "Executable job", "Executable job"},
      {"library without the entry", true, false, false, nullptr, "Executable job", "Executable job"},
      {"no library", false, false, false, nullptr, "Executable job", "Executable job"},
      {"resource module without the string", true, true, true, nullptr, "Executable job",
       kFallbackJobName},
      {"no string anywhere", false, false, false, nullptr, nullptr, kFallbackJobName},
      {"long string is cut to 79 characters", false, false, false, nullptr,
       "J123456789J123456789J123456789J123456789J123456789J123456789J123456789J123456789J12",
       "J123456789J123456789J123456789J123456789J123456789J123456789J123456789J12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    ResetPortStateForTesting();
    BuildWorld(Mode::kSpooler);
    s_resourceArgs.clear();
    s_resourceModule = nullptr;
    if (c.libraryPresent) {
      winapi::HMODULE library =
          c.libraryExports ? sim::AddModule("qrxmui.dll", {{"QRXMUI_GetResourceHandleA", GetResourceHandle}})
                           : sim::AddModule("qrxmui.dll");
      // The library hands out its own module, which holds the strings only
      // while it is loaded: the string must be read before it is released.
      if (c.libraryGivesModule) s_resourceModule = library;
      if (c.resourceString != nullptr) sim::AddString(library, kJobNameId, c.resourceString);
    }
    // A null module stands for the executable itself, as it does for LoadStringA.
    if (c.executableString != nullptr) sim::AddString(nullptr, kJobNameId, c.executableString);

    ASSERT_EQ(LptOpen(0), 0);
    uint32_t written = 0;
    // The name is looked up by this first write, because that is what starts the document; the
    // open alone does not need it.
    ASSERT_EQ(Write(0, "x", &written), 0);
    ASSERT_EQ(sim::Jobs().size(), 1u);
    EXPECT_EQ(sim::Jobs()[0].docName, c.expected);
    if (c.libraryExports) {
      // The entry must be called with three zeros and with the module pointer cleared beforehand,
      // so that a library that sets nothing reads as no module.
      EXPECT_EQ(s_resourceArgs, (std::vector<uint32_t>{0, 0, 0, 0}));
    }
    // The resource library is held only while the name is loaded.
    EXPECT_EQ(sim::ModuleLoadCount("qrxmui.dll"), 0);
    // Later writes reuse the document and load nothing.
    sim::ClearCalls();
    ASSERT_EQ(Write(0, "y", &written), 0);
    EXPECT_EQ(sim::CountCalls("LoadStringA"), 0);
    EXPECT_EQ(sim::CountCalls("StartDocPrinterA"), 0);
    ASSERT_EQ(LptClose(0), 0);
  }
}

// A failed start leaves the port open without a document, so the next write tries again from the
// beginning. The refused block is not kept: the caller has to offer it once more.
TEST_F(PortTest, FailedDocumentStartIsRetriedOnTheNextWriteWithAFreshName) {
  BuildWorld(Mode::kSpooler);
  sim::AddString(nullptr, kJobNameId, "First name");
  ASSERT_EQ(LptOpen(0), 0);
  sim::FailNext("StartDocPrinterA", winapi::ERROR_GEN_FAILURE);
  // Starts at 77 to show that the failing write sets the count to 0 itself.
  uint32_t written = 77;
  EXPECT_EQ(Write(0, "lost", &written), 1034);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(g_portTable[0].docStarted, 0u);
  EXPECT_EQ(g_portTable[0].isOpen, 1u);
  EXPECT_EQ(sim::CountCalls("WritePrinter"), 0);

  // Changing the string between the two attempts shows that the name is loaded for each start and
  // not remembered from the failed one.
  sim::AddString(nullptr, kJobNameId, "Second name");
  ASSERT_EQ(Write(0, "kept", &written), 0);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(g_portTable[0].docStarted, 1u);
  EXPECT_EQ(sim::CountCalls("StartDocPrinterA"), 2);
  ASSERT_EQ(LptClose(0), 0);
  ASSERT_EQ(sim::Jobs().size(), 1u);
  EXPECT_EQ(sim::Jobs()[0].docName, "Second name");
  EXPECT_EQ(Text(sim::Jobs()[0].data), "kept");
  EXPECT_TRUE(sim::Jobs()[0].ended);
}

TEST_F(PortTest, WriteOutcomesInBothModes) {
  // One write with an optional fault, and the result code and byte count it must give.
  struct Case {
    const char* label;
    const char* fn;           // the write call of the mode
    enum { kNone, kShort, kFail } fault;
    winapi::DWORD count;      // for kShort
    std::string data;
    int32_t expected;
    uint32_t expectedWritten;
  };
  for (Mode mode : {Mode::kSpooler, Mode::kDevice}) {
    const char* fn = mode == Mode::kSpooler ? "WritePrinter" : "WriteFile";
    // A short write counts as success when at least one byte went out: 2 of 6 gives 0 with a count
    // of 2. A count of zero is the error 1034 even if the system call itself succeeded, and this
    // includes the empty block.
    const Case cases[] = {
        {"whole block", fn, Case::kNone, 0, "abcdef", 0, 6},
        {"partial write is a success", fn, Case::kShort, 2, "abcdef", 0, 2},
        {"nothing written", fn, Case::kShort, 0, "abcdef", 1034, 0},
        {"empty block", fn, Case::kNone, 0, "", 1034, 0},
        {"write fails", fn, Case::kFail, 0, "abcdef", 1034, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.label);
      sim::Reset();
      ResetPortStateForTesting();
      BuildWorld(mode);
      // Port 4 is COM1, which BuildWorld provides both as a printer port and as a device.
      ASSERT_EQ(LptOpen(4), 0);
      if (c.fault == Case::kShort) sim::ShortCount(c.fn, c.count);
      if (c.fault == Case::kFail) sim::FailNext(c.fn, winapi::ERROR_WRITE_FAULT);
      uint32_t written = 99;
      EXPECT_EQ(Write(4, c.data, &written), c.expected);
      EXPECT_EQ(written, c.expectedWritten);
      // The port operation does not loop over the remainder after a short write; offering the rest
      // again is left to its caller.
      EXPECT_EQ(sim::CountCalls(c.fn), 1);  // exactly one write request
      // The port stays usable; a started document stays started.
      EXPECT_EQ(g_portTable[4].isOpen, 1u);
      // The document is started before the data is written, so it stays started even when its
      // first write fails, and the next write joins the same job.
      EXPECT_EQ(g_portTable[4].docStarted, mode == Mode::kSpooler ? 1u : 0u);
      ASSERT_EQ(Write(4, "Z", &written), 0);
      ASSERT_EQ(LptClose(4), 0);

      // For the short write this is "ab" + "Z" = "abZ": the four bytes not accepted are dropped
      // here, as the test does not offer them again.
      const std::string accepted = c.data.substr(0, c.expectedWritten) + "Z";
      if (mode == Mode::kSpooler) {
        ASSERT_EQ(sim::Jobs().size(), 1u);
        EXPECT_EQ(Text(sim::Jobs()[0].data), accepted);
      } else {
        EXPECT_EQ(Text(sim::DeviceData("COM1")), accepted);
      }
    }
  }
}

// The failure is reported, yet the printer handle is released and the row cleared all the same. A
// caller must therefore take 1034 from a close as closed and not try again.
TEST_F(PortTest, EndDocumentFailureAtCloseStillClosesThePort) {
  BuildWorld(Mode::kSpooler);
  ASSERT_EQ(LptOpen(0), 0);
  uint32_t written = 0;
  ASSERT_EQ(Write(0, "data", &written), 0);
  sim::FailNext("EndDocPrinter", winapi::ERROR_GEN_FAILURE);
  EXPECT_EQ(LptClose(0), 1034);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_EQ(g_portTable[0].handle, nullptr);
  EXPECT_EQ(g_portTable[0].docStarted, 0u);
  EXPECT_EQ(sim::CountCalls("ClosePrinter"), 1);
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
  ASSERT_EQ(sim::Jobs().size(), 1u);
  EXPECT_FALSE(sim::Jobs()[0].ended);

  // The row opens again and makes a new document.
  ASSERT_EQ(LptOpen(0), 0);
  ASSERT_EQ(Write(0, "next", &written), 0);
  ASSERT_EQ(LptClose(0), 0);
  ASSERT_EQ(sim::Jobs().size(), 2u);
  EXPECT_TRUE(sim::Jobs()[1].ended);
}

// In contrast to a failed end of document, this failure is not reported: by then the job has
// already been ended.
TEST_F(PortTest, ClosePrinterFailureIsIgnored) {
  BuildWorld(Mode::kSpooler);
  ASSERT_EQ(LptOpen(0), 0);
  uint32_t written = 0;
  ASSERT_EQ(Write(0, "data", &written), 0);
  sim::FailNext("ClosePrinter", winapi::ERROR_GEN_FAILURE);
  EXPECT_EQ(LptClose(0), 0);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_TRUE(sim::Jobs()[0].ended);
}

// Holds for an open with a configured name; the lookup of a printer by port is not covered by this
// claim.
TEST_F(PortTest, SpoolerPathAllocatesNothingWithAConfiguredPrinter) {
  BuildWorld(Mode::kSpooler);
  Configure("Laser");
  ASSERT_EQ(LptOpen(0), 0);
  uint32_t written = 0;
  ASSERT_EQ(Write(0, "abc", &written), 0);
  ASSERT_EQ(Write(0, "def", &written), 0);
  ASSERT_EQ(LptClose(0), 0);
  EXPECT_EQ(sim::LocalAllocCount(), 0);
  EXPECT_EQ(sim::HeapAllocCount(), 0);
}

// --- Device mode ------------------------------------------------------------------

TEST_F(PortTest, DeviceModeWritesRawBytesAndNeverTouchesTheSpooler) {
  BuildWorld(Mode::kDevice);
  // In 0x100 the lowest byte is zero, so this also fails if only that byte of the word is tested.
  // It replaces the value 1 that BuildWorld has just set.
  SetMode(Mode::kDevice, 0x100);  // any non-zero value selects device mode
  ASSERT_EQ(LptOpen(5), 0);
  uint32_t written = 0;
  ASSERT_EQ(Write(5, "raw ", &written), 0);
  ASSERT_EQ(Write(5, "bytes", &written), 0);
  EXPECT_EQ(g_portTable[5].docStarted, 0u);
  ASSERT_EQ(LptClose(5), 0);
  EXPECT_FALSE(sim::DeviceOpen("COM2"));
  EXPECT_EQ(Text(sim::DeviceData("COM2")), "raw bytes");
  EXPECT_EQ(PortCalls(), (std::vector<std::string>{"CreateFileA COM2", "WriteFile COM2 4",
                                                   "WriteFile COM2 5", "CloseHandle COM2"}));
  EXPECT_TRUE(sim::Jobs().empty());
  EXPECT_EQ(sim::LocalAllocCount(), 0);
  EXPECT_EQ(sim::HeapAllocCount(), 0);
}

TEST_F(PortTest, DeviceOpenFailuresLeaveTheRowClosed) {
  // The flags build three ways for CreateFileA to give no usable handle; all must end in the same
  // 1020 and an untouched row.
  struct Case {
    const char* label;
    bool deviceExists;
    bool heldElsewhere;
    bool nullHandle;
  };
  const Case cases[] = {
      {"no such device", false, false, false},
      {"device held by another opener", true, true, false},
      {"null handle", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::Reset();
    SetMode(Mode::kDevice);
    winapi::HANDLE other = nullptr;
    if (c.deviceExists) sim::AddDevice("LPT2:");
    if (c.heldElsewhere) {
      // A share mode of 0 gives this opener the device alone, so the driver's own open is refused.
      other = winapi::CreateFileA("LPT2:", winapi::GENERIC_WRITE, 0, nullptr, winapi::OPEN_EXISTING,
                                  0, nullptr);
      ASSERT_NE(other, INVALID_HANDLE_VALUE);
    }
    // CreateFileA normally signals failure with INVALID_HANDLE_VALUE. A null handle has to be
    // treated as a failure too, or the row would be marked open with nothing behind it.
    if (c.nullHandle) sim::ReturnNullHandleFromCreateFile();
    EXPECT_EQ(LptOpen(1), 1020);
    EXPECT_EQ(g_portTable[1].isOpen, 0u);
    // The row holds null after a failure, not INVALID_HANDLE_VALUE, so one check serves both
    // modes.
    EXPECT_EQ(g_portTable[1].handle, nullptr);
    uint32_t status = 0;
    EXPECT_EQ(LptStatus(1, &status), 1015);
    if (other != nullptr) winapi::CloseHandle(other);
  }
}

TEST_F(PortTest, DeviceCloseFailureStillClosesTheRow) {
  BuildWorld(Mode::kDevice);
  ASSERT_EQ(LptOpen(0), 0);
  sim::FailNext("CloseHandle", winapi::ERROR_GEN_FAILURE);
  EXPECT_EQ(LptClose(0), 1034);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_EQ(g_portTable[0].handle, nullptr);
  // The second close meets a closed row, which confirms that the failed one was final.
  EXPECT_EQ(LptClose(0), 1015);
}

// --- Trace points ---------------------------------------------------------------

// Every operation runs with a trace session that asks for everything, so that
// each trace point is built and sent.
class PortTraceTest : public PortTest {
 protected:
  void SetUp() override {
    // The base set-up resets the simulated world, so it has to run before the trace provider
    // registers and the session is enabled.
    PortTest::SetUp();
    trace::ResetTraceStateForTesting();
    trace::TraceRegister();
    ASSERT_EQ(sim::EnableTrace(trace::kError | trace::kInfo | trace::kEntryExit, 255), 0u);
    // Drops whatever registering and enabling may have recorded, so a test sees only events of its
    // own operations.
    sim::ClearTraceEvents();
  }
  void TearDown() override {
    // Unregisters before the base class closes leftover ports, so those closes run without a trace
    // session.
    trace::TraceUnregister();
    trace::ResetTraceStateForTesting();
    PortTest::TearDown();
  }

  // The port group's events, as message numbers.
  static std::vector<uint16_t> PortEvents() {
    // Message numbers belong to a group, so events are picked by the group's guid first; a number
    // alone would not identify them.
    std::vector<uint16_t> numbers;
    for (const sim::TraceRecord& event : sim::TraceEvents())
      if (event.guid == trace::MessageGroup<trace::PortMsg>::kGuid) numbers.push_back(event.number);
    return numbers;
  }
  // Gives the oldest match, or null. The pointer leads into the simulated log itself, so use it
  // before the log is cleared or grows.
  static const sim::TraceRecord* FindEvent(trace::PortMsg msg) {
    for (const sim::TraceRecord& event : sim::TraceEvents())
      if (event.guid == trace::MessageGroup<trace::PortMsg>::kGuid &&
          event.number == static_cast<uint16_t>(msg))
        return &event;
    return nullptr;
  }
};

TEST_F(PortTraceTest, BadIndexIsTracedOnlyByStatusAndWrite) {
  using trace::PortMsg;
  uint32_t status = 0;
  uint32_t written = 0;
  EXPECT_EQ(LptOpen(8), 1021);
  EXPECT_EQ(LptClose(0xFFFFFFFFu), 1021);
  // Open and close refuse a bad index silently, so the log has to be empty before the status call
  // adds its single event.
  EXPECT_TRUE(PortEvents().empty());

  EXPECT_EQ(LptStatus(0xFFFFFFFFu, &status), 1021);
  ASSERT_EQ(PortEvents(), (std::vector<uint16_t>{static_cast<uint16_t>(PortMsg::kStatusBadIndex)}));
  EXPECT_EQ(sim::TraceEvents().back().String(0), "LptStatus");
  EXPECT_EQ(sim::TraceEvents().back().U32(1), 0xFFFFFFFFu);

  sim::ClearTraceEvents();
  EXPECT_EQ(Write(8, "abc", &written), 1021);
  // The entry event comes before the index check, so a refused write leaves two events where a
  // refused status query leaves one.
  EXPECT_EQ(PortEvents(), (std::vector<uint16_t>{static_cast<uint16_t>(PortMsg::kWriteEnter),
                                                 static_cast<uint16_t>(PortMsg::kWriteBadIndex)}));
}

TEST_F(PortTraceTest, FailuresCarryTheSystemsErrorCode) {
  using trace::PortMsg;
  Configure("Missing Printer");
  EXPECT_EQ(LptOpen(0), 1033);
  // The event carries the operation's name, the port, the system's error code and the printer name
  // that was tried, in that order.
  const sim::TraceRecord* event = FindEvent(PortMsg::kOpenPrinterFailed);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->String(0), "LptOpen");
  EXPECT_EQ(event->String(1), "LPT1:");
  EXPECT_EQ(event->U32(2), winapi::ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(event->String(3), "Missing Printer");

  // Without this the next open would try the missing printer again and not look up Laser by its
  // port.
  g_windowsPrinter[0] = '\0';
  BuildWorld(Mode::kSpooler);
  ASSERT_EQ(LptOpen(0), 0);
  sim::FailNext("StartDocPrinterA", winapi::ERROR_NOT_ENOUGH_MEMORY);
  uint32_t written = 0;
  EXPECT_EQ(Write(0, "abc", &written), 1034);
  event = FindEvent(PortMsg::kDocStartFailed);
  ASSERT_NE(event, nullptr);
  // The caller sees only the general 1034, so the trace event is where the system's own error code
  // can be read.
  EXPECT_EQ(event->U32(1), winapi::ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(PortTraceTest, EveryPathRunsWithTracingOn) {
  // The lookup through a port list, a job, a failed write and a failed end of
  // document, each traced with its values.
  BuildWorld(Mode::kSpooler);
  sim::SetProfileString("windows", "device", "Laser,winspool,LPT1:");
  ASSERT_EQ(LptOpen(0), 0);
  const sim::TraceRecord* event = FindEvent(trace::PortMsg::kPrinterForPort);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->String(1), "Laser");
  EXPECT_EQ(event->String(2), "LPT1:");

  uint32_t written = 0;
  ASSERT_EQ(Write(0, "abc", &written), 0);
  // The failed write leaves the document started, so the close below still calls EndDocPrinter and
  // meets the second fault.
  sim::FailNext("WritePrinter", winapi::ERROR_WRITE_FAULT);
  EXPECT_EQ(Write(0, "abc", &written), 1034);
  sim::FailNext("EndDocPrinter", winapi::ERROR_GEN_FAILURE);
  EXPECT_EQ(LptClose(0), 1034);

  // The switch is made while no port is open, so no row is opened in one mode and closed in the
  // other.
  SetMode(Mode::kDevice);
  ASSERT_EQ(LptOpen(4), 0);
  ASSERT_EQ(Write(4, "abc", &written), 0);
  sim::ShortCount("WriteFile", 0);
  EXPECT_EQ(Write(4, "abc", &written), 1034);
  ASSERT_EQ(LptClose(4), 0);
  sim::ReturnNullHandleFromCreateFile();
  EXPECT_EQ(LptOpen(4), 1020);
  EXPECT_NE(FindEvent(trace::PortMsg::kOpenDeviceFailed), nullptr);
  // The null handle is scripted without an error code, so the event reports 0, while an open that
  // fails in the system would carry its code.
  EXPECT_EQ(FindEvent(trace::PortMsg::kOpenDeviceFailed)->U32(2), 0u);
}

}  // namespace
}  // namespace prnfwd
