// Modules, exports, load counts and string resources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/sim.h"

namespace {

using namespace winapi;

// Checks the simulated loader: finding modules, counting loads, looking up exports and reading
// string resources. A module registered with AddModule must pass through LoadLibraryA before
// GetModuleHandleA finds it, while SetModuleLoaded makes it findable at once with a load count of
// zero. FakeInit serves as an export whose result, 42, proves that the looked-up address leads to
// the registered function. The fixture resets the simulator before each test, so modules and
// strings have to be registered anew.
int FakeInit() { return 42; }

class SimLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

TEST_F(SimLoaderTest, LoadedModulesGiveTheirExportsUntilFreed) {
  const HMODULE added = sim::AddModule("chkit.dll", {{"InitChKit", &FakeInit}});
  EXPECT_EQ(GetModuleHandleA("chkit.dll"), nullptr) << "not loaded yet";
  EXPECT_EQ(LoadLibraryA("missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  const HMODULE module = LoadLibraryA("CHKIT.DLL");
  ASSERT_EQ(module, added);
  EXPECT_EQ(GetModuleHandleA("chkit.dll"), module);
  // The cast must name FakeInit's real type, since calling through a different function type is
  // undefined.
  auto init = reinterpret_cast<int (*)()>(GetProcAddress(module, "InitChKit"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(), 42);
  EXPECT_EQ(GetProcAddress(module, "DeinitChKit"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Windows passes an ordinal as a small integer in the name pointer, so the lookup must recognise
  // it before treating it as a string address.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t{3})), nullptr) << "ordinals are refused";

  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 1);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(sim::ModuleLoadCount("chkit.dll"), 0);
  EXPECT_FALSE(FreeLibrary(module)) << "one free per load";
  EXPECT_EQ(GetProcAddress(module, "InitChKit"), nullptr) << "an unloaded module's handle is dead";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SimLoaderTest, ModuleHandlesOfLoadedModulesAndTheExecutable) {
  const HMODULE advapi =
      sim::SetModuleLoaded("advapi32.dll", {{"EventSetInformation", &sim::EventSetInformation}});
  EXPECT_EQ(GetModuleHandleA(nullptr), sim::ExecutableModule());
  EXPECT_EQ(GetModuleHandleA("advapi32.dll"), advapi);

  HMODULE found = nullptr;
  // The name is wide and in another case than the registered one, yet must find the same module.
  // With the flag set, the load count stays 0.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, u"ADVAPI32.dll", &found));
  EXPECT_EQ(found, advapi);
  EXPECT_EQ(sim::ModuleLoadCount("advapi32.dll"), 0);
  ASSERT_TRUE(GetModuleHandleExW(0, u"advapi32.dll", &found));
  EXPECT_EQ(sim::ModuleLoadCount("advapi32.dll"), 1) << "without the flag the caller holds a reference";
  EXPECT_FALSE(GetModuleHandleExW(0, u"api-ms-win-eventing-provider-l1-1-0.dll", &found));
  // The variable still held the advapi32 handle from the call before, so null shows that a failed
  // lookup clears it.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The call log keeps the wide name as narrow text.
  EXPECT_EQ(sim::Calls().back().detail, "api-ms-win-eventing-provider-l1-1-0.dll");
  EXPECT_EQ(reinterpret_cast<EventSetInformationFn>(GetProcAddress(advapi, "EventSetInformation")),
            &sim::EventSetInformation);
}

TEST_F(SimLoaderTest, LoadStringCopiesAtMostTheBufferLessOne) {
  const HMODULE resources = sim::SetModuleLoaded("qrxmui.dll");
  sim::AddString(resources, 49152, "Remote job");  // 10 characters
  // A null module stands for the executable; the last row below finds the same string through
  // ExecutableModule().
  sim::AddString(nullptr, 7, "exe string");
  struct Case {
    HMODULE module;
    UINT id;
    int maxChars;
    int result;
    const char* text;
  };
  // The limit includes the NUL: 11 holds all 10 characters, 10 gives "Remote jo", and 1 gives an
  // empty string with result 0. Ids belong to their module, so id 7 is not found in the resource
  // module.
  const Case cases[] = {
      {resources, 49152, 80, 10, "Remote job"}, {resources, 49152, 11, 10, "Remote job"},
      {resources, 49152, 10, 9, "Remote jo"},   {resources, 49152, 1, 0, ""},
      {resources, 7, 80, 0, ""},                {nullptr, 7, 80, 10, "exe string"},
      {sim::ExecutableModule(), 7, 4, 3, "exe"},
  };
  for (const Case& c : cases) {
    char buffer[80];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(LoadStringA(c.module, c.id, buffer, c.maxChars), c.result) << c.id << " " << c.maxChars;
    EXPECT_STREQ(buffer, c.text);
  }
  char buffer[8];
  int unknownModule;
  // The local's address is no module's handle. The buffer starts uninitialised, so the call itself
  // must store the empty string.
  EXPECT_EQ(LoadStringA(&unknownModule, 7, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
