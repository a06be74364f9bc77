// The trace facility, shared by every source group.
//
// A trace point reads:
//
//   PRNFWD_TRACE(kInfo, 9, DriverMsg::kOpenCpmAllowed, "DriverOpen", allowed);
//
// The first value is the operation's name (a NUL-terminated string); the values
// after it are 32-bit numbers or NUL-terminated strings. The message enum picks
// the group's message GUID; its number is the enum's value. Formats for the
// readable trace output live beside each group's enum (see trace_messages.h).
//
// A disabled trace point costs one test (TraceEnabled) and builds nothing; the
// code that builds and sends an event is kept out of line, off the hot path.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "winapi.h"

namespace prnfwd::trace {

// Event classes: flag bits of the classic provider.
inline constexpr uint32_t kError = 0x1;      // ZTL_ERROR
inline constexpr uint32_t kInfo = 0x2;       // ZTL_INFO
inline constexpr uint32_t kEntryExit = 0x8;  // ZTL_ENTRYEXIT

// The classic provider's enable state, written by the control callback (which
// may run on a thread of the tracing system) and read by every trace point.
struct TraceControlBlock {
  std::atomic<uint64_t> loggerHandle{0};
  std::atomic<uint32_t> enableFlags{0};
  std::atomic<uint8_t> enableLevel{0};
  uint64_t registrationHandle = 0;
};

// Set while the classic provider is registered, null otherwise.
extern std::atomic<TraceControlBlock*> g_traceControl;

// The trace point test's inputs in one word: 0 while the classic provider is
// not registered or no logger enables it, else the enable flags in the low 32
// bits and the enable level above them. Every writer of g_traceControl or of
// the control block's enable state sets it again, so that a disabled trace
// point costs one load and one test.
extern std::atomic<uint64_t> g_traceGate;

// The classic provider's name and its flag names in bit order from bit 0, each
// name after a space, as trace tools show them.
inline constexpr char kClassicProviderName[] = "RvpClient_DriversVd_Prnfwd";
inline constexpr char16_t kClassicFlagNames[] =
    u" ZTL_ERROR ZTL_INFO ZTL_PRIVATE ZTL_ENTRYEXIT ZTL_PROFILE ZTL_UNITTEST"
    u" ZTL_WARNING ZTL_FAILURE ZTL_STARTEND ZTL_LOADUNLOAD ZTL_NOISE ZTL_METRICS";

// The self-describing provider ("AoLog_QelCommon"): registered beside the
// classic one, it never writes an event. Its enable callback keeps what the
// last session asked for.
inline constexpr char kSelfDescribingProviderName[] = "AoLog_QelCommon";
struct ProviderState {
  std::atomic<uint32_t> levelPlusOne{0};  // 0 while disabled; 256 for level 0
  std::atomic<uint64_t> matchAnyKeyword{0};
  std::atomic<uint64_t> matchAllKeyword{0};
  winapi::REGHANDLE registrationHandle = 0;
};
extern ProviderState g_providerState;

// The trace point test: the control block is set, a logger is attached, the
// flag is enabled and the level is enabled (read from g_traceGate).
inline bool TraceEnabled(uint32_t flag, uint8_t level) {
  const uint64_t gate = g_traceGate.load(std::memory_order_relaxed);
  return __builtin_expect((gate & flag) != 0, 0) && (gate >> 32) >= level;
}

// True when a trace session may want some event: the gate is open at all. A
// hot path with several trace points tests this once and runs one of two
// instances of itself, the one without trace points when it is false (see
// PRNFWD_TRACE_IF). Named through PRNFWD_TRACE_ANY at the call site.
inline bool TraceAnyEnabled() { return __builtin_expect(g_traceGate.load(std::memory_order_relaxed) != 0, 0); }

// Registers both providers, once per load of the library.
void TraceRegister();
// Unregisters both; harmless when nothing is registered.
void TraceUnregister();
// For tests only: forgets that registration happened (the once-per-load guard),
// detaches and zeroes the control block and zeroes the provider state, without
// calling the platform. Unregister first when something is registered.
void ResetTraceStateForTesting();

// One value of an event: its address and its length in bytes.
struct TraceValue {
  const void* address;
  std::size_t length;
};

// Sends one classic event. `values` is a list of (address, length) pairs ended
// by a null address. Returns the TraceEvent status; STATUS_UNSUCCESSFUL (and
// nothing sent) when the values add up to more than 65536 bytes; STATUS_NO_MEMORY
// when packing more than 8 values cannot allocate.
winapi::ULONG SendTraceMessage(winapi::TRACEHANDLE logger, const winapi::GUID* messageGuid,
                               uint16_t number, const TraceValue* values);

// The classic provider's control callback and the self-describing provider's
// enable callback (exposed for the tests).
winapi::ULONG TraceControlCallback(int requestCode, void* context, winapi::ULONG* bufferSize,
                                   void* buffer);
void ProviderEnableCallback(const winapi::GUID* sourceId, winapi::ULONG isEnabled, winapi::UCHAR level,
                            winapi::ULONGLONG matchAnyKeyword, winapi::ULONGLONG matchAllKeyword,
                            void* filterData, void* callbackContext);

// --- Building an event from a trace point -----------------------------------

// Message GUID of a group's message enum; specialised in trace_messages.h.
template <typename Msg>
struct MessageGroup;

namespace detail {
// Numbers travel as 32-bit values, strings as NUL-terminated text.
inline const char* Widen(const char* s) { return s; }
inline const char* Widen(char* s) { return s; }
template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
inline uint32_t Widen(T v) { return static_cast<uint32_t>(v); }

inline TraceValue Value(const uint32_t& v) { return {&v, sizeof v}; }
inline TraceValue Value(const char* const& s) { return {s, std::strlen(s) + 1}; }

template <typename Msg, typename... Values>
void Send(Msg msg, Values... values) {
  TraceControlBlock* block = g_traceControl.load(std::memory_order_relaxed);
  if (block == nullptr) return;
  const TraceValue list[] = {Value(values)..., {nullptr, 0}};
  SendTraceMessage(block->loggerHandle.load(std::memory_order_relaxed), &MessageGroup<Msg>::kGuid,
                   static_cast<uint16_t>(msg), list);
}

template <typename Msg, typename... Args>
[[gnu::cold, gnu::noinline]] void EmitValues(Msg msg, const Args&... args) {
  Send(msg, Widen(args)...);
}
}  // namespace detail

}  // namespace prnfwd::trace

