// Device mode over the Linux backend: each port's device is pointed at a file
// in a temporary folder, and the file is read back after the port is closed.
#include "port/port.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "abi/bytes.h"
#include "abi/engine_abi.h"
#include "driver/driver.h"

namespace prnfwd {
namespace {

// Indexed by port number, so the order must match the rows of g_portTable: 0 to 3 are LPT1 to
// LPT4, and 4 to 7 are COM1 to COM4.
constexpr const char* kDeviceVariables[kPortCount] = {
    "PRNFWD_DEVICE_LPT1", "PRNFWD_DEVICE_LPT2", "PRNFWD_DEVICE_LPT3", "PRNFWD_DEVICE_LPT4",
    "PRNFWD_DEVICE_COM1", "PRNFWD_DEVICE_COM2", "PRNFWD_DEVICE_COM3", "PRNFWD_DEVICE_COM4"};

class PortDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/prnfwd-port-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and is copied to folder_ only afterwards.
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // The engine's QRXOS table with direct port access switched on.
    std::memset(osTable_, 0, sizeof osTable_);
    bytes::StoreLe32(osTable_ + abi::kOsDirectPortAccess, 1);
    g_libraryTables[abi::kLibraryIndexOs] = osTable_;
    ResetPortStateForTesting();
  }

  void TearDown() override {
    for (uint32_t port = 0; port < kPortCount; ++port) {
      // Only rows that a failed test left open are closed here; LptClose on a closed row just
      // returns 1015.
      if (g_portTable[port].isOpen != 0) LptClose(port);
      unsetenv(kDeviceVariables[port]);
    }
    ResetPortStateForTesting();
    // The table is a member of this fixture, so the global pointer would dangle once the test
    // object is destroyed.
    g_libraryTables[abi::kLibraryIndexOs] = nullptr;
    // rmdir removes only an empty folder, so the files have to go first.
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(folder_.c_str());
  }

  // Points the port's device at a fresh empty file and returns its path.
  std::string MakeDevice(uint32_t port, const char* name) {
    std::string path = folder_ + "/" + name;
    // The file must exist before the port is opened, because LptOpen refuses a missing device and
    // does not create it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    files_.push_back(path);
    PointAt(port, path);
    return path;
  }
  // Creates nothing, so a test can aim a port at a missing path or aim two ports at the same file.
  void PointAt(uint32_t port, const std::string& path) {
    setenv(kDeviceVariables[port], path.c_str(), 1);
  }

  // Reads the bytes unchanged, zeros included. A file that cannot be opened gives an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string folder_;
  std::vector<std::string> files_;
  alignas(8) uint8_t osTable_[abi::kOsTableSize];
};

// The length comes from the string's size and not from a terminator, so blocks may contain zero
// bytes.
int32_t Write(uint32_t port, const std::string& text, uint32_t* written) {
  return LptWriteBlock(port, reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()), written);
}

TEST_F(PortDeviceTest, WritesReachTheDeviceExactlyOnceEach) {
  // An LPT row and a COM row: both names map to their own device variable.
  for (uint32_t port : {0u, 4u}) {
    SCOPED_TRACE(g_portTable[port].portName);
    std::string path = MakeDevice(port, port == 0 ? "lp0" : "ttyS0");
    ASSERT_EQ(LptOpen(port), 0);
    uint32_t status = 0;
    ASSERT_EQ(LptStatus(port, &status), 0);
    EXPECT_EQ(status, kPortReady);

    // The second block begins with a zero byte, so its length of 10 is given explicitly; without
    // it the string would be empty.
    const std::string blocks[] = {"first block\n", std::string("\0\x1b@binary\xff", 10), "last"};
    std::string expected;
    for (const std::string& block : blocks) {
      uint32_t written = 0;
      ASSERT_EQ(Write(port, block, &written), 0);
      EXPECT_EQ(written, block.size());
      expected += block;
    }
    // Writing to a device starts no print document, so this stays 0 even after three blocks.
    EXPECT_EQ(g_portTable[port].docStarted, 0u);
    ASSERT_EQ(LptClose(port), 0);
    EXPECT_EQ(g_portTable[port].isOpen, 0u);
    EXPECT_EQ(g_portTable[port].handle, nullptr);
    EXPECT_EQ(ReadFile(path), expected);
  }
}

TEST_F(PortDeviceTest, EmptyWriteIsAFailureAndLeavesThePortOpen) {
  std::string path = MakeDevice(1, "lp1");
  ASSERT_EQ(LptOpen(1), 0);
  // Preset to 99 so that the 0 expected below must have been stored by the failing call.
  uint32_t written = 99;
  EXPECT_EQ(Write(1, "", &written), 1034);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(g_portTable[1].isOpen, 1u);
  ASSERT_EQ(Write(1, "after", &written), 0);
  ASSERT_EQ(LptClose(1), 0);
  EXPECT_EQ(ReadFile(path), "after");
}

TEST_F(PortDeviceTest, MissingDeviceIsRefusedAndTheRowStaysClosed) {
  PointAt(0, folder_ + "/no-such-device");
  // A refused open returns 1020, while calls on a row that is not open return 1015.
  EXPECT_EQ(LptOpen(0), 1020);
  EXPECT_EQ(g_portTable[0].isOpen, 0u);
  EXPECT_EQ(g_portTable[0].handle, nullptr);
  uint32_t status = 0;
  EXPECT_EQ(LptStatus(0, &status), 1015);
  EXPECT_EQ(LptClose(0), 1015);
}

TEST_F(PortDeviceTest, SecondOpenerOfOneDeviceIsRefusedUntilTheFirstCloses) {
  std::string path = MakeDevice(0, "shared-lp");
  PointAt(1, path);
  ASSERT_EQ(LptOpen(0), 0);
  // The file exists, so the refusal can only come from port 0 still holding it.
  EXPECT_EQ(LptOpen(1), 1020);
  EXPECT_EQ(g_portTable[1].isOpen, 0u);

  // The refused opener took nothing from the first.
  uint32_t written = 0;
  ASSERT_EQ(Write(0, "one", &written), 0);
  ASSERT_EQ(LptClose(0), 0);

  // This second opening must keep the three bytes already in the file and write after them, which
  // gives "onetwo".
  ASSERT_EQ(LptOpen(1), 0);
  ASSERT_EQ(Write(1, "two", &written), 0);
  ASSERT_EQ(LptClose(1), 0);
  EXPECT_EQ(ReadFile(path), "onetwo");
}

TEST_F(PortDeviceTest, OpenPortRefusesASecondOpenAndKeepsItsDevice) {
  std::string path = MakeDevice(5, "ttyS1");
  uint32_t written = 0;
  ASSERT_EQ(LptOpen(5), 0);
  winapi::HANDLE first = g_portTable[5].handle;
  EXPECT_EQ(LptOpen(5), 1020);
  // Replacing the handle would lose track of the device opened first, so the refused call must
  // leave the row untouched.
  EXPECT_EQ(g_portTable[5].handle, first);
  ASSERT_EQ(Write(5, "abc", &written), 0);
  ASSERT_EQ(LptClose(5), 0);
  EXPECT_EQ(ReadFile(path), "abc");
  // The closed row opens again.
  ASSERT_EQ(LptOpen(5), 0);
  EXPECT_EQ(LptClose(5), 0);
}

}  // namespace
}  // namespace prnfwd
