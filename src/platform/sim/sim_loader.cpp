// Modules, their exports and string resources.
#include <cstring>
#include <string>

#include "sim/sim_world.h"

namespace sim {
namespace detail {
namespace {

// The executable's module: fixed, present, with no exports.
const winapi::HMODULE kExecutable = reinterpret_cast<winapi::HMODULE>(uintptr_t{0x00400000});

// Folds both sides, so names that differ only in case are one module. The pointer leads into
// world.modules and is meant for use within the current call.
Module* FindModule(World& world, const std::string& name) {
  const std::string key = Fold(name);
  for (Module& module : world.modules)
    if (Fold(module.name) == key) return &module;
  return nullptr;
}

// The executable has no entry in world.modules, so its handle gives null here. Callers that accept
// the executable must compare with kExecutable themselves.
Module* ModuleOfHandle(World& world, winapi::HMODULE handle) {
  for (Module& module : world.modules)
    if (module.handle == handle) return &module;
  return nullptr;
}

std::string ModuleShown(World& world, winapi::HMODULE handle) {
  if (handle == nullptr || handle == kExecutable) return "(exe)";
  Module* module = ModuleOfHandle(world, handle);
  return module == nullptr ? std::string("?") : module->name;
}

// Finds or creates the module record shared by AddModule and SetModuleLoaded. A handle is assigned
// only on creation, so defining a name again keeps the handle, load count and strings it already
// has. The loadable and preloaded marks are left to the callers.
Module& Define(World& world, const std::string& name, std::initializer_list<Export> exports) {
  Module* module = FindModule(world, name);
  if (module == nullptr) {
    world.modules.push_back(Module{});
    module = &world.modules.back();
    module->name = name;
    module->handle = reinterpret_cast<winapi::HMODULE>(NextHandleValue());
  }
  // An empty list means "leave the exports alone", not "remove them". AddModule with exports
  // followed by SetModuleLoaded with only the name therefore keeps those exports.
  if (exports.size() != 0) {
    module->exports.clear();
    for (const Export& entry : exports) module->exports.emplace_back(entry.name, entry.proc);
  }
  return *module;
}

// A UTF-16 module name as ASCII text; anything else becomes '?'.
std::string Narrow(const char16_t* name) {
  std::string text;
  if (name == nullptr) return text;
  // Works on single UTF-16 units, so a character outside the basic plane becomes two question
  // marks.
  for (; *name != u'\0'; ++name) text.push_back(*name < 0x80 ? static_cast<char>(*name) : '?');
  return text;
}

}  // namespace
}  // namespace detail

winapi::HMODULE AddModule(const std::string& name, std::initializer_list<Export> exports) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  detail::Module& module = detail::Define(world, name, exports);
  // Being loadable does not make the module present: GetModuleHandleA finds it only after a load
  // or SetModuleLoaded. The two marks add up, so a module may carry both.
  module.loadable = true;
  return module.handle;
}

winapi::HMODULE SetModuleLoaded(const std::string& name, std::initializer_list<Export> exports) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  detail::Module& module = detail::Define(world, name, exports);
  module.preloaded = true;
  return module.handle;
}

int ModuleLoadCount(const std::string& name) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  detail::Module* module = detail::FindModule(world, name);
  return module == nullptr ? 0 : module->loadCount;
}

winapi::HMODULE ExecutableModule() { return detail::kExecutable; }

void AddString(winapi::HINSTANCE module, winapi::UINT id, const std::string& text) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Null is mapped to the executable's handle just as LoadStringA does, so both spellings reach
  // the same strings. The handle is not checked here, and adding an id again replaces its text.
  world.strings[{module == nullptr ? detail::kExecutable : module, id}] = text;
}

}  // namespace sim

