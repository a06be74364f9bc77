// The trace points of open, hooking and close, with their values, as a trace
// session asking for errors, information and entry/exit (flags 0xB, level 12)
// receives them.
#include <cstring>
#include <string>
#include <vector>

#include "spine_fixture.h"
#include "trace/trace_messages.h"

namespace spine_test {
namespace {

using hostengine::Call;
using prnfwd::trace::DriverMsg;
using prnfwd::trace::MessageGroup;
using prnfwd::trace::TransportMsg;

// One value: a number, or a string when `text` is set.
struct V {
  V(uint32_t n) : number(n) {}  // NOLINT: implicit on purpose, for short tables
  V(int n) : number(static_cast<uint32_t>(n)) {}  // NOLINT
  V(const char* s) : text(s) {}  // NOLINT
  uint32_t number = 0;
  const char* text = nullptr;
};

struct Event {
  bool transport;  // else driver group
  uint16_t number;
  std::vector<V> values;
};

Event D(DriverMsg m, std::vector<V> v) { return {false, static_cast<uint16_t>(m), std::move(v)}; }
Event T(TransportMsg m, std::vector<V> v) { return {true, static_cast<uint16_t>(m), std::move(v)}; }

bool SameGuid(const winapi::GUID& a, const winapi::GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The events of the driver and transport groups, in order.
std::vector<sim::TraceRecord> SpineEvents() {
  std::vector<sim::TraceRecord> out;
  for (const sim::TraceRecord& r : sim::TraceEvents()) {
    if (SameGuid(r.guid, MessageGroup<DriverMsg>::kGuid) || SameGuid(r.guid, MessageGroup<TransportMsg>::kGuid)) {
      // The sending events of the output functions are another module's.
      if (SameGuid(r.guid, MessageGroup<DriverMsg>::kGuid) && r.number >= 200) continue;
      out.push_back(r);
    }
  }
  return out;
}

void ExpectEvents(const std::vector<Event>& expected) {
  const std::vector<sim::TraceRecord> got = SpineEvents();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const Event& e = expected[i];
    const winapi::GUID& guid =
        e.transport ? MessageGroup<TransportMsg>::kGuid : MessageGroup<DriverMsg>::kGuid;
    EXPECT_TRUE(SameGuid(got[i].guid, guid));
    EXPECT_EQ(got[i].number, e.number);
    ASSERT_EQ(got[i].values.size(), e.values.size());
    for (std::size_t j = 0; j < e.values.size(); ++j) {
      if (e.values[j].text != nullptr) {
        EXPECT_EQ(got[i].String(j), e.values[j].text) << "value " << j;
        EXPECT_EQ(got[i].values[j].size(), std::strlen(e.values[j].text) + 1) << "value " << j;
      } else {
        ASSERT_TRUE(got[i].IsU32(j)) << "value " << j;
        EXPECT_EQ(got[i].U32(j), e.values[j].number) << "value " << j;
      }
    }
  }
}

class DriverTraceTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    // Registered ahead of the open (which then finds it done), so that the
    // session is on from the open's first event.
    prnfwd::trace::TraceRegister();
    ASSERT_EQ(sim::EnableTrace(0xB, 12), 0u);
    sim::ClearTraceEvents();
  }
  uint32_t InstanceLow() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(engine().DriverInstance()));
  }
  std::vector<Event> Hook(uint32_t channel) {
    return {T(TransportMsg::kSetupWindows, {"SetupTransport", 1024, 1024}),
            T(TransportMsg::kSetupDone, {"SetupTransport"}),
            D(DriverMsg::kHookRegistered, {"CpmHookLpt", channel, InstanceLow(), 0})};
  }
};

TEST_F(DriverTraceTest, OpenAndClose) {
  ASSERT_EQ(LoadAndOpen(), 0u);
  std::vector<Event> expected = {
      D(DriverMsg::kOpenEntry, {"DriverOpen"}),
      D(DriverMsg::kOpenCpmAllowed, {"DriverOpen", 1}),
      D(DriverMsg::kOpenWindowSize, {"DriverOpen", 1024}),
      D(DriverMsg::kOpenMasks, {"DriverOpen", 3, 3}),
  };
  for (uint32_t channel : {3, 4, 1, 2}) {
    for (Event& e : Hook(channel)) expected.push_back(e);
  }
  expected.push_back(D(DriverMsg::kOpenChannelMask, {"DriverOpen", 0x1E}));
  ExpectEvents(expected);

  sim::ClearTraceEvents();
  ASSERT_EQ(engine().Close(), 0u);
  ExpectEvents({D(DriverMsg::kCloseExit, {"DriverClose"})});
  EXPECT_FALSE(sim::ClassicProvider().registered);  // the close unregisters
}

TEST_F(DriverTraceTest, SwitchedOff) {
  engine().SetSetting("NBClient", "CPMAllowed", "0");
  ASSERT_EQ(LoadAndOpen(), 1046u);
  ExpectEvents({D(DriverMsg::kOpenEntry, {"DriverOpen"}), D(DriverMsg::kOpenCpmAllowed, {"DriverOpen", 0})});
}

TEST_F(DriverTraceTest, Failures) {
  engine().SetChannelNumber("QRXCOM2", 64);               // skipped
  engine().Script(Call::kSetWriteHook, 1016);             // COM1's registration
  engine().Script(Call::kQuerySession, 5);                // the open fails at the end
  ASSERT_EQ(engine().Load(), 0u);
  sim::FailAllocationAt(2, sim::AllocKind::kHeap);        // LPT1's HookRecord
  ASSERT_EQ(engine().Open(), 5u);

  std::vector<Event> expected = {
      D(DriverMsg::kOpenEntry, {"DriverOpen"}),
      D(DriverMsg::kOpenCpmAllowed, {"DriverOpen", 1}),
      D(DriverMsg::kOpenWindowSize, {"DriverOpen", 1024}),
      D(DriverMsg::kOpenMasks, {"DriverOpen", 3, 3}),
      // COM1: hooked, registration refused
      T(TransportMsg::kSetupWindows, {"SetupTransport", 1024, 1024}),
      T(TransportMsg::kSetupDone, {"SetupTransport"}),
      D(DriverMsg::kHookRegistered, {"CpmHookLpt", 3, InstanceLow(), 1016}),
      D(DriverMsg::kHookRefused, {"CpmHookLpt", 1016, 3}),
      // COM2: number out of range
      D(DriverMsg::kOpenChannelSkipped, {"DriverOpen", "QRXCOM2", 0, 64}),
      // LPT1: no memory for its record
      T(TransportMsg::kSetupWindows, {"SetupTransport", 1024, 1024}),
      T(TransportMsg::kSetupNoMemory, {"SetupTransport", 1001}),
      D(DriverMsg::kHookSetupFailed, {"CpmHookLpt"}),
  };
  for (Event& e : Hook(2)) expected.push_back(e);
  expected.push_back(D(DriverMsg::kOpenSessionRefused, {"DriverOpen", 5}));
  ExpectEvents(expected);
}

TEST_F(DriverTraceTest, LevelAndFlagsFilter) {
  // Errors only at level 9: of a refused registration only the error remains.
  ASSERT_EQ(sim::EnableTrace(0x1, 9), 0u);
  engine().ScriptFrom(Call::kSetWriteHook, 1, 7);
  ASSERT_EQ(LoadAndOpen(), 0u);
  std::vector<Event> expected;
  for (uint32_t channel : {3, 4, 1, 2}) expected.push_back(D(DriverMsg::kHookRefused, {"CpmHookLpt", 7, channel}));
  ExpectEvents(expected);
}

}  // namespace
}  // namespace spine_test
