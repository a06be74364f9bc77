// The spooler calls of the Linux backend against a real CUPS scheduler of our
// own, whose capture backend keeps every job it is given.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/winapi.h"
#include "cups_fixture.h"

namespace winapi {
namespace {

using cupstest::Pattern;
using cupstest::Scheduler;

// One printer copied out of an enumeration. The names are owned strings because the pointers in
// PRINTER_INFO_2A lead into a buffer that is gone when Enumerate returns.
struct EnumeratedPrinter {
  std::string name;
  std::string ports;
  DWORD attributes;
  DWORD status;
};

// EnumPrintersA the way callers use it: ask for the size, then fill.
bool Enumerate(std::vector<EnumeratedPrinter>* printers, DWORD* error) {
  DWORD needed = 0;
  // A value the call has to overwrite, so that the check for 0 below cannot pass by accident.
  DWORD returned = 99;
  // Success without a buffer can only mean that there is nothing to list, so both counts must be
  // 0.
  if (EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned) != FALSE) {
    *error = ERROR_SUCCESS;
    printers->clear();
    return returned == 0 && needed == 0;
  }
  *error = GetLastError();
  // Being told the size is the expected failure here; other codes, such as
  // ERROR_CONNECTION_REFUSED from a stopped scheduler, go back to the caller. After a filled list
  // *error still holds ERROR_INSUFFICIENT_BUFFER, so it means something only when the result is
  // false.
  if (*error != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<uint8_t> buffer(needed);
  if (EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &returned) == FALSE) {
    *error = GetLastError();
    return false;
  }
  printers->clear();
  for (DWORD i = 0; i < returned; ++i) {
    PRINTER_INFO_2A info;
    // The records lie packed at the start of the buffer. Copying each one out avoids reading a
    // struct through a pointer into plain bytes.
    std::memcpy(&info, buffer.data() + i * sizeof info, sizeof info);
    // Every string lies inside the caller's buffer.
    for (const char* text : {info.pPrinterName, info.pPortName, info.pDriverName, info.pDatatype}) {
      EXPECT_NE(text, nullptr);
      if (text == nullptr) return false;
      const auto* at = reinterpret_cast<const uint8_t*>(text);
      // The strings follow the last record, so a pointer below returned * sizeof info would run
      // into the records themselves.
      EXPECT_TRUE(at >= buffer.data() + returned * sizeof info && at < buffer.data() + buffer.size());
    }
    printers->push_back({info.pPrinterName, info.pPortName, info.Attributes, info.Status});
  }
  return true;
}

// The result points into `printers` and holds only until that vector changes; null when the name
// is not listed.
const EnumeratedPrinter* Find(const std::vector<EnumeratedPrinter>& printers, const std::string& name) {
  for (const EnumeratedPrinter& printer : printers)
    if (printer.name == name) return &printer;
  return nullptr;
}

// Asks for the default printer with a buffer said to be `size` bytes long. `size` must be at least
// 1: the buffer starts out full of x's, and strlen relies on the call having written a NUL. The
// test of size 0 therefore calls GetProfileStringA itself.
std::string Profile(DWORD size = 256, const char* fallback = "none") {
  std::vector<char> out(size + 1, 'x');
  const DWORD n = GetProfileStringA("windows", "device", fallback, out.data(), size);
  EXPECT_EQ(n, std::strlen(out.data()));
  return out.data();
}

// The struct only borrows `title`, which must stay alive until the call that uses it. The
// const_cast is there because the field is a non-const LPSTR.
DOC_INFO_1A DocInfo(const char* title) { return DOC_INFO_1A{const_cast<LPSTR>(title), nullptr, nullptr}; }

// An open printer handle, closed at the end of the test.
class Printer {
 public:
  explicit Printer(const std::string& name) : name_(name) {
    // OpenPrinterA takes a writable name, which is why the object keeps a copy instead of passing
    // the caller's const string.
    ok_ = OpenPrinterA(name_.data(), &handle_, &defaults_) != FALSE;
    // The code is saved at once, since later calls in the test may overwrite the thread's last
    // error.
    error_ = ok_ ? ERROR_SUCCESS : GetLastError();
  }
  ~Printer() {
    // The handle is null after a failed open and after Release, and then there is nothing to
    // close.
    if (handle_ != nullptr) ClosePrinter(handle_);
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }
  HANDLE handle() const { return handle_; }
  // Hands the handle over to the test, which closes it itself.
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

