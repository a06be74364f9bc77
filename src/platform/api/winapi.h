// The Win32-shaped platform surface the driver calls, and nothing more.
//
// Each function below is implemented by exactly one backend per build:
//   - src/platform/linux/  the real backend (POSIX files, CUPS, dlopen, a trace file);
//   - src/platform/sim/    a scriptable, recording backend for the tests.
// The driver includes this header only; it never knows which backend it runs on.
//
// Conventions shared by every operation:
//   - A BOOL result is TRUE (non-zero) on success. On failure it is FALSE and the
//     calling thread's last-error code is set (GetLastError).
//   - Functions that return a count or a handle say what they return on failure.
//   - Flags a backend does not support are refused openly with
//     ERROR_INVALID_PARAMETER, never silently ignored.
//   - Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winapi {

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------
using BOOL = int32_t;
using BYTE = uint8_t;
using UCHAR = uint8_t;
using WORD = uint16_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using ULONGLONG = uint64_t;
using SIZE_T = std::size_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCWSTR = const char16_t*;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HLOCAL = void*;
using TRACEHANDLE = uint64_t;
using REGHANDLE = uint64_t;
using FARPROC = void (*)();

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// The all-ones handle value that CreateFileA returns on failure.
inline HANDLE InvalidHandleValue() { return reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0)); }
#define INVALID_HANDLE_VALUE (::winapi::InvalidHandleValue())

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Error codes (the values Win32 uses)
// ---------------------------------------------------------------------------
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_UNEXP_NET_ERR = 59;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
inline constexpr DWORD ERROR_NO_NETWORK = 1222;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;
inline constexpr DWORD ERROR_PRINTER_ALREADY_EXISTS = 1802;
inline constexpr DWORD ERROR_NOT_CONNECTED = 2250;
inline constexpr DWORD ERROR_SPL_NO_STARTDOC = 3003;
inline constexpr DWORD ERROR_PRINTER_NOT_FOUND = 3012;

// NTSTATUS-style statuses returned by the tracing path.
inline constexpr ULONG STATUS_UNSUCCESSFUL = 0xC0000001u;
inline constexpr ULONG STATUS_NO_MEMORY = 0xC0000017u;

// ---------------------------------------------------------------------------
// Last-error code, kept per thread
// ---------------------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD code);

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
// The process heap: contexts, their buffers, deferred items and HookRecords.
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
// Returns the process heap's handle; never fails.
HANDLE GetProcessHeap();
// Returns `bytes` bytes (zeroed with HEAP_ZERO_MEMORY), or null when memory
// ran out (last error ERROR_NOT_ENOUGH_MEMORY). Other flags are refused (null,
// ERROR_INVALID_PARAMETER).
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// Frees a block from HeapAlloc; null is allowed and does nothing (TRUE).
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// Local memory: short-lived work buffers handed to other calls.
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// Returns a fixed block of `bytes` bytes, or null (ERROR_NOT_ENOUGH_MEMORY).
// Only LMEM_FIXED and LMEM_ZEROINIT are supported.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block from LocalAlloc. Returns null on success, the block on failure.
HLOCAL LocalFree(HLOCAL block);

// ---------------------------------------------------------------------------
// Loader and resources
// ---------------------------------------------------------------------------
// Loads a module by file name ("chkit.dll"). Returns null when it is absent
// (ERROR_MOD_NOT_FOUND). On Linux "NAME.dll" is loaded as "libNAME.so" from the
// usual library search path.
HMODULE LoadLibraryA(LPCSTR fileName);
// Returns the address of an export, or null (ERROR_PROC_NOT_FOUND).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Releases a module from LoadLibraryA.
BOOL FreeLibrary(HMODULE module);
// Returns an already loaded module by name, or the executable's module for a
// null name. Never loads anything. Null when not loaded (ERROR_MOD_NOT_FOUND).
HMODULE GetModuleHandleA(LPCSTR moduleName);
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
// Like GetModuleHandleA with a UTF-16 name; the module goes to *module.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
// Loads string resource `id` of `instance` into `buffer` (at most maxChars - 1
// characters and a NUL). Returns the characters copied; 0 when there is no such
// string (buffer then holds an empty string when maxChars > 0).
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int maxChars);

