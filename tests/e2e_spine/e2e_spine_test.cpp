// The built libprnfwd.so loaded as the engine loads it, over the Linux backend.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "abi/bytes.h"
#include "chkit_probe.h"
#include "hostengine.h"

namespace {

namespace bytes = prnfwd::bytes;
using hostengine::Engine;

// A failed load is recorded here with the loader's message, but null still comes back, so callers
// assert on the result before they use the engine.
std::unique_ptr<Engine> LoadLibraryCopy() {
  std::string error;
  auto engine = Engine::FromLibrary(PRNFWD_LIBRARY_PATH, &error);
  EXPECT_NE(engine, nullptr) << error;
  return engine;
}

TEST(EndToEnd, LoadOpenDeliverCloseUnload) {
  auto engine = LoadLibraryCopy();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Load(), 0u);
  EXPECT_EQ(bytes::LoadLe16(engine->LoadRecord() + 4), 8);

  ASSERT_EQ(engine->Open(), 0u);
  EXPECT_EQ(engine->OpenSizeWord(), 48);
  std::vector<std::string> names;
  for (const auto& call : engine->InfoLog(false, 33)) names.push_back(call.channelName);
  // The comparison fixes the order as well: the COM names come before the LPT names, although LPT1
  // is channel 1 and COM2 is channel 4.
  EXPECT_EQ(names, (std::vector<std::string>{"QRXCOM1", "QRXCOM2", "QRXLPT1", "QRXLPT2"}));
  EXPECT_EQ(engine->InfoLog(true, 10).size(), 4u);
  // Bit n stands for channel n, so channels 1 to 4 give 2 + 4 + 8 + 16 = 0x1E and bit 0 stays
  // clear.
  EXPECT_EQ(engine->InstanceChannelMask(), 0x1Eu);
  for (uint16_t channel : {1, 2, 3, 4}) EXPECT_TRUE(engine->HasCallback(channel));

  const uint8_t shortPacket[1] = {0x45};
  // QRXCOM2 is channel 4. The one byte delivered comes back as one byte of credit, though this
  // test has opened no port there.
  engine->Deliver("QRXCOM2", shortPacket, 1);
  EXPECT_EQ(engine->CreditSum(4), 1u);

  EXPECT_EQ(engine->Close(), 0u);
  EXPECT_EQ(engine->Unload(), 0u);
  // Load leaves the procedure table's address at offset 8; after Unload the slot must be zero, so
  // that no stale table can be called through it.
  EXPECT_EQ(bytes::LoadLe64(engine->LoadRecord() + 8), 0u);
}

TEST(EndToEnd, TraceOutputNamesTheOpenAndItsValues) {
  const std::string path = ::testing::TempDir() + "e2e_spine_trace." + std::to_string(getpid()) + ".log";
  // A log left by an earlier process with the same id could satisfy the searches below, so it goes
  // first.
  std::remove(path.c_str());
  const std::string setting = "flags=0xB,level=12,file=" + path;
  ASSERT_EQ(setenv("PRNFWD_TRACE", setting.c_str(), 1), 0);
  {
    // The inner scope destroys the engine before the log is read.
    auto engine = LoadLibraryCopy();
    ASSERT_NE(engine, nullptr);
    engine->SetSetting("ClientPrinterPort", "WindowSize", "2048");
    ASSERT_EQ(engine->Load(), 0u);
    ASSERT_EQ(engine->Open(), 0u);
    ASSERT_EQ(engine->Close(), 0u);
  }
  unsetenv("PRNFWD_TRACE");

  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  for (const char* expected :
       {"driver 1 DriverOpen: entry", "driver 2 DriverOpen: CPMAllowed=1", "driver 3 DriverOpen: WindowSize=2048",
        "driver 4 DriverOpen: lptMask=3 comMask=3", "transport 1 SetupTransport: windowA=2048 windowB=2048",
        "driver 41 CpmHookLpt: channel=3", "driver 7 DriverOpen: channel mask=0x1e", "driver 20 DriverClose"}) {
    // The check does not stop the test, so one run lists all the missing texts.
    EXPECT_NE(log.find(expected), std::string::npos) << "missing \"" << expected << "\" in:\n" << log;
  }
  std::remove(path.c_str());
}

