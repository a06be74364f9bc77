// The binary contract between the host engine and the driver: record layouts
// (byte offsets into little-endian records with 64-bit addresses) and the
// signatures of the functions each side calls. Both the driver and the
// host-engine stand-in take their layouts from here; a test builds the records
// from literal bytes so that a wrong offset here cannot go unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prnfwd::abi {

// Declares one field of a record and checks that it lies inside the record.
#define PRNFWD_ABI_FIELD(record, name, offset, width)                      \
  inline constexpr std::size_t name = (offset);                            \
  static_assert((offset) + (width) <= (record), #name " lies outside its record")

// ---------------------------------------------------------------------------
// Results shared across the boundary
// ---------------------------------------------------------------------------
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kPollIdle = 21;           // DriverPollPorts: the cycle did nothing
inline constexpr uint32_t kNoMemory = 1001;         // a HookRecord could not be allocated
inline constexpr uint32_t kBufferTooSmall = 1004;   // caller's buffer too small
inline constexpr uint32_t kNoEngineTable = 1011;    // engine procedure table missing
inline constexpr uint32_t kPortNotOpen = 1015;
inline constexpr uint32_t kTryLater = 1016;         // the engine cannot take it now
inline constexpr uint32_t kPortInUse = 1020;
inline constexpr uint32_t kBadPortIndex = 1021;
inline constexpr uint32_t kNoPortOnChannel = 1031;
inline constexpr uint32_t kPrinterOpenFailed = 1033;
inline constexpr uint32_t kPortIoFailed = 1034;
inline constexpr uint32_t kMappingDisabled = 1046;
inline constexpr uint32_t kNoPrinterFound = 1049;

// ---------------------------------------------------------------------------
// LoadRecord (argument of Load and DriverUnload)
// ---------------------------------------------------------------------------
inline constexpr std::size_t kLoadRecordSize = 56;
PRNFWD_ABI_FIELD(kLoadRecordSize, kLoadProcCount, 4, 2);        // u16, written: 8
PRNFWD_ABI_FIELD(kLoadRecordSize, kLoadProcTable, 8, 8);        // DriverProcedureTable address
PRNFWD_ABI_FIELD(kLoadRecordSize, kLoadDataArea, 16, 8);        // DriverDataArea address
PRNFWD_ABI_FIELD(kLoadRecordSize, kLoadLibraryRegistry, 48, 8); // LibraryRegistry address (read)

inline constexpr uint16_t kDriverProcCount = 8;
inline constexpr std::size_t kDriverDataAreaSize = 32;

// DriverProcedureTable slots (8-byte entry addresses).
inline constexpr int kSlotLoad = 0;
inline constexpr int kSlotUnload = 1;
inline constexpr int kSlotOpen = 2;
inline constexpr int kSlotClose = 3;
inline constexpr int kSlotModuleInfo = 4;
inline constexpr int kSlotPoll = 5;
inline constexpr int kSlotQueryInfo = 6;
inline constexpr int kSlotSetInfo = 7;

extern "C" {
using LoadProc = uint32_t (*)(uint8_t* loadRecord);
using UnloadProc = uint32_t (*)(void* unused, uint8_t* loadRecord);
using OpenProc = uint32_t (*)(uint8_t* driverInstance, uint8_t* openRecord, uint16_t* sizeWord);
using CloseProc = uint32_t (*)(uint8_t* driverInstance, uint8_t* openRecord, uint16_t* sizeWord);  // none read
using ModuleInfoProc = uint32_t (*)(uint8_t* driverInstance, uint8_t* request, uint16_t* sizeWord);
using PollProc = uint32_t (*)(uint8_t* driverInstance, void* unused, uint16_t* sizeWord);  // none read
using QueryInfoProc = uint32_t (*)(uint8_t* driverInstance, uint8_t* infoRequest, uint16_t* sizeWord);
using SetInfoProc = uint32_t (*)(uint8_t* driverInstance, uint8_t* infoRequest);
}

// ---------------------------------------------------------------------------
// LibraryRegistry and the named library tables
// ---------------------------------------------------------------------------
// LibraryRegistry: a table of 8-byte function addresses; slot 2 is LookupLibrary.
inline constexpr int kRegistrySlotLookupLibrary = 2;
extern "C" using LookupLibraryFn = uint32_t (*)(const char* name, void* reserved, void** tableVariable);

inline constexpr int kLibraryCount = 17;
inline constexpr const char* kLibraryNames[kLibraryCount] = {
    "QRXMEM",  "QRXMODULE", "QRXCLIB", "QRXMOUSE",      "QRXTMR",  "QRXLOG",
    "QRXMEMINI", "QRXKBD",  "QRXOS",   "QRXWND",        "QRXENG",  "VP.LIB.SUBLST",
    "QRXFILE", "QRXPATH",   "QRXGRAPH", "QRXSCA",       "QRXMMA"};
inline constexpr int kLibraryIndexMemIni = 6;
inline constexpr int kLibraryIndexOs = 8;
inline constexpr int kLibraryIndexEng = 10;

// QRXMEMINI: the settings reader, a table of 8-byte function addresses.
inline constexpr int kIniSlotGetString = 2;
inline constexpr int kIniSlotGetInt = 3;
inline constexpr int kIniSlotGetBool = 5;
extern "C" {
// Copies the value (or the default) into buffer, NUL-terminated within size.
using IniGetStringFn = int32_t (*)(const char* section, const char* key, const char* defaultValue,
                                   char* buffer, int32_t size);
using IniGetIntFn = int32_t (*)(const char* section, const char* key, int32_t defaultValue);
using IniGetBoolFn = int32_t (*)(const char* section, const char* key, int32_t defaultValue);
}

// QRXOS: the operating-system information table.
inline constexpr std::size_t kOsTableSize = 24;
PRNFWD_ABI_FIELD(kOsTableSize, kOsDirectPortAccess, 20, 4);  // u32: 0 spooler mode, else device mode

// ---------------------------------------------------------------------------
// OpenRecord, DriverInstance, EngineLink
// ---------------------------------------------------------------------------
inline constexpr std::size_t kOpenRecordSize = 48;
PRNFWD_ABI_FIELD(kOpenRecordSize, kOpenEngineLink, 8, 8);    // EngineLink address
PRNFWD_ABI_FIELD(kOpenRecordSize, kOpenChannelMask, 16, 4);  // u32, written by the driver
PRNFWD_ABI_FIELD(kOpenRecordSize, kOpenKept24, 24, 8);       // stored, never used
PRNFWD_ABI_FIELD(kOpenRecordSize, kOpenKept32, 32, 8);       // stored, never used
PRNFWD_ABI_FIELD(kOpenRecordSize, kOpenChKitValue, 40, 8);   // handed to InitChKit

inline constexpr std::size_t kDriverInstanceSize = 32;
PRNFWD_ABI_FIELD(kDriverInstanceSize, kInstChannelMask, 0, 4);   // u32
PRNFWD_ABI_FIELD(kDriverInstanceSize, kInstEngineLink, 8, 8);    // EngineLink address
PRNFWD_ABI_FIELD(kDriverInstanceSize, kInstLastErrorValue, 16, 4);  // u32, read by query class 0
PRNFWD_ABI_FIELD(kDriverInstanceSize, kInstHookReserved, 24, 8);    // zeroed before each hook

inline constexpr std::size_t kEngineLinkSize = 24;
PRNFWD_ABI_FIELD(kEngineLinkSize, kLinkProcTable, 8, 8);     // engine procedure table address
PRNFWD_ABI_FIELD(kEngineLinkSize, kLinkEngineHandle, 16, 8); // engine handle

// Engine procedure table: 8-byte function addresses.
inline constexpr int kEngineSlotQueryInformation = 6;
inline constexpr int kEngineSlotSetInformation = 7;
extern "C" using EngineInfoFn = uint32_t (*)(void* engineHandle, uint8_t* informationRecord,
                                             uint16_t* sizeWord);

// ---------------------------------------------------------------------------
// InformationRecord and the classes the driver uses
// ---------------------------------------------------------------------------
inline constexpr std::size_t kInformationRecordSize = 24;
PRNFWD_ABI_FIELD(kInformationRecordSize, kInfoClass, 0, 4);       // u32
PRNFWD_ABI_FIELD(kInformationRecordSize, kInfoData, 8, 8);        // data address
PRNFWD_ABI_FIELD(kInformationRecordSize, kInfoDataLength, 16, 2); // u16
inline constexpr uint16_t kInfoSizeWord = 24;

inline constexpr uint32_t kClassChannelNumber = 33;  // query: channel name -> number
inline constexpr uint32_t kClassSession = 86;        // query: 40 bytes
inline constexpr uint32_t kClassWriteHook = 10;      // set: register the data callback
inline constexpr uint32_t kClassWindowCredit = 88;   // set: return window credit

inline constexpr std::size_t kChannelQuerySize = 16;
PRNFWD_ABI_FIELD(kChannelQuerySize, kChanQueryName, 0, 8);    // channel name address
PRNFWD_ABI_FIELD(kChannelQuerySize, kChanQueryNumber, 8, 2);  // u16 channel number (out)

inline constexpr std::size_t kSessionQuerySize = 40;
PRNFWD_ABI_FIELD(kSessionQuerySize, kSessionQueryHead, 0, 2);   // zeroed before the query
PRNFWD_ABI_FIELD(kSessionQuerySize, kSessionQueryValue, 32, 8); // stored, never used

inline constexpr std::size_t kCreditDataSize = 3;
PRNFWD_ABI_FIELD(kCreditDataSize, kCreditChannel, 0, 1);  // u8
PRNFWD_ABI_FIELD(kCreditDataSize, kCreditCount, 1, 2);    // u16

// WriteHookRecord (class 10).
inline constexpr std::size_t kWriteHookRecordSize = 80;
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookChannel, 0, 2);          // in: u16 channel number
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookDriverInstance, 8, 8);   // in: DriverInstance address
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookCallback, 16, 8);        // in: data callback
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookOutputHandle, 24, 8);    // out
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookReserveSendSpace, 32, 8);    // out
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookAppendSendData, 40, 8);      // out
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookCommitSend, 48, 8);          // out
PRNFWD_ABI_FIELD(kWriteHookRecordSize, kHookAppendChannelHeader, 56, 8); // out

