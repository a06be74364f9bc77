// The driver's spine: the Load export and its procedure table, the open and
// close entries, the settings, the hooking of the four print channels, the
// calls into the engine, and the driver-wide state the other groups read.
#include "driver/driver.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "abi/bytes.h"
#include "abi/engine_abi.h"
#include "port/port.h"
#include "protocol/cpm.h"
#include "protocol/deferred.h"
#include "trace/trace_messages.h"
#include "transport/transport.h"
#include "winapi.h"

namespace prnfwd {

using trace::DriverMsg;

// --- Channels ---------------------------------------------------------------
uint16_t g_lpt1Channel = kChannelNotHooked;
uint16_t g_lpt2Channel = kChannelNotHooked;
uint16_t g_com1Channel = kChannelNotHooked;
uint16_t g_com2Channel = kChannelNotHooked;

ChannelEntry g_lptChannels[3] = {
    {"QRXLPT1", 1, &g_lpt1Channel},
    {"QRXLPT2", 2, &g_lpt2Channel},
    {"", 0, nullptr},
};
ChannelEntry g_comChannels[3] = {
    {"QRXCOM1", 1, &g_com1Channel},
    {"QRXCOM2", 2, &g_com2Channel},
    {"", 0, nullptr},
};

uint8_t g_lptMask = 0;
uint8_t g_comMask = 0;

// --- Settings ---------------------------------------------------------------
namespace {
// What the settings hold from load until the first open reads them.
constexpr uint32_t kLoadWindowSize = 100;
constexpr uint32_t kLoadPrinterResetTime = 1100;
constexpr uint32_t kLoadPrintBlockLimit = 250;
constexpr uint32_t kLoadPrintMaxRetry = 0;
}  // namespace

uint32_t g_windowSize = kLoadWindowSize;
uint32_t g_printerResetTime = kLoadPrinterResetTime;
uint32_t g_printBlockLimit = kLoadPrintBlockLimit;
uint32_t g_printMaxRetry = kLoadPrintMaxRetry;
char g_windowsPrinter[128] = {};

// --- Engine side --------------------------------------------------------------
OutputSet g_outputSet = {};
uint8_t* g_driverInstance = nullptr;
void* g_libraryTables[abi::kLibraryCount] = {};

namespace {

constexpr uint16_t kOpenSizeWord = 48;
constexpr uint8_t kAllPorts = 3;  // both rows of a channel table

// Setting names.
constexpr const char kSectionClient[] = "NBClient";
constexpr const char kSectionPrinterPort[] = "ClientPrinterPort";
constexpr const char kKeyCpmAllowed[] = "CPMAllowed";
constexpr const char kKeyWindowSize[] = "WindowSize";
constexpr const char kKeyPrinterResetTime[] = "PrinterResetTime";
constexpr const char kKeyPrintBlockLimit[] = "PrintBlockLimit";
constexpr const char kKeyPrintMaxRetry[] = "PrintMaxRetry";
constexpr const char kKeyWindowsPrinter[] = "WindowsPrinter";

constexpr int32_t kDefaultWindowSize = 1024;
constexpr int32_t kDefaultPrinterResetTime = 1100;
constexpr int32_t kDefaultPrintBlockLimit = 0;
constexpr uint32_t kPrintBlockLimitWhenZero = 250;
constexpr int32_t kDefaultPrintMaxRetry = 0;

constexpr const char kChKitModule[] = "chkit.dll";

// Handed to the engine at load; the driver never reads or writes it.
alignas(8) uint8_t g_driverDataArea[abi::kDriverDataAreaSize] = {};

// From the LoadRecord; LookupLibrary is its slot 2.
uint8_t* g_libraryRegistry = nullptr;

// OpenRecord values kept from the last open (only the engine knows them).
uint64_t g_openValue24 = 0;
uint64_t g_openValue32 = 0;
uint64_t g_openValue40 = 0;
// The 64-bit value the class-86 query returns at its data offset 32.
uint64_t g_sessionValue = 0;

// chkit.dll and its two exports; null while not loaded.
winapi::HMODULE g_chKitModule = nullptr;
abi::InitChKitFn g_initChKit = nullptr;
abi::DeinitChKitFn g_deinitChKit = nullptr;

// The procedure table Load hands to the engine: eight 8-byte entry addresses.
// The engine reads it as a little-endian array of 64-bit addresses, which is
// exactly this structure's layout on the 64-bit little-endian targets we build.
struct DriverProcedureTable {
  abi::LoadProc load;
  abi::UnloadProc unload;
  abi::OpenProc open;
  abi::CloseProc close;
  abi::ModuleInfoProc moduleInfo;
  abi::PollProc poll;
  abi::QueryInfoProc queryInfo;
  abi::SetInfoProc setInfo;
};
static_assert(std::endian::native == std::endian::little, "the engine records are little-endian");
static_assert(sizeof(void*) == 8, "the engine records carry 64-bit addresses");
static_assert(sizeof(DriverProcedureTable) == 8 * abi::kDriverProcCount);
static_assert(offsetof(DriverProcedureTable, load) == 8 * abi::kSlotLoad);
static_assert(offsetof(DriverProcedureTable, unload) == 8 * abi::kSlotUnload);
static_assert(offsetof(DriverProcedureTable, open) == 8 * abi::kSlotOpen);
static_assert(offsetof(DriverProcedureTable, close) == 8 * abi::kSlotClose);
static_assert(offsetof(DriverProcedureTable, moduleInfo) == 8 * abi::kSlotModuleInfo);
static_assert(offsetof(DriverProcedureTable, poll) == 8 * abi::kSlotPoll);
static_assert(offsetof(DriverProcedureTable, queryInfo) == 8 * abi::kSlotQueryInfo);
static_assert(offsetof(DriverProcedureTable, setInfo) == 8 * abi::kSlotSetInfo);

const DriverProcedureTable kProcedureTable = {
    &::Load,          &DriverUnload,    &DriverOpenEntry, &DriverCloseEntry,
    &DriverModuleInfo, &DriverPollPorts, &DriverQueryInfo, &DriverSetInfo,
};

// Slot n of one of the engine's tables of 8-byte function addresses.
template <typename Fn>
Fn TableSlot(const void* table, int slot) {
  if (table == nullptr) return nullptr;
  return bytes::LoadFn<Fn>(static_cast<const uint8_t*>(table) + 8 * static_cast<std::size_t>(slot));
}

// The settings reader. Without a QRXMEMINI table (or without the one
// procedure) every setting takes its default.
const void* SettingsTable() { return g_libraryTables[abi::kLibraryIndexMemIni]; }

bool ReadBoolSetting(const char* section, const char* key, bool defaultValue) {
  auto get = TableSlot<abi::IniGetBoolFn>(SettingsTable(), abi::kIniSlotGetBool);
  if (get == nullptr) return defaultValue;
  return get(section, key, defaultValue ? 1 : 0) != 0;
}

int32_t ReadIntSetting(const char* section, const char* key, int32_t defaultValue) {
  auto get = TableSlot<abi::IniGetIntFn>(SettingsTable(), abi::kIniSlotGetInt);
  if (get == nullptr) return defaultValue;
  return get(section, key, defaultValue);
}

void ReadStringSetting(const char* section, const char* key, char* buffer, int32_t size) {
  buffer[0] = '\0';
  auto get = TableSlot<abi::IniGetStringFn>(SettingsTable(), abi::kIniSlotGetString);
  if (get != nullptr) get(section, key, "", buffer, size);
  // The value comes from the user's settings: never trust it to be terminated.
  buffer[size - 1] = '\0';
}

// Looks up the 17 library tables by name. A table that the engine does not
// answer for stays null: each variable is cleared first, so a failed lookup
// never leaves the table of an earlier open behind.
void LookupLibraries() {
  auto lookup = TableSlot<abi::LookupLibraryFn>(g_libraryRegistry, abi::kRegistrySlotLookupLibrary);
  for (int i = 0; i < abi::kLibraryCount; ++i) {
    g_libraryTables[i] = nullptr;
    if (lookup != nullptr) lookup(abi::kLibraryNames[i], nullptr, &g_libraryTables[i]);
  }
}

// Loads chkit.dll and initialises it when it has InitChKit. Either export may
// be missing; the channel SDK's results are not examined.
void LoadChKit() {
  winapi::HMODULE module = winapi::LoadLibraryA(kChKitModule);
  // An open without a close in between still holds the module: let go of
  // that reference once the new one is taken, so the counts stay paired.
  if (g_chKitModule != nullptr) winapi::FreeLibrary(g_chKitModule);
  g_chKitModule = module;
  g_initChKit = nullptr;
  g_deinitChKit = nullptr;
  if (module == nullptr) return;
  g_initChKit = reinterpret_cast<abi::InitChKitFn>(winapi::GetProcAddress(module, "InitChKit"));
  g_deinitChKit = reinterpret_cast<abi::DeinitChKitFn>(winapi::GetProcAddress(module, "DeinitChKit"));
  if (g_initChKit != nullptr) g_initChKit(g_libraryTables[abi::kLibraryIndexEng], g_openValue40);
}

void ReleaseChKit() {
  if (g_deinitChKit != nullptr) g_deinitChKit();
  if (g_chKitModule != nullptr) winapi::FreeLibrary(g_chKitModule);
  g_chKitModule = nullptr;
  g_initChKit = nullptr;
  g_deinitChKit = nullptr;
}

// Asks the engine for the number of one channel (query class 33). The
// channel number goes to *number only when the engine answered 0.
uint32_t QueryChannelNumber(uint8_t* driverInstance, const ChannelEntry& row, uint16_t* number) {
  alignas(8) uint8_t data[abi::kChannelQuerySize] = {};
  bytes::StorePtr(data + abi::kChanQueryName, row.name);                 /* name address (8 bytes) */
  bytes::StoreLe16(data + abi::kChanQueryNumber, kChannelNotHooked);     /* channel number, out (2 bytes) */
  alignas(8) uint8_t record[abi::kInformationRecordSize];
  BuildInformationRecord(record, abi::kClassChannelNumber, data, static_cast<uint16_t>(sizeof data));
  uint16_t sizeWord = abi::kInfoSizeWord;
  uint32_t result = EngineCall(driverInstance, abi::kEngineSlotQueryInformation, record, &sizeWord);
  if (result == abi::kOk) *number = bytes::LoadLe16(data + abi::kChanQueryNumber);
  return result;
}

// Hooks every row of one channel table whose port bit is in `mask`, adding
// each hooked channel's bit to *channelMask.
void HookChannelTable(uint8_t* driverInstance, ChannelEntry* table, uint8_t mask, uint32_t* channelMask) {
  const auto window = static_cast<uint16_t>(g_windowSize);
  for (ChannelEntry* row = table; row->name[0] != '\0'; ++row) {
    if ((row->portBit & mask) == 0) continue;
    uint16_t number = kChannelNotHooked;
    uint32_t result = QueryChannelNumber(driverInstance, *row, &number);
    // A channel the engine cannot name, or whose number does not fit the
    // 64-slot tables, is left unhooked: no HookRecord, no callback, no bit in
    // the mask, and its variable says "not hooked" so no port maps to it.
    if (result != abi::kOk || number >= kChannelCount) {
      PRNFWD_TRACE(kError, 9, DriverMsg::kOpenChannelSkipped, "DriverOpen", row->name, result, number);
      *row->channelNumber = kChannelNotHooked;
      continue;
    }
    *row->channelNumber = number;
    CpmHookLpt(driverInstance, number, window, window);  // a failed hook still gets its bit
    *channelMask |= 1u << (number % 32);
  }
}

// The library notifications. On Linux the unload notification is a
// destructor function, which runs both when the library is unloaded from a
// process that goes on and when the process exits. Only the first should
// unregister tracing: at exit the platform's own state may already be gone.
// An exit handler, registered at load, tells the two apart: the C library
// runs it before the destructor functions at exit, and after them when the
// library is unloaded.
bool g_processExiting = false;
void MarkProcessExiting() { g_processExiting = true; }
__attribute__((constructor)) void LibraryLoadNotification() { std::atexit(&MarkProcessExiting); }
__attribute__((destructor)) void LibraryUnloadNotification() {
  if (!g_processExiting) trace::TraceUnregister();  // harmless after a close
}

}  // namespace

// --- The export and the procedure-table entries ------------------------------------

}  // namespace prnfwd