  // Gives the job number, or 0 on failure with the reason in GetLastError.
  DWORD Start(const char* title) {
    DOC_INFO_1A info = DocInfo(title);
    return StartDocPrinterA(handle_, 1, reinterpret_cast<LPBYTE>(&info));
  }
  // Writes `bytes` in blocks of `block` bytes; false at the first failure.
  bool Write(const std::vector<uint8_t>& bytes, std::size_t block) {
    // The last block is whatever remains: 300001 bytes in blocks of 4093 make 73 full writes and
    // one of 1212. `block` must not be 0, or the loop would not advance.
    for (std::size_t at = 0; at < bytes.size(); at += block) {
      const auto length = static_cast<DWORD>(std::min(block, bytes.size() - at));
      // An arbitrary start value, so that both the full count on success and the 0 on failure must
      // have been written by the call.
      DWORD written = 12345;
      if (WritePrinter(handle_, const_cast<uint8_t*>(bytes.data() + at), length, &written) == FALSE) {
        EXPECT_EQ(written, 0u);
        return false;
      }
      EXPECT_EQ(written, length);
    }
    return true;
  }

 private:
  std::string name_;
  // No data type and no device mode, with just the right to print.
  PRINTER_DEFAULTSA defaults_{nullptr, nullptr, PRINTER_ACCESS_USE};
  HANDLE handle_ = nullptr;
  bool ok_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// Runs against the shared scheduler. The captured files of jobs listed in jobs_ are deleted after
// the test.
class SpoolTest : public ::testing::Test {
 protected:
  // Done anew for every test, as tests with a private scheduler leave the process pointed at
  // theirs, and this also clears a leftover LPDEST.
  void SetUp() override { scheduler_ = cupstest::UseSharedScheduler(); }
  void TearDown() override {
    for (int job : jobs_) cupstest::ForgetJob(scheduler_, job);
  }
  // The job as the backend got it (and forgotten at the end of the test).
  cupstest::Delivered Delivered(DWORD job) {
    // Noted before the wait, so that the files of a job which arrives too late for the wait may
    // still be removed.
    jobs_.push_back(static_cast<int>(job));
    return cupstest::WaitForJob(scheduler_, static_cast<int>(job));
  }

