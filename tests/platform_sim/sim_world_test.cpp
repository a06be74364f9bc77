// Call log and scripted faults.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

using namespace winapi;

// Checks the simulated platform through its own calls: what the log records, how long scripted
// faults last, when a scripted last-error value shows, and what a reset forgets. A test adds
// devices, modules or printers, makes simulated winapi calls, then reads the outcome back through
// the sim functions. The world sits behind free functions and not in the fixture, so the reset
// before each test keeps devices, faults and log records from leaking between tests.
class SimWorldTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

// Opens the device "COM1" and returns whether it worked.
bool OpenCom1(HANDLE* handle) {
  *handle = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return *handle != INVALID_HANDLE_VALUE && *handle != nullptr;
}

TEST_F(SimWorldTest, CallsAreLoggedInOrderWithTheirKeyArguments) {
  sim::AddDevice("COM1");
  HANDLE h;
  ASSERT_TRUE(OpenCom1(&h));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
  ASSERT_TRUE(CloseHandle(h));
  // Neither last-error function may leave a record: the log is still expected to hold just the
  // three device calls.
  SetLastError(5);
  (void)GetLastError();

  const std::vector<sim::CallRecord>& calls = sim::Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].function, "CreateFileA");
  EXPECT_EQ(calls[0].detail, "COM1");
  EXPECT_EQ(calls[1].function, "WriteFile");
  EXPECT_EQ(calls[1].detail, "COM1 5");
  EXPECT_EQ(calls[2].detail, "COM1");
  EXPECT_EQ(sim::CallNames(), (std::vector<std::string>{"CreateFileA", "WriteFile", "CloseHandle"}));
  EXPECT_EQ(sim::CountCalls("WriteFile"), 1);

  sim::ClearCalls();
  EXPECT_TRUE(sim::Calls().empty());
  EXPECT_EQ(sim::DeviceData("COM1").size(), 5u) << "clearing the log keeps the world";
}

TEST_F(SimWorldTest, FaultsRunTheirCountInQueueOrderThenStop) {
  sim::AddDevice("COM1");
  // The first entry covers two calls and the second, by default, one, so three opens fail and the
  // fourth succeeds.
  sim::FailNext("CreateFileA", ERROR_ACCESS_DENIED, 2);
  sim::FailNext("CreateFileA", ERROR_NOT_READY);
  const DWORD expected[] = {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_NOT_READY};
  for (DWORD code : expected) {
    // Cleared on each round so that the code read back must come from this open and not from the
    // one before.
    SetLastError(0);
    EXPECT_EQ(CreateFileA("COM1", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), code);
  }
  EXPECT_FALSE(sim::DeviceOpen("COM1")) << "a failed open holds nothing";
  HANDLE h;
  EXPECT_TRUE(OpenCom1(&h));
}

TEST_F(SimWorldTest, ForeverFaultsLastUntilCleared) {
  sim::FailNext("LoadLibraryA", ERROR_MOD_NOT_FOUND, sim::kForever);
  sim::AddModule("chkit.dll");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoadLibraryA("chkit.dll"), nullptr);
  sim::ClearFaults();
  EXPECT_NE(LoadLibraryA("chkit.dll"), nullptr);
}

TEST_F(SimWorldTest, LastErrorOnSuccessIsSetOnlyBySucceedingCalls) {
  sim::AddDevice("COM1");
  sim::SetLastErrorOnSuccess("CreateFileA", ERROR_ALREADY_EXISTS);
  SetLastError(0);
  EXPECT_EQ(CreateFileA("NUL9", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "a failing call does not use it up";
  HANDLE h;
  ASSERT_TRUE(OpenCom1(&h));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(SimWorldTest, LastErrorIsPerThread) {
  SetLastError(ERROR_BUSY);
  // Starts at 1 so that reading ERROR_SUCCESS, which is 0, proves the other thread stored its own
  // value.
  DWORD seen = 1;
  std::thread other([&seen] {
    seen = GetLastError();
    SetLastError(ERROR_TIMEOUT);
  });
  other.join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
}

TEST_F(SimWorldTest, ResetForgetsTheWorldAndItsHandles) {
  sim::AddDevice("COM1");
  sim::AddPrinter("P", "LPT1:");
  sim::FailNext("WriteFile", ERROR_GEN_FAILURE);
  HANDLE h;
  ASSERT_TRUE(OpenCom1(&h));
  sim::Reset();
  EXPECT_TRUE(sim::Calls().empty());
  // The 7 makes it visible that a write refused for its handle still sets the count to 0.
  DWORD written = 7;
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "the old handle, not the cleared fault";
  EXPECT_EQ(written, 0u);
  HANDLE again;
  EXPECT_FALSE(OpenCom1(&again));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

using SimWorldDeathTest = SimWorldTest;

// EXPECT_DEATH runs the statement in a child process and matches the text against its error
// output, so the abort does not end the test run.
TEST_F(SimWorldDeathTest, ScriptingAnUnknownFunctionAborts) {
  EXPECT_DEATH(sim::FailNext("WriteFileA", ERROR_GEN_FAILURE), "no such simulated function");
  EXPECT_DEATH(sim::ShortCount("CreateFileA", 1), "WriteFile and WritePrinter only");
}

}  // namespace