uint32_t Load(uint8_t* loadRecord) {
  using namespace prnfwd;
  bytes::StoreLe16(loadRecord + abi::kLoadProcCount, abi::kDriverProcCount);  /* procedure count (2 bytes) */
  bytes::StorePtr(loadRecord + abi::kLoadProcTable, &kProcedureTable);       /* procedure table (8 bytes) */
  bytes::StorePtr(loadRecord + abi::kLoadDataArea, g_driverDataArea);        /* data area (8 bytes) */
  g_libraryRegistry = bytes::LoadPtr<uint8_t>(loadRecord + abi::kLoadLibraryRegistry);
  return abi::kOk;
}

namespace prnfwd {

uint32_t DriverUnload(void* /*unused*/, uint8_t* loadRecord) {
  bytes::StoreLe16(loadRecord + abi::kLoadProcCount, 0);
  bytes::StoreLe64(loadRecord + abi::kLoadProcTable, 0);
  bytes::StoreLe64(loadRecord + abi::kLoadDataArea, 0);
  return abi::kOk;
}

uint32_t DriverOpenEntry(uint8_t* driverInstance, uint8_t* openRecord, uint16_t* sizeWord) {
  LookupLibraries();
  g_openValue24 = bytes::LoadLe64(openRecord + abi::kOpenKept24);
  g_openValue32 = bytes::LoadLe64(openRecord + abi::kOpenKept32);
  g_openValue40 = bytes::LoadLe64(openRecord + abi::kOpenChKitValue);
  LoadChKit();

  std::memset(driverInstance, 0, abi::kDriverInstanceSize);
  bytes::StoreLe64(driverInstance + abi::kInstEngineLink, bytes::LoadLe64(openRecord + abi::kOpenEngineLink));

  uint32_t result = DriverOpen(driverInstance, openRecord, sizeWord);
  // Whatever the open did, the instance carries the mask the record now holds.
  bytes::StoreLe32(driverInstance + abi::kInstChannelMask, bytes::LoadLe32(openRecord + abi::kOpenChannelMask));
  return result;
}

uint32_t DriverCloseEntry(uint8_t* /*driverInstance*/, uint8_t* /*openRecord*/, uint16_t* /*sizeWord*/) {
  uint32_t result = DriverClose();
  ReleaseChKit();
  return result;
}

// --- Open and close ------------------------------------------------------------------

uint32_t DriverOpen(uint8_t* driverInstance, uint8_t* openRecord, uint16_t* sizeWord) {
  trace::TraceRegister();
  PRNFWD_TRACE(kEntryExit, 12, DriverMsg::kOpenEntry, "DriverOpen");

  *sizeWord = kOpenSizeWord;
  g_driverInstance = driverInstance;

  const bool allowed = ReadBoolSetting(kSectionClient, kKeyCpmAllowed, true);
  PRNFWD_TRACE(kInfo, 9, DriverMsg::kOpenCpmAllowed, "DriverOpen", allowed ? 1u : 0u);
  if (!allowed) return abi::kMappingDisabled;

  g_windowSize = static_cast<uint32_t>(ReadIntSetting(kSectionPrinterPort, kKeyWindowSize, kDefaultWindowSize));
  g_printerResetTime =
      static_cast<uint32_t>(ReadIntSetting(kSectionPrinterPort, kKeyPrinterResetTime, kDefaultPrinterResetTime));
  g_printBlockLimit =
      static_cast<uint32_t>(ReadIntSetting(kSectionPrinterPort, kKeyPrintBlockLimit, kDefaultPrintBlockLimit));
  if (g_printBlockLimit == 0) g_printBlockLimit = kPrintBlockLimitWhenZero;
  g_printMaxRetry = static_cast<uint32_t>(ReadIntSetting(kSectionPrinterPort, kKeyPrintMaxRetry, kDefaultPrintMaxRetry));
  ReadStringSetting(kSectionPrinterPort, kKeyWindowsPrinter, g_windowsPrinter,
                    static_cast<int32_t>(sizeof g_windowsPrinter));
  PRNFWD_TRACE(kInfo, 9, DriverMsg::kOpenWindowSize, "DriverOpen", g_windowSize);

  uint32_t channelMask = 0;
  bytes::StoreLe32(openRecord + abi::kOpenChannelMask, channelMask);
  g_lptMask = kAllPorts;
  g_comMask = kAllPorts;
  PRNFWD_TRACE(kInfo, 9, DriverMsg::kOpenMasks, "DriverOpen", g_lptMask, g_comMask);

  HookChannelTable(driverInstance, g_comChannels, g_comMask, &channelMask);
  HookChannelTable(driverInstance, g_lptChannels, g_lptMask, &channelMask);
  bytes::StoreLe32(openRecord + abi::kOpenChannelMask, channelMask);

  alignas(8) uint8_t session[abi::kSessionQuerySize] = {};  // the first 16 bits must be zero
  alignas(8) uint8_t record[abi::kInformationRecordSize];
  BuildInformationRecord(record, abi::kClassSession, session, static_cast<uint16_t>(sizeof session));
  uint16_t infoSize = abi::kInfoSizeWord;
  uint32_t result = EngineCall(driverInstance, abi::kEngineSlotQueryInformation, record, &infoSize);
  if (result != abi::kOk) {
    PRNFWD_TRACE(kError, 9, DriverMsg::kOpenSessionRefused, "DriverOpen", result);
    return result;  // the channels hooked so far stay hooked
  }
  g_sessionValue = bytes::LoadLe64(session + abi::kSessionQueryValue);

  PRNFWD_TRACE(kInfo, 9, DriverMsg::kOpenChannelMask, "DriverOpen", channelMask);
  return abi::kOk;
}

uint32_t DriverClose() {
  CpmCloseAllContexts();
  FreeHookRecords();
  PRNFWD_TRACE(kEntryExit, 12, DriverMsg::kCloseExit, "DriverClose");
  trace::TraceUnregister();
  return abi::kOk;
}

uint32_t CpmHookLpt(uint8_t* driverInstance, uint16_t channel, uint16_t windowA, uint16_t windowB) {
  // The caller passes channel numbers below kChannelCount only.
  uint32_t result = SetupTransport(static_cast<uint8_t>(channel), windowA, windowB, &g_hookRecordTable[channel]);
  if (result != abi::kOk) {
    PRNFWD_TRACE(kError, 9, DriverMsg::kHookSetupFailed, "CpmHookLpt");
    return result;
  }

  bytes::StoreLe64(driverInstance + abi::kInstHookReserved, 0);
  alignas(8) uint8_t hook[abi::kWriteHookRecordSize] = {};
  bytes::StoreLe16(hook + abi::kHookChannel, channel);                 /* channel number (2 bytes) */
  bytes::StorePtr(hook + abi::kHookDriverInstance, driverInstance);    /* DriverInstance (8 bytes) */
  bytes::StoreFn(hook + abi::kHookCallback, &CpmChannelCallback);      /* data callback (8 bytes) */
  alignas(8) uint8_t record[abi::kInformationRecordSize];
  BuildInformationRecord(record, abi::kClassWriteHook, hook, static_cast<uint16_t>(sizeof hook));
  uint16_t sizeWord = abi::kInfoSizeWord;
  result = EngineCall(driverInstance, abi::kEngineSlotSetInformation, record, &sizeWord);

  const auto instanceLow = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(driverInstance));
  PRNFWD_TRACE(kInfo, 10, DriverMsg::kHookRegistered, "CpmHookLpt", channel, instanceLow, result);
  if (result != abi::kOk) {
    PRNFWD_TRACE(kError, 9, DriverMsg::kHookRefused, "CpmHookLpt", result, channel);
    // The HookRecord stays in its slot and the earlier output set stays.
    return CutEngineResult(result);
  }