// ---------------------------------------------------------------------------
// Files and devices
// ---------------------------------------------------------------------------
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
// Opens a device or file. Supported: access GENERIC_READ and/or GENERIC_WRITE,
// share mode 0 (exclusive: a second opener of the same device is refused with
// ERROR_SHARING_VIOLATION while the first holds it), disposition OPEN_EXISTING,
// flags 0, no security attributes, no template. Returns the handle, or
// INVALID_HANDLE_VALUE with the last error mapped from the system's error.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Writes up to `length` bytes; the count accepted goes to *written (which may
// be less than length). No overlapped I/O: `overlapped` must be null.
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, void* overlapped);
// Closes a handle from CreateFileA.
BOOL CloseHandle(HANDLE handle);

// ---------------------------------------------------------------------------
// Profile and network connections
// ---------------------------------------------------------------------------
// Reads a string of the user's profile (section "windows", key "device" is the
// default printer as "PRINTER,DRIVER,PORT"). Copies the value, or `defaultValue`
// when there is none, into `out` (at most size - 1 characters and a NUL).
// Returns the number of characters copied, not counting the NUL.
DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size);
// Returns in `remoteName` the network resource connected to the local device
// name `localName` ("LPT1:"). Returns ERROR_SUCCESS; ERROR_MORE_DATA with the
// needed size (NUL included) in *length when the buffer is too small;
// ERROR_NOT_CONNECTED when the device has no connection; another error code.
DWORD WNetGetConnectionA(LPCSTR localName, LPSTR remoteName, LPDWORD length);

// ---------------------------------------------------------------------------
// Print spooler
// ---------------------------------------------------------------------------
inline constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
inline constexpr DWORD PRINTER_ACCESS_USE = 0x00000008;

struct PRINTER_DEFAULTSA {
  LPSTR pDatatype;
  void* pDevMode;
  DWORD DesiredAccess;
};

struct DOC_INFO_1A {
  LPSTR pDocName;
  LPSTR pOutputFile;
  LPSTR pDatatype;
};

struct PRINTER_INFO_2A {
  LPSTR pServerName;
  LPSTR pPrinterName;
  LPSTR pShareName;
  LPSTR pPortName;  // comma-separated port list, e.g. "COM1:,LPT1:"
  LPSTR pDriverName;
  LPSTR pComment;
  LPSTR pLocation;
  void* pDevMode;
  LPSTR pSepFile;
  LPSTR pPrintProcessor;
  LPSTR pDatatype;
  LPSTR pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

// Opens a printer by name for use (DesiredAccess PRINTER_ACCESS_USE). FALSE with
// ERROR_INVALID_PRINTER_NAME when there is no such printer.
BOOL OpenPrinterA(LPSTR printerName, HANDLE* printer, PRINTER_DEFAULTSA* defaults);
// Starts a document (level 1, a DOC_INFO_1A). Returns the job identifier, or 0
// on failure.
DWORD StartDocPrinterA(HANDLE printer, DWORD level, LPBYTE docInfo);
// Writes data to the started document; the count accepted goes to *written.
BOOL WritePrinter(HANDLE printer, LPVOID data, DWORD length, LPDWORD written);
// Ends the started document, which completes the job.
BOOL EndDocPrinter(HANDLE printer);
// Closes a printer handle. A document that was started and never ended is
// cancelled, not submitted.
BOOL ClosePrinter(HANDLE printer);
// Lists printers (PRINTER_ENUM_LOCAL, level 2: PRINTER_INFO_2A records followed
// by their strings, all inside `buffer`). When `size` is too small: FALSE,
// ERROR_INSUFFICIENT_BUFFER, and the size needed in *needed. *returned gets the
// number of records.
BOOL EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                   LPDWORD returned);

