// The engine records built by hand at literal byte offsets, without the
// shared layout constants and without the host-engine stand-in, so that a
// wrong offset cannot hide behind one definition that both sides share.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "protocol/cpm.h"
#include "protocol/deferred.h"
#include "port/port.h"
#include "sim/sim.h"
#include "trace/trace.h"
#include "transport/transport.h"

namespace {

// Joins the bytes low first, so 0x34 0x12 gives 0x1234. Reading single bytes works at any offset,
// aligned or not, and needs none of the driver's structures.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
// The upper half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Writes the lowest byte first, the order Get32 reads: 0x11223344 is stored as 44 33 22 11.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Turns an object or function pointer into the 64-bit number that the records hold, so a field
// takes eight bytes whatever the pointer size.
template <typename T>
uint64_t Addr(T* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}
// The inverse of Addr; the caller must name the type that the address really has, since nothing
// here can check it.
template <typename T>
T As(uint64_t address) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(address));
}

// The engine's side of the interface as plain bytes, linked by addresses that the fixture writes.
// The load record leads to the registry and its lookup function; the open record leads to the
// link, and from there to the engine table and handle. Each array is aligned to 8 for the 64-bit
// fields in it and starts as zeros, so an offset left unset reads as null.
struct RawEngine {
  alignas(8) uint8_t loadRecord[56] = {};
  alignas(8) uint8_t registry[24] = {};
  alignas(8) uint8_t iniTable[48] = {};
  alignas(8) uint8_t osTable[24] = {};
  alignas(8) uint8_t engTable[64] = {};
  alignas(8) uint8_t link[24] = {};
  alignas(8) uint8_t openRecord[48] = {};
  alignas(8) uint8_t instance[32] = {};
  // Only the addresses of the two cookies matter. They differ, so the callbacks can tell the query
  // and set handle from the output handle.
  int handleCookie = 0;
  int outputCookie = 0;

  // Channel numbers by name. RawQuery looks them up with at(), which throws for a name not listed
  // here.
  std::map<std::string, uint16_t> numbers = {{"QRXCOM1", 5}, {"QRXCOM2", 6}, {"QRXLPT1", 7}, {"QRXLPT2", 8}};
  std::vector<std::string> queried;
  // What the driver passed in one registration, read from its record at offsets 0, 8 and 16.
  struct Hook {
    uint16_t channel;
    uint64_t instance;
    uint64_t callback;
  };
  std::vector<Hook> hooks;
  std::vector<std::vector<uint8_t>> credits;  // 3 data bytes each
  std::vector<std::string> output;            // output function calls, in order
  std::vector<uint8_t> sent;
};
// The driver calls the functions below as plain functions, so they reach the current fixture's
// data through this pointer. It is valid only between SetUp and TearDown.
RawEngine* g_raw = nullptr;

// Fills in the two tables it knows; for another name it also returns 0 but leaves `variable` as it
// was.
uint32_t RawLookup(const char* name, void*, void** variable) {
  if (std::strcmp(name, "QRXMEMINI") == 0) *variable = g_raw->iniTable;
  if (std::strcmp(name, "QRXOS") == 0) *variable = g_raw->osTable;
  return 0;
}
// Only WindowSize gets a value of its own, and 2048 differs from the 100 reported before any open,
// so the test can see that the setting arrived.
int32_t RawGetInt(const char*, const char* key, int32_t defaultValue) {
  return std::strcmp(key, "WindowSize") == 0 ? 2048 : defaultValue;
}
int32_t RawGetBool(const char*, const char*, int32_t defaultValue) { return defaultValue; }
// Returns the length of the text without its terminator.
int32_t RawGetString(const char*, const char*, const char*, char* buffer, int32_t) {
  std::strcpy(buffer, "Raw Printer");
  return 11;
}

// The outer record is 24 bytes: class at 0, address of the data at 8, 16-bit data length at 16.
// The data's layout depends on the class.
uint32_t RawQuery(void* handle, uint8_t* record, uint16_t* sizeWord) {
  EXPECT_EQ(handle, &g_raw->handleCookie);
  EXPECT_EQ(*sizeWord, 24);
  const uint32_t infoClass = Get32(record + 0);
  uint8_t* data = As<uint8_t*>(Get64(record + 8));
  const uint16_t length = Get16(record + 16);
  // The caller puts the address of a channel name at 0 of the data, and the answer, its number,
  // goes to 8.
  if (infoClass == 33) {
    EXPECT_EQ(length, 16);
    std::string name = As<const char*>(Get64(data + 0));
    g_raw->queried.push_back(name);
    Put16(data + 8, g_raw->numbers.at(name));
    return 0;
  }
  if (infoClass == 86) {
    EXPECT_EQ(length, 40);
    EXPECT_EQ(Get16(data), 0);
    Put64(data + 32, 0x8686);
    return 0;
  }
  // An unknown class fails the test at once and also returns an error to the driver.
  ADD_FAILURE() << "unexpected query class " << infoClass;
  return 1;
}

