// The simulated world behind sim.h, shared by the simulated backend's sources.
//
// Every winapi function of this backend takes the world's lock for the whole
// call (through Enter), records itself, consults the scripted faults and works
// on the world. The lock is never held while the driver's callbacks run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/sim.h"

namespace sim::detail {

// Error codes the simulated Windows calls give that winapi.h does not name.
inline constexpr winapi::DWORD kErrorInvalidLevel = 124;
inline constexpr winapi::DWORD kErrorInvalidDatatype = 1804;
inline constexpr winapi::DWORD kErrorInvalidPrinterState = 1906;
inline constexpr winapi::DWORD kErrorResourceNameNotFound = 1814;

// The ASCII-lowercase form of a name, the key names are matched by.
std::string Fold(const char* name);
std::string Fold(const std::string& name);
// "(null)" for a null name, else the name.
std::string Shown(const char* name);

struct ScriptedValue {
  winapi::DWORD value;
  int times;  // kForever or a positive count
};
// Per function name, in the order the test queued them; a name whose queue is
// used up is removed, so that a world with nothing left scripted is empty.
using FaultQueues = std::map<std::string, std::deque<ScriptedValue>, std::less<>>;

struct Block {
  AllocKind kind;
  std::size_t bytes;
  unsigned epoch;  // the Reset generation it was allocated in
};

enum class HandleKind { kDevice, kPrinter };
struct Device {
  std::string name;
  std::vector<uint8_t> data;
  bool open = false;
  bool keepData = true;
  uint64_t accepted = 0;  // every byte accepted, kept or not
};

struct HandleObject {
  HandleKind kind;
  std::string name;           // device key (folded) or printer display name
  winapi::DWORD access = 0;   // devices: the access asked for
  long jobIndex = -1;         // printers: index in jobs of the started document, -1 when none
  // Devices: the device itself. Devices are never removed but by Reset, which
  // forgets every handle with them.
  Device* device = nullptr;
};

struct Printer {
  std::string name;
  std::string ports;
  std::string comment;
};

struct Module {
  std::string name;
  winapi::HMODULE handle = nullptr;
  std::vector<std::pair<std::string, winapi::FARPROC>> exports;
  bool loadable = false;   // AddModule: LoadLibraryA may load it
  bool preloaded = false;  // SetModuleLoaded: present without LoadLibraryA
  int loadCount = 0;
  bool Present() const { return preloaded || loadCount > 0; }
};

struct EventProvider {
  winapi::GUID id;
  winapi::PENABLECALLBACK callback;
  void* context;
};

struct ClassicProvider {
  winapi::WMIDPREQUEST callback;
  void* context;
};

// The buffer the control callback receives: laid out like the system's 48-byte
// node header, whose HistoricalContext field carries the logger handle.
struct ControlBuffer {
  winapi::ULONG bufferSize;
  winapi::ULONG providerId;
  winapi::ULONG64 historicalContext;
  uint8_t rest[32];
};
static_assert(sizeof(ControlBuffer) == 48);

// Everything Reset returns to its initial value.
struct State {
  bool logging = true;
  std::vector<CallRecord> calls;

  FaultQueues failures;
  FaultQueues shortCounts;
  FaultQueues successErrors;
  int nullCreateFiles = 0;

  // Allocation faults.
  int allocFaultCountdown = 0;  // 0: none pending
  AllocKind allocFaultKind = AllocKind::kAny;
  bool failAllHeap = false;
  bool failAllLocal = false;
  int heapAllocs = 0;
  int localAllocs = 0;
  std::size_t liveHeap = 0;   // live blocks of the current epoch
  std::size_t liveLocal = 0;

  // Ordered: a handful of open handles is found in a few compares, where a
  // hash table would divide by its bucket count on every call.
  std::map<uintptr_t, HandleObject> handles;
  std::map<std::string, Device> devices;  // by folded name
  std::vector<Printer> printers;
  std::vector<Job> jobs;
  std::map<std::pair<std::string, std::string>, std::string> profile;  // folded section, key
  std::map<std::string, std::string> connections;                      // by folded local name

  std::vector<Module> modules;
  std::map<std::pair<winapi::HMODULE, winapi::UINT>, std::string> strings;

  std::map<winapi::REGHANDLE, EventProvider> eventProviders;
  EventProviderState lastEventProvider;
  std::map<winapi::TRACEHANDLE, ClassicProvider> classicProviders;
  ClassicProviderState lastClassicProvider;
  bool sessionActive = false;
  winapi::TRACEHANDLE logger = 0;
  winapi::ULONG sessionFlags = 0;
  winapi::UCHAR sessionLevel = 0;
  ControlBuffer controlBuffer{};
  std::vector<TraceRecord> traceEvents;
};

struct World : State {
  std::mutex lock;
  // Every live block, whatever its epoch: a block the driver keeps across a
  // Reset is still its own to free, but no longer counts as live.
  std::unordered_map<void*, Block> blocks;
  unsigned epoch = 0;
};

World& TheWorld();

// A fresh value for a handle, logger or registration; never reused in a run.
uintptr_t NextHandleValue();

// The open object of `kind` behind `handle`, or null.
HandleObject* FindHandle(World& world, winapi::HANDLE handle, HandleKind kind);

// Pops one use of the first entry queued for `function`; true when there was one.
bool TakeQueued(FaultQueues& queues, const char* function, winapi::DWORD* value);
// The same, where nothing scripted at all (every call of a benchmark's sink)
// costs one test.
inline bool TakeScripted(FaultQueues& queues, const char* function, winapi::DWORD* value) {
  return !queues.empty() && TakeQueued(queues, function, value);
}

// Takes the world's lock for one winapi call and records the call.
class Call {
 public:
  Call(const char* function, std::string detail);
  // Records the call with its detail still to come (see Detail), for details
  // that need the world.
  explicit Call(const char* function) : Call(function, std::string()) {}
  void Detail(std::string detail);
  World& world() { return world_; }
  const char* function() const { return function_; }

  // True when a scripted failure of this function is due; its error code goes
  // to *code and the thread's last-error code.
  bool Fails(winapi::DWORD* code) {
    if (!TakeScripted(world_.failures, function_, code)) return false;
    winapi::SetLastError(*code);
    return true;
  }
  // The scripted short count due for this successful call, if any.
  bool ShortCount(winapi::DWORD* count) { return TakeScripted(world_.shortCounts, function_, count); }
  // Applies a due SetLastErrorOnSuccess; call on every success path.
  void Succeeded() {
    winapi::DWORD code;
    if (TakeScripted(world_.successErrors, function_, &code)) winapi::SetLastError(code);
  }
  // Fails with `code` as the last error; returns `result` for chaining.
  template <typename T>
  T Refuse(winapi::DWORD code, T result) {
    winapi::SetLastError(code);
    return result;
  }

 private:
  World& world_;
  std::unique_lock<std::mutex> guard_;
  const char* function_;
};

}  // namespace sim::detail