// True while this process holds a descriptor open on `path`.
bool FileIsOpen(const std::string& path) {
  // Compares the link targets of descriptors 0 to 1023 with the path as plain strings, so the path
  // must be absolute and free of symbolic links.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink writes no terminator; the size passed above keeps one byte free for it.
    target[n] = '\0';
    if (path == target) return true;
  }
  return false;
}

// The library unloaded from a process that goes on, after an open that was
// never closed, ends its trace session: the unload notification unregisters.
TEST(EndToEnd, UnloadWithoutCloseEndsTheTraceSession) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string path = ::testing::TempDir() + "e2e_spine_unload." + std::to_string(getpid()) + ".log";
  // The links under /proc hold absolute paths, so a relative temporary folder would never match in
  // FileIsOpen.
  if (path[0] != '/') path = std::string(cwd) + "/" + path;
  std::remove(path.c_str());
  const std::string setting = "flags=0xB,level=12,file=" + path;
  ASSERT_EQ(setenv("PRNFWD_TRACE", setting.c_str(), 1), 0);

  // This test's own instance of the library, driven through bare records: no
  // engine tables, so the open registers tracing and ends at the first engine
  // call it needs (1011).
  void* library = dlopen(PRNFWD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  void* symbol = dlsym(library, "Load");
  ASSERT_NE(symbol, nullptr);
  uint32_t (*load)(uint8_t*);
  // Copying the bits turns the object pointer from dlsym into a function pointer without a cast
  // between the two kinds.
  std::memcpy(&load, &symbol, sizeof load);
  alignas(8) uint8_t loadRecord[56] = {};
  ASSERT_EQ(load(loadRecord), 0u);
  const auto* table = bytes::LoadPtr<const uint8_t>(loadRecord + 8);
  // The table holds 8-byte pointers, so slot 2, the open call, lies 16 bytes in.
  auto open = bytes::LoadFn<uint32_t (*)(uint8_t*, uint8_t*, uint16_t*)>(table + 8 * 2);
  alignas(8) uint8_t openRecord[48] = {};
  alignas(8) uint8_t instance[32] = {};
  uint16_t sizeWord = 0;
  EXPECT_EQ(open(instance, openRecord, &sizeWord), 1011u);
  unsetenv("PRNFWD_TRACE");
  // The failed open must still hold the log here; otherwise finding it closed after dlclose would
  // prove nothing.
  EXPECT_TRUE(FileIsOpen(path));

  dlclose(library);
  EXPECT_FALSE(FileIsOpen(path));

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("driver 1 DriverOpen: entry"), std::string::npos) << text.str();
  std::remove(path.c_str());
}

TEST(EndToEnd, ChannelSdkLibraryThroughTheRealLoader) {
  // Held open by the test, so the driver's load finds this copy (by its
  // soname) and its counts outlive the driver's release.
  void* probe = dlopen(PRNFWD_CHKIT_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  void* symbol = dlsym(probe, "ChKitProbeCallsGet");
  ASSERT_NE(symbol, nullptr);
  ChKitProbeCallsFn get;
  std::memcpy(&get, &symbol, sizeof get);
  ChKitProbeCalls* calls = get();

  {
    auto engine = LoadLibraryCopy();
    ASSERT_NE(engine, nullptr);
    // The third value has bits set in both its upper and lower 32 bits, so a driver that cut it to
    // half its width would fail the value40 check.
    engine->SetOpenRecordValues(1, 2, 0x4000000000000040ull);
    ASSERT_EQ(engine->Load(), 0u);
    ASSERT_EQ(engine->Open(), 0u);
    // An exact count of 1 relies on no earlier open in this process having reached the same copy
    // of the probe.
    EXPECT_EQ(calls->init, 1);
    EXPECT_EQ(calls->engTable, reinterpret_cast<uintptr_t>(engine->LibraryTable("QRXENG")));
    EXPECT_EQ(calls->value40, 0x4000000000000040ull);
    EXPECT_EQ(calls->deinit, 0);
    ASSERT_EQ(engine->Close(), 0u);
    EXPECT_EQ(calls->deinit, 1);
  }
  dlclose(probe);
}

}  // namespace
