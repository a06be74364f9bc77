// Port devices, the profile and network connections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

using namespace winapi;

// Checks the simulated file, profile and network calls against state that the sim:: functions set
// up beforehand. A test adds devices, profile strings or connections, optionally scripts faults or
// short counts, makes the winapi call, and then compares the return value, the last error and what
// the simulator recorded. That state is shared and outlives a single call, so the fixture resets
// it before each test, and a test has to add what it needs before it opens or queries anything.
class SimFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

// The access, share, disposition and flag values here are ones the simulator accepts; the refusal
// test below departs from them. The last error stays as CreateFileA left it, so a caller can check
// it straight after a failed open.
HANDLE Open(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(SimFilesTest, DevicesAreExclusiveAndMatchedIgnoringCase) {
  sim::AddDevice("LPT1:");
  EXPECT_EQ(Open("LPT2:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The device was added in upper case, so this open depends on names matching without regard to
  // case.
  HANDLE first = Open("lpt1:");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(sim::DeviceOpen("LPT1:"));
  // The name is known, so the refusal comes from the first handle still holding the device.
  EXPECT_EQ(Open("LPT1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  ASSERT_TRUE(CloseHandle(first));
  EXPECT_FALSE(sim::DeviceOpen("LPT1:"));
  EXPECT_FALSE(CloseHandle(first)) << "a closed handle is refused";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE second = Open("LPT1:");
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  // Reopening gives a new handle value, so a stale copy of the first handle cannot act on the new
  // open.
  EXPECT_NE(second, first);
}

TEST_F(SimFilesTest, CreateFileRefusesWhatItDoesNotSimulate) {
  sim::AddDevice("COM1");
  struct Case {
    DWORD access, share, disposition, flags;
  };
  // Each row breaks one rule: no access asked for, an extra access bit, sharing, another
  // disposition, a non-zero flag. Breaking two at once would not show which check refused the
  // call.
  const Case cases[] = {
      {0, 0, OPEN_EXISTING, 0},
      {GENERIC_WRITE | 0x1, 0, OPEN_EXISTING, 0},
      {GENERIC_WRITE, 1 /* share read */, OPEN_EXISTING, 0},
      {GENERIC_WRITE, 0, 2 /* create always */, 0},
      {GENERIC_WRITE, 0, OPEN_EXISTING, 0x80 /* normal */},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateFileA("COM1", c.access, c.share, nullptr, c.disposition, c.flags, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // A refused open must not mark the device as held, or later valid opens would meet a sharing
  // violation.
  EXPECT_FALSE(sim::DeviceOpen("COM1"));
}

TEST_F(SimFilesTest, WritesReachTheDeviceUpToTheScriptedCount) {
  sim::AddDevice("COM1");
  HANDLE h = Open("COM1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Two short counts queued together apply to the next two successful writes.
  sim::ShortCount("WriteFile", 3);
  sim::ShortCount("WriteFile", 0);
  struct Step {
    bool fail;  // script a failure of this write first
    const char* data;
    BOOL ok;
    DWORD written;
  };
  // Traced through: the first write takes 3 of 6 characters, the second takes 0 of 3 yet still
  // returns TRUE, the third fails, and the last two find no counts left and go through whole. The
  // device therefore holds "abc" plus "mn".
  const Step steps[] = {
      {false, "abcdef", TRUE, 3}, {false, "ghi", TRUE, 0}, {true, "jkl", FALSE, 0},
      {false, "mn", TRUE, 2},     {false, "", TRUE, 0},
  };
  for (const Step& step : steps) {
    if (step.fail) sim::FailNext("WriteFile", ERROR_WRITE_FAULT);
    // No step expects 99, so a write that left the count unset would show, the failed one
    // included, which must store 0.
    DWORD written = 99;
    EXPECT_EQ(WriteFile(h, step.data, static_cast<DWORD>(std::strlen(step.data)), &written, nullptr), step.ok)
        << step.data;
    EXPECT_EQ(written, step.written) << step.data;
  }
  // The failure was the third of five steps, so two later successes had the chance to overwrite
  // it.
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT) << "successes leave the last error alone";
  const std::vector<uint8_t> data = sim::DeviceData("COM1");
  EXPECT_EQ(std::string(data.begin(), data.end()), "abcmn");
}

TEST_F(SimFilesTest, ADeviceCanCountWhatItTakesWithoutKeepingIt) {
  sim::AddDevice("COM1");
  sim::AddDevice("LPT1:");
  sim::SetDeviceKeepsData("com1", false);  // names match ignoring case
  sim::SetDeviceKeepsData("COM9", false);  // an unknown device: nothing happens
  HANDLE counting = Open("COM1");
  HANDLE keeping = Open("LPT1:");
  sim::ShortCount("WriteFile", 2);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(counting, "abcdef", 6, &written, nullptr));
  EXPECT_EQ(written, 2u) << "a scripted short count still applies";
  ASSERT_TRUE(WriteFile(counting, "ghi", 3, &written, nullptr));
  ASSERT_TRUE(WriteFile(keeping, "xyz", 3, &written, nullptr));

  EXPECT_TRUE(sim::DeviceData("COM1").empty());
  // Two bytes from the shortened write plus three from the next: the total follows what the device
  // accepted, not the nine bytes offered.
  EXPECT_EQ(sim::DeviceBytes("COM1"), 5u);
  const std::vector<uint8_t> kept = sim::DeviceData("LPT1:");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "xyz");
  EXPECT_EQ(sim::DeviceBytes("LPT1:"), 3u);
  EXPECT_EQ(sim::DeviceBytes("COM9"), 0u);
}

TEST_F(SimFilesTest, WriteFileChecksHandleAccessAndArguments) {
  sim::AddDevice("COM1");
  // Opening for reading alone succeeds; the missing write access is reported when WriteFile is
  // called.
  HANDLE readOnly = CreateFileA("COM1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD written;
  EXPECT_FALSE(WriteFile(readOnly, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Devices are exclusive, so this handle has to be closed before the device can be opened again
  // for writing.
  CloseHandle(readOnly);
  HANDLE h = Open("COM1");
  // The int merely supplies a non-null address for the overlapped argument, which is enough to
  // have the write refused.
  int overlapped = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(nullptr, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(sim::DeviceData("COM1").empty());
}

TEST_F(SimFilesTest, ANullHandleFromCreateFileHoldsNothing) {
  sim::AddDevice("LPT1:");
  sim::ReturnNullHandleFromCreateFile();
  // Null differs from INVALID_HANDLE_VALUE, so a caller that compares with the latter alone would
  // take this result for an open device.
  EXPECT_EQ(Open("LPT1:"), nullptr);
  EXPECT_FALSE(sim::DeviceOpen("LPT1:"));
  // The script covers a single call, so the next open no longer returns null.
  EXPECT_NE(Open("LPT1:"), nullptr);
}

TEST_F(SimFilesTest, ProfileStringsAreTruncatedToTheBuffer) {
  sim::SetProfileString("windows", "device", "HP Laser,winspool,LPT1:");  // 23 characters
  struct Case {
    const char* key;
    const char* fallback;
    DWORD size;
    DWORD result;
    const char* text;
  };
  // The size includes the terminating NUL while the result does not: 24 holds all 23 characters,
  // 23 cuts the text to 22, and 1 leaves room for the NUL alone. A missing key yields the fallback
  // with its trailing blanks removed, 10 characters becoming 8, and a null fallback acts as an
  // empty one.
  const Case cases[] = {
      {"device", "", 64, 23, "HP Laser,winspool,LPT1:"},
      {"device", "", 24, 23, "HP Laser,winspool,LPT1:"},
      {"device", "", 23, 22, "HP Laser,winspool,LPT1"},
      {"device", "", 3, 2, "HP"},
      {"device", "", 1, 0, ""},
      {"DEVICE", "", 9, 8, "HP Laser"},
      {"missing", "fallback  ", 64, 8, "fallback"},
      {"missing", nullptr, 64, 0, ""},
  };
  for (const Case& c : cases) {
    char out[80];
    // The fill makes a write past the given size visible. The array is larger than the biggest
    // size, 64, so out[c.size] stays in bounds.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(GetProfileStringA("Windows", c.key, c.fallback, out, c.size), c.result) << c.key << " " << c.size;
    EXPECT_STREQ(out, c.text) << c.key << " " << c.size;
    EXPECT_EQ(out[c.size], 'x') << "nothing written past size " << c.size;
  }
  // With size 0 there is no room even for a NUL, so the byte must stay as it was.
  char untouched = 'x';
  EXPECT_EQ(GetProfileStringA("windows", "device", "", &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
}

TEST_F(SimFilesTest, NetworkConnectionsFollowTheLengthProtocol) {
  sim::AddConnection("LPT1:", "\\\\srv\\queue");  // 11 characters, 12 with the NUL
  struct Case {
    const char* local;
    DWORD length;
    DWORD result;
    DWORD lengthAfter;
    const char* remote;
  };
  // A length that is too small is raised to the 12 needed, while success and an unknown name leave
  // it alone. Case is ignored in the local name but the colon counts, so "LPT1" is not connected.
  const Case cases[] = {
      {"LPT1:", 256, ERROR_SUCCESS, 256, "\\\\srv\\queue"},
      {"lpt1:", 12, ERROR_SUCCESS, 12, "\\\\srv\\queue"},
      {"LPT1:", 11, ERROR_MORE_DATA, 12, ""},
      {"LPT1:", 0, ERROR_MORE_DATA, 12, ""},
      {"LPT1", 256, ERROR_NOT_CONNECTED, 256, ""},
      {"LPT2:", 256, ERROR_NOT_CONNECTED, 256, ""},
  };
  for (const Case& c : cases) {
    char remote[256] = "";
    DWORD length = c.length;
    EXPECT_EQ(WNetGetConnectionA(c.local, remote, &length), c.result) << c.local << " " << c.length;
    EXPECT_EQ(length, c.lengthAfter) << c.local << " " << c.length;
    EXPECT_STREQ(remote, c.remote);
  }
}

TEST_F(SimFilesTest, AScriptedMoreDataReportsTheRealNeed) {
  sim::AddConnection("COM1", "\\\\srv\\q");
  // The last argument is a repeat count: two calls fail and the third goes through.
  sim::FailNext("WNetGetConnectionA", ERROR_MORE_DATA, 2);
  char remote[256];
  DWORD length = 256;
  EXPECT_EQ(WNetGetConnectionA("COM1", remote, &length), ERROR_MORE_DATA);
  // The remote name has 7 characters, so 8 with the NUL is reported although the 256 offered would
  // have been enough.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(WNetGetConnectionA("COM1", remote, &length), ERROR_MORE_DATA);
  // The length is still 8 from the failed calls, which is exactly enough for this one to succeed.
  EXPECT_EQ(WNetGetConnectionA("COM1", remote, &length), ERROR_SUCCESS);
  EXPECT_STREQ(remote, "\\\\srv\\q");
}

}  // namespace