  g_outputSet.outputHandle = bytes::LoadPtr<void>(hook + abi::kHookOutputHandle);
  g_outputSet.reserveSendSpace = bytes::LoadFn<abi::ReserveSendSpaceFn>(hook + abi::kHookReserveSendSpace);
  g_outputSet.appendSendData = bytes::LoadFn<abi::AppendSendDataFn>(hook + abi::kHookAppendSendData);
  g_outputSet.commitSend = bytes::LoadFn<abi::CommitSendFn>(hook + abi::kHookCommitSend);
  g_outputSet.appendChannelHeader = bytes::LoadFn<abi::AppendChannelHeaderFn>(hook + abi::kHookAppendChannelHeader);
  return abi::kOk;
}

uint32_t CpmChannelCallback(void* /*context*/, uint16_t channel, const uint8_t* data, uint16_t length) {
  // Only channels below 64 are ever hooked; anything else is dropped here
  // rather than cut to 8 bits, which would pass it off as another channel.
  if (channel >= kChannelCount) return 0;
  return CpmWireDataReceive(g_hookRecordTable[channel], static_cast<uint8_t>(channel), data, length);
}

uint32_t EngineCall(uint8_t* driverInstance, int slot, uint8_t* informationRecord, uint16_t* sizeWord) {
  const uint8_t* link =
      driverInstance != nullptr ? bytes::LoadPtr<const uint8_t>(driverInstance + abi::kInstEngineLink) : nullptr;
  if (link == nullptr) return abi::kNoEngineTable;
  const void* table = bytes::LoadPtr<const void>(link + abi::kLinkProcTable);
  auto call = TableSlot<abi::EngineInfoFn>(table, slot);
  if (call == nullptr) return abi::kNoEngineTable;
  return call(bytes::LoadPtr<void>(link + abi::kLinkEngineHandle), informationRecord, sizeWord);
}

