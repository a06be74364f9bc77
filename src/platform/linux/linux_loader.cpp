// The loader over dlopen/dlsym/dlclose, and string resources.
//
// Module names are mapped the way a port of a Win32 program expects:
// "NAME.dll" (".dll" in any case) is "libNAME.so" looked up on the usual
// library search path, "dir/NAME.dll" is "dir/libNAME.so"; a name without the
// suffix is handed to dlopen as given. The NAME part keeps its case.
#include "linux/linux_loader.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <limits.h>

#include "linux/linux_errors.h"

namespace winapi {

namespace {

constexpr char kDllSuffix[] = ".dll";
constexpr std::size_t kDllSuffixLength = sizeof(kDllSuffix) - 1;

bool EndsWithDll(const char* name, std::size_t length) {
  if (length <= kDllSuffixLength) return false;
  const char* tail = name + length - kDllSuffixLength;
  for (std::size_t i = 0; i < kDllSuffixLength; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDllSuffix[i]) return false;
  }
  return tail[-1] != '/';
}

// Writes the shared-object name for `name` into `out` (PATH_MAX bytes). False
// when the result does not fit.
bool SharedObjectName(const char* name, char (&out)[PATH_MAX]) {
  const std::size_t length = std::strlen(name);
  if (!EndsWithDll(name, length)) {
    if (length >= sizeof(out)) return false;
    std::memcpy(out, name, length + 1);
    return true;
  }
  const char* slash = std::strrchr(name, '/');
  const std::size_t dirLength = slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
  const std::size_t stemLength = length - kDllSuffixLength - dirLength;
  constexpr char kPrefix[] = "lib";
  constexpr char kSuffix[] = ".so";
  const std::size_t total = dirLength + (sizeof(kPrefix) - 1) + stemLength + (sizeof(kSuffix) - 1);
  if (total >= sizeof(out)) return false;
  char* p = out;
  std::memcpy(p, name, dirLength);
  p += dirLength;
  std::memcpy(p, kPrefix, sizeof(kPrefix) - 1);
  p += sizeof(kPrefix) - 1;
  std::memcpy(p, name + dirLength, stemLength);
  p += stemLength;
  std::memcpy(p, kSuffix, sizeof(kSuffix));  // with its NUL
  return true;
}

// dlopen for a Win32 module name. Null with the last error set on failure.
void* OpenModule(const char* name, int mode) {
  char soName[PATH_MAX];
  if (!SharedObjectName(name, soName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  void* handle = dlopen(soName, mode);
  if (handle == nullptr) {
    (void)dlerror();  // the message is not kept; clear it for the next caller
    SetLastError(ERROR_MOD_NOT_FOUND);
  }
  return handle;
}

// An already loaded module by name, or the executable for a null name. With
// `keepReference` the caller owns one reference (released by FreeLibrary);
// otherwise the module is returned as it is, its reference count unchanged.
void* FindLoadedModule(const char* name, bool keepReference) {
  void* handle = name == nullptr ? dlopen(nullptr, RTLD_LAZY) : OpenModule(name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    if (name == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Someone else holds the module, so it stays loaded once this extra
  // reference, which RTLD_NOLOAD counts as well, is dropped.
  if (!keepReference) dlclose(handle);
  return handle;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenModule(fileName, RTLD_NOW | RTLD_LOCAL);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Win32 also takes an ordinal in the low 16 bits of the pointer; shared
  // objects have no ordinals, and such a value is no string to read.
  if (reinterpret_cast<uintptr_t>(procName) <= 0xFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* address = dlsym(module, procName);
  if (address == nullptr) {
    (void)dlerror();
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dlclose(module) != 0) {
    (void)dlerror();
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) { return FindLoadedModule(moduleName, false); }

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & ~GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool keepReference = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0;
  if (moduleName == nullptr) {
    *module = FindLoadedModule(nullptr, keepReference);
    return *module != nullptr ? TRUE : FALSE;
  }
  // Module names are ASCII; anything else cannot name one of ours.
  char name[PATH_MAX];
  std::size_t i = 0;
  for (; moduleName[i] != u'\0'; ++i) {
    if (i + 1 >= sizeof(name) || moduleName[i] > 0x7F) {
      SetLastError(ERROR_INVALID_NAME);
      return FALSE;
    }
    name[i] = static_cast<char>(moduleName[i]);
  }
  name[i] = '\0';
  if (i == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = FindLoadedModule(name, keepReference);
  return *module != nullptr ? TRUE : FALSE;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int maxChars) {
  if (buffer == nullptr || maxChars <= 0) {
    // Win32 reads maxChars 0 as a request for a pointer into the resource
    // section, which does not exist here.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  void* module = instance != nullptr ? instance : FindLoadedModule(nullptr, false);
  if (module == nullptr) return 0;
  void* symbol = dlsym(module, internal::kStringResourceSymbol);
  if (symbol == nullptr) {
    (void)dlerror();
    return 0;
  }
  const char* text = reinterpret_cast<internal::StringResourceFn>(symbol)(id);
  if (text == nullptr) return 0;
  std::size_t length = std::strlen(text);
  const std::size_t room = static_cast<std::size_t>(maxChars) - 1;
  if (length > room) length = room;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace winapi
