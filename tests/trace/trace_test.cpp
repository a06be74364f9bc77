// The trace facility over the simulated platform: registration, the enable
// state, the trace point test, event sending and unregistration.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "trace/trace_messages.h"

namespace {

namespace trace = prnfwd::trace;
using trace::TraceValue;

// Belongs to no message group, which the lookup test at the end relies on.
constexpr winapi::GUID kTestGuid = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

// Every test starts and ends with both the simulated platform and the trace state reset, since
// registration happens once per load and the call counts add up over time.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    trace::ResetTraceStateForTesting();
  }
  void TearDown() override {
    // Comes before the resets, while the platform still knows the registrations that it has to
    // remove.
    trace::TraceUnregister();
    trace::ResetTraceStateForTesting();
    sim::Reset();
  }

  // Null before registration and again after unregistering, so tests read it anew or check it
  // before use.
  static trace::TraceControlBlock* Block() { return trace::g_traceControl.load(); }

  // Registers and enables the classic provider; the logger handle of the session.
  static winapi::TRACEHANDLE RegisterAndEnable(winapi::ULONG flags = 0xB, winapi::UCHAR level = 12) {
    trace::TraceRegister();
    EXPECT_EQ(sim::EnableTrace(flags, level), 0u);
    // Leaves the test with an empty event list, so that the counts it checks cover only its own
    // events.
    sim::ClearTraceEvents();
    return sim::LoggerHandle();
  }
};

// --- Registration --------------------------------------------------------------

TEST_F(TraceTest, RegistersBothProvidersOncePerLoad) {
  trace::TraceRegister();

  const sim::EventProviderState provider = sim::EventProvider();
  EXPECT_TRUE(provider.registered);
  // The stored handle has to be the one the platform gave out, because unregistering passes it
  // back.
  EXPECT_EQ(trace::g_providerState.registrationHandle, provider.handle);

  const sim::ClassicProviderState classic = sim::ClassicProvider();
  ASSERT_TRUE(classic.registered);
  ASSERT_EQ(classic.traceGuids.size(), 1u);
  EXPECT_FALSE(classic.traceGuids[0] == classic.controlGuid);
  EXPECT_FALSE(classic.mofNamesGiven);
  // The callback is registered without a context, so it cannot count on one to find the control
  // block.
  EXPECT_EQ(classic.context, nullptr);
  ASSERT_NE(Block(), nullptr);
  // The block exists from registration on, but its logger handle stays 0 until a session enables
  // the provider, and that 0 keeps trace points off.
  EXPECT_EQ(Block()->registrationHandle, classic.handle);
  EXPECT_EQ(Block()->loggerHandle.load(), 0u);
  // The one-entry registration is freed once RegisterTraceGuidsA returns.
  EXPECT_EQ(sim::LocalAllocCount(), 1);
  EXPECT_EQ(sim::LiveLocalBlocks(), 0u);

  // A second registration, and one after unregistering in the same load, do
  // nothing: the guard is never cleared.
  trace::TraceRegister();
  trace::TraceUnregister();
  trace::TraceRegister();
  // Three calls of TraceRegister have been made by now, yet each platform function ran only once.
  EXPECT_EQ(sim::CountCalls("EventRegister"), 1);
  EXPECT_EQ(sim::CountCalls("RegisterTraceGuidsA"), 1);
  EXPECT_EQ(Block(), nullptr);
  EXPECT_FALSE(sim::ClassicProvider().registered);
}