// The four output functions write to one list, so the test can compare the order of calls across
// them as well as their arguments.
uint32_t RawReserve(void* handle, uint32_t bytes) {
  EXPECT_EQ(handle, &g_raw->outputCookie);
  g_raw->output.push_back("reserve " + std::to_string(bytes));
  return 0;
}
uint32_t RawHeader(void* handle, uint16_t channel, uint16_t length) {
  EXPECT_EQ(handle, &g_raw->outputCookie);
  g_raw->output.push_back("header " + std::to_string(channel) + " " + std::to_string(length));
  return 0;
}
uint32_t RawData(void* handle, const uint8_t* payload, uint16_t length) {
  EXPECT_EQ(handle, &g_raw->outputCookie);
  g_raw->output.push_back("data " + std::to_string(length));
  // Copies the bytes, since the pointer need not stay good after the call; a later packet replaces
  // them.
  g_raw->sent.assign(payload, payload + length);
  return 0;
}
uint32_t RawCommit(void* handle) {
  EXPECT_EQ(handle, &g_raw->outputCookie);
  g_raw->output.push_back("commit");
  return 0;
}

uint32_t RawSet(void* handle, uint8_t* record, uint16_t* sizeWord) {
  EXPECT_EQ(handle, &g_raw->handleCookie);
  EXPECT_EQ(*sizeWord, 24);
  const uint32_t infoClass = Get32(record + 0);
  uint8_t* data = As<uint8_t*>(Get64(record + 8));
  const uint16_t length = Get16(record + 16);
  if (infoClass == 10) {
    EXPECT_EQ(length, 80);
    // One data block serves both directions: the driver's input is read from 0, 8 and 16, and the
    // engine's answers go to 24 and up.
    g_raw->hooks.push_back({Get16(data + 0), Get64(data + 8), Get64(data + 16)});
    Put64(data + 24, Addr(&g_raw->outputCookie));
    // The order in the record is reserve, data, commit, header, which is not the order of the
    // calls: the header is sent before the data. Swapping two of these offsets would make the
    // driver call the wrong function.
    Put64(data + 32, Addr(&RawReserve));
    Put64(data + 40, Addr(&RawData));
    Put64(data + 48, Addr(&RawCommit));
    Put64(data + 56, Addr(&RawHeader));
    return 0;
  }
  if (infoClass == 88) {
    EXPECT_EQ(length, 3);
    g_raw->credits.emplace_back(data, data + 3);
    return 0;
  }
  ADD_FAILURE() << "unexpected set class " << infoClass;
  return 1;
}

// Wires the byte records together before each test and clears the driver's global state before and
// after it, so no test sees the hooks or settings of another.
class RawRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    sim::Reset();
    g_raw = &raw_;
    Put64(raw_.registry + 16, Addr(&RawLookup));
    Put64(raw_.iniTable + 16, Addr(&RawGetString));
    Put64(raw_.iniTable + 24, Addr(&RawGetInt));
    Put64(raw_.iniTable + 40, Addr(&RawGetBool));
    // Sets the low byte of the 32-bit value at 20; the other three are already zero, so it reads
    // as 1.
    raw_.osTable[20] = 1;  // device mode
    Put64(raw_.engTable + 48, Addr(&RawQuery));
    Put64(raw_.engTable + 56, Addr(&RawSet));
    Put64(raw_.link + 8, Addr(raw_.engTable));
    Put64(raw_.link + 16, Addr(&raw_.handleCookie));
    Put64(raw_.loadRecord + 48, Addr(raw_.registry));
  }
  void TearDown() override {
    Reset();
    g_raw = nullptr;
  }
  static void Reset() { prnfwd::ResetAllStateForTesting(); }
  // Reads entry n of the table, 8 bytes each. `table_` must first be taken from the load record
  // after a successful Load.
  uint64_t Slot(int n) const { return Get64(table_ + 8 * n); }

  RawEngine raw_;
  const uint8_t* table_ = nullptr;
};