extern "C" {
// The data callback the driver registers per channel: one whole host packet per call.
using ChannelCallbackFn = uint32_t (*)(void* context, uint16_t channel, const uint8_t* data,
                                       uint16_t length);
// The output functions, called in this order and stopping at the first non-zero:
using ReserveSendSpaceFn = uint32_t (*)(void* outputHandle, uint32_t bytes);  // payload + 4
using AppendChannelHeaderFn = uint32_t (*)(void* outputHandle, uint16_t channel, uint16_t length);
using AppendSendDataFn = uint32_t (*)(void* outputHandle, const uint8_t* payload, uint16_t length);
using CommitSendFn = uint32_t (*)(void* outputHandle);
}

// ---------------------------------------------------------------------------
// Information entries (slots 4, 6, 7)
// ---------------------------------------------------------------------------
inline constexpr std::size_t kModuleInfoRequestSize = 16;
PRNFWD_ABI_FIELD(kModuleInfoRequestSize, kModReqBuffer, 0, 8);  // buffer address
PRNFWD_ABI_FIELD(kModuleInfoRequestSize, kModReqLength, 8, 2);  // u16 length, replaced by 50

inline constexpr std::size_t kModuleInfoRecordSize = 50;
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModLength, 0, 2);       // u16: 50
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModByte3, 3, 1);        // 3
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModByte4, 4, 1);        // 1
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModByte5, 5, 1);        // 1
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModChannelMask, 36, 4); // u32
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModValue256, 40, 2);    // u16: 256
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModWindowA, 44, 2);     // u16
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModWindowB, 46, 2);     // u16
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModLptMask, 48, 1);
PRNFWD_ABI_FIELD(kModuleInfoRecordSize, kModComMask, 49, 1);