// EventSetInformation is taken from a module already in the process, the
// eventing module first; it is never loaded for this, and no reference is kept.
TEST_F(TraceTest, ProviderTraitsGoThroughAnAlreadyLoadedModule) {
  constexpr char kEventing[] = "api-ms-win-eventing-provider-l1-1-0.dll";
  constexpr char kAdvapi[] = "advapi32.dll";
  // A row says which modules are in the process, whether the eventing module has the export, and
  // which module the traits must go through.
  struct Case {
    const char* name;
    bool eventingLoaded, eventingExports, advapiLoaded;
    const char* usedModule;  // null: the traits are skipped
  };
  // The first module found decides, not the first export found: in the fourth row advapi32 does
  // have the function, but it is not tried because the eventing module is loaded without it.
  const Case cases[] = {
      {"eventing module", true, true, false, kEventing},
      {"advapi32 only", false, false, true, kAdvapi},
      {"both: eventing first", true, true, true, kEventing},
      {"eventing without the export", true, false, true, nullptr},
      {"neither loaded", false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new registration and counters at zero, so both resets are repeated inside
    // the loop.
    sim::Reset();
    trace::ResetTraceStateForTesting();
    if (c.eventingLoaded) {
      if (c.eventingExports)
        sim::SetModuleLoaded(kEventing, {{"EventSetInformation", sim::EventSetInformation}});
      else
        sim::SetModuleLoaded(kEventing);
    }
    if (c.advapiLoaded) sim::SetModuleLoaded(kAdvapi, {{"EventSetInformation", sim::EventSetInformation}});

    trace::TraceRegister();

    const sim::EventProviderState provider = sim::EventProvider();
    EXPECT_EQ(sim::CountCalls("LoadLibraryA"), 0);
    EXPECT_EQ(sim::ModuleLoadCount(kEventing), 0);
    EXPECT_EQ(sim::ModuleLoadCount(kAdvapi), 0);
    // The classic provider is registered either way.
    EXPECT_TRUE(sim::ClassicProvider().registered);
    if (c.usedModule == nullptr) {
      // Without a usable function the traits are left out and nothing else fails, as the check of
      // the classic provider above shows.
      EXPECT_EQ(provider.traitsCalls, 0);
      continue;
    }
    ASSERT_EQ(provider.traitsCalls, 1);
    // The first two bytes hold the size of the whole block, low byte first: two for the size,
    // fifteen letters and the closing NUL make 18.
    const std::vector<uint8_t> expected = {18, 0, 'A', 'o', 'L', 'o', 'g', '_', 'Q', 'e',
                                           'l', 'C', 'o', 'm', 'm', 'o', 'n', 0};
    EXPECT_EQ(provider.traits, expected);
    // Goes through every lookup that was made, so one in the wrong module fails the test even when
    // the right one follows.
    for (const sim::CallRecord& call : sim::Calls()) {
      if (call.function == "GetProcAddress") {
        EXPECT_EQ(call.detail, std::string(c.usedModule) + " EventSetInformation");
      }
    }
  }
}

TEST_F(TraceTest, FailedSelfDescribingRegistrationSkipsTraitsOnly) {
  // The module and its export are there, so the failed EventRegister is the only reason left for
  // skipping the traits.
  sim::SetModuleLoaded("advapi32.dll", {{"EventSetInformation", sim::EventSetInformation}});
  sim::FailNext("EventRegister", winapi::ERROR_NOT_ENOUGH_MEMORY);

  trace::TraceRegister();

  // Without a registration handle there is nothing to set traits on, so the search for a module
  // does not even begin.
  EXPECT_EQ(sim::CountCalls("GetModuleHandleExW"), 0);
  EXPECT_EQ(trace::g_providerState.registrationHandle, 0u);
  // The two providers are independent: the classic one, which the trace points use, is registered
  // all the same.
  EXPECT_TRUE(sim::ClassicProvider().registered);
  EXPECT_NE(Block(), nullptr);
}

TEST_F(TraceTest, FailedRegistrationEntryLeavesTracingOff) {
  // The registration entry is the only local allocation that TraceRegister makes, so failing the
  // first one hits exactly that.
  sim::FailAllocationAt(1, sim::AllocKind::kLocal);

  trace::TraceRegister();

  EXPECT_TRUE(sim::EventProvider().registered);
  EXPECT_EQ(sim::CountCalls("RegisterTraceGuidsA"), 0);
  EXPECT_EQ(Block(), nullptr);
  // Even a session that asks for all flags at the highest level finds no provider to enable.
  EXPECT_EQ(sim::EnableTrace(0xFFFFFFFFu, 255), sim::kNoProvider);
  EXPECT_FALSE(trace::TraceEnabled(trace::kError, 1));

  // Unregistering then touches only the self-describing provider.
  trace::TraceUnregister();
  // With no control block there is no classic handle to give back, so the platform function must
  // not be called.
  EXPECT_EQ(sim::CountCalls("UnregisterTraceGuids"), 0);
  EXPECT_FALSE(sim::EventProvider().registered);
}

// --- Unregistration -------------------------------------------------------------

TEST_F(TraceTest, UnregisterTwiceOrWithoutRegistrationIsHarmless) {
  // Nothing has been registered in this test yet, so there is no handle to pass on.
  trace::TraceUnregister();
  EXPECT_EQ(sim::CountCalls("UnregisterTraceGuids"), 0);

  RegisterAndEnable();
  trace::TraceUnregister();
  EXPECT_FALSE(sim::EventProvider().registered);
  EXPECT_FALSE(sim::ClassicProvider().registered);
  EXPECT_EQ(Block(), nullptr);
  // Clearing the stored handle is what lets a second call see that the work is done.
  EXPECT_EQ(trace::g_providerState.registrationHandle, 0u);
  EXPECT_FALSE(trace::TraceEnabled(trace::kError, 9));

  trace::TraceUnregister();
  // Still 1 after two more calls of TraceUnregister: the second found no control block and left
  // the platform alone.
  EXPECT_EQ(sim::CountCalls("UnregisterTraceGuids"), 1);
  // A trace point after unregistering sends nothing.
  PRNFWD_TRACE(kError, 9, trace::PortMsg::kStatusNotOpen, "LptStatus", 1u);
  EXPECT_EQ(sim::CountCalls("TraceEvent"), 0);
}

// --- The control callback and the trace point test ------------------------------

TEST_F(TraceTest, EnableAndDisableSetTheControlBlock) {
  const winapi::TRACEHANDLE logger = RegisterAndEnable(0xB, 12);
  ASSERT_NE(logger, 0u);
  // Read once and used to the end: enabling, changing and disabling must update this same block in
  // place, not replace it.
  trace::TraceControlBlock* block = Block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->loggerHandle.load(), logger);
  EXPECT_EQ(block->enableFlags.load(), 0xBu);
  EXPECT_EQ(block->enableLevel.load(), 12);

  // A session that changes its request is followed.
  EXPECT_EQ(sim::EnableTrace(0x1, 9), 0u);
  EXPECT_EQ(block->enableFlags.load(), 0x1u);
  EXPECT_EQ(block->enableLevel.load(), 9);

  EXPECT_EQ(sim::DisableTrace(), 0u);
  EXPECT_EQ(block->loggerHandle.load(), 0u);
  EXPECT_EQ(block->enableFlags.load(), 0u);
  EXPECT_EQ(block->enableLevel.load(), 0);
  // Disabling ends the session, not the registration. The handle must stay, for it is still needed
  // to unregister.
  EXPECT_NE(block->registrationHandle, 0u);
}

