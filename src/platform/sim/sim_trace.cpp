// Event tracing: both kinds of provider, one test session and the events it
// captures.
//
// The session plays the event logger: EnableTrace hands the classic provider's
// control callback a buffer that names the session's logger, and TraceEvent
// accepts events only on that logger while the session runs. Events are copied
// during the call, since the caller's values live in its stack frame.
#include <cstddef>
#include <cstring>
#include <string>

#include "sim/sim_world.h"

namespace sim {
namespace detail {
namespace {

// The most data fields one classic event may carry.
constexpr std::size_t kMaxMofFields = 16;
// TraceEvent refuses a header with any flag outside this set. Of the three,
// WNODE_FLAG_USE_GUID_PTR is optional and the other two are required.
constexpr winapi::ULONG kKnownHeaderFlags =
    winapi::WNODE_FLAG_TRACED_GUID | winapi::WNODE_FLAG_USE_GUID_PTR | winapi::WNODE_FLAG_USE_MOF_PTR;

// An error status of an event-tracing call, also left as the last error.
winapi::ULONG Status(winapi::ULONG code) {
  winapi::SetLastError(code);
  return code;
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// Test side
// ---------------------------------------------------------------------------
EventProviderState EventProvider() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Returns a copy made under the lock. It describes the latest registration and outlives
  // EventUnregister, which only clears its registered flag.
  return world.lastEventProvider;
}

ClassicProviderState ClassicProvider() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  return world.lastClassicProvider;
}

winapi::TRACEHANDLE LoggerHandle() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // DisableTrace leaves the old logger value in place, so the session flag decides whether there
  // is a logger to report.
  return world.sessionActive ? world.logger : 0;
}

namespace {

// Calls the registered classic provider's control callback with the lock
// released. `prepare` runs under the lock first.
template <typename Prepare>
winapi::ULONG ControlClassic(int requestCode, winapi::ULONG* bufferSizeOut, Prepare prepare) {
  detail::World& world = detail::TheWorld();
  std::unique_lock<std::mutex> guard(world.lock);
  // Runs even when no provider is registered. DisableTrace therefore ends the session in any case,
  // while EnableTrace has to check for a provider itself.
  prepare(world);
  if (world.classicProviders.empty()) return kNoProvider;
  // Handle values only grow, so the last map entry is the newest provider. It is copied because
  // the map may change once the lock is released.
  const detail::ClassicProvider provider = world.classicProviders.rbegin()->second;
  world.controlBuffer.bufferSize = sizeof(detail::ControlBuffer);
  // This is how the logger reaches the provider: its callback passes the buffer to
  // GetTraceLoggerHandle, which reads the value back from here.
  world.controlBuffer.historicalContext = world.logger;
  void* buffer = &world.controlBuffer;
  // The callback is expected to call GetTraceLoggerHandle and its companions, each of which takes
  // this same lock through Call. The mutex is not recursive, so holding it here would deadlock.
  guard.unlock();
  winapi::ULONG bufferSize = sizeof(detail::ControlBuffer);
  const winapi::ULONG status = provider.callback(requestCode, provider.context, &bufferSize, buffer);
  // The callback gets the size by pointer and may change it; the caller sees the value it left.
  if (bufferSizeOut != nullptr) *bufferSizeOut = bufferSize;
  return status;
}

}  // namespace

winapi::ULONG EnableTrace(winapi::ULONG flags, winapi::UCHAR level) {
  return ControlClassic(winapi::WMI_ENABLE_EVENTS, nullptr, [&](detail::World& world) {
    // Without a provider the session is not started, and ControlClassic then returns kNoProvider.
    if (world.classicProviders.empty()) return;
    // Enabling a running session again changes flags and level but keeps the logger. After a
    // disable, a new value is drawn, so events sent on the old logger are refused.
    if (!world.sessionActive) world.logger = detail::NextHandleValue();
    world.sessionActive = true;
    world.sessionFlags = flags;
    world.sessionLevel = level;
  });
}

winapi::ULONG DisableTrace() {
  return ControlClassic(winapi::WMI_DISABLE_EVENTS, nullptr, [](detail::World& world) {
    // Takes effect before the callback runs. During a disable, GetTraceLoggerHandle can still read
    // the old logger from the buffer, but GetTraceEnableLevel and GetTraceEnableFlags already
    // refuse it.
    world.sessionActive = false;
    world.sessionFlags = 0;
    world.sessionLevel = 0;
  });
}

winapi::ULONG SendTraceControl(int requestCode, winapi::ULONG* bufferSize) {
  return ControlClassic(requestCode, bufferSize, [](detail::World& world) {
    // With no session running the buffer carries logger 0, for which GetTraceLoggerHandle fails.
    // With one running, the request goes out with the real logger.
    if (!world.sessionActive) world.logger = 0;
  });
}

bool SendProviderControl(winapi::ULONG controlCode, winapi::UCHAR level, winapi::ULONGLONG matchAny,
                         winapi::ULONGLONG matchAll) {
  detail::World& world = detail::TheWorld();
  std::unique_lock<std::mutex> guard(world.lock);
  if (world.eventProviders.empty()) return false;
  // Copied for use after the unlock, and again the newest registration. The callback must run
  // unlocked, since it may call back into functions that take the lock.
  const detail::EventProvider provider = world.eventProviders.rbegin()->second;
  guard.unlock();
  // EventRegister accepts a null callback. The result is then false, so true means that a callback
  // really ran.
  if (provider.callback == nullptr) return false;
  provider.callback(&provider.id, controlCode, level, matchAny, matchAll, nullptr, provider.context);
  return true;
}

bool EnableProvider(winapi::UCHAR level, winapi::ULONGLONG matchAny, winapi::ULONGLONG matchAll) {
  return SendProviderControl(winapi::EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, matchAny, matchAll);
}

bool DisableProvider() { return SendProviderControl(winapi::EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0); }

std::string TraceRecord::String(std::size_t i) const {
  // Index 0 is the field after the event number, as TraceEvent keeps the number apart. An index
  // past the end gives an empty string.
  if (i >= values.size()) return std::string();
  const std::vector<uint8_t>& bytes = values[i];
  // Stops at the first zero byte or at the end of the field, so a field without a terminator is
  // not read past its end. The bytes 'A', 'B', 0, 'C' give "AB".
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

uint32_t TraceRecord::U32(std::size_t i) const {
  if (!IsU32(i)) return kNotU32;
  const std::vector<uint8_t>& b = values[i];
  // Puts the bytes together lowest first, whatever the host's byte order or the data's alignment:
  // 78 56 34 12 gives 0x12345678.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// A live reference, read without the lock; TraceEvent and ClearTraceEvents change what it shows.
const std::vector<TraceRecord>& TraceEvents() { return detail::TheWorld().traceEvents; }

int CountTraceEvents(const winapi::GUID& guid, uint16_t number) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  int count = 0;
  for (const TraceRecord& record : world.traceEvents)
    if (record.guid == guid && record.number == number) ++count;
  return count;
}

void ClearTraceEvents() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // Only the captured events go. The session, its logger and the registered providers stay as they
  // are, so tracing carries on.
  world.traceEvents.clear();
}

winapi::ULONG EventSetInformation(winapi::REGHANDLE handle, int informationClass, void* information,
                                  winapi::ULONG informationLength) {
  detail::Call call("EventSetInformation", std::to_string(informationClass) + " " + std::to_string(informationLength));
  detail::World& world = call.world();
  winapi::DWORD code;
  if (call.Fails(&code)) return code;
  if (world.eventProviders.find(handle) == world.eventProviders.end())
    return detail::Status(winapi::ERROR_INVALID_HANDLE);
  // Only provider traits are simulated.
  if (informationClass != winapi::EventProviderSetTraits) return detail::Status(winapi::ERROR_NOT_SUPPORTED);
  if (information == nullptr && informationLength != 0) return detail::Status(winapi::ERROR_INVALID_PARAMETER);
  const auto* bytes = static_cast<const uint8_t*>(information);
  // Traits are recorded for the latest provider only. The call also succeeds for an older one that
  // is still registered, but leaves no record.
  if (world.lastEventProvider.handle == handle) {
    // Replaces earlier traits instead of adding to them. Null with length 0 is an empty range and
    // clears them.
    world.lastEventProvider.traits.assign(bytes, bytes + informationLength);
    world.lastEventProvider.traitsCalls += 1;
  }
  call.Succeeded();
  return winapi::ERROR_SUCCESS;
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Driver side
// ---------------------------------------------------------------------------
namespace winapi {

using sim::detail::Call;
using sim::detail::Status;
using sim::detail::World;

ULONG EventRegister(const GUID* providerId, PENABLECALLBACK enableCallback, void* callbackContext,
                    REGHANDLE* handle) {
  Call call("EventRegister", "");
  World& world = call.world();
  // The handle pointer is checked before it is zeroed on the next line. A scripted failure then
  // leaves the caller with 0, which EventUnregister accepts.
  if (providerId == nullptr || handle == nullptr) return Status(ERROR_INVALID_PARAMETER);
  *handle = 0;
  DWORD code;
  if (call.Fails(&code)) return code;
  const REGHANDLE value = sim::detail::NextHandleValue();
  // The callback is stored, not called: registering does not announce a session, and the provider
  // hears nothing until a test sends a control code.
  world.eventProviders[value] = sim::detail::EventProvider{*providerId, enableCallback, callbackContext};
  // Starts from a fresh state, so traits and counts of an earlier provider do not carry over to
  // this one.
  world.lastEventProvider = sim::EventProviderState{};
  world.lastEventProvider.registered = true;
  world.lastEventProvider.id = *providerId;
  world.lastEventProvider.handle = value;
  *handle = value;
  call.Succeeded();
  return ERROR_SUCCESS;
}

ULONG EventUnregister(REGHANDLE handle) {
  Call call("EventUnregister", "");
  World& world = call.world();
  DWORD code;
  if (call.Fails(&code)) return code;
  // A zero handle, as left by a failed EventRegister, is accepted without effect. Any other
  // unknown value, including one already unregistered, is an error.
  if (handle == 0) return ERROR_SUCCESS;
  if (world.eventProviders.erase(handle) == 0) return Status(ERROR_INVALID_HANDLE);
  // An older provider may unregister after a newer one has registered; the comparison keeps it
  // from marking the newer one as gone.
  if (world.lastEventProvider.handle == handle) world.lastEventProvider.registered = false;
  call.Succeeded();
  return ERROR_SUCCESS;
}

ULONG RegisterTraceGuidsA(WMIDPREQUEST requestCallback, void* requestContext, const GUID* controlGuid,
                          ULONG guidCount, TRACE_GUID_REGISTRATION* guidRegistrations, LPCSTR mofImagePath,
                          LPCSTR mofResourceName, TRACEHANDLE* registrationHandle) {
  Call call("RegisterTraceGuidsA", std::to_string(guidCount));
  World& world = call.world();
  if (requestCallback == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
      (guidCount != 0 && guidRegistrations == nullptr))
    return Status(ERROR_INVALID_PARAMETER);
  // All entries are checked before anything is written, so a bad one leaves both the caller's
  // array and the world unchanged.
  for (ULONG i = 0; i < guidCount; ++i)
    if (guidRegistrations[i].Guid == nullptr) return Status(ERROR_INVALID_PARAMETER);
  *registrationHandle = 0;
  DWORD code;
  if (call.Fails(&code)) return code;
  const TRACEHANDLE value = sim::detail::NextHandleValue();
  // Callback and context are kept together, and ControlClassic passes the context back with each
  // request.
  world.classicProviders[value] = sim::detail::ClassicProvider{requestCallback, requestContext};
  sim::ClassicProviderState& state = world.lastClassicProvider;
  state = sim::ClassicProviderState{};
  state.registered = true;
  state.controlGuid = *controlGuid;
  state.handle = value;
  state.context = requestContext;
  // Records only whether either name was given, not the names themselves.
  state.mofNamesGiven = mofImagePath != nullptr || mofResourceName != nullptr;
  for (ULONG i = 0; i < guidCount; ++i) {
    state.traceGuids.push_back(*guidRegistrations[i].Guid);
    // Each trace class gets a handle value of its own, written into the caller's array. It is not
    // kept here, since TraceEvent identifies events by GUID.
    guidRegistrations[i].RegHandle = reinterpret_cast<HANDLE>(sim::detail::NextHandleValue());
  }
  *registrationHandle = value;
  call.Succeeded();
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  Call call("UnregisterTraceGuids", "");
  World& world = call.world();
  DWORD code;
  if (call.Fails(&code)) return code;
  // Zero is not special here, unlike in EventUnregister: any value that is not registered gives
  // ERROR_INVALID_PARAMETER. A running session is left alone.
  if (world.classicProviders.erase(registrationHandle) == 0) return Status(ERROR_INVALID_PARAMETER);
  if (world.lastClassicProvider.handle == registrationHandle) world.lastClassicProvider.registered = false;
  call.Succeeded();
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
  Call call("GetTraceLoggerHandle", "");
  World& world = call.world();
  // All bits set marks failure, so callers must compare with this value and not with 0.
  const TRACEHANDLE invalid = ~TRACEHANDLE{0};
  DWORD code;
  if (call.Fails(&code)) return invalid;
  // The buffer is recognised by address, so a callback has to pass on the very pointer it was
  // given; a copy of the contents is refused. A logger of 0 means that no session is behind the
  // request.
  if (buffer != &world.controlBuffer || world.controlBuffer.historicalContext == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  call.Succeeded();
  return world.controlBuffer.historicalContext;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE logger) {
  Call call("GetTraceEnableLevel", "");
  World& world = call.world();
  DWORD code;
  if (call.Fails(&code)) return 0;
  // Failure returns 0, which may also be the level the session was enabled with; the error code
  // tells the two apart. A logger from an ended session is refused.
  if (!world.sessionActive || logger != world.logger) return call.Refuse(ERROR_INVALID_HANDLE, UCHAR{0});
  call.Succeeded();
  return world.sessionLevel;
}

ULONG GetTraceEnableFlags(TRACEHANDLE logger) {
  Call call("GetTraceEnableFlags", "");
  World& world = call.world();
  DWORD code;
  if (call.Fails(&code)) return 0;
  // As with the level, 0 may be a real set of flags, so the result alone does not show a failure.
  if (!world.sessionActive || logger != world.logger) return call.Refuse(ERROR_INVALID_HANDLE, ULONG{0});
  call.Succeeded();
  return world.sessionFlags;
}

ULONG TraceEvent(TRACEHANDLE logger, EVENT_TRACE_HEADER* header) {
  Call call("TraceEvent");
  World& world = call.world();
  if (header == nullptr) return Status(ERROR_INVALID_PARAMETER);
  EVENT_TRACE_HEADER copy;
  // Works on a copy of the fixed header. It is read whole before its Size field is checked, so the
  // caller must supply at least a full header.
  std::memcpy(&copy, header, sizeof copy);
  if (!world.sessionActive || logger != world.logger) return Status(ERROR_INVALID_HANDLE);
  // Data inline after the header is not simulated: the fields go by reference.
  if ((copy.Flags & ~sim::detail::kKnownHeaderFlags) != 0 || (copy.Flags & WNODE_FLAG_TRACED_GUID) == 0 ||
      (copy.Flags & WNODE_FLAG_USE_MOF_PTR) == 0)
    return Status(ERROR_INVALID_PARAMETER);
  // The first test keeps the subtraction from wrapping around, and the second accepts whole fields
  // only. A header followed by three MOF_FIELD entries gives a field count of 3.
  if (copy.Size < sizeof(EVENT_TRACE_HEADER) || (copy.Size - sizeof(EVENT_TRACE_HEADER)) % sizeof(MOF_FIELD) != 0)
    return Status(ERROR_INVALID_PARAMETER);
  const std::size_t fieldCount = (copy.Size - sizeof(EVENT_TRACE_HEADER)) / sizeof(MOF_FIELD);
  // Has to come before the loop below, which fills a fixed array of this many entries.
  if (fieldCount > sim::detail::kMaxMofFields) return Status(ERROR_INVALID_PARAMETER);
  const auto* fieldBytes = reinterpret_cast<const uint8_t*>(header) + sizeof(EVENT_TRACE_HEADER);
  MOF_FIELD fields[sim::detail::kMaxMofFields];
  for (std::size_t i = 0; i < fieldCount; ++i) {
    std::memcpy(&fields[i], fieldBytes + i * sizeof(MOF_FIELD), sizeof(MOF_FIELD));
    // An empty field may have a null pointer; one with a length may not, as its data is copied
    // later.
    if (fields[i].Length != 0 && fields[i].DataPtr == 0) return Status(ERROR_INVALID_PARAMETER);
  }
  GUID guid;
  // The GUID is either pointed to or stored in the header itself. In the second case its bytes
  // start where GuidPtr lies, since the two share that space.
  if ((copy.Flags & WNODE_FLAG_USE_GUID_PTR) != 0) {
    if (copy.GuidPtr == 0) return Status(ERROR_INVALID_PARAMETER);
    std::memcpy(&guid, reinterpret_cast<const void*>(static_cast<uintptr_t>(copy.GuidPtr)), sizeof guid);
  } else {
    std::memcpy(&guid, reinterpret_cast<const uint8_t*>(header) + offsetof(EVENT_TRACE_HEADER, GuidPtr), sizeof guid);
  }
  uint16_t number = 0;
  // The first field carries the event number. If it is absent or shorter than two bytes, the
  // number stays 0 and the event is still accepted.
  if (fieldCount > 0 && fields[0].Length >= sizeof number)
    std::memcpy(&number, reinterpret_cast<const void*>(static_cast<uintptr_t>(fields[0].DataPtr)), sizeof number);
  // The number is known only now, so the log entry made at the start gets its detail here. Calls
  // refused earlier are logged without one.
  call.Detail(std::to_string(number));
  DWORD code;
  // Comes after all checks, so a scripted failure hits only a well-formed event. The call is
  // logged with its number, but no event is captured.
  if (call.Fails(&code)) return code;

  sim::TraceRecord record;
  record.guid = guid;
  record.number = number;
  record.header = copy;
  record.fieldCount = fieldCount;
  // Starts at 1 because field 0 is already held as the number. An event with three fields has
  // fieldCount 3 but two values, and field 1 becomes values[0].
  for (std::size_t i = 1; i < fieldCount; ++i) {
    const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(fields[i].DataPtr));
    // An empty field still adds an empty value, so the indexes of the fields after it do not
    // shift.
    record.values.emplace_back(data, data + fields[i].Length);
  }
  world.traceEvents.push_back(std::move(record));
  call.Succeeded();
  return ERROR_SUCCESS;
}

}  // namespace winapi