  Scheduler scheduler_;
  std::vector<int> jobs_;
};

TEST_F(SpoolTest, JobArrivesByteForByteWithItsTitle) {
  Printer printer("lpt1");
  ASSERT_TRUE(printer.ok()) << printer.error();
  const DWORD job = printer.Start("Quarterly report");
  ASSERT_NE(job, 0u) << GetLastError();

  // Odd block sizes, and an empty write in the middle that must not end the
  // document early.
  const std::vector<uint8_t> first = Pattern(300001, 7);
  const std::vector<uint8_t> second = Pattern(77777, 8);
  ASSERT_TRUE(printer.Write(first, 4093));
  DWORD written = 1;
  uint8_t none = 0;
  EXPECT_NE(WritePrinter(printer.handle(), &none, 0, &written), FALSE);
  EXPECT_EQ(written, 0u);
  ASSERT_TRUE(printer.Write(second, 65536));
  ASSERT_NE(EndDocPrinter(printer.handle()), FALSE) << GetLastError();

  const cupstest::Delivered delivered = Delivered(job);
  ASSERT_TRUE(delivered.arrived);
  EXPECT_EQ(delivered.title, "Quarterly report");
  ASSERT_EQ(delivered.data.size(), first.size() + second.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes; the size
  // check before it reports lost or extra bytes as plain numbers.
  EXPECT_TRUE(delivered.data == cupstest::AsString(first) + cupstest::AsString(second));

  // The handle prints a second document as a job of its own.
  const DWORD next = printer.Start("Second");
  ASSERT_NE(next, 0u) << GetLastError();
  // Job numbers identify the captured files, so a reused number would mix up the two documents.
  EXPECT_NE(next, job);
  ASSERT_TRUE(printer.Write(second, 1000));
  ASSERT_NE(EndDocPrinter(printer.handle()), FALSE) << GetLastError();
  const cupstest::Delivered again = Delivered(next);
  ASSERT_TRUE(again.arrived);
  EXPECT_EQ(again.title, "Second");
  EXPECT_TRUE(again.data == cupstest::AsString(second));
}

TEST_F(SpoolTest, TwoHandlesPrintAtTheSameTime) {
  Printer a("lpt1");
  Printer b("com2");
  ASSERT_TRUE(a.ok() && b.ok());
  const DWORD jobA = a.Start("A");
  const DWORD jobB = b.Start("B");
  ASSERT_NE(jobA, 0u);
  ASSERT_NE(jobB, 0u);
  const std::vector<uint8_t> dataA = Pattern(200000, 1);
  const std::vector<uint8_t> dataB = Pattern(150000, 2);
  // Interleaved blocks: each stream must keep to its own job.
  for (std::size_t at = 0; at < dataA.size() || at < dataB.size(); at += 10000) {
    DWORD written;
    if (at < dataA.size()) {
      ASSERT_NE(WritePrinter(a.handle(), const_cast<uint8_t*>(dataA.data() + at),
                             static_cast<DWORD>(std::min<std::size_t>(10000, dataA.size() - at)), &written),
                FALSE);
    }
    if (at < dataB.size()) {
      ASSERT_NE(WritePrinter(b.handle(), const_cast<uint8_t*>(dataB.data() + at),
                             static_cast<DWORD>(std::min<std::size_t>(10000, dataB.size() - at)), &written),
                FALSE);
    }
  }
  // Ended in the opposite order to the starts, so the call must find the document by its handle
  // and not by which was opened first.
  ASSERT_NE(EndDocPrinter(b.handle()), FALSE);
  ASSERT_NE(EndDocPrinter(a.handle()), FALSE);
  // `arrived` needs no check of its own: a job that did not come in time has empty data and fails
  // the comparison.
  EXPECT_TRUE(Delivered(jobA).data == cupstest::AsString(dataA));
  EXPECT_TRUE(Delivered(jobB).data == cupstest::AsString(dataB));
}

TEST_F(SpoolTest, LargeJobArrivesIntact) {
  Printer printer("plain");
  ASSERT_TRUE(printer.ok());
  // 64 MiB, far more than socket buffers usually hold, so the data has to flow to the scheduler
  // while it is being written.
  const std::vector<uint8_t> data = Pattern(64u << 20, 64);
  const auto begin = std::chrono::steady_clock::now();
  const DWORD job = printer.Start("large");
  ASSERT_NE(job, 0u);
  // 65521 does not divide the size: 1024 full blocks leave a last one of 15360 bytes, and block
  // ends keep shifting against power-of-two buffer sizes.
  ASSERT_TRUE(printer.Write(data, 65521));
  ASSERT_NE(EndDocPrinter(printer.handle()), FALSE) << GetLastError();
  const cupstest::Delivered delivered = Delivered(job);
  // Includes the wait for the backend, which polls every 50 ms. The time is printed for
  // information; no limit is checked.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(delivered.arrived);
  ASSERT_EQ(delivered.data.size(), data.size());
  EXPECT_TRUE(delivered.data == cupstest::AsString(data));
  std::printf("64 MiB delivered in %.2f s\n", seconds);
}

TEST_F(SpoolTest, PrinterListShowsQueuesWithTheirPorts) {
  std::vector<EnumeratedPrinter> printers;
  DWORD error;
  ASSERT_TRUE(Enumerate(&printers, &error)) << error;
  struct Expected {
    const char* name;
    const char* ports;
  };
  for (const Expected& e : {Expected{"lpt1", "LPT1:"}, Expected{"lpt3", "LPT3:"}, Expected{"com2", "COM2:"},
                            Expected{"plain", "CUPS:plain"}, Expected{"rejecting", "CUPS:rejecting"}}) {
    const EnumeratedPrinter* printer = Find(printers, e.name);
    // Has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(printer, nullptr) << e.name;
    EXPECT_EQ(printer->ports, e.ports) << e.name;
  }
  EXPECT_NE(Find(printers, "plain")->attributes & 0x4u, 0u);  // the default
  EXPECT_EQ(Find(printers, "lpt1")->attributes & 0x4u, 0u);
  EXPECT_EQ(Find(printers, "disabled")->status, 1u);  // paused
  EXPECT_EQ(Find(printers, "lpt1")->status, 0u);
}

TEST_F(SpoolTest, PrinterListWantsTheWholeSize) {
  DWORD needed = 0;
  DWORD returned = 0;
  ASSERT_EQ(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned), FALSE);
  ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The fixture has six queues, and their strings come on top of the six records.
  ASSERT_GT(needed, 6 * sizeof(PRINTER_INFO_2A));
  // One byte short is refused without writing past it; the size is enough.
  std::vector<uint8_t> buffer(needed + 1, 0xEE);
  DWORD again = 0;
  EXPECT_EQ(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed - 1, &again, &returned), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The refused call reports the full size again and no printers, rather than a shortened list.
  EXPECT_EQ(again, needed);
  EXPECT_EQ(returned, 0u);
  EXPECT_NE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &again, &returned), FALSE);
  EXPECT_EQ(returned, 6u);
  // The buffer is one byte longer than the call was told. This last byte keeps its 0xEE unless the
  // call writes beyond `needed`.
  EXPECT_EQ(buffer[needed], 0xEE);
}

