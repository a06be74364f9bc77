/*
 * Drives the Win32-style module calls against a small test library, from a Windows file name to a
 * loaded Linux shared object, its functions and its strings. The tests keep the reference count
 * balanced: a successful LoadLibraryA, or GetModuleHandleExW without the unchanged flag, is
 * matched by one FreeLibrary. A missed release would leave the module loaded and break the test
 * that expects it to be absent at its start.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "api/winapi.h"

namespace {

using namespace winapi;

constexpr char kTestModule[] = "prnfwdtestmod.dll";

TEST(LinuxLoader, LoadsNameDllAsLibNameSo) {
  HMODULE module = LoadLibraryA(kTestModule);
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "prnfwdtestmod_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetProcAddress(module, "prnfwdtestmod_missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // The suffix is matched in any case.
  HMODULE again = LoadLibraryA("prnfwdtestmod.DLL");
  EXPECT_EQ(again, module);
  // Both loads gave the same handle but each took a reference, so two releases are due.
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(LinuxLoader, AbsentModuleIsNotFound) {
  // A Windows name, a Linux name and an absolute path all have to end in the same error.
  for (const char* name : {"nosuch.dll", "libnosuch.so", "/nonexistent/dir/nosuch.dll"}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
  }
}

// GetModuleHandle finds a loaded module without taking a reference of its
// own: once the one LoadLibraryA reference is released the module is gone.
TEST(LinuxLoader, ModuleHandleFindsLoadedModulesOnly) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetModuleHandleA(kTestModule), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  HMODULE loaded = LoadLibraryA(kTestModule);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(GetModuleHandleA(kTestModule), loaded);

  HMODULE unchanged = nullptr;
  // This handle is borrowed: it has no FreeLibrary of its own and is valid only while the first
  // reference lasts.
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, u"prnfwdtestmod.dll", &unchanged));
  EXPECT_EQ(unchanged, loaded);

  // Without the flag the caller holds a reference and releases it.
  HMODULE referenced = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(0, u"prnfwdtestmod.dll", &referenced));
  EXPECT_EQ(referenced, loaded);
  EXPECT_TRUE(FreeLibrary(referenced));

  EXPECT_TRUE(FreeLibrary(loaded));
  EXPECT_EQ(GetModuleHandleA(kTestModule), nullptr);
  // Starts as the old handle, so the null below shows that a failed call clears the output.
  HMODULE gone = loaded;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, u"prnfwdtestmod.dll", &gone));
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(LinuxLoader, ModuleHandleOfTheExecutable) {
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
  HMODULE self = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &self));
  // A null name means the running program in both calls, and they must agree on its handle.
  EXPECT_EQ(self, GetModuleHandleA(nullptr));
}

TEST(LinuxLoader, ModuleHandleExRefusesBadArguments) {
  constexpr DWORD kFromAddress = 0x4;
  // A dummy that is not null, never used as a module; it only shows that the refusal overwrites
  // it.
  HMODULE module = reinterpret_cast<HMODULE>(1);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(GetModuleHandleExW(kFromAddress, u"prnfwdtestmod.dll", &module));
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SetLastError(ERROR_SUCCESS);
  // The accented letter lies outside ASCII. Such a name is refused as invalid, which differs from
  // a module that is not found.
  EXPECT_FALSE(GetModuleHandleExW(0, u"pr\u00e9nfwd.dll", &module));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(GetModuleHandleExW(0, u"prnfwdtestmod.dll", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LinuxLoader, StringResources) {
  HMODULE module = LoadLibraryA(kTestModule);
  ASSERT_NE(module, nullptr);
  char buffer[80];

  // The result counts characters without the terminator: "Test module job" has 15.
  EXPECT_EQ(LoadStringA(module, 49152, buffer, sizeof(buffer)), 15);
  EXPECT_STREQ(buffer, "Test module job");

  // Truncated to the buffer, always terminated.
  std::memset(buffer, 'x', sizeof(buffer));
  // A size of 5 leaves room for 4 characters and the terminator, and the result is the 4 that were
  // copied.
  EXPECT_EQ(LoadStringA(module, 49152, buffer, 5), 4);
  EXPECT_STREQ(buffer, "Test");

  // No such string, an empty one, and a module without a string table.
  for (UINT id : {1u, 7u}) {
    std::memset(buffer, 'x', sizeof(buffer));
    // Missing and empty strings both give 0, so the result cannot tell a caller which it was.
    EXPECT_EQ(LoadStringA(module, id, buffer, sizeof(buffer)), 0) << id;
    EXPECT_STREQ(buffer, "") << id;
  }
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 49152, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "");

  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