inline constexpr std::size_t kInfoRequestSize = 24;
PRNFWD_ABI_FIELD(kInfoRequestSize, kInfoReqClass, 0, 4);     // u32
PRNFWD_ABI_FIELD(kInfoRequestSize, kInfoReqBuffer, 8, 8);    // buffer address
PRNFWD_ABI_FIELD(kInfoRequestSize, kInfoReqLength, 16, 4);   // u32 buffer length
PRNFWD_ABI_FIELD(kInfoRequestSize, kInfoReqReturned, 20, 4); // u32 returned length

inline constexpr uint32_t kQueryClassLastError = 0;
inline constexpr std::size_t kLastErrorRecordSize = 292;
inline constexpr uint32_t kSetClassFlush = 7;

// ---------------------------------------------------------------------------
// Channel SDK library and resource library
// ---------------------------------------------------------------------------
extern "C" {
using InitChKitFn = uint32_t (*)(void* engTable, uint64_t openValue40);
using DeinitChKitFn = uint32_t (*)();
// QRXMUI_GetResourceHandleA(0, 0, 0, &module)
using GetResourceHandleFn = uint32_t (*)(uint32_t a, uint32_t b, uint32_t c, void** module);
}

#undef PRNFWD_ABI_FIELD

}  // namespace prnfwd::abi
