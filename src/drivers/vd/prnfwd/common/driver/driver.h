// The driver shell: the export, the procedure-table entries, open and close,
// and the driver-wide state that the other groups read.
#pragma once

#include <cstdint>
#include <cstring>

#include "abi/bytes.h"
#include "abi/engine_abi.h"

// The library's one export.
extern "C" __attribute__((visibility("default"))) uint32_t Load(uint8_t* loadRecord);

namespace prnfwd {

// --- Procedure-table entries (slots 1 to 7; slot 0 is Load) ---------------
uint32_t DriverUnload(void* unused, uint8_t* loadRecord);
uint32_t DriverOpenEntry(uint8_t* driverInstance, uint8_t* openRecord, uint16_t* sizeWord);
uint32_t DriverCloseEntry(uint8_t* driverInstance, uint8_t* openRecord, uint16_t* sizeWord);
uint32_t DriverModuleInfo(uint8_t* driverInstance, uint8_t* request, uint16_t* sizeWord);
uint32_t DriverPollPorts(uint8_t* driverInstance, void* unused, uint16_t* sizeWord);
uint32_t DriverQueryInfo(uint8_t* driverInstance, uint8_t* infoRequest, uint16_t* sizeWord);
uint32_t DriverSetInfo(uint8_t* driverInstance, uint8_t* infoRequest);

// --- Open and close --------------------------------------------------------
uint32_t DriverOpen(uint8_t* driverInstance, uint8_t* openRecord, uint16_t* sizeWord);
uint32_t DriverClose();
// Hooks one channel (below kChannelCount): its HookRecord, then the
// write-hook registration (class 10). Returns 0, or the failure cut to 16
// bits; a refusal whose low 16 bits are 0 is returned as 0xFFFF.
uint32_t CpmHookLpt(uint8_t* driverInstance, uint16_t channel, uint16_t windowA, uint16_t windowB);
// The data callback registered for every hooked channel.
uint32_t CpmChannelCallback(void* context, uint16_t channel, const uint8_t* data, uint16_t length);
// Fills an InformationRecord (kInformationRecordSize bytes) for `data` of
// `length` bytes; the bytes it does not name are zero.
inline void BuildInformationRecord(uint8_t* record, uint32_t infoClass, uint8_t* data, uint16_t length) {
  std::memset(record, 0, abi::kInformationRecordSize);
  bytes::StoreLe32(record + abi::kInfoClass, infoClass);     /* class (4 bytes) */
  bytes::StorePtr(record + abi::kInfoData, data);            /* data address (8 bytes) */
  bytes::StoreLe16(record + abi::kInfoDataLength, length);   /* data length (2 bytes) */
}
// Calls slot `slot` of the engine procedure table with (engine handle, record,
// size word); 1011 when the DriverInstance's EngineLink has no table.
uint32_t EngineCall(uint8_t* driverInstance, int slot, uint8_t* informationRecord, uint16_t* sizeWord);

// --- Channels ---------------------------------------------------------------
struct ChannelEntry {
  char name[8];             // 7 characters and a NUL; empty ends a table
  uint8_t portBit;
  uint16_t* channelNumber;  // 0xFFFF until the channel is hooked
};
inline constexpr uint16_t kChannelNotHooked = 0xFFFF;
extern ChannelEntry g_lptChannels[3];
extern ChannelEntry g_comChannels[3];
extern uint16_t g_lpt1Channel;
extern uint16_t g_lpt2Channel;
extern uint16_t g_com1Channel;
extern uint16_t g_com2Channel;
extern uint8_t g_lptMask;
extern uint8_t g_comMask;

// --- Settings (read at every open) ------------------------------------------
extern uint32_t g_windowSize;        // "WindowSize"; 100 until the first open
extern uint32_t g_printerResetTime;  // stored only
extern uint32_t g_printBlockLimit;   // stored only; a read 0 is stored as 250
extern uint32_t g_printMaxRetry;     // stored only
extern char g_windowsPrinter[128];   // "WindowsPrinter"; empty when absent

// --- Engine side -------------------------------------------------------------
// The one output set, overwritten by every successful write-hook registration.
struct OutputSet {
  void* outputHandle;
  abi::ReserveSendSpaceFn reserveSendSpace;
  abi::AppendSendDataFn appendSendData;
  abi::CommitSendFn commitSend;
  abi::AppendChannelHeaderFn appendChannelHeader;
};
extern OutputSet g_outputSet;
// The DriverInstance given to the last open; window credit is set through it.
extern uint8_t* g_driverInstance;
// The library tables filled at open (null until then).
extern void* g_libraryTables[abi::kLibraryCount];
// The QRXOS DirectPortAccess field, read at each call: 0 selects spooler mode,
// anything else device mode. 0 when there is no QRXOS table.
uint32_t DirectPortAccess();

// The engine's results are 32 bits and any non-zero one is a refusal; the
// driver passes them on cut to 16 bits. A refusal whose low 16 bits are zero
// must not read as success, so it becomes 0xFFFF.
uint16_t CutEngineResult(uint32_t result);

// Sends one driver packet through the output set (ReserveSendSpace,
// AppendChannelHeader, AppendSendData, CommitSend, stopping at the first
// refusal). 0 when sent; else the refusing function's result cut to 16 bits,
// or 0xFFFF when those 16 bits are 0.
uint16_t CpmRVPWrite(const uint8_t* packet, uint8_t channel, uint16_t length);
// Returns window credit through the engine (set class 88); the result cut to 16 bits,
// or 0xFFFF for a refusal whose low 16 bits are 0.
uint16_t CpmSendWindowCredit(uint8_t channel, uint16_t count);

// Restores the load-time state of this group (tests only).
void ResetDriverStateForTesting();
// Restores the load-time state of every group: contexts, the deferred queue,
// the port table, the hook records, this group and tracing (tests only).
void ResetAllStateForTesting();

}  // namespace prnfwd
