// The spooler: printer enumeration layout and size protocol, documents and jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

using namespace winapi;

// Checks the simulated spooler in two parts: listing printers into a caller's buffer, and turning
// documents into jobs. Listing follows a two-call pattern, where a first call learns the size and
// a second fills a buffer of it. For documents, a printer is opened, a document started, written
// and ended, and the handle closed; the recorded jobs then show what was kept and whether each was
// ended or cancelled. The fixture clears printers, jobs and scripts before each test.
class SimSpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

// The bytes the printers need at level 2, asked with an empty buffer.
DWORD NeededSize() {
  // At least one printer must have been added, because with none the call succeeds and the checks
  // here would fail. The 99 below shows that the call really stores a count of 0.
  DWORD needed = 0;
  DWORD returned = 99;
  EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, 0u);
  return needed;
}

bool Inside(const void* p, const std::vector<uint8_t>& buffer) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The range is half-open: a pointer just past the last byte counts as outside.
  return b >= buffer.data() && b < buffer.data() + buffer.size();
}

TEST_F(SimSpoolerTest, EnumPrintersLaysRecordsAndStringsInsideTheBuffer) {
  sim::AddPrinter("HP Laser", "COM1:,LPT1:", "upstairs");
  sim::AddPrinter("Label", "LPT2:");
  const DWORD needed = NeededSize();
  // The strings live in the same buffer behind the records, so the size must exceed that of the
  // two records alone.
  ASSERT_GT(needed, 2 * sizeof(PRINTER_INFO_2A));

  // Exactly the size asked for (overruns would show under the sanitizers),
  // and a larger buffer.
  for (DWORD size : {needed, needed + 100}) {
    std::vector<uint8_t> buffer(size);
    DWORD reported = 0;
    DWORD returned = 0;
    ASSERT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), size, &reported, &returned));
    // The reported size depends on the printers, not on the buffer, so the larger buffer gives the
    // same number.
    EXPECT_EQ(reported, needed);
    ASSERT_EQ(returned, 2u);
    PRINTER_INFO_2A info[2];
    // The records are copied into properly typed storage, but their string pointers still lead
    // into the buffer, which must stay alive while they are read.
    std::memcpy(info, buffer.data(), sizeof info);
    for (const PRINTER_INFO_2A& record : info) {
      // The second printer was added without a comment, yet its comment must still be a pointer
      // into the buffer and not null.
      for (const char* text : {record.pPrinterName, record.pPortName, record.pComment, record.pDriverName})
        EXPECT_TRUE(Inside(text, buffer));
      EXPECT_EQ(record.pServerName, nullptr);
    }
    EXPECT_STREQ(info[0].pPrinterName, "HP Laser");
    EXPECT_STREQ(info[0].pPortName, "COM1:,LPT1:");
    EXPECT_STREQ(info[0].pComment, "upstairs");
    EXPECT_STREQ(info[1].pPrinterName, "Label");
    EXPECT_STREQ(info[1].pPortName, "LPT2:");
  }
}

TEST_F(SimSpoolerTest, EnumPrintersSizeProtocol) {
  sim::AddPrinter("HP Laser", "LPT1:");
  const DWORD needed = NeededSize();
  struct Case {
    DWORD size;
    BOOL ok;
  };
  // Nothing is delivered in part: even one byte short means failure, a count of 0 and the full
  // size reported.
  const Case cases[] = {{1, FALSE}, {needed - 1, FALSE}, {needed, TRUE}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(c.size);
    DWORD reported = 0;
    DWORD returned = 99;
    EXPECT_EQ(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), c.size, &reported, &returned), c.ok);
    EXPECT_EQ(reported, needed);
    EXPECT_EQ(returned, c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
  }
}

