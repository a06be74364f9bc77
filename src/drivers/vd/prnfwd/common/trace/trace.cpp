// The trace facility: registration of the two providers, the enable state a
// logger sets through the control callback, and the sending of one event.
//
// The driver makes no threads; the control callback may still run on a thread
// of the tracing system, so the fields it writes are atomics that trace points
// read without a lock. The once-per-load guard is the only read-modify-write.
#include "trace/trace.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "trace/trace_messages.h"

namespace prnfwd::trace {

std::atomic<TraceControlBlock*> g_traceControl{nullptr};
std::atomic<uint64_t> g_traceGate{0};
ProviderState g_providerState;

namespace {

// {5f0c6a21-8d3e-4b7a-9c41-2e6b1d7a0100}: the classic provider's control GUID.
constexpr winapi::GUID kControlGuid = {0x5f0c6a21, 0x8d3e, 0x4b7a, {0x9c, 0x41, 0x2e, 0x6b, 0x1d, 0x7a, 0x01, 0x00}};
// {5f0c6a21-8d3e-4b7a-9c41-2e6b1d7a0101}: its one trace class.
constexpr winapi::GUID kTraceClassGuid = {0x5f0c6a21, 0x8d3e, 0x4b7a, {0x9c, 0x41, 0x2e, 0x6b, 0x1d, 0x7a, 0x01, 0x01}};
// {5f0c6a21-8d3e-4b7a-9c41-2e6b1d7a0200}: the self-describing provider.
constexpr winapi::GUID kProviderGuid = {0x5f0c6a21, 0x8d3e, 0x4b7a, {0x9c, 0x41, 0x2e, 0x6b, 0x1d, 0x7a, 0x02, 0x00}};

// Provider traits: a 16-bit little-endian total size, then the NUL-terminated
// provider name.
constexpr std::size_t kTraitsSize = 2 + sizeof(kSelfDescribingProviderName);
static_assert(kTraitsSize == 18);
struct ProviderTraits {
  uint8_t bytes[kTraitsSize];
};
constexpr ProviderTraits MakeProviderTraits() {
  ProviderTraits traits{};
  traits.bytes[0] = static_cast<uint8_t>(kTraitsSize & 0xFF);  /* total size (2 bytes) */
  traits.bytes[1] = static_cast<uint8_t>(kTraitsSize >> 8);
  for (std::size_t i = 0; i < sizeof(kSelfDescribingProviderName); ++i)  /* name with its NUL */
    traits.bytes[2 + i] = static_cast<uint8_t>(kSelfDescribingProviderName[i]);
  return traits;
}
constexpr ProviderTraits kProviderTraits = MakeProviderTraits();

// Modules that may export EventSetInformation, in the order they are tried.
// Only a module already in the process is used; nothing is loaded for it.
constexpr const char16_t* kEventSetInformationModules[] = {
    u"api-ms-win-eventing-provider-l1-1-0.dll",
    u"advapi32.dll",
};

// Set by the first TraceRegister of this load of the library, never cleared.
std::atomic<uint32_t> g_registrationGuard{0};

TraceControlBlock g_controlBlock;

// Events carry the message number and then at most 8 values by address; more
// values travel packed into one buffer.
constexpr std::size_t kMaxUnpackedValues = 8;
constexpr std::size_t kMaxValueBytes = 65536;
constexpr winapi::UCHAR kEventType = 0xFF;
constexpr winapi::ULONG kEventFlags =
    winapi::WNODE_FLAG_TRACED_GUID | winapi::WNODE_FLAG_USE_GUID_PTR | winapi::WNODE_FLAG_USE_MOF_PTR;
static_assert(kEventFlags == 0x001A0000u);

struct ClassicEvent {
  winapi::EVENT_TRACE_HEADER header;
  winapi::MOF_FIELD fields[1 + kMaxUnpackedValues];
};
static_assert(offsetof(ClassicEvent, fields) == sizeof(winapi::EVENT_TRACE_HEADER),
              "the data fields follow the header directly");

// The Linux trace output decodes events through LookupMessageFormat. Keeping
// a reference here puts the message tables into every static link that has the
// facility, whatever order the archives come in.
[[gnu::used]] constexpr MessageFormat (*kMessageFormatLookup)(const winapi::GUID&, uint16_t) =
    &LookupMessageFormat;

void SetProviderTraits(winapi::REGHANDLE handle) {
  for (const char16_t* name : kEventSetInformationModules) {
    winapi::HMODULE module = nullptr;
    if (!winapi::GetModuleHandleExW(winapi::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module) ||
        module == nullptr)
      continue;
    winapi::FARPROC proc = winapi::GetProcAddress(module, "EventSetInformation");
    if (proc == nullptr) return;
    auto setInformation = reinterpret_cast<winapi::EventSetInformationFn>(proc);
    ProviderTraits traits = kProviderTraits;
    setInformation(handle, winapi::EventProviderSetTraits, traits.bytes, static_cast<winapi::ULONG>(sizeof traits.bytes));
    return;
  }
}

void ZeroControlBlock(TraceControlBlock& block) {
  block.loggerHandle.store(0, std::memory_order_relaxed);
  block.enableFlags.store(0, std::memory_order_relaxed);
  block.enableLevel.store(0, std::memory_order_relaxed);
  block.registrationHandle = 0;
}

// Sets g_traceGate from g_traceControl and the block it points at.
void RefreshTraceGate() {
  const TraceControlBlock* block = g_traceControl.load(std::memory_order_acquire);
  uint64_t gate = 0;
  if (block != nullptr && block->loggerHandle.load(std::memory_order_relaxed) != 0) {
    gate = block->enableFlags.load(std::memory_order_relaxed) |
           static_cast<uint64_t>(block->enableLevel.load(std::memory_order_relaxed)) << 32;
  }
  g_traceGate.store(gate, std::memory_order_relaxed);
}

winapi::MOF_FIELD Field(const void* address, std::size_t length) {
  winapi::MOF_FIELD field{};
  field.DataPtr = static_cast<winapi::ULONG64>(reinterpret_cast<uintptr_t>(address));
  field.Length = static_cast<winapi::ULONG>(length);
  return field;
}

}  // namespace

void TraceRegister() {
  uint32_t expected = 0;
  if (!g_registrationGuard.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;

  // The self-describing provider.
  winapi::REGHANDLE providerHandle = 0;
  if (winapi::EventRegister(&kProviderGuid, ProviderEnableCallback, &g_providerState, &providerHandle) ==
      winapi::ERROR_SUCCESS) {
    g_providerState.registrationHandle = providerHandle;
    SetProviderTraits(providerHandle);
  }

  // The classic provider and its one trace class.
  auto* registration = static_cast<winapi::TRACE_GUID_REGISTRATION*>(
      winapi::LocalAlloc(winapi::LPTR, sizeof(winapi::TRACE_GUID_REGISTRATION)));
  if (registration == nullptr) return;
  registration->Guid = &kTraceClassGuid;
  registration->RegHandle = nullptr;
  // The block is published before registering: a logger may enable the
  // provider from inside RegisterTraceGuidsA.
  ZeroControlBlock(g_controlBlock);
  g_traceControl.store(&g_controlBlock, std::memory_order_release);
  RefreshTraceGate();
  (void)winapi::RegisterTraceGuidsA(TraceControlCallback, nullptr, &kControlGuid, 1, registration, nullptr,
                                    nullptr, &g_controlBlock.registrationHandle);
  winapi::LocalFree(registration);
}

void TraceUnregister() {
  const winapi::REGHANDLE providerHandle = g_providerState.registrationHandle;
  g_providerState.registrationHandle = 0;
  g_providerState.levelPlusOne.store(0, std::memory_order_relaxed);
  winapi::EventUnregister(providerHandle);

  TraceControlBlock* block = g_traceControl.exchange(nullptr, std::memory_order_acq_rel);
  RefreshTraceGate();
  if (block != nullptr) winapi::UnregisterTraceGuids(block->registrationHandle);
}

void ResetTraceStateForTesting() {
  g_registrationGuard.store(0, std::memory_order_relaxed);
  g_traceControl.store(nullptr, std::memory_order_relaxed);
  ZeroControlBlock(g_controlBlock);
  RefreshTraceGate();
  g_providerState.levelPlusOne.store(0, std::memory_order_relaxed);
  g_providerState.matchAnyKeyword.store(0, std::memory_order_relaxed);
  g_providerState.matchAllKeyword.store(0, std::memory_order_relaxed);
  g_providerState.registrationHandle = 0;
}

winapi::ULONG TraceControlCallback(int requestCode, void* /*context*/, winapi::ULONG* bufferSize, void* buffer) {
  if (bufferSize != nullptr) *bufferSize = 0;
  TraceControlBlock* block = g_traceControl.load(std::memory_order_acquire);
  switch (requestCode) {
    case winapi::WMI_ENABLE_EVENTS:
      if (block != nullptr) {
        const winapi::TRACEHANDLE logger = winapi::GetTraceLoggerHandle(buffer);
        block->loggerHandle.store(logger, std::memory_order_relaxed);
        block->enableLevel.store(winapi::GetTraceEnableLevel(logger), std::memory_order_relaxed);
        block->enableFlags.store(winapi::GetTraceEnableFlags(logger), std::memory_order_relaxed);
        RefreshTraceGate();
      }
      return winapi::ERROR_SUCCESS;
    case winapi::WMI_DISABLE_EVENTS:
      if (block != nullptr) {
        block->loggerHandle.store(0, std::memory_order_relaxed);
        block->enableFlags.store(0, std::memory_order_relaxed);
        block->enableLevel.store(0, std::memory_order_relaxed);
        RefreshTraceGate();
      }
      return winapi::ERROR_SUCCESS;
    default:
      return winapi::ERROR_INVALID_PARAMETER;
  }
}

void ProviderEnableCallback(const winapi::GUID* /*sourceId*/, winapi::ULONG isEnabled, winapi::UCHAR level,
                            winapi::ULONGLONG matchAnyKeyword, winapi::ULONGLONG matchAllKeyword,
                            void* /*filterData*/, void* callbackContext) {
  auto* state = static_cast<ProviderState*>(callbackContext);
  if (state == nullptr) return;
  switch (isEnabled) {
    case winapi::EVENT_CONTROL_CODE_DISABLE_PROVIDER:
      state->levelPlusOne.store(0, std::memory_order_relaxed);
      break;
    case winapi::EVENT_CONTROL_CODE_ENABLE_PROVIDER:
      // Level 0 asks for every level.
      state->levelPlusOne.store(level == 0 ? 256u : static_cast<uint32_t>(level) + 1u, std::memory_order_relaxed);
      state->matchAnyKeyword.store(matchAnyKeyword, std::memory_order_relaxed);
      state->matchAllKeyword.store(matchAllKeyword, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

winapi::ULONG SendTraceMessage(winapi::TRACEHANDLE logger, const winapi::GUID* messageGuid, uint16_t number,
                               const TraceValue* values) {
  std::size_t count = 0;
  std::size_t total = 0;
  for (const TraceValue* v = values; v != nullptr && v->address != nullptr; ++v) {
    // Stop as soon as the limit is passed, before the sum could wrap.
    if (v->length > kMaxValueBytes - total) return winapi::STATUS_UNSUCCESSFUL;
    total += v->length;
    ++count;
  }

  ClassicEvent event{};
  std::size_t fieldCount = 0;
  event.fields[fieldCount++] = Field(&number, sizeof number);
  void* packed = nullptr;
  if (count <= kMaxUnpackedValues) {
    for (std::size_t i = 0; i < count; ++i) event.fields[fieldCount++] = Field(values[i].address, values[i].length);
  } else {
    packed = winapi::LocalAlloc(winapi::LMEM_FIXED, total);
    if (packed == nullptr) return winapi::STATUS_NO_MEMORY;
    auto* out = static_cast<uint8_t*>(packed);
    for (std::size_t i = 0; i < count; ++i) {
      if (values[i].length != 0) std::memcpy(out, values[i].address, values[i].length);
      out += values[i].length;
    }
    event.fields[fieldCount++] = Field(packed, total);
  }

  event.header.Size = static_cast<winapi::USHORT>(sizeof(winapi::EVENT_TRACE_HEADER) +
                                                  fieldCount * sizeof(winapi::MOF_FIELD));
  event.header.Type = kEventType;
  event.header.HistoricalContext = logger;
  event.header.GuidPtr = static_cast<winapi::ULONG64>(reinterpret_cast<uintptr_t>(messageGuid));
  event.header.Flags = kEventFlags;
  const winapi::ULONG status = winapi::TraceEvent(logger, &event.header);
  if (packed != nullptr) winapi::LocalFree(packed);
  return status;
}

}  // namespace prnfwd::trace