// ---------------------------------------------------------------------------
// Event tracing
// ---------------------------------------------------------------------------
// Self-describing ("manifest-free") provider.
using PENABLECALLBACK = void (*)(const GUID* sourceId, ULONG isEnabled, UCHAR level,
                                 ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                 void* filterData, void* callbackContext);
inline constexpr ULONG EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr ULONG EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
inline constexpr ULONG EVENT_CONTROL_CODE_CAPTURE_STATE = 2;
// Registers a provider; its handle goes to *handle. Returns ERROR_SUCCESS or an
// error code.
ULONG EventRegister(const GUID* providerId, PENABLECALLBACK enableCallback, void* callbackContext,
                    REGHANDLE* handle);
// Unregisters a provider handle; a zero handle is harmless.
ULONG EventUnregister(REGHANDLE handle);
// The type of EventSetInformation, which is looked up at run time.
inline constexpr int EventProviderSetTraits = 2;
using EventSetInformationFn = ULONG (*)(REGHANDLE handle, int informationClass, void* information,
                                        ULONG informationLength);

// Classic provider.
inline constexpr int WMI_ENABLE_EVENTS = 4;
inline constexpr int WMI_DISABLE_EVENTS = 5;
using WMIDPREQUEST = ULONG (*)(int requestCode, void* requestContext, ULONG* bufferSize, void* buffer);

struct TRACE_GUID_REGISTRATION {
  const GUID* Guid;
  HANDLE RegHandle;
};

// Header of a classic event (48 bytes), followed by its MOF_FIELD data fields.
struct EVENT_TRACE_HEADER {
  USHORT Size;            // header plus fields, in bytes
  USHORT FieldTypeFlags;
  UCHAR Type;             // event type
  UCHAR Level;
  USHORT Version;
  ULONG64 HistoricalContext;  // the logger handle
  ULONG64 TimeStamp;
  ULONG64 GuidPtr;        // address of the message GUID (WNODE_FLAG_USE_GUID_PTR)
  ULONG64 GuidReserved;
  ULONG ClientContext;
  ULONG Flags;            // WNODE_FLAG_*
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);

struct MOF_FIELD {
  ULONG64 DataPtr;  // address of the value
  ULONG Length;     // its length in bytes
  ULONG DataType;
};
static_assert(sizeof(MOF_FIELD) == 16);

inline constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr ULONG WNODE_FLAG_USE_GUID_PTR = 0x00080000;
inline constexpr ULONG WNODE_FLAG_USE_MOF_PTR = 0x00100000;
inline constexpr UCHAR EVENT_TRACE_TYPE_INFO = 0;

// Registers a classic provider under `controlGuid`; its registration handle
// goes to *registrationHandle. The control callback may later be called (on any
// thread) with WMI_ENABLE_EVENTS or WMI_DISABLE_EVENTS.
ULONG RegisterTraceGuidsA(WMIDPREQUEST requestCallback, void* requestContext, const GUID* controlGuid,
                          ULONG guidCount, TRACE_GUID_REGISTRATION* guidRegistrations,
                          LPCSTR mofImagePath, LPCSTR mofResourceName, TRACEHANDLE* registrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle);
// Inside the control callback, on enable: the logger handle carried by the
// callback's buffer, and the level and flags that logger asks for.
TRACEHANDLE GetTraceLoggerHandle(void* buffer);
UCHAR GetTraceEnableLevel(TRACEHANDLE logger);
ULONG GetTraceEnableFlags(TRACEHANDLE logger);
// Sends one event: `header` is followed in memory by its MOF_FIELD entries
// (header->Size covers both). Returns ERROR_SUCCESS or an error code.
ULONG TraceEvent(TRACEHANDLE logger, EVENT_TRACE_HEADER* header);

}  // namespace winapi