namespace winapi {

using sim::detail::Call;
using sim::detail::Module;
using sim::detail::World;

HMODULE LoadLibraryA(LPCSTR fileName) {
  Call call("LoadLibraryA", sim::detail::Shown(fileName));
  World& world = call.world();
  if (fileName == nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, HMODULE{nullptr});
  DWORD code;
  if (call.Fails(&code)) return nullptr;
  Module* module = sim::detail::FindModule(world, fileName);
  // A module that was only marked as loaded can be loaded too, without AddModule.
  if (module == nullptr || !(module->loadable || module->Present()))
    return call.Refuse(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
  // Each successful load returns the same handle and adds one reference, which takes one
  // FreeLibrary to give back.
  module->loadCount += 1;
  call.Succeeded();
  return module->handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  Call call("GetProcAddress");
  World& world = call.world();
  // Names whose pointer value is below 0x10000 are export ordinals, which are
  // not simulated; they are never read as text.
  const bool ordinal = reinterpret_cast<uintptr_t>(procName) < 0x10000;
  // Built here rather than in the constructor because naming the module needs the world. The
  // pointer is turned into text only when it is no ordinal; the value 17 is logged as "#17".
  call.Detail(sim::detail::ModuleShown(world, module) + " " +
              (ordinal ? std::string("#") + std::to_string(reinterpret_cast<uintptr_t>(procName))
                       : std::string(procName)));
  if (ordinal) return call.Refuse(ERROR_INVALID_PARAMETER, FARPROC{nullptr});
  // found is null both for the executable and for an unknown handle, so the next test compares the
  // handle again to tell them apart.
  Module* found = module == sim::detail::kExecutable ? nullptr : sim::detail::ModuleOfHandle(world, module);
  if (module != sim::detail::kExecutable && (found == nullptr || !found->Present()))
    return call.Refuse(ERROR_INVALID_HANDLE, FARPROC{nullptr});
  DWORD code;
  if (call.Fails(&code)) return nullptr;
  // Export names are compared exactly, case included, unlike module names. The executable has no
  // record and so falls through to ERROR_PROC_NOT_FOUND.
  if (found != nullptr)
    for (const auto& entry : found->exports)
      if (entry.first == procName) {
        call.Succeeded();
        return entry.second;
      }
  return call.Refuse(ERROR_PROC_NOT_FOUND, FARPROC{nullptr});
}

BOOL FreeLibrary(HMODULE module) {
  Call call("FreeLibrary");
  World& world = call.world();
  call.Detail(sim::detail::ModuleShown(world, module));
  Module* found = sim::detail::ModuleOfHandle(world, module);
  // Keeps loadCount from dropping below zero. A module that is only marked as loaded has no
  // reference to release, and the executable has no record, so both are refused.
  if (found == nullptr || found->loadCount == 0) return call.Refuse(ERROR_INVALID_HANDLE, FALSE);
  DWORD code;
  if (call.Fails(&code)) return FALSE;
  // The record, its handle and its exports stay in the world at zero, so a later LoadLibraryA
  // returns the same handle.
  found->loadCount -= 1;
  call.Succeeded();
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  Call call("GetModuleHandleA", sim::detail::Shown(moduleName));
  World& world = call.world();
  DWORD code;
  // Applied before the name is examined, so a scripted fault also hits the null-name request for
  // the executable.
  if (call.Fails(&code)) return nullptr;
  if (moduleName == nullptr) {
    call.Succeeded();
    return sim::detail::kExecutable;
  }
  Module* module = sim::detail::FindModule(world, moduleName);
  if (module == nullptr || !module->Present()) return call.Refuse(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
  call.Succeeded();
  return module->handle;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  // Converted first because both the log entry and the module lookup use the narrow name. Null
  // converts to an empty string, hence the separate null test for the log.
  const std::string name = sim::detail::Narrow(moduleName);
  Call call("GetModuleHandleExW", moduleName == nullptr ? std::string("(null)") : name);
  World& world = call.world();
  // The unchanged-refcount flag is the only one supported; any other bit is refused. The output is
  // set to null on this path too, provided there is somewhere to write it.
  if (module == nullptr || (flags & ~GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) {
    if (module != nullptr) *module = nullptr;
    return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  }
  *module = nullptr;
  DWORD code;
  if (call.Fails(&code)) return FALSE;
  if (moduleName == nullptr) {
    *module = sim::detail::kExecutable;
    call.Succeeded();
    return TRUE;
  }
  Module* found = sim::detail::FindModule(world, name);
  if (found == nullptr || !found->Present()) return call.Refuse(ERROR_MOD_NOT_FOUND, FALSE);
  // Without the flag the caller gains a reference and owes a FreeLibrary, as after LoadLibraryA.
  // With it the count stays as it is. The executable, handled above, is not counted in either
  // case.
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) found->loadCount += 1;
  *module = found->handle;
  call.Succeeded();
  return TRUE;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int maxChars) {
  Call call("LoadStringA");
  World& world = call.world();
  call.Detail(sim::detail::ModuleShown(world, instance) + " " + std::to_string(id) + " " + std::to_string(maxChars));
  // maxChars 0 asks for a pointer to the resource itself, which is not simulated.
  if (buffer == nullptr || maxChars <= 0) return call.Refuse(ERROR_INVALID_PARAMETER, 0);
  // Done before the remaining checks, so every later failure leaves an empty string in the buffer.
  buffer[0] = '\0';
  const HMODULE key = instance == nullptr ? sim::detail::kExecutable : instance;
  // The executable is present at all times and has no record to look up, so only other modules are
  // checked. Strings of a module that is no longer present cannot be read, though they remain
  // stored.
  if (key != sim::detail::kExecutable) {
    Module* module = sim::detail::ModuleOfHandle(world, key);
    if (module == nullptr || !module->Present()) return call.Refuse(ERROR_INVALID_HANDLE, 0);
  }
  DWORD code;
  if (call.Fails(&code)) return 0;
  // Module and id must both match; there is no fallback from a module to the executable's strings.
  auto it = world.strings.find({key, id});
  if (it == world.strings.end()) return call.Refuse(sim::detail::kErrorResourceNameNotFound, 0);
  // maxChars counts the terminator and is at least 1 here, so the subtraction cannot go negative.
  // "Paper" with maxChars 4 becomes "Pap" and returns 3; with maxChars 1 only the terminator is
  // written and the result is 0.
  const std::size_t copied = std::min<std::size_t>(it->second.size(), static_cast<std::size_t>(maxChars - 1));
  std::memcpy(buffer, it->second.data(), copied);
  buffer[copied] = '\0';
  call.Succeeded();
  return static_cast<int>(copied);
}

}  // namespace winapi