TEST_F(RawRecordsTest, LoadOpenSendCloseUnloadAtLiteralOffsets) {
  ASSERT_EQ(Load(raw_.loadRecord), 0u);
  // Eight matches the slots 0 to 7 checked below.
  EXPECT_EQ(Get16(raw_.loadRecord + 4), 8);
  table_ = As<const uint8_t*>(Get64(raw_.loadRecord + 8));
  ASSERT_NE(table_, nullptr);
  EXPECT_NE(Get64(raw_.loadRecord + 16), 0u);
  EXPECT_EQ(Slot(0), Addr(&Load));
  EXPECT_EQ(Slot(1), Addr(&prnfwd::DriverUnload));
  EXPECT_EQ(Slot(2), Addr(&prnfwd::DriverOpenEntry));
  EXPECT_EQ(Slot(3), Addr(&prnfwd::DriverCloseEntry));
  EXPECT_EQ(Slot(4), Addr(&prnfwd::DriverModuleInfo));
  EXPECT_EQ(Slot(5), Addr(&prnfwd::DriverPollPorts));
  EXPECT_EQ(Slot(6), Addr(&prnfwd::DriverQueryInfo));
  EXPECT_EQ(Slot(7), Addr(&prnfwd::DriverSetInfo));

  // The open: EngineLink at 8 of the OpenRecord; the mask at 16 is the driver's to write.
  Put64(raw_.openRecord + 8, Addr(raw_.link));
  // Starts with all bits set, so the check below fails if the driver merely adds its bits to the
  // old value instead of replacing it.
  Put64(raw_.openRecord + 16, 0xFFFFFFFF);
  // The filler makes sure that the zero expected at 24 was written by the open and was not there
  // before.
  std::memset(raw_.instance, 0x5C, sizeof raw_.instance);
  uint16_t sizeWord = 0;
  // Called through the table's address, as an engine would, so that slot and signature are tested
  // together.
  auto open = As<uint32_t (*)(uint8_t*, uint8_t*, uint16_t*)>(Slot(2));
  ASSERT_EQ(open(raw_.instance, raw_.openRecord, &sizeWord), 0u);

  EXPECT_EQ(sizeWord, 48);
  EXPECT_EQ(raw_.queried, (std::vector<std::string>{"QRXCOM1", "QRXCOM2", "QRXLPT1", "QRXLPT2"}));
  // Bits 5 to 8, one for each channel number from the query: 0x20 + 0x40 + 0x80 + 0x100 = 0x1E0.
  const uint32_t mask = (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8);
  EXPECT_EQ(Get32(raw_.openRecord + 16), mask);
  EXPECT_EQ(Get32(raw_.instance + 0), mask);
  EXPECT_EQ(Get64(raw_.instance + 8), Addr(raw_.link));
  EXPECT_EQ(Get64(raw_.instance + 24), 0u);
  ASSERT_EQ(raw_.hooks.size(), 4u);
  // Registration follows the order in which the names were queried.
  const uint16_t expectedChannels[] = {5, 6, 7, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(raw_.hooks[i].channel, expectedChannels[i]);
    EXPECT_EQ(raw_.hooks[i].instance, Addr(raw_.instance));
    EXPECT_EQ(raw_.hooks[i].callback, Addr(&prnfwd::CpmChannelCallback));
  }
  EXPECT_EQ(prnfwd::g_hookRecordTable[7]->windowSize, 2048u);
  EXPECT_STREQ(prnfwd::g_windowsPrinter, "Raw Printer");
  EXPECT_EQ(prnfwd::DirectPortAccess(), 1u);  // the u32 at 20 of QRXOS

  // A packet through the callback the engine got at 16: too short for a
  // command, so its byte comes back as credit: channel, then a 16-bit count.
  auto callback = As<uint32_t (*)(void*, uint16_t, const uint8_t*, uint16_t)>(raw_.hooks[2].callback);
  const uint8_t one[1] = {0x41};
  callback(raw_.instance, 7, one, 1);
  ASSERT_EQ(raw_.credits.size(), 1u);
  EXPECT_EQ(raw_.credits[0], (std::vector<uint8_t>{7, 1, 0}));

  // A packet through the output set taken from 24 to 56.
  const uint8_t update[4] = {0xC7, 0x00, 0x90, 0x00};
  // The 4-byte payload reserves 8 bytes, four more than its own length, while the header and data
  // calls carry the plain 4.
  ASSERT_EQ(prnfwd::CpmRVPWrite(update, 7, 4), 0);
  EXPECT_EQ(raw_.output, (std::vector<std::string>{"reserve 8", "header 7 4", "data 4", "commit"}));
  EXPECT_EQ(raw_.sent, std::vector<uint8_t>(update, update + 4));

  auto close = As<uint32_t (*)(uint8_t*, uint8_t*, uint16_t*)>(Slot(3));
  // The close is given neither a record nor a size word, so it has to work from the instance
  // alone.
  EXPECT_EQ(close(raw_.instance, nullptr, nullptr), 0u);
  EXPECT_EQ(prnfwd::g_hookRecordTable[7], nullptr);

  auto unload = As<uint32_t (*)(void*, uint8_t*)>(Slot(1));
  EXPECT_EQ(unload(nullptr, raw_.loadRecord), 0u);
  // The unload clears what the load filled in at 4, 8 and 16, but must leave the registry address
  // at 48, which the engine put there.
  EXPECT_EQ(Get16(raw_.loadRecord + 4), 0);
  EXPECT_EQ(Get64(raw_.loadRecord + 8), 0u);
  EXPECT_EQ(Get64(raw_.loadRecord + 16), 0u);
  EXPECT_EQ(Get64(raw_.loadRecord + 48), Addr(raw_.registry));
}

