// The port operations in spooler mode over the Linux backend and a real CUPS
// scheduler: the printer each port resolves to, and what arrives there.
#include "port/port.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "abi/bytes.h"
#include "abi/engine_abi.h"
#include "cups_fixture.h"
#include "driver/driver.h"

namespace prnfwd {
namespace {

using cupstest::Pattern;

constexpr const char* kJobName = "Velmar RVP Remote Job";
constexpr uint32_t kLpt1 = 0;
constexpr uint32_t kLpt2 = 1;
constexpr uint32_t kCom1 = 4;

// Each test starts with a zeroed osTable_, an empty printer name and reset port state. The port
// code works on globals, so TearDown has to undo all of this: the registered table lives inside
// the fixture and is gone once the test ends.
class SpoolerPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler_ = cupstest::UseSharedScheduler();
    // The engine's QRXOS table with direct port access off: spooler mode.
    std::memset(osTable_, 0, sizeof osTable_);
    g_libraryTables[abi::kLibraryIndexOs] = osTable_;
    g_windowsPrinter[0] = '\0';
    ResetPortStateForTesting();
  }
  void TearDown() override {
    // A failed assertion can leave a port open. It is closed here, while osTable_ is still
    // registered and before the reset wipes the port state.
    for (uint32_t port = 0; port < kPortCount; ++port)
      if (g_portTable[port].isOpen != 0) LptClose(port);
    ResetPortStateForTesting();
    g_libraryTables[abi::kLibraryIndexOs] = nullptr;
    g_windowsPrinter[0] = '\0';
    if (!table_.empty()) unlink(table_.c_str());
    unsetenv("PRNFWD_CONNECTIONS");
    for (int job : jobs_) cupstest::ForgetJob(scheduler_, job);
  }

  void UseConnections(const std::string& text) {
    table_ = scheduler_.dir + "/connections-" + std::to_string(getpid()) + ".ini";
    std::ofstream(table_, std::ios::trunc) << text;
    setenv("PRNFWD_CONNECTIONS", table_.c_str(), 1);
  }

  // Writes all of `data` the way the poll cycle does, a block at a time and
  // going on from where the last write stopped.
  void WriteAll(uint32_t port, const std::vector<uint8_t>& data, uint32_t block) {
    // The offset moves by what was reported written, so a short write resumes at the right byte.
    // The check for more than 0 keeps a write that succeeds without progress from looping forever.
    for (std::size_t at = 0; at < data.size();) {
      const auto length = static_cast<uint32_t>(std::min<std::size_t>(block, data.size() - at));
      uint32_t written = 0;
      ASSERT_EQ(LptWriteBlock(port, data.data() + at, length, &written), 0);
      ASSERT_GT(written, 0u);
      at += written;
    }
  }

  // Prints `data` on `port` through a whole open, write and close.
  cupstest::Delivered PrintOn(uint32_t port, const std::vector<uint8_t>& data) {
    EXPECT_EQ(LptOpen(port), 0);
    WriteAll(port, data, 5000);
    // The job id is taken while the port is still open and then kept in jobs_, so TearDown can
    // forget the job. A failed assertion in WriteAll returns from that helper alone, so the close
    // still runs.
    const auto job = static_cast<int>(g_portTable[port].jobId);
    EXPECT_EQ(LptClose(port), 0);
    jobs_.push_back(job);
    return cupstest::WaitForJob(scheduler_, job);
  }

  cupstest::Scheduler scheduler_;
  alignas(8) uint8_t osTable_[abi::kOsTableSize];
  std::string table_;
  std::vector<int> jobs_;
};

TEST_F(SpoolerPortTest, PortPrintsOnTheQueueOfItsDevice) {
  // LPT1: is served by the queue on parallel:/dev/lp0.
  const std::vector<uint8_t> data = Pattern(100000, 21);
  const cupstest::Delivered job = PrintOn(kLpt1, data);
  ASSERT_TRUE(job.arrived);
  EXPECT_EQ(job.deviceUri, "parallel:/dev/lp0");
  EXPECT_EQ(job.title, kJobName);
  EXPECT_TRUE(job.data == cupstest::AsString(data));
}

TEST_F(SpoolerPortTest, PortWithoutQueueUsesTheDefaultPrinter) {
  const cupstest::Delivered job = PrintOn(kCom1, Pattern(1000, 22));
  ASSERT_TRUE(job.arrived);
  EXPECT_EQ(job.deviceUri, "capture:/plain");
}

TEST_F(SpoolerPortTest, ConnectedPortPrintsOnThePrintServer) {
  // The port is LPT2:, but the named queue is lpt3 on /dev/lp2, so the device URI below shows that
  // the connection entry chose the printer.
  UseConnections("[connections]\nLPT2: = ipp://127.0.0.1:" + std::to_string(scheduler_.port) +
                 "/printers/lpt3\n");
  const std::vector<uint8_t> data = Pattern(70000, 23);
  const cupstest::Delivered job = PrintOn(kLpt2, data);
  ASSERT_TRUE(job.arrived);
  EXPECT_EQ(job.deviceUri, "parallel:/dev/lp2");
  EXPECT_TRUE(job.data == cupstest::AsString(data));
}

// A configured name has no fallback to the default printer: the open returns 1033 and the port
// stays closed.
TEST_F(SpoolerPortTest, ConfiguredPrinterThatDoesNotExistFailsTheOpen) {
  std::strcpy(g_windowsPrinter, "no-such-queue");
  EXPECT_EQ(LptOpen(kLpt1), 1033);
  EXPECT_EQ(g_portTable[kLpt1].isOpen, 0u);
}

// The rejection shows up at the write, not at the open. The second write gets the same 1034, so
// the first failure neither closes the port nor changes its state for later writes.
TEST_F(SpoolerPortTest, QueueRejectingJobsFailsEachWriteButKeepsThePort) {
  std::strcpy(g_windowsPrinter, "rejecting");
  ASSERT_EQ(LptOpen(kLpt1), 0);
  const uint8_t byte = 'x';
  uint32_t written = 0;
  EXPECT_EQ(LptWriteBlock(kLpt1, &byte, 1, &written), 1034);
  EXPECT_EQ(LptWriteBlock(kLpt1, &byte, 1, &written), 1034);
  EXPECT_EQ(g_portTable[kLpt1].isOpen, 1u);
  EXPECT_EQ(LptClose(kLpt1), 0);
}

// This needs a scheduler of its own without queues. With no name configured the result is 1049,
// unlike the 1033 for a configured name that is not found. The table is a local array, so its
// global pointer is cleared before the function returns.
TEST(SpoolerPortWithoutQueuesTest, NoPrinterIsFound) {
  cupstest::PrivateScheduler empty("port-empty", true);
  ASSERT_TRUE(empty.started());
  cupstest::UseScheduler(empty.dir());
  alignas(8) uint8_t osTable[abi::kOsTableSize] = {};
  g_libraryTables[abi::kLibraryIndexOs] = osTable;
  g_windowsPrinter[0] = '\0';
  ResetPortStateForTesting();
  EXPECT_EQ(LptOpen(kLpt1), 1049);
  g_libraryTables[abi::kLibraryIndexOs] = nullptr;
}

}  // namespace
}  // namespace prnfwd
