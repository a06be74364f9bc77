// Whole print jobs on the simulated spooler: the host opens the port, sends
// many windows of data and closes while data still waits; the poll cycle
// finishes the job.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "driver_fixture.h"
#include "host_session.h"

namespace prnfwd::testing {
namespace {

constexpr uint8_t kLpt1 = 1;   // the stand-in's channel numbers
constexpr uint8_t kCom2 = 4;

struct JobCase {
  const char* name;
  uint8_t channel;
  uint16_t handle;
  std::size_t bytes;
  uint32_t shortWrites;  // WritePrinter calls that take only part of the data
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class PrintJobTest : public DriverTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(PrintJobTest, JobMatchesWhatTheHostSent) {
  const JobCase& c = GetParam();
  const std::size_t blocks = sim::LiveHeapBlocks();
  const Bytes data = Pattern(c.bytes, 7);
  if (c.shortWrites > 0) sim::ShortCount("WritePrinter", 97, static_cast<int>(c.shortWrites));

  HostSession host(engine(), c.channel, 1024);
  ASSERT_TRUE(host.Open(c.handle));
  ASSERT_TRUE(host.SendData(data));
  ASSERT_TRUE(host.Close(c.handle));
  ASSERT_NE(Context(c.channel), nullptr);
  EXPECT_EQ(Context(c.channel)->state, kContextClosing);

  ASSERT_TRUE(host.PollUntilAllCredited(200));
  EXPECT_EQ(Context(c.channel), nullptr);
  EXPECT_EQ(host.credit(), 1024u);
  EXPECT_GT(host.sent(), 10u * 1024u);  // the job spans many windows

  ASSERT_EQ(sim::Jobs().size(), 1u);
  const sim::Job& job = sim::Jobs()[0];
  EXPECT_EQ(job.printer, kPrinter);
  EXPECT_TRUE(job.ended);
  EXPECT_FALSE(job.cancelled);
  EXPECT_EQ(job.data, data);
  EXPECT_EQ(sim::OpenPrinterHandles(), 0u);
  EXPECT_EQ(sim::LiveHeapBlocks(), blocks);
  EXPECT_EQ(DeferredCount(), 0u);
}

const JobCase kJobs[] = {
    {"Lpt1", kLpt1, 0, 40000, 0},
    {"Com2WithShortWrites", kCom2, 5, 30000, 25},
};

INSTANTIATE_TEST_SUITE_P(Spooler, PrintJobTest, ::testing::ValuesIn(kJobs),
                         [](const ::testing::TestParamInfo<JobCase>& param) {
                           return std::string(param.param.name);
                         });

// The engine refusing credit for a while: refused credit waits in the queue
// and reaches the host in order, so the host still gets every byte back.
using PrintJobCreditTest = DriverTest;

TEST_F(PrintJobCreditTest, JobSurvivesCreditTheEngineCannotTakeAtOnce) {
  const Bytes data = Pattern(20000, 11);
  engine().Script(hostengine::Call::kSetCredit, abi::kTryLater, 5);

  HostSession host(engine(), kLpt1, 1024);
  ASSERT_TRUE(host.Open(0));
  ASSERT_TRUE(host.SendData(data));
  ASSERT_TRUE(host.Close(0));
  ASSERT_TRUE(host.PollUntilAllCredited(400));
  EXPECT_EQ(DeferredCount(), 0u);
  ASSERT_EQ(sim::Jobs().size(), 1u);
  EXPECT_EQ(sim::Jobs()[0].data, data);
  EXPECT_TRUE(sim::Jobs()[0].ended);
}

}  // namespace
}  // namespace prnfwd::testing
