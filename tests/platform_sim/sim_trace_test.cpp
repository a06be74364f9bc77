// Event tracing: provider registration, the test session and event capture.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

using namespace winapi;

// Checks both kinds of simulated event provider, the classic one with a control callback and the
// self-describing one with an enable callback. A test registers a provider, then plays the session
// through EnableTrace or EnableProvider, and the callback stores what it was told for the test to
// compare. Classic events are then sent with the session's logger handle and read back from the
// simulator's records. Registration has to come first, since enabling finds no provider without
// it. These GUIDs differ in their first field, so mixing them up would show.
constexpr GUID kControl = {0x1111, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kClass = {0x2222, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kMessages = {0x3333, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kProvider = {0x4444, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

// What a provider's control callback saw.
struct Seen {
  int code = -1;
  TRACEHANDLE logger = 0;
  UCHAR level = 0;
  ULONG flags = 0;
  int calls = 0;
};
// RegisterClassic passes this object's address as the callback context, and Control checks that it
// comes back unchanged. It outlives single tests, so the fixture clears it.
Seen g_seen;

// Serves as the classic provider's control callback. It records each code and answers codes other
// than enable and disable with ERROR_INVALID_PARAMETER, which SendTraceControl hands back to the
// test.
ULONG Control(int code, void* context, ULONG* bufferSize, void* buffer) {
  EXPECT_EQ(context, &g_seen);
  g_seen.code = code;
  g_seen.calls += 1;
  *bufferSize = 0;
  // The logger handle comes out of the buffer, and level and flags are then asked for through it.
  // On other codes these three fields keep their earlier values, so after a disable the test still
  // sees the old logger.
  if (code == WMI_ENABLE_EVENTS) {
    g_seen.logger = GetTraceLoggerHandle(buffer);
    g_seen.level = GetTraceEnableLevel(g_seen.logger);
    g_seen.flags = GetTraceEnableFlags(g_seen.logger);
  }
  return code == WMI_ENABLE_EVENTS || code == WMI_DISABLE_EVENTS ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

class SimTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    g_seen = Seen{};
  }

  // Registers Control with a single event class and returns the handle needed to unregister. The
  // two null arguments are the MOF names, hence mofNamesGiven is false in the test below. The call
  // must also fill in RegHandle for the class.
  TRACEHANDLE RegisterClassic() {
    TRACE_GUID_REGISTRATION registration{&kClass, nullptr};
    TRACEHANDLE handle = 0;
    EXPECT_EQ(RegisterTraceGuidsA(&Control, &g_seen, &kControl, 1, &registration, nullptr, nullptr, &handle),
              ERROR_SUCCESS);
    EXPECT_NE(registration.RegHandle, nullptr);
    return handle;
  }
};

// A classic event as a caller lays it out: the header, then its fields.
struct Event {
  EVENT_TRACE_HEADER header{};
  // One more than the 16 fields TraceEvent accepts, so that a test can build an event that is over
  // the limit.
  MOF_FIELD fields[17]{};

  // Stores the address, not the data, so the variable must stay alive and unchanged until
  // TraceEvent has returned.
  void Add(const void* data, ULONG length, std::size_t i) {
    fields[i].DataPtr = reinterpret_cast<uintptr_t>(data);
    fields[i].Length = length;
  }
  // No field count is stored: it follows from Size, which must be the header plus a whole number
  // of fields. Calling this again overwrites size and flags, so deliberate damage to either has to
  // come afterwards.
  void Finish(std::size_t count, const GUID* guid) {
    header.Size = static_cast<USHORT>(sizeof header + count * sizeof(MOF_FIELD));
    header.Type = 255;
    header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_GUID_PTR | WNODE_FLAG_USE_MOF_PTR;
    header.GuidPtr = reinterpret_cast<uintptr_t>(guid);
  }
};
// TraceEvent receives just the header's address and reads the fields right behind it, so padding
// between the two would shift each field.
static_assert(offsetof(Event, fields) == sizeof(EVENT_TRACE_HEADER));

TEST_F(SimTraceTest, EnableAndDisableReachTheControlCallback) {
  EXPECT_EQ(sim::EnableTrace(0x2, 9), sim::kNoProvider);
  const TRACEHANDLE registration = RegisterClassic();
  const sim::ClassicProviderState state = sim::ClassicProvider();
  EXPECT_TRUE(state.registered);
  EXPECT_EQ(state.controlGuid, kControl);
  ASSERT_EQ(state.traceGuids.size(), 1u);
  EXPECT_EQ(state.traceGuids[0], kClass);
  EXPECT_FALSE(state.mofNamesGiven);

  // The arguments are flags, then level: 0xB arrives as the flags and 12 as the level.
  EXPECT_EQ(sim::EnableTrace(0xB, 12), ERROR_SUCCESS);
  EXPECT_EQ(g_seen.code, WMI_ENABLE_EVENTS);
  EXPECT_NE(g_seen.logger, 0u);
  EXPECT_EQ(g_seen.logger, sim::LoggerHandle());
  EXPECT_EQ(g_seen.level, 12);
  EXPECT_EQ(g_seen.flags, 0xBu);

  const TRACEHANDLE logger = g_seen.logger;
  EXPECT_EQ(sim::EnableTrace(0x1, 9), ERROR_SUCCESS);
  EXPECT_EQ(g_seen.logger, logger) << "an update keeps the logger";
  EXPECT_EQ(g_seen.level, 9);

  EXPECT_EQ(sim::DisableTrace(), ERROR_SUCCESS);
  EXPECT_EQ(g_seen.code, WMI_DISABLE_EVENTS);
  EXPECT_EQ(sim::LoggerHandle(), 0u);
  // Once the session is off, its old handle reports level 0.
  EXPECT_EQ(GetTraceEnableLevel(logger), 0);

  ULONG bufferSize = 0;
  // Code 7 is neither enable nor disable, so this is the callback's own answer coming back.
  EXPECT_EQ(sim::SendTraceControl(7, &bufferSize), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(bufferSize, 0u) << "what the callback left";

  EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_SUCCESS);
  EXPECT_FALSE(sim::ClassicProvider().registered);
  EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_INVALID_PARAMETER);
  // Comparing the count before and after shows that an unregistered callback is not called again.
  const int calls = g_seen.calls;
  EXPECT_EQ(sim::EnableTrace(0x2, 9), sim::kNoProvider);
  EXPECT_EQ(g_seen.calls, calls);
}

TEST_F(SimTraceTest, TheSessionMayBeDrivenFromAnotherThread) {
  RegisterClassic();
  std::thread logger([] { EXPECT_EQ(sim::EnableTrace(0x2, 10), ERROR_SUCCESS); });
  // The callback writes g_seen on the other thread; joining before the reads below orders the two
  // without a lock.
  logger.join();
  EXPECT_EQ(g_seen.level, 10);
  EXPECT_EQ(g_seen.logger, sim::LoggerHandle());
}

TEST_F(SimTraceTest, EventsAreCopiedDuringTheCall) {
  RegisterClassic();
  sim::EnableTrace(0x2, 9);
  uint16_t number = 17;
  char name[] = "CpmSrvOpen";
  uint32_t value = 0x01020304;
  Event event;
  // Field 0 carries the event number, which is recorded apart from the other values. Three fields
  // therefore give a number and two values, and value index 0 is the name.
  event.Add(&number, sizeof number, 0);
  event.Add(name, sizeof name, 1);
  event.Add(&value, sizeof value, 2);
  event.Finish(3, &kMessages);
  event.header.HistoricalContext = sim::LoggerHandle();
  ASSERT_EQ(TraceEvent(sim::LoggerHandle(), &event.header), ERROR_SUCCESS);
  // The sources are wiped after the call, so the checks below pass only if the record holds its
  // own copies.
  std::memset(name, 0, sizeof name);
  value = 0;

  ASSERT_EQ(sim::TraceEvents().size(), 1u);
  const sim::TraceRecord& record = sim::TraceEvents()[0];
  EXPECT_EQ(record.guid, kMessages);
  EXPECT_EQ(record.number, 17);
  EXPECT_EQ(record.fieldCount, 3u);
  ASSERT_EQ(record.values.size(), 2u);
  EXPECT_EQ(record.String(0), "CpmSrvOpen");
  // 11 bytes: the 10 characters and the NUL that sizeof includes.
  EXPECT_EQ(record.values[0].size(), sizeof name);
  EXPECT_EQ(record.U32(1), 0x01020304u);
  // An 11-byte value is not a 32-bit number, so U32 returns its marker; an index past the end
  // gives an empty string.
  EXPECT_EQ(record.U32(0), sim::TraceRecord::kNotU32);
  EXPECT_EQ(record.String(5), "");
  EXPECT_EQ(record.header.Type, 255);
  EXPECT_EQ(sim::CountTraceEvents(kMessages, 17), 1);
  EXPECT_EQ(sim::Calls().back().detail, "17");
}

TEST_F(SimTraceTest, TraceEventRefusesBadHeadersAndStaleLoggers) {
  RegisterClassic();
  sim::EnableTrace(0x2, 9);
  uint16_t number = 1;
  struct Case {
    const char* what;
    std::size_t fields;
    int sizeDelta;
    ULONG flags;
    bool nullData;
  };
  const ULONG good = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_GUID_PTR | WNODE_FLAG_USE_MOF_PTR;
  // Each row spoils one property of an otherwise valid event, so the refusal can be put down to
  // that property.
  const Case cases[] = {
      {"size not a whole field", 2, 8, good, false},
      {"size below the header", 0, -48, good, false},
      {"no traced-guid flag", 1, 0, good & ~WNODE_FLAG_TRACED_GUID, false},
      {"inline data", 1, 0, good & ~WNODE_FLAG_USE_MOF_PTR, false},
      {"unknown flag", 1, 0, good | 0x1, false},
      {"17 fields", 17, 0, good, false},
      {"null data with a length", 2, 0, good, true},
  };
  for (const Case& c : cases) {
    Event event;
    for (std::size_t i = 0; i < c.fields; ++i) event.Add(&number, sizeof number, i);
    // The length stays set, which is what makes the null pointer invalid.
    if (c.nullData) event.fields[1].DataPtr = 0;
    event.Finish(c.fields, &kMessages);
    // Applied after Finish, which would otherwise restore the proper size and flags.
    event.header.Size = static_cast<USHORT>(event.header.Size + c.sizeDelta);
    event.header.Flags = c.flags;
    EXPECT_EQ(TraceEvent(sim::LoggerHandle(), &event.header), ERROR_INVALID_PARAMETER) << c.what;
  }

  Event event;
  event.Add(&number, sizeof number, 0);
  event.Finish(1, &kMessages);
  // Both ends of the accepted range: no fields at all, and 16.
  for (std::size_t fields : {0, 16}) {
    event.Finish(fields, &kMessages);
    for (std::size_t i = 0; i < fields; ++i) event.Add(&number, sizeof number, i);
    EXPECT_EQ(TraceEvent(sim::LoggerHandle(), &event.header), ERROR_SUCCESS) << fields;
  }
  const TRACEHANDLE logger = sim::LoggerHandle();
  // The event is still the valid one with 16 fields, so the handle alone causes this refusal and
  // the next.
  EXPECT_EQ(TraceEvent(logger + 0x10, &event.header), ERROR_INVALID_HANDLE);
  sim::DisableTrace();
  EXPECT_EQ(TraceEvent(logger, &event.header), ERROR_INVALID_HANDLE);
  // The two events accepted in the loop; refused ones leave no record.
  EXPECT_EQ(sim::TraceEvents().size(), 2u);
}

struct ProviderSeen {
  // 99 is neither the enable nor the disable code, so it shows when the callback has not run.
  ULONG isEnabled = 99;
  UCHAR level = 0;
  ULONGLONG any = 0, all = 0;
  GUID source{};
};

// The context must be a ProviderSeen, which is replaced whole on each call. The source GUID is
// copied, so nothing kept here points into the caller's memory.
void Enable(const GUID* source, ULONG isEnabled, UCHAR level, ULONGLONG any, ULONGLONG all, void*, void* context) {
  auto* seen = static_cast<ProviderSeen*>(context);
  *seen = ProviderSeen{isEnabled, level, any, all, *source};
}

TEST_F(SimTraceTest, SelfDescribingProviderTraitsAndEnableCallback) {
  EXPECT_FALSE(sim::EnableProvider(5, 1, 2));
  // Its address is registered as the callback context, so it has to outlive the registration.
  ProviderSeen seen;
  REGHANDLE handle = 0;
  ASSERT_EQ(EventRegister(&kProvider, &Enable, &seen, &handle), ERROR_SUCCESS);
  ASSERT_NE(handle, 0u);
  const uint8_t traits[] = {18, 0, 'A', 'o', 'L', 'o', 'g', '_', 'Q', 'e', 'l', 'C', 'o', 'm', 'm', 'o', 'n', 0};
  EXPECT_EQ(sim::EventSetInformation(handle, EventProviderSetTraits, const_cast<uint8_t*>(traits), sizeof traits),
            ERROR_SUCCESS);
  EXPECT_EQ(sim::EventSetInformation(handle, 1, nullptr, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(sim::EventSetInformation(handle + 1, EventProviderSetTraits, nullptr, 0), ERROR_INVALID_HANDLE);

  sim::EventProviderState state = sim::EventProvider();
  EXPECT_TRUE(state.registered);
  EXPECT_EQ(state.id, kProvider);
  EXPECT_EQ(state.traits, std::vector<uint8_t>(traits, traits + sizeof traits));
  // The two refused calls above are not counted.
  EXPECT_EQ(state.traitsCalls, 1);

  // The arguments are level, then the any and all masks. Level 0 must arrive as given and still
  // enable the provider.
  ASSERT_TRUE(sim::EnableProvider(0, 0xF0, 0x0F));
  EXPECT_EQ(seen.isEnabled, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
  EXPECT_EQ(seen.level, 0);
  EXPECT_EQ(seen.any, 0xF0u);
  EXPECT_EQ(seen.all, 0x0Fu);
  EXPECT_EQ(seen.source, kProvider);
  ASSERT_TRUE(sim::DisableProvider());
  EXPECT_EQ(seen.isEnabled, EVENT_CONTROL_CODE_DISABLE_PROVIDER);

  EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
  EXPECT_FALSE(sim::EventProvider().registered);
  EXPECT_EQ(EventUnregister(0), ERROR_SUCCESS) << "a zero handle is harmless";
  // After unregistering, enabling finds no provider, just as at the start of the test.
  EXPECT_FALSE(sim::EnableProvider(5, 1, 2));
}

}  // namespace
