// A print job through the real shared library in device mode: the port's
// device is a regular file, and what lands in it must be what the host sent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hostengine.h"
#include "host_session.h"

namespace prnfwd::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes on each run. The byte is taken from bits 16 to 23 because the
// low bits of such a generator repeat after a few steps; seed 3 makes x 3310558080 (0xC5531B80),
// so the first byte is 0x53.
Bytes Pattern(std::size_t count, uint32_t seed) {
  Bytes out(count);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PrintDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/prnfwd-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array.
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    // After a failed assertion the engine is still held here; it goes before the variables and
    // files it was run with. The files must precede the folder, since rmdir removes only an empty
    // one.
    engine_.reset();
    for (const std::string& variable : variables_) unsetenv(variable.c_str());
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(folder_.c_str());
  }

  // Points the port's device variable at a fresh empty file.
  std::string MakeDevice(const std::string& variable) {
    variables_.push_back(variable);
    std::string path = folder_ + "/" + variable + ".out";
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    files_.push_back(path);
    setenv(variable.c_str(), path.c_str(), 1);
    return path;
  }

  void LoadDriver(const std::string& windowSize) {
    std::string error;
    engine_ = hostengine::Engine::FromLibrary(PRNFWD_LIBRARY_PATH, &error);
    ASSERT_NE(engine_, nullptr) << error;
    engine_->SetDirectPortAccess(1);
    engine_->SetSetting("ClientPrinterPort", "WindowSize", windowSize);
    ASSERT_EQ(engine_->Load(), 0u);
    ASSERT_EQ(engine_->Open(), 0u);
  }

  std::string folder_;
  std::vector<std::string> variables_;
  std::vector<std::string> files_;
  std::unique_ptr<hostengine::Engine> engine_;
};

// A whole job on one port, through the real library, into its device file.
TEST_F(PrintDeviceTest, JobReachesTheDeviceFileWithAllCreditBack) {
  const struct {
    const char* variable;
    const char* channel;
    uint16_t portHandle;
    const char* window;
    // Must equal the number in `window`: the text configures the driver, this one is the host's
    // starting credit. Both jobs are far larger than their window (50000 bytes against 1024), so
    // they finish only if credit keeps coming back.
    uint32_t windowBytes;
    std::size_t size;
    uint32_t seed;
  } cases[] = {
      {"PRNFWD_DEVICE_LPT1", "QRXLPT1", 0, "1024", 1024, 50000, 3},
      {"PRNFWD_DEVICE_COM1", "QRXCOM1", 4, "4096", 4096, 120000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const std::string device = MakeDevice(c.variable);
    LoadDriver(c.window);
    const Bytes data = Pattern(c.size, c.seed);

    HostSession host(*engine_, engine_->ChannelNumber(c.channel), c.windowBytes);
    ASSERT_TRUE(host.Open(c.portHandle));
    ASSERT_TRUE(host.SendData(data));
    ASSERT_TRUE(host.Close(c.portHandle));
    // The total covers the open and close requests and the write headers as well as the data.
    ASSERT_TRUE(host.PollUntilAllCredited(200));
    EXPECT_EQ(host.returned(), host.sent());

    ASSERT_EQ(engine_->Close(), 0u);
    EXPECT_EQ(ReadFile(device), data);
    // The next case loads its own engine with another window. `host` still refers to this one, so
    // it must not be used past here.
    engine_.reset();
  }
}

}  // namespace
}  // namespace prnfwd::testing