TEST_F(TraceTest, ControlCodes) {
  // A row with registered false has no control block, so it shows what the callback does without
  // one.
  struct Case {
    const char* name;
    bool registered;
    int code;
    winapi::ULONG status;
  };
  // Enable and disable succeed even when there is no block to change. Other codes are refused with
  // or without one.
  const Case cases[] = {
      {"disable before any enable", true, winapi::WMI_DISABLE_EVENTS, 0},
      {"enable without a control block", false, winapi::WMI_ENABLE_EVENTS, 0},
      {"disable without a control block", false, winapi::WMI_DISABLE_EVENTS, 0},
      {"code 0", true, 0, winapi::ERROR_INVALID_PARAMETER},
      {"code 3", true, 3, winapi::ERROR_INVALID_PARAMETER},
      {"code 6", true, 6, winapi::ERROR_INVALID_PARAMETER},
      {"code 6 without a control block", false, 6, winapi::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    trace::ResetTraceStateForTesting();
    // Starts at a value other than zero, so the check for 0 below proves that the callback wrote
    // to it, on refused codes too.
    winapi::ULONG bufferSize = 1234;
    winapi::ULONG status;
    if (c.registered) {
      trace::TraceRegister();
      status = sim::SendTraceControl(c.code, &bufferSize);
    } else {
      // Nothing is registered with the platform here, so the callback is called directly, with a
      // null context and a null buffer.
      status = trace::TraceControlCallback(c.code, nullptr, &bufferSize, nullptr);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(bufferSize, 0u);
    if (Block() != nullptr) {
      EXPECT_EQ(Block()->loggerHandle.load(), 0u);
      EXPECT_EQ(Block()->enableFlags.load(), 0u);
      EXPECT_EQ(Block()->enableLevel.load(), 0);
    }
    // No row enables a registered provider, and only that needs a logger handle. Neither a refused
    // code nor an enable without a block may ask for one.
    EXPECT_EQ(sim::CountCalls("GetTraceLoggerHandle"), 0);
    // Runs for the rows without a registration as well, where it has nothing to do.
    trace::TraceUnregister();
  }
}

TEST_F(TraceTest, TracePointTest) {
  EXPECT_FALSE(trace::TraceEnabled(trace::kError, 1)) << "no control block";
  trace::TraceRegister();
  EXPECT_FALSE(trace::TraceEnabled(trace::kError, 1)) << "registered, no logger";

  struct Case {
    winapi::ULONG sessionFlags;
    winapi::UCHAR sessionLevel;
    uint32_t flag;
    uint8_t level;
    bool enabled;
  };
  // A point is enabled when its flag is among the session's flags and its level is not above the
  // session's. Level 9 passes a session at 9 but not one at 8; flags 0x7 do not include
  // kEntryExit, which is 0x8, so even level 255 does not help.
  const Case cases[] = {
      {0x1, 9, trace::kError, 9, true},        {0x1, 8, trace::kError, 9, false},
      {0x2, 11, trace::kInfo, 10, true},       {0x2, 10, trace::kInfo, 11, false},
      {0x1, 12, trace::kInfo, 9, false},       {0x8, 12, trace::kEntryExit, 12, true},
      {0x7, 255, trace::kEntryExit, 12, false}, {0xFFFFFFFFu, 255, trace::kInfo, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.sessionFlags << std::dec << " level "
                                    << int{c.sessionLevel} << " point 0x" << c.flag << "/" << int{c.level});
    // Each call replaces the request of the row before it, so no disable is needed in between.
    ASSERT_EQ(sim::EnableTrace(c.sessionFlags, c.sessionLevel), 0u);
    EXPECT_EQ(trace::TraceEnabled(c.flag, c.level), c.enabled);
  }

  // A disabled point builds nothing: its values are not even evaluated.
  ASSERT_EQ(sim::EnableTrace(0x1, 9), 0u);
  sim::ClearTraceEvents();
  int evaluated = 0;
  // Returns the count after raising it, so the first evaluation gives 1. That is also the number
  // the event must carry further down.
  auto value = [&evaluated] { return ++evaluated; };
  PRNFWD_TRACE(kInfo, 9, trace::PortMsg::kStatusNotOpen, "LptStatus", value());
  EXPECT_EQ(evaluated, 0);
  PRNFWD_TRACE(kError, 9, trace::PortMsg::kStatusNotOpen, "LptStatus", value());
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(sim::TraceEvents().size(), 1u);
  const sim::TraceRecord& event = sim::TraceEvents()[0];
  EXPECT_TRUE(event.guid == trace::MessageGroup<trace::PortMsg>::kGuid);
  EXPECT_EQ(event.number, static_cast<uint16_t>(trace::PortMsg::kStatusNotOpen));
  EXPECT_EQ(event.String(0), "LptStatus");
  // The string goes out with its closing NUL: nine letters and one more byte make ten.
  EXPECT_EQ(event.values[0].size(), sizeof "LptStatus");
  EXPECT_EQ(event.U32(1), 1u);

  // Once the session ends, points are off again.
  ASSERT_EQ(sim::DisableTrace(), 0u);
  EXPECT_FALSE(trace::TraceEnabled(trace::kError, 1));
}

TEST_F(TraceTest, ProviderEnableCallbackKeepsTheSessionRequest) {
  trace::TraceRegister();
  trace::ProviderState& state = trace::g_providerState;

  // The level is stored one higher, 5 as 6, so that 0 is left to mean that no session has enabled
  // the provider.
  ASSERT_TRUE(sim::EnableProvider(5, 0xF0, 0x30));
  EXPECT_EQ(state.levelPlusOne.load(), 6u);
  EXPECT_EQ(state.matchAnyKeyword.load(), 0xF0u);
  EXPECT_EQ(state.matchAllKeyword.load(), 0x30u);

  ASSERT_TRUE(sim::EnableProvider(255, 1, 2));
  // 255 becomes 256, so the field has to be wider than a byte; in one byte the sum would wrap to 0
  // and read as disabled.
  EXPECT_EQ(state.levelPlusOne.load(), 256u);
  ASSERT_TRUE(sim::EnableProvider(0, 3, 4));
  EXPECT_EQ(state.levelPlusOne.load(), 256u) << "level 0 asks for every level";

  // Other codes change nothing.
  ASSERT_TRUE(sim::SendProviderControl(winapi::EVENT_CONTROL_CODE_CAPTURE_STATE, 7, 9, 9));
  // Still the values from the enable with level 0, keywords 3 and 4: the 7, 9 and 9 sent with the
  // other code must leave no trace.
  EXPECT_EQ(state.levelPlusOne.load(), 256u);
  EXPECT_EQ(state.matchAnyKeyword.load(), 3u);
  EXPECT_EQ(state.matchAllKeyword.load(), 4u);

  ASSERT_TRUE(sim::DisableProvider());
  EXPECT_EQ(state.levelPlusOne.load(), 0u);
}

// --- Sending an event -----------------------------------------------------------

// Eight values go out as they are, by address, with nothing allocated; a ninth
// packs them all, in order, into one buffer that is freed after the send.
TEST_F(TraceTest, EightValuesUnpackedNinePacked) {
  const winapi::TRACEHANDLE logger = RegisterAndEnable();
  const char name[] = "CpmPollAllPorts";
  // The fourth number has four different bytes, so a wrong byte order or a shifted address would
  // show.
  const uint32_t numbers[8] = {1, 2, 3, 0xA0B0C0D0u, 5, 6, 7, 8};
  const char text[] = "LPT1:";

  std::vector<TraceValue> list = {{name, sizeof name}};
  // The name, six numbers and the text make eight values, the most that go out unpacked.
  for (int i = 0; i < 6; ++i) list.push_back({&numbers[i], 4});
  list.push_back({text, sizeof text});
  ASSERT_EQ(list.size(), 8u);
  // An entry with a null address and length 0 ends the list. SendTraceMessage takes no count, so
  // every list needs one.
  list.push_back({nullptr, 0});

  const int allocationsBefore = sim::LocalAllocCount();
  EXPECT_EQ(trace::SendTraceMessage(logger, &kTestGuid, 301, list.data()), 0u);
  EXPECT_EQ(sim::LocalAllocCount(), allocationsBefore);
  ASSERT_EQ(sim::TraceEvents().size(), 1u);
  {
    const sim::TraceRecord& event = sim::TraceEvents()[0];
    EXPECT_TRUE(event.guid == kTestGuid);
    EXPECT_EQ(event.number, 301);
    // There is one field more than there are values, 9 for eight here and 2 for the packed buffer
    // below. With a header of 48 bytes and 16 for each field, the sizes are 192 and 80.
    EXPECT_EQ(event.fieldCount, 9u);
    EXPECT_EQ(event.header.Size, 48 + 16 * 9);
    EXPECT_EQ(event.header.Type, 255);
    EXPECT_EQ(event.header.HistoricalContext, logger);
    // The GUID is passed by address and not copied into the header, so it must stay valid for as
    // long as the send takes.
    EXPECT_EQ(event.header.GuidPtr, reinterpret_cast<uintptr_t>(&kTestGuid));
    EXPECT_EQ(event.header.Flags, 0x001A0000u);
    ASSERT_EQ(event.values.size(), 8u);
    EXPECT_EQ(event.String(0), name);
    // Index 4 is the fourth number, because the name takes index 0.
    EXPECT_EQ(event.U32(4), 0xA0B0C0D0u);
    EXPECT_EQ(event.values[7], std::vector<uint8_t>(text, text + sizeof text));
  }

  // One value more: the ninth.
  list.back() = {&numbers[7], 4};
  // The old end entry was overwritten by the ninth value, so the list has to be closed again.
  list.push_back({nullptr, 0});
  std::vector<uint8_t> expected;
  // Joins the values without gaps or lengths between them and leaves out the end entry: 16 bytes
  // of name, 24 of numbers, 6 of text and 4 of the last number make 50.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    const auto* p = static_cast<const uint8_t*>(list[i].address);
    expected.insert(expected.end(), p, p + list[i].length);
  }
  sim::ClearTraceEvents();
  EXPECT_EQ(trace::SendTraceMessage(logger, &kTestGuid, 302, list.data()), 0u);
  // The count shows that exactly one buffer was taken for all nine values, and the live blocks
  // that it has been given back.
  EXPECT_EQ(sim::LocalAllocCount(), allocationsBefore + 1);
  EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
  ASSERT_EQ(sim::TraceEvents().size(), 1u);
  const sim::TraceRecord& event = sim::TraceEvents()[0];
  EXPECT_EQ(event.number, 302);
  EXPECT_EQ(event.fieldCount, 2u);
  EXPECT_EQ(event.header.Size, 48 + 16 * 2);
  EXPECT_EQ(event.header.Flags, 0x001A0000u);
  ASSERT_EQ(event.values.size(), 1u);
  EXPECT_EQ(event.values[0], expected);
}

TEST_F(TraceTest, ValuesUpTo65536BytesAreSent) {
  const winapi::TRACEHANDLE logger = RegisterAndEnable();
  // One byte more than the limit, enough for the largest row. The values are consecutive slices of
  // it.
  const std::vector<uint8_t> big(65537, 0x5A);
  struct Case {
    const char* name;
    std::size_t count;   // values
    std::size_t total;   // their bytes, spread as evenly as possible
    winapi::ULONG status;
  };
  const Case cases[] = {
      {"one value of 65536", 1, 65536, 0},
      {"one value of 65537", 1, 65537, winapi::STATUS_UNSUCCESSFUL},
      {"nine values of 65536 in all", 9, 65536, 0},
      {"nine values of 65537 in all", 9, 65537, winapi::STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ClearCalls();
    sim::ClearTraceEvents();
    std::vector<TraceValue> list;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      // The remainder is handed out one byte at a time from the front: 65536 over nine values
      // gives seven of 7282 and two of 7281.
      const std::size_t length = c.total / c.count + (i < c.total % c.count ? 1 : 0);
      list.push_back({big.data() + offset, length});
      offset += length;
    }
    list.push_back({nullptr, 0});
    EXPECT_EQ(trace::SendTraceMessage(logger, &kTestGuid, 7, list.data()), c.status);
    if (c.status != 0) {
      // The total is checked before anything is allocated or sent. ClearCalls at the top of the
      // loop keeps the registration's own allocation out of this count.
      EXPECT_EQ(sim::CountCalls("TraceEvent"), 0);
      EXPECT_EQ(sim::CountCalls("LocalAlloc"), 0);
      continue;
    }
    ASSERT_EQ(sim::TraceEvents().size(), 1u);
    std::size_t sent = 0;
    // Adding up the sent values works for both ways of sending: one unpacked value, or nine packed
    // into a single one.
    for (const std::vector<uint8_t>& v : sim::TraceEvents()[0].values) sent += v.size();
    EXPECT_EQ(sent, c.total);
  }
  EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
}

// A length that would wrap the running sum is refused, not added.
TEST_F(TraceTest, HugeLengthDoesNotWrapTheSum) {
  const winapi::TRACEHANDLE logger = RegisterAndEnable();
  const char a[] = "a";
  // Added without a check, 2 + SIZE_MAX wraps to 1 and the next 2 makes 3, which would look like a
  // small event. Only two bytes exist at the address, so the refusal has to come before anything
  // is copied.
  const TraceValue list[] = {{a, 2}, {a, SIZE_MAX}, {a, 2}, {nullptr, 0}};
  EXPECT_EQ(trace::SendTraceMessage(logger, &kTestGuid, 7, list), winapi::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(sim::CountCalls("TraceEvent"), 0);
}

TEST_F(TraceTest, SendReportsAllocationAndTraceEventFailures) {
  const winapi::TRACEHANDLE logger = RegisterAndEnable();
  const uint32_t n = 1;
  // Nine values force the packed path, which is the one that allocates.
  std::vector<TraceValue> nine(9, TraceValue{&n, 4});
  nine.push_back({nullptr, 0});

  // Registration has already made one allocation, so position 1 here stands for the next one, the
  // packed buffer.
  sim::FailAllocationAt(1, sim::AllocKind::kLocal);
  EXPECT_EQ(trace::SendTraceMessage(logger, &kTestGuid, 9, nine.data()), winapi::STATUS_NO_MEMORY);
  EXPECT_EQ(sim::CountCalls("TraceEvent"), 0);

  sim::FailNext("TraceEvent", winapi::ERROR_NOT_ENOUGH_MEMORY);
  // The platform's error comes back unchanged, unlike a failed allocation, which is reported as
  // STATUS_NO_MEMORY.
  EXPECT_EQ(trace::SendTraceMessage(logger, &kTestGuid, 9, nine.data()), winapi::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(sim::LiveLocalBlocks(), 0u) << "the packed buffer is freed when the send fails";

  // A single value takes the unpacked path, where a failed send has to be reported in the same
  // way.
  const TraceValue one[] = {{&n, 4}, {nullptr, 0}};
  sim::FailNext("TraceEvent", winapi::ERROR_INVALID_HANDLE);
  EXPECT_EQ(trace::SendTraceMessage(logger, &kTestGuid, 9, one), winapi::ERROR_INVALID_HANDLE);
}

// --- Names and messages ---------------------------------------------------------

// The flag names are listed in bit order; the classes the driver uses must sit
// at their bits, or trace tools show them under the wrong name.
TEST_F(TraceTest, FlagNamesMatchTheirBits) {
  std::vector<std::u16string> names;
  const std::u16string all = trace::kClassicFlagNames;
  // The list starts with a space, so the first name begins at index 1.
  ASSERT_EQ(all[0], u' ');
  std::size_t start = 1;
  while (start <= all.size()) {
    const std::size_t end = all.find(u' ', start);
    names.push_back(all.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
    // The last name has no space after it. Without this break, start would wrap from npos + 1 to 0
    // and the split would begin again.
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(names.size(), 12u);
  // The position of the flag's lowest set bit is the index of its name: kEntryExit is 0x8, bit 3,
  // and so the fourth name.
  EXPECT_EQ(names[__builtin_ctz(trace::kError)], u"ZTL_ERROR");
  EXPECT_EQ(names[__builtin_ctz(trace::kInfo)], u"ZTL_INFO");
  EXPECT_EQ(names[__builtin_ctz(trace::kEntryExit)], u"ZTL_ENTRYEXIT");
  EXPECT_EQ(names[11], u"ZTL_METRICS");
}

TEST_F(TraceTest, LookupMessageFormat) {
  const trace::MessageFormat known =
      trace::LookupMessageFormat(trace::MessageGroup<trace::PortMsg>::kGuid,
                                 static_cast<uint16_t>(trace::PortMsg::kOpenPort));
  ASSERT_NE(known.group, nullptr);
  EXPECT_STREQ(known.group, "port");
  ASSERT_NE(known.format, nullptr);
  EXPECT_STREQ(known.format, "%s: opening port %s");

  // A known group with an unknown number still gives the group's name; only the format is null, so
  // the caller must check the two separately.
  const trace::MessageFormat unknownNumber =
      trace::LookupMessageFormat(trace::MessageGroup<trace::DriverMsg>::kGuid, 65535);
  ASSERT_NE(unknownNumber.group, nullptr);
  EXPECT_STREQ(unknownNumber.group, "driver");
  EXPECT_EQ(unknownNumber.format, nullptr);

  const trace::MessageFormat unknownGroup = trace::LookupMessageFormat(kTestGuid, 1);
  EXPECT_EQ(unknownGroup.group, nullptr);
  EXPECT_EQ(unknownGroup.format, nullptr);

  // Every group is found under its own GUID.
  EXPECT_STREQ(trace::LookupMessageFormat(trace::MessageGroup<trace::TransportMsg>::kGuid, 0).group, "transport");
  // Only the group is checked here, so it does not matter whether number 0 has a format.
  EXPECT_STREQ(trace::LookupMessageFormat(trace::MessageGroup<trace::ProtocolMsg>::kGuid, 0).group, "protocol");
}

}  // namespace