TEST_F(SpoolTest, PrinterListRefusesWhatItCannotList) {
  // Large enough for the list, so that the refusals with this buffer come from the other arguments
  // and not from its size.
  std::vector<uint8_t> buffer(1 << 16);
  DWORD needed;
  DWORD returned;
  char server[] = "\\\\printhost";
  EXPECT_EQ(EnumPrintersA(0x8 /* connections */, nullptr, 2, buffer.data(), 1 << 16, &needed, &returned), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnumPrintersA(PRINTER_ENUM_LOCAL, server, 2, buffer.data(), 1 << 16, &needed, &returned), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 1, buffer.data(), 1 << 16, &needed, &returned), FALSE);
  EXPECT_EQ(GetLastError(), 124u);  // invalid level
  // A null buffer is accepted with size 0, as a size query; with a size of 100 it is a
  // contradiction.
  EXPECT_EQ(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 100, &needed, &returned), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SpoolTest, DefaultPrinterComesFromTheUsersDefault) {
  // The form is name, driver and port, separated by commas. The port part is the same text that
  // the printer list gives for the queue.
  EXPECT_EQ(Profile(), "plain,winspool,CUPS:plain");
  // The user's choice outranks the server's.
  setenv("LPDEST", "lpt1", 1);
  EXPECT_EQ(Profile(), "lpt1,winspool,LPT1:");
  setenv("LPDEST", "com2", 1);
  EXPECT_EQ(Profile(), "com2,winspool,COM2:");
  // A user default that names no queue is no default.
  setenv("LPDEST", "no-such-queue", 1);
  // The answer does not go back to the server's default "plain": printing silently to a printer
  // the user did not choose would be worse than having none.
  EXPECT_EQ(Profile(), "none");
  unsetenv("LPDEST");
}

