// The world's lifetime, the call log, scripted faults and the last-error code.
#include "sim/sim_world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sim {
namespace detail {

namespace {

// Every function this backend implements, the names faults may be scripted for.
constexpr const char* kFunctions[] = {
    "HeapAlloc",          "HeapFree",           "LocalAlloc",         "LocalFree",
    "LoadLibraryA",       "GetProcAddress",     "FreeLibrary",        "GetModuleHandleA",
    "GetModuleHandleExW", "LoadStringA",        "CreateFileA",        "WriteFile",
    "CloseHandle",        "GetProfileStringA",  "WNetGetConnectionA", "OpenPrinterA",
    "StartDocPrinterA",   "WritePrinter",       "EndDocPrinter",      "ClosePrinter",
    "EnumPrintersA",      "EventRegister",      "EventUnregister",    "EventSetInformation",
    "RegisterTraceGuidsA", "UnregisterTraceGuids", "GetTraceLoggerHandle", "GetTraceEnableLevel",
    "GetTraceEnableFlags", "TraceEvent",
};

// Aborts because a misspelt name would otherwise script a fault that no call ever takes, and the
// test would pass without testing anything.
[[noreturn]] void Misuse(const char* what, const char* function) {
  std::fprintf(stderr, "sim: %s: \"%s\"\n", what, function != nullptr ? function : "(null)");
  std::abort();
}

void RequireKnown(const char* function) {
  if (function != nullptr)
    for (const char* known : kFunctions)
      if (std::strcmp(known, function) == 0) return;
  // Reached for a null name as well as an unknown one.
  Misuse("no such simulated function", function);
}

void Queue(FaultQueues& queues, const char* function, winapi::DWORD value, int times) {
  // Zero times must not be queued, since TakeQueued would hand the value out once before counting
  // down. Any negative number means without end.
  if (times == 0) return;
  if (times < 0) times = kForever;
  // Entries for one function are used in the order they were queued. One without end holds back
  // those queued after it until the faults are cleared.
  queues[function].push_back({value, times});
}

}  // namespace

World& TheWorld() {
  // Built on first use, so it is ready even for callers that run during static initialisation.
  static World world;
  return world;
}

uintptr_t NextHandleValue() {
  // Aligned, far from null and from INVALID_HANDLE_VALUE, and never reused.
  static std::atomic<uintptr_t> next{0x51A0000};
  // Steps by 16: 0x51A0000, then 0x51A0010. The counter lies outside the world, so a Reset does
  // not restart it and an old handle cannot match a new object.
  return next.fetch_add(0x10);
}

HandleObject* FindHandle(World& world, winapi::HANDLE handle, HandleKind kind) {
  auto it = world.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == world.handles.end() || it->second.kind != kind) return nullptr;
  // Points into the table, so it must not be used after the entry is erased or the lock released.
  return &it->second;
}

std::string Fold(const char* name) { return name == nullptr ? std::string() : Fold(std::string(name)); }

std::string Fold(const std::string& name) {
  std::string folded = name;
  // Folds only A to Z, whatever the locale; other bytes must match exactly.
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

std::string Shown(const char* name) { return name == nullptr ? std::string("(null)") : std::string(name); }

bool TakeQueued(FaultQueues& queues, const char* function, winapi::DWORD* value) {
  auto it = queues.find(std::string_view(function));
  if (it == queues.end()) return false;  // a used-up queue is gone
  // The queue cannot be empty here, because the one that runs out is erased below. For a value
  // queued twice, the first call leaves 1, the second reaches 0 and removes the entry, and the
  // third finds no queue.
  ScriptedValue& front = it->second.front();
  *value = front.value;
  if (front.times != kForever && --front.times == 0) {
    it->second.pop_front();
    if (it->second.empty()) queues.erase(it);
  }
  return true;
}

Call::Call(const char* function, std::string detail)
    : world_(TheWorld()), guard_(world_.lock), function_(function) {
  if (world_.logging) world_.calls.push_back({function, std::move(detail)});
}

void Call::Detail(std::string detail) {
  // The last record belongs to this call, since the lock has kept other calls from adding theirs
  // after it.
  if (world_.logging && !world_.calls.empty()) world_.calls.back().detail = std::move(detail);
}

}  // namespace detail

using detail::TheWorld;

void Reset() {
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Only the State part is replaced; the rest of the world, such as the lock held here, stays in
  // place.
  static_cast<detail::State&>(world) = detail::State{};
  // Moving the epoch on lets Release recognise blocks that were allocated before this point.
  ++world.epoch;
}

const std::vector<CallRecord>& Calls() { return TheWorld().calls; }

std::vector<std::string> CallNames() {
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  std::vector<std::string> names;
  names.reserve(world.calls.size());
  for (const CallRecord& call : world.calls) names.push_back(call.function);
  return names;
}

int CountCalls(const char* function) {
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  int count = 0;
  for (const CallRecord& call : world.calls)
    if (call.function == function) ++count;
  return count;
}

void ClearCalls() {
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  world.calls.clear();
}

void SetCallLogging(bool on) {
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Switching off stops new records but keeps those already made.
  world.logging = on;
}

void FailNext(const char* function, winapi::DWORD lastError, int times) {
  detail::RequireKnown(function);
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  detail::Queue(world.failures, function, lastError, times);
}

void ShortCount(const char* function, winapi::DWORD count, int times) {
  // Only these two calls report how many bytes they took, so a short count for any other function
  // is a mistake in the test.
  if (function == nullptr || (std::strcmp(function, "WriteFile") != 0 && std::strcmp(function, "WritePrinter") != 0))
    detail::Misuse("ShortCount applies to WriteFile and WritePrinter only", function);
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  detail::Queue(world.shortCounts, function, count, times);
}

void SetLastErrorOnSuccess(const char* function, winapi::DWORD code, int times) {
  detail::RequireKnown(function);
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Kept in a queue apart from failures, so one function can have both scripted, each with its own
  // count.
  detail::Queue(world.successErrors, function, code, times);
}

void ReturnNullHandleFromCreateFile(int times) {
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Sets the count outright instead of queueing, so a later call replaces an earlier one, and 0
  // switches it off.
  world.nullCreateFiles = times < 0 ? kForever : times;
}

void ClearFaults() {
  detail::World& world = TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Removes what was scripted but keeps the call log, handles, jobs and live blocks; Reset is the
  // wider step. allocFaultKind may stay, as it has no effect while the countdown is 0.
  world.failures.clear();
  world.shortCounts.clear();
  world.successErrors.clear();
  world.nullCreateFiles = 0;
  world.allocFaultCountdown = 0;
  world.failAllHeap = false;
  world.failAllLocal = false;
}

}  // namespace sim

namespace winapi {

namespace {
// One value per thread, as in Win32, so reading or setting it needs no lock and other threads
// cannot disturb it. Reset does not touch it.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

}  // namespace winapi
