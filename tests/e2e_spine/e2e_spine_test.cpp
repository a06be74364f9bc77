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
  EXPECT_EQ(names, (std::vector<std::string>{"QRXCOM1", "QRXCOM2", "QRXLPT1", "QRXLPT2"}));
  EXPECT_EQ(engine->InfoLog(true, 10).size(), 4u);
  EXPECT_EQ(engine->InstanceChannelMask(), 0x1Eu);
  for (uint16_t channel : {1, 2, 3, 4}) EXPECT_TRUE(engine->HasCallback(channel));

  const uint8_t shortPacket[1] = {0x45};
  engine->Deliver("QRXCOM2", shortPacket, 1);
  EXPECT_EQ(engine->CreditSum(4), 1u);

  EXPECT_EQ(engine->Close(), 0u);
  EXPECT_EQ(engine->Unload(), 0u);
  EXPECT_EQ(bytes::LoadLe64(engine->LoadRecord() + 8), 0u);
}

TEST(EndToEnd, TraceOutputNamesTheOpenAndItsValues) {
  const std::string path = ::testing::TempDir() + "e2e_spine_trace." + std::to_string(getpid()) + ".log";
  std::remove(path.c_str());
  const std::string setting = "flags=0xB,level=12,file=" + path;
  ASSERT_EQ(setenv("PRNFWD_TRACE", setting.c_str(), 1), 0);
  {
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
    EXPECT_NE(log.find(expected), std::string::npos) << "missing \"" << expected << "\" in:\n" << log;
  }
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
    engine->SetOpenRecordValues(1, 2, 0x4000000000000040ull);
    ASSERT_EQ(engine->Load(), 0u);
    ASSERT_EQ(engine->Open(), 0u);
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