// Slots 4 and 6 take their requests at fixed offsets as well: the module
// information request (buffer at 0, 16-bit length at 8) and the information
// request (class at 0, buffer at 8, 32-bit length at 16, returned length at
// 20); query class 0 reads the DriverInstance's 32-bit value at 16.
TEST_F(RawRecordsTest, InformationRequestsAtLiteralOffsets) {
  ASSERT_EQ(Load(raw_.loadRecord), 0u);
  table_ = As<const uint8_t*>(Get64(raw_.loadRecord + 8));
  ASSERT_NE(table_, nullptr);
  std::memset(raw_.instance, 0, sizeof raw_.instance);
  // No open runs in this test, so the instance is filled by hand: the channel mask at 0 comes back
  // at 36 of the module record, and the value at 16 comes back from query class 0.
  Put32(raw_.instance + 0, 0x1E);
  Put32(raw_.instance + 16, 0x11223344);

  auto moduleInfo = As<uint32_t (*)(uint8_t*, uint8_t*, uint16_t*)>(Slot(4));
  uint8_t record[50];
  std::memset(record, 0xAA, sizeof record);
  alignas(8) uint8_t request[16];
  // The filler shows stray writes: bytes 10 to 15 of the request lie behind its last field and
  // must keep 0xEE.
  std::memset(request, 0xEE, sizeof request);
  Put64(request + 0, Addr(record));
  Put16(request + 8, 50);
  uint16_t sizeWord = 0;
  ASSERT_EQ(moduleInfo(raw_.instance, request, &sizeWord), 0u);
  EXPECT_EQ(sizeWord, 16);
  EXPECT_EQ(Get16(request + 8), 50);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(request[i], 0xEE) << i;
  EXPECT_EQ(Get16(record + 0), 50);
  EXPECT_EQ(Get32(record + 36), 0x1Eu);
  EXPECT_EQ(Get16(record + 44), 100);  // the window size before any open
  // One byte too few: the call returns 1004, puts the needed 50 into the length field and leaves
  // the record untouched.
  Put16(request + 8, 49);
  std::memset(record, 0xAA, sizeof record);
  EXPECT_EQ(moduleInfo(raw_.instance, request, &sizeWord), 1004u);
  EXPECT_EQ(Get16(request + 8), 50);
  EXPECT_EQ(record[0], 0xAA);

  auto queryInfo = As<uint32_t (*)(uint8_t*, uint8_t*, uint16_t*)>(Slot(6));
  uint8_t text[292];
  std::memset(text, 0xAA, sizeof text);
  alignas(8) uint8_t infoRequest[24];
  std::memset(infoRequest, 0xEE, sizeof infoRequest);
  Put32(infoRequest + 0, 0);
  Put64(infoRequest + 8, Addr(text));
  Put32(infoRequest + 16, 292);
  // A marker, because a successful class 0 query leaves the size word alone, unlike the other
  // classes checked at the end.
  sizeWord = 0x7777;
  ASSERT_EQ(queryInfo(raw_.instance, infoRequest, &sizeWord), 0u);
  EXPECT_EQ(Get32(text + 0), 0x11223344u);
  // A single zero byte follows the 32-bit value. The next byte keeps its filler, although the
  // returned length is the full 292.
  EXPECT_EQ(text[4], 0);
  EXPECT_EQ(text[5], 0xAA);
  EXPECT_EQ(Get32(infoRequest + 20), 292u);
  EXPECT_EQ(sizeWord, 0x7777);
  // 292 is the smallest length accepted; one less gives 1004.
  Put32(infoRequest + 16, 291);
  EXPECT_EQ(queryInfo(raw_.instance, infoRequest, &sizeWord), 1004u);

  // Any other class only answers the size word.
  Put32(infoRequest + 0, 5);
  // Another marker: for class 5 the driver must not write a returned length, so 0x5555 stays while
  // the size word becomes 24.
  Put32(infoRequest + 20, 0x5555);
  sizeWord = 0;
  ASSERT_EQ(queryInfo(raw_.instance, infoRequest, &sizeWord), 0u);
  EXPECT_EQ(sizeWord, 24);
  EXPECT_EQ(Get32(infoRequest + 20), 0x5555u);
}

}  // namespace