// PRNFWD_TRACE(flag, level, msg, values...): one trace point. `flag` is kError,
// kInfo or kEntryExit; the values (the operation's name first, at nearly every
// point) are evaluated only when the point is enabled.
#define PRNFWD_TRACE(flag, level, msg, ...)                                        \
  do {                                                                             \
    if (::prnfwd::trace::TraceEnabled(::prnfwd::trace::flag, (level)))             \
      ::prnfwd::trace::detail::EmitValues((msg), __VA_ARGS__);                     \
  } while (0)

// PRNFWD_TRACE_ANY(): one test for a whole path, TraceAnyEnabled().
#define PRNFWD_TRACE_ANY() ::prnfwd::trace::TraceAnyEnabled()

// PRNFWD_TRACE_IF(traced, flag, level, msg, values...): a trace point of a path
// built twice, once with and once without its trace points, where `traced` is
// the instance's compile-time choice:
//
//   template <bool kTraced> void Store(...) { PRNFWD_TRACE_IF(kTraced, kInfo, 11, ...); }
//   PRNFWD_TRACE_ANY() ? Store<true>(...) : Store<false>(...);
//
// In the instance without, the point is gone, test and all.
#define PRNFWD_TRACE_IF(traced, flag, level, msg, ...)      \
  do {                                                      \
    if constexpr (traced) PRNFWD_TRACE(flag, level, msg, __VA_ARGS__); \
  } while (0)