TEST_F(SpoolTest, ProfileStringsKeepTheirSizeAndDefaults) {
  // Cut to size - 1 characters and a NUL.
  EXPECT_EQ(Profile(6), "plain");
  // Size 1 has room for the NUL alone.
  EXPECT_EQ(Profile(1), "");
  char untouched = 'x';
  // With size 0 not even the NUL may be written.
  EXPECT_EQ(GetProfileStringA("windows", "device", "d", &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
  // Only the default printer is known; other keys answer the default.
  char out[32];
  EXPECT_EQ(GetProfileStringA("windows", "spooler", "fallback", out, sizeof out), 8u);
  EXPECT_STREQ(out, "fallback");
  // A null default counts as an empty string.
  EXPECT_EQ(GetProfileStringA("devices", "device", nullptr, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  // Section and key match whatever their case. The 25 characters are "plain" (5), "winspool" (8),
  // "CUPS:plain" (10) and two commas, without the NUL.
  EXPECT_EQ(GetProfileStringA("WINDOWS", "Device", "", out, sizeof out), 25u);
  EXPECT_STREQ(out, "plain,winspool,CUPS:plain");
}

TEST_F(SpoolTest, OpenRefusesNamesThatAreNoPrinter) {
  // The last name has a port where nothing answers. A well-formed URI to it gives
  // ERROR_CONNECTION_REFUSED in PrinterUriIsPrintedToDirectly, so the blank in this one must be
  // refused before a connection is tried.
  for (const char* name : {"no-such-queue", "", "lpt1/../jobs", "lpt1 ", "a?b", "#x", "ipp://",
                           "ipp://127.0.0.1:1/printers/x y"}) {
    Printer printer(name);
    EXPECT_FALSE(printer.ok()) << name;
    EXPECT_EQ(printer.error(), ERROR_INVALID_PRINTER_NAME) << name;
    EXPECT_EQ(printer.handle(), nullptr) << name;
  }
  // A printer URI whose server has no such queue.
  Printer remote("ipp://127.0.0.1:" + std::to_string(scheduler_.port) + "/printers/no-such-queue");
  // Here the server does answer, and the missing queue gives the same code as an unknown local
  // name.
  EXPECT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(SpoolTest, FailuresAreExplainedOnStderrOnlyWhenTracing) {
  unsetenv("PRNFWD_TRACE");
  ::testing::internal::CaptureStderr();
  { Printer quiet("no-such-queue"); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Set after earlier calls in the same process, so the backend must notice the change and not
  // keep what it read first.
  setenv("PRNFWD_TRACE", "level=9", 1);
  ::testing::internal::CaptureStderr();
  { Printer traced("no-such-queue"); }
  const std::string said = ::testing::internal::GetCapturedStderr();
  unsetenv("PRNFWD_TRACE");
  // One line: the call, the printer, what the scheduler said, the code.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("OpenPrinterA \"no-such-queue\""), std::string::npos) << said;
  EXPECT_NE(said.find("does not exist"), std::string::npos) << said;
  // 1801 is the number of ERROR_INVALID_PRINTER_NAME, the code the caller gets as well.
  EXPECT_NE(said.find("(error 1801)"), std::string::npos) << said;
}

TEST_F(SpoolTest, OpenChecksItsArguments) {
  // Starts out non-null, so that the null check further down shows that a refused open clears it.
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  char name[] = "lpt1";
  EXPECT_EQ(OpenPrinterA(nullptr, &handle, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenPrinterA(name, nullptr, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char emf[] = "EMF";
  PRINTER_DEFAULTSA notRaw{emf, nullptr, PRINTER_ACCESS_USE};
  EXPECT_EQ(OpenPrinterA(name, &handle, &notRaw), FALSE);
  EXPECT_EQ(GetLastError(), 1804u);  // invalid data type
  EXPECT_EQ(handle, nullptr);
  // Asks for a right other than printing, which is refused even though the queue exists.
  PRINTER_DEFAULTSA administer{nullptr, nullptr, 0x4};
  EXPECT_EQ(OpenPrinterA(name, &handle, &administer), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // No defaults at all is printing with the printer's own.
  ASSERT_NE(OpenPrinterA(name, &handle, nullptr), FALSE);
  EXPECT_NE(ClosePrinter(handle), FALSE);
}

TEST_F(SpoolTest, DocumentCallsCheckHandleAndState) {
  uint8_t byte = 'x';
  // Not 0 beforehand, so the checks below show that a write refused for its handle still sets the
  // count.
  DWORD written = 7;
  DOC_INFO_1A info = DocInfo("t");
  auto* doc = reinterpret_cast<LPBYTE>(&info);
  // Null and INVALID_HANDLE_VALUE can be told by their value alone. This is a real object in
  // memory, recognisable as no printer only by the tag at its start.
  struct NotAPrinter {
    uint32_t kind = 0x454C4946u;  // a file handle's tag
  } fileHandle;
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, static_cast<HANDLE>(&fileHandle)}) {
    EXPECT_EQ(StartDocPrinterA(bad, 1, doc), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WritePrinter(bad, &byte, 1, &written), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(EndDocPrinter(bad), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ClosePrinter(bad), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }

  Printer printer("lpt1");
  ASSERT_TRUE(printer.ok());
  // An open handle is not enough: writing and ending both need a document started first.
  EXPECT_EQ(WritePrinter(printer.handle(), &byte, 1, &written), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
  EXPECT_EQ(EndDocPrinter(printer.handle()), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
  EXPECT_EQ(StartDocPrinterA(printer.handle(), 2, doc), 0u);
  EXPECT_EQ(GetLastError(), 124u);  // invalid level
  char emf[] = "NT EMF 1.008";
  DOC_INFO_1A emfInfo{info.pDocName, nullptr, emf};
  EXPECT_EQ(StartDocPrinterA(printer.handle(), 1, reinterpret_cast<LPBYTE>(&emfInfo)), 0u);
  EXPECT_EQ(GetLastError(), 1804u);  // invalid data type
  char file[] = "/tmp/out.prn";
  // Naming an output file asks for printing to that file, which is refused rather than ignored.
  DOC_INFO_1A toFile{info.pDocName, file, nullptr};
  EXPECT_EQ(StartDocPrinterA(printer.handle(), 1, reinterpret_cast<LPBYTE>(&toFile)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Lower case on purpose: the data type matches whatever its case. That this start succeeds also
  // shows that the three refused ones left no document open.
  char raw[] = "raw";
  DOC_INFO_1A rawInfo{info.pDocName, nullptr, raw};
  const DWORD job = StartDocPrinterA(printer.handle(), 1, reinterpret_cast<LPBYTE>(&rawInfo));
  ASSERT_NE(job, 0u);
  // The refused second start must not end or replace the first document, which goes on below under
  // the same job.
  EXPECT_EQ(StartDocPrinterA(printer.handle(), 1, doc), 0u);
  EXPECT_EQ(GetLastError(), 1906u);  // a document is already started
  EXPECT_EQ(WritePrinter(printer.handle(), nullptr, 1, &written), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WritePrinter(printer.handle(), &byte, 1, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Refused calls leave the document as it was.
  EXPECT_NE(WritePrinter(printer.handle(), &byte, 1, &written), FALSE);
  EXPECT_NE(EndDocPrinter(printer.handle()), FALSE);
  // Exactly one byte: the two refused writes added nothing to the job.
  EXPECT_EQ(Delivered(job).data, "x");
}

TEST_F(SpoolTest, ClosingAnUnendedDocumentCancelsItsJob) {
  Printer printer("lpt1");
  ASSERT_TRUE(printer.ok());
  const DWORD job = printer.Start("broken off");
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(printer.Write(Pattern(500000, 3), 32768));
  // Release takes the handle from `printer`, whose destructor would otherwise close it a second
  // time.
  EXPECT_NE(ClosePrinter(printer.Release()), FALSE) << GetLastError();

  // The final state is awaited first; before that, a missing capture file would prove nothing.
  EXPECT_EQ(cupstest::WaitForFinalJobState(static_cast<int>(job)), IPP_JSTATE_CANCELED);
  // Added by hand, because Delivered would spend its whole 30 seconds waiting for a file that must
  // not come.
  jobs_.push_back(static_cast<int>(job));
  EXPECT_FALSE(cupstest::JobWasDelivered(scheduler_, static_cast<int>(job)));
}

TEST_F(SpoolTest, EndFailsWhenTheJobWasNotTaken) {
  Printer printer("lpt1");
  ASSERT_TRUE(printer.ok());
  const DWORD job = printer.Start("cancelled while printing");
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(printer.Write(Pattern(1000, 4), 1000));
  // Someone cancels the job before its document is complete.
  ASSERT_NE(cupsCancelJob2(CUPS_HTTP_DEFAULT, "lpt1", static_cast<int>(job), 0), IPP_STATUS_ERROR_INTERNAL);
  // The cancel has to be complete before the document is ended, or EndDocPrinter could still see a
  // job in progress.
  ASSERT_EQ(cupstest::WaitForFinalJobState(static_cast<int>(job)), IPP_JSTATE_CANCELED);

  // The scheduler takes the rest of the document all the same; what it says
  // of the job must not pass for success.
  EXPECT_EQ(EndDocPrinter(printer.handle()), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  jobs_.push_back(static_cast<int>(job));
  EXPECT_FALSE(cupstest::JobWasDelivered(scheduler_, static_cast<int>(job)));
  // The handle goes on printing.
  const DWORD next = printer.Start("after");
  ASSERT_NE(next, 0u) << GetLastError();
  ASSERT_TRUE(printer.Write(Pattern(10, 5), 10));
  ASSERT_NE(EndDocPrinter(printer.handle()), FALSE);
  // Pattern gives the same bytes for the same size and seed, so the expected data can simply be
  // made again.
  EXPECT_TRUE(Delivered(next).data == cupstest::AsString(Pattern(10, 5)));
}

TEST_F(SpoolTest, StoppedQueueHoldsTheJob) {
  Printer printer("disabled");
  ASSERT_TRUE(printer.ok());
  const DWORD job = printer.Start("held");
  ASSERT_NE(job, 0u) << GetLastError();
  ASSERT_TRUE(printer.Write(Pattern(5000, 6), 5000));
  ASSERT_NE(EndDocPrinter(printer.handle()), FALSE) << GetLastError();
  // Taken and kept for when the queue is started again, not printed.
  EXPECT_EQ(cupstest::JobState(static_cast<int>(job)), IPP_JSTATE_PENDING);
  EXPECT_FALSE(cupstest::JobWasDelivered(scheduler_, static_cast<int>(job)));
  // Purges the job, which would otherwise stay queued in the scheduler that other tests share.
  cupsCancelJob2(CUPS_HTTP_DEFAULT, "disabled", static_cast<int>(job), 1);
}

TEST_F(SpoolTest, QueueRejectingJobsRefusesTheDocument) {
  Printer printer("rejecting");
  // Opening works even though the queue takes no jobs; the refusal comes with the document.
  ASSERT_TRUE(printer.ok()) << printer.error();
  EXPECT_EQ(printer.Start("refused"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  uint8_t byte = 0;
  DWORD written;
  // The failed start left no document behind, so the error is the same as if none had been tried.
  EXPECT_EQ(WritePrinter(printer.handle(), &byte, 1, &written), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
  EXPECT_NE(ClosePrinter(printer.Release()), FALSE);
}

TEST_F(SpoolTest, PrinterUriIsPrintedToDirectly) {
  // The server and port come from the name itself, and the scheduler is reached here as a remote
  // one would be.
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(scheduler_.port) + "/printers/lpt3";
  Printer printer(uri);
  ASSERT_TRUE(printer.ok()) << printer.error();
  const DWORD job = printer.Start("over the network");
  ASSERT_NE(job, 0u) << GetLastError();
  const std::vector<uint8_t> data = Pattern(123457, 10);
  ASSERT_TRUE(printer.Write(data, 8192));
  ASSERT_NE(EndDocPrinter(printer.handle()), FALSE) << GetLastError();
  const cupstest::Delivered delivered = Delivered(job);
  EXPECT_EQ(delivered.title, "over the network");
  EXPECT_TRUE(delivered.data == cupstest::AsString(data));

  // A URI whose server does not answer.
  Printer nobody("ipp://127.0.0.1:1/printers/lpt3");
  EXPECT_FALSE(nobody.ok());
  // Unlike a missing queue, a server that cannot be reached is not reported as a wrong name.
  EXPECT_EQ(nobody.error(), ERROR_CONNECTION_REFUSED);
}

// Schedulers of the test's own.

TEST(SpoolWithoutQueuesTest, NoPrintersAndNoDefault) {
  // Declared first and so destroyed last: the scheduler stops only after `printer` is gone.
  cupstest::PrivateScheduler empty("empty", true);
  ASSERT_TRUE(empty.started());
  cupstest::UseScheduler(empty.dir());

  std::vector<EnumeratedPrinter> printers;
  DWORD error;
  // An empty list is a success, not an error, and takes the first branch of Enumerate.
  EXPECT_TRUE(Enumerate(&printers, &error)) << error;
  EXPECT_TRUE(printers.empty());
  EXPECT_EQ(Profile(256, "given default"), "given default");
  Printer printer("lpt1");
  EXPECT_FALSE(printer.ok());
  EXPECT_EQ(printer.error(), ERROR_INVALID_PRINTER_NAME);
}

TEST(SpoolIdleConnectionTest, HandleLeftIdleUntilTheSchedulerDropsItStillPrints) {
  cupstest::PrivateScheduler impatient("impatient", false, 1);
  ASSERT_TRUE(impatient.started());
  const Scheduler scheduler = cupstest::UseScheduler(impatient.dir());
  // Opened before the pause, so that whatever connection the handle holds is the one left idle.
  Printer printer("lpt3");
  ASSERT_TRUE(printer.ok());
  // The scheduler drops quiet connections after a second or so.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // Must succeed although the scheduler may have closed the connection in the meantime, with no
  // new OpenPrinterA by the caller.
  const DWORD job = printer.Start("late");
  ASSERT_NE(job, 0u) << GetLastError();
  ASSERT_TRUE(printer.Write(Pattern(1000, 9), 100));
  ASSERT_NE(EndDocPrinter(printer.handle()), FALSE) << GetLastError();
  // Calls WaitForJob directly with the private scheduler, whose capture directory is not the one
  // SpoolTest uses.
  const cupstest::Delivered delivered = cupstest::WaitForJob(scheduler, static_cast<int>(job));
  EXPECT_TRUE(delivered.data == cupstest::AsString(Pattern(1000, 9)));
}

TEST(SpoolSchedulerStopsTest, WritesFailAndNothingHangs) {
  auto scheduler = std::make_unique<cupstest::PrivateScheduler>("stopping", false);
  ASSERT_TRUE(scheduler->started());
  cupstest::UseScheduler(scheduler->dir());

  Printer printer("lpt1");
  ASSERT_TRUE(printer.ok());
  const DWORD job = printer.Start("interrupted");
  ASSERT_NE(job, 0u);
  const std::vector<uint8_t> block = Pattern(65536, 11);
  // One block goes through while the scheduler still runs, so the stop hits a document that is
  // really under way.
  ASSERT_TRUE(printer.Write(block, block.size()));
  // A second document whose few bytes were all taken before the stop.
  Printer small("com2");
  ASSERT_TRUE(small.ok());
  ASSERT_NE(small.Start("all written"), 0u);
  ASSERT_TRUE(small.Write(Pattern(1000, 12), 1000));

  scheduler->Stop();
  // The bytes were accepted, but nobody is left to confirm the job. Reporting success here would
  // lose the document without a word.
  EXPECT_EQ(EndDocPrinter(small.handle()), FALSE);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  // Writes go on failing once the stream is gone (some may still be taken by
  // the socket's buffers before that shows).
  bool failed = false;
  DWORD error = ERROR_SUCCESS;
  // The limit ends the test if writes never fail: 4096 blocks of 64 KiB are 256 MiB, far more than
  // socket buffers would usually take.
  for (int i = 0; i < 4096 && !failed; ++i) {
    DWORD written = 1;
    if (WritePrinter(printer.handle(), const_cast<uint8_t*>(block.data()), 65536, &written) == FALSE) {
      failed = true;
      error = GetLastError();
      EXPECT_EQ(written, 0u);
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_NE(error, ERROR_SUCCESS);
  DWORD written = 1;
  EXPECT_EQ(WritePrinter(printer.handle(), const_cast<uint8_t*>(block.data()), 10, &written), FALSE);
  // The failure sticks to the document: a later, much smaller write gives the same code as the
  // first one that failed.
  EXPECT_EQ(GetLastError(), error);
  EXPECT_EQ(EndDocPrinter(printer.handle()), FALSE);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  ClosePrinter(printer.Release());

  // Without a scheduler nothing can be opened or listed, and says so.
  Printer again("lpt1");
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ERROR_CONNECTION_REFUSED);
  std::vector<EnumeratedPrinter> printers;
  EXPECT_FALSE(Enumerate(&printers, &error));
  EXPECT_EQ(error, ERROR_CONNECTION_REFUSED);
  // A profile query has no error result, so without a scheduler it answers the caller's default,
  // just as with no queues.
  EXPECT_EQ(Profile(256, "given default"), "given default");
}

}  // namespace
}  // namespace winapi