TEST_F(SimSpoolerTest, EnumPrintersWithoutPrintersAndScriptedFailures) {
  DWORD needed = 7;
  DWORD returned = 7;
  uint8_t buffer[16];
  // With no printers the call succeeds and stores a count of 0 over the 7.
  EXPECT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer, sizeof buffer, &needed, &returned));
  EXPECT_EQ(returned, 0u);

  sim::AddPrinter("HP Laser", "LPT1:");
  const DWORD real = NeededSize();
  // Scripted failures are used up in the order queued, so the first call below gets the buffer
  // error and the second the parameter error. The buffer is large enough, so neither comes from
  // its size.
  sim::FailNext("EnumPrintersA", ERROR_INSUFFICIENT_BUFFER);
  sim::FailNext("EnumPrintersA", ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> big(real);
  // 16384 marks an untouched value. It is set again before the second call because the first
  // replaces it with the real size.
  needed = 16384;
  EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, big.data(), real, &needed, &returned));
  EXPECT_EQ(needed, real);
  needed = 16384;
  EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, big.data(), real, &needed, &returned));
  EXPECT_EQ(needed, 16384u) << "other errors leave the needed size alone";
  EXPECT_EQ(returned, 0u);

  EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 1, big.data(), real, &needed, &returned));
  EXPECT_FALSE(EnumPrintersA(0x4 /* connections */, nullptr, 2, big.data(), real, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Keeps a printer handle and shortens the calls made on it. It has no destructor, so the handle
// stays open until a test calls ClosePrinter, which lets the tests decide when an unfinished
// document is cancelled. If the open fails, the handle stays null.
struct Printer {
  HANDLE handle = nullptr;
  explicit Printer(const char* name) {
    PRINTER_DEFAULTSA defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    OpenPrinterA(const_cast<char*>(name), &handle, &defaults);
  }
  // Returns the job id, or 0 when the document is refused. The datatype and output file are left
  // null.
  DWORD Start(const char* docName) {
    DOC_INFO_1A info{const_cast<char*>(docName), nullptr, nullptr};
    return StartDocPrinterA(handle, 1, reinterpret_cast<LPBYTE>(&info));
  }
  BOOL Write(const char* text, DWORD* written) {
    // The length leaves out the NUL, so job data holds the text alone.
    return WritePrinter(handle, const_cast<char*>(text), static_cast<DWORD>(std::strlen(text)), written);
  }
};

TEST_F(SimSpoolerTest, DocumentsBecomeJobsEndedOrCancelled) {
  sim::AddPrinter("HP Laser", "LPT1:");
  Printer unknown("Nope");
  EXPECT_EQ(unknown.handle, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);

  // The name matches without regard to case, while the job later reports the registered spelling,
  // "HP Laser".
  Printer p("hp laser");
  ASSERT_NE(p.handle, nullptr);
  DWORD written = 9;
  EXPECT_FALSE(p.Write("early", &written)) << "no document yet";
  EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
  EXPECT_EQ(written, 0u);

  EXPECT_EQ(p.Start("Job A"), 1u);
  EXPECT_EQ(p.Start("twice"), 0u) << "one document at a time";
  // The first write takes "ab" of "abcd"; sending "cd" again, as a caller does after a short
  // write, completes the data to "abcd".
  sim::ShortCount("WritePrinter", 2);
  EXPECT_TRUE(p.Write("abcd", &written));
  EXPECT_EQ(written, 2u);
  EXPECT_TRUE(p.Write("cd", &written));
  ASSERT_TRUE(EndDocPrinter(p.handle));
  // The document was already ended, so there is nothing left to end.
  EXPECT_FALSE(EndDocPrinter(p.handle));

  // The id is 2, so the refused second start used up no number.
  EXPECT_EQ(p.Start("Job B"), 2u);
  EXPECT_TRUE(p.Write("lost", &written));
  EXPECT_EQ(sim::OpenPrinterHandles(), 1u);
  // Job B is still open here, and closing the handle cancels it.
  ASSERT_TRUE(ClosePrinter(p.handle));
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);

  const std::vector<sim::Job>& jobs = sim::Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].printer, "HP Laser");
  EXPECT_EQ(jobs[0].docName, "Job A");
  EXPECT_EQ(std::string(jobs[0].data.begin(), jobs[0].data.end()), "abcd");
  EXPECT_TRUE(jobs[0].ended);
  EXPECT_FALSE(jobs[0].cancelled);
  EXPECT_EQ(jobs[1].id, 2u);
  EXPECT_FALSE(jobs[1].ended);
  EXPECT_TRUE(jobs[1].cancelled);
}

TEST_F(SimSpoolerTest, AFailedEndLeavesTheDocumentForCloseToCancel) {
  sim::AddPrinter("HP Laser", "LPT1:");
  Printer p("HP Laser");
  ASSERT_NE(p.Start("Job"), 0u);
  sim::FailNext("EndDocPrinter", ERROR_GEN_FAILURE);
  // The failed call leaves the document open, so the job is not marked as ended and the close
  // below cancels it.
  EXPECT_FALSE(EndDocPrinter(p.handle));
  EXPECT_TRUE(ClosePrinter(p.handle));
  ASSERT_EQ(sim::Jobs().size(), 1u);
  EXPECT_FALSE(sim::Jobs()[0].ended);
  EXPECT_TRUE(sim::Jobs()[0].cancelled);
  // The log keeps calls in order and includes the failed one; the sim:: setup calls do not appear
  // in it.
  EXPECT_EQ(sim::CallNames(),
            (std::vector<std::string>{"OpenPrinterA", "StartDocPrinterA", "EndDocPrinter", "ClosePrinter"}));
  EXPECT_EQ(sim::Calls()[1].detail, "HP Laser Job");
}

TEST_F(SimSpoolerTest, OnlyRawDocumentsToThePrinterAreAccepted) {
  sim::AddPrinter("HP Laser", "LPT1:");
  Printer p("HP Laser");
  struct Case {
    const char* outputFile;
    const char* datatype;
    bool accepted;
  };
  // The rows cover another datatype, output to a file, and raw data to the printer.
  const Case cases[] = {
      {nullptr, "NT EMF 1.008", false}, {"C:\\out.prn", nullptr, false}, {nullptr, "raw", true}};
  // The rows share one handle, which holds one document at a time, so the accepted row has to come
  // last or it would block those after it.
  for (const Case& c : cases) {
    DOC_INFO_1A info{const_cast<char*>("Job"), const_cast<char*>(c.outputFile), const_cast<char*>(c.datatype)};
    const DWORD id = StartDocPrinterA(p.handle, 1, reinterpret_cast<LPBYTE>(&info));
    EXPECT_EQ(id != 0, c.accepted) << (c.datatype ? c.datatype : c.outputFile);
  }
  // Refused starts leave no job behind.
  ASSERT_EQ(sim::Jobs().size(), 1u);
  EXPECT_EQ(sim::Jobs()[0].datatype, "raw");
  ClosePrinter(p.handle);
}

}  // namespace