uint32_t DirectPortAccess() {
  const auto* os = static_cast<const uint8_t*>(g_libraryTables[abi::kLibraryIndexOs]);
  if (os == nullptr) return 0;  // no QRXOS table: spooler mode
  return bytes::LoadLe32(os + abi::kOsDirectPortAccess);
}

void ResetDriverStateForTesting() {
  g_lpt1Channel = g_lpt2Channel = g_com1Channel = g_com2Channel = kChannelNotHooked;
  g_lptMask = 0;
  g_comMask = 0;
  g_windowSize = kLoadWindowSize;
  g_printerResetTime = kLoadPrinterResetTime;
  g_printBlockLimit = kLoadPrintBlockLimit;
  g_printMaxRetry = kLoadPrintMaxRetry;
  std::memset(g_windowsPrinter, 0, sizeof g_windowsPrinter);
  g_outputSet = {};
  g_driverInstance = nullptr;
  for (void*& table : g_libraryTables) table = nullptr;
  g_libraryRegistry = nullptr;
  g_openValue24 = g_openValue32 = g_openValue40 = 0;
  g_sessionValue = 0;
  std::memset(g_driverDataArea, 0, sizeof g_driverDataArea);
  // The module handle is forgotten, not released: a test's simulated world
  // may already have been reset under it.
  g_chKitModule = nullptr;
  g_initChKit = nullptr;
  g_deinitChKit = nullptr;
  ResetTransportStateForTesting();
}

void ResetAllStateForTesting() {
  ResetCpmStateForTesting();
  ResetDeferredStateForTesting();
  ResetPortStateForTesting();
  ResetDriverStateForTesting();  // the hook records too
  trace::ResetTraceStateForTesting();
}

}  // namespace prnfwd
