// Control surface of the simulated platform backend.
//
// The simulated backend implements every function of winapi.h over an in-memory
// world that a test builds (printers, devices, modules, strings, profile values,
// network connections), records every call in order, and can be told to make
// any call fail. The driver cannot tell it from the real backend.
//
// Typical use:
//
//   void SetUp() override { sim::Reset(); }
//
//   sim::AddPrinter("HP Laser", "COM1:,LPT1:");
//   sim::ShortCount("WritePrinter", 3);          // next write takes 3 bytes
//   sim::FailNext("EndDocPrinter", winapi::ERROR_GEN_FAILURE);
//   ... drive the driver ...
//   EXPECT_EQ(sim::CountCalls("StartDocPrinterA"), 1);
//   ASSERT_EQ(sim::Jobs().size(), 1u);
//   EXPECT_TRUE(sim::Jobs()[0].cancelled);
//   EXPECT_EQ(sim::LiveLocalBlocks(), 0u);
//
// Names (printers, devices, modules, profile sections and keys, connection
// device names) are matched ignoring ASCII case, as Windows does.
//
// The world is process-wide and guarded by one lock, so a test may drive the
// trace session from another thread. Callbacks into the driver (trace control,
// provider enable) are made with the lock released. The references that Calls,
// Jobs and TraceEvents return are for the test thread, between driver calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "winapi.h"

namespace sim {

// ---------------------------------------------------------------------------
// World
// ---------------------------------------------------------------------------
// Empties the world: no printers, jobs, devices, modules, strings, profile
// values or connections; every scripted fault cleared; the call log cleared and
// logging on; allocation counters reset (blocks still live from before no longer
// count as live, yet freeing them later is accepted); no trace provider
// registered and no trace session; no captured trace events. Handles given out
// before Reset are invalid after it (calls on them fail with
// ERROR_INVALID_HANDLE).
void Reset();

// ---------------------------------------------------------------------------
// Call log
// ---------------------------------------------------------------------------
// One winapi call. `function` is its name ("WriteFile"); `detail` holds its key
// arguments in readable form, separated by single blanks:
//   OpenPrinterA "HP Laser"       StartDocPrinterA "HP Laser <docName>"
//   WritePrinter "HP Laser 5"     EndDocPrinter / ClosePrinter "HP Laser"
//   EnumPrintersA "<size>"        CreateFileA "COM1"       WriteFile "COM1 5"
//   CloseHandle "COM1"            HeapAlloc / LocalAlloc "<bytes>"
//   GetProfileStringA "windows device <size>"   WNetGetConnectionA "LPT1: <length>"
//   LoadLibraryA / FreeLibrary / GetModuleHandleA / GetModuleHandleExW "<module>"
//   GetProcAddress "<module> <export>"   LoadStringA "<module> <id> <maxChars>"
//   TraceEvent "<message number>"   RegisterTraceGuidsA "<guidCount>"
//   EventSetInformation "<class> <length>"   others: "".
// A null name shows as "(null)", an unknown handle as "?", the executable's
// module as "(exe)". Failed calls are recorded like successful ones.
// GetLastError, SetLastError and GetProcessHeap are not recorded.
struct CallRecord {
  std::string function;
  std::string detail;
};
const std::vector<CallRecord>& Calls();
// The function names of Calls(), in order.
std::vector<std::string> CallNames();
// Number of recorded calls of `function`.
int CountCalls(const char* function);
// Forgets the recorded calls (the world is kept).
void ClearCalls();
// Turns recording on or off (on after Reset); for long runs such as benchmarks.
void SetCallLogging(bool on);

// ---------------------------------------------------------------------------
// Scripted faults
// ---------------------------------------------------------------------------
// A `times` of kForever keeps the fault until Reset.
inline constexpr int kForever = -1;

// The next `times` calls of `function` (any winapi function by name) fail the
// way that function fails, with `lastError` as the thread's last-error code:
// BOOL functions return FALSE, pointer/handle functions null (CreateFileA:
// INVALID_HANDLE_VALUE; GetTraceLoggerHandle: an all-ones handle), count
// functions 0, and WNetGetConnectionA and the event-tracing functions return
// `lastError` as their result. A failing WriteFile/WritePrinter sets *written to
// 0. A failing EnumPrintersA with ERROR_INSUFFICIENT_BUFFER sets *needed to the
// size the printers need and *returned to 0; a failing WNetGetConnectionA with
// ERROR_MORE_DATA sets *length to the size the connection needs (when there is
// one). A failing call has no other effect on the world. Faults queued for one
// function run in the order they were queued.
void FailNext(const char* function, winapi::DWORD lastError, int times = 1);

// The next `times` calls of WriteFile or WritePrinter that would succeed accept
// at most `count` bytes (0 allowed) and still report success; only the accepted
// bytes reach the device or job.
void ShortCount(const char* function, winapi::DWORD count, int times = 1);

// The next `times` successful calls of `function` set the thread's last-error
// code to `code` although they succeed (as some Windows calls do), to show that
// a caller does not read the last error after a success.
void SetLastErrorOnSuccess(const char* function, winapi::DWORD code, int times = 1);

// The next `times` calls of CreateFileA that would succeed return a null handle
// instead and open nothing (the last-error code is left as it was).
void ReturnNullHandleFromCreateFile(int times = 1);

// Drops every scripted fault, allocation fault included.
void ClearFaults();

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
// Blocks come from the C allocator one by one, so AddressSanitizer sees every
// overrun. Freeing a pointer that is not a live block of the right kind (a
// double free, a foreign pointer, a LocalAlloc block given to HeapFree) aborts
// the process with a message naming the call.
enum class AllocKind { kAny, kHeap, kLocal };
// The n-th allocation attempt of `kind` from now (1 = the next) returns null
// with ERROR_NOT_ENOUGH_MEMORY; kAny counts HeapAlloc and LocalAlloc together.
// One pending allocation fault at a time; n <= 0 clears it.
void FailAllocationAt(int n, AllocKind kind = AllocKind::kAny);
// Every allocation attempt of `kind` fails from now on (until Reset/ClearFaults).
void FailAllAllocations(AllocKind kind = AllocKind::kAny);
// Blocks allocated and not yet freed.
std::size_t LiveHeapBlocks();
std::size_t LiveLocalBlocks();
// Allocation attempts since Reset (failed ones included).
int HeapAllocCount();
int LocalAllocCount();

// ---------------------------------------------------------------------------
// Print spooler
// ---------------------------------------------------------------------------
// Adds a local printer. EnumPrintersA lists printers in the order they were
// added, each as a PRINTER_INFO_2A whose pPrinterName is `name`, pPortName is
// `portList` (e.g. "COM1:,LPT1:") and pComment is `comment`.
void AddPrinter(const std::string& name, const std::string& portList,
                const std::string& comment = std::string());

// One document started with StartDocPrinterA.
struct Job {
  std::string printer;
  std::string docName;        // "" when pDocName was null
  std::string datatype;       // "" when pDatatype was null
  std::vector<uint8_t> data;  // every byte WritePrinter accepted
  bool ended = false;         // EndDocPrinter succeeded: the job was submitted
  bool cancelled = false;     // the printer was closed before the document ended
  uint32_t id = 0;            // the job id StartDocPrinterA returned (1, 2, ...)
};
// Every job in start order.
const std::vector<Job>& Jobs();
// Printer handles opened and not yet closed.
std::size_t OpenPrinterHandles();

// ---------------------------------------------------------------------------
// Profile and network connections
// ---------------------------------------------------------------------------
// Sets a profile value for GetProfileStringA, e.g.
//   SetProfileString("windows", "device", "HP Laser,winspool,LPT1:");
void SetProfileString(const std::string& section, const std::string& key, const std::string& value);
// Connects local device `localName` ("LPT1:", "COM1") to `remoteName`
// ("\\\\server\\queue") for WNetGetConnectionA. The names are matched exactly
// (ignoring case): "LPT1" and "LPT1:" are different devices.
void AddConnection(const std::string& localName, const std::string& remoteName);

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
// Makes `name` ("LPT1:", "COM1") a device that CreateFileA can open, one opener
// at a time. Opening an unknown name fails with ERROR_FILE_NOT_FOUND; opening a
// held device with ERROR_SHARING_VIOLATION.
void AddDevice(const std::string& name);
// Every byte WriteFile accepted on the device since it was added.
std::vector<uint8_t> DeviceData(const std::string& name);
// True while a handle to the device is open.
bool DeviceOpen(const std::string& name);
// A device keeps every byte it accepts (DeviceData) unless told not to; for
// long runs such as benchmarks it can count them instead. DeviceBytes counts
// the bytes accepted since the device was added, kept or not.
void SetDeviceKeepsData(const std::string& name, bool keep);
uint64_t DeviceBytes(const std::string& name);

// ---------------------------------------------------------------------------
// Modules and string resources
// ---------------------------------------------------------------------------
// One export of a module. Takes any function pointer.
struct Export {
  std::string name;
  winapi::FARPROC proc;
  template <typename F>
    requires std::is_function_v<F>
  Export(std::string exportName, F* fn) : name(std::move(exportName)), proc(reinterpret_cast<winapi::FARPROC>(fn)) {}
};
// Adds a module that LoadLibraryA can load, with its exports; returns the handle
// LoadLibraryA will give for it. Adding a name again replaces its exports.
winapi::HMODULE AddModule(const std::string& name, std::initializer_list<Export> exports = {});
// Adds (or marks) a module as already loaded in the process, so that
// GetModuleHandleA/GetModuleHandleExW find it without LoadLibraryA.
winapi::HMODULE SetModuleLoaded(const std::string& name, std::initializer_list<Export> exports = {});
// LoadLibraryA calls (and GetModuleHandleExW calls without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) not yet matched by FreeLibrary.
// FreeLibrary beyond that fails with ERROR_INVALID_HANDLE.
int ModuleLoadCount(const std::string& name);
// The handle GetModuleHandleA(nullptr) returns.
winapi::HMODULE ExecutableModule();
// Adds string resource `id` of `module` (null = the executable) for LoadStringA.
// LoadStringA finds it only while the module is present (loaded or marked
// loaded); a resource module a test hands to the driver is best made with
// SetModuleLoaded.
void AddString(winapi::HINSTANCE module, winapi::UINT id, const std::string& text);
// The sim's EventSetInformation, to be given as the export of a loaded module:
//   sim::SetModuleLoaded("advapi32.dll", {{"EventSetInformation", sim::EventSetInformation}});
winapi::ULONG EventSetInformation(winapi::REGHANDLE handle, int informationClass, void* information,
                                  winapi::ULONG informationLength);

// ---------------------------------------------------------------------------
// Event tracing
// ---------------------------------------------------------------------------
// The self-describing provider last registered with EventRegister.
struct EventProviderState {
  bool registered = false;
  winapi::GUID id{};
  winapi::REGHANDLE handle = 0;
  std::vector<uint8_t> traits;  // the bytes of the last EventSetInformation(traits); empty if none
  int traitsCalls = 0;          // successful EventSetInformation calls for it
};
EventProviderState EventProvider();

// The classic provider last registered with RegisterTraceGuidsA.
struct ClassicProviderState {
  bool registered = false;
  winapi::GUID controlGuid{};
  std::vector<winapi::GUID> traceGuids;  // copied from the TRACE_GUID_REGISTRATION entries
  winapi::TRACEHANDLE handle = 0;
  void* context = nullptr;
  bool mofNamesGiven = false;  // a MOF image path or resource name was passed
};
ClassicProviderState ClassicProvider();

// Returned by the session operations below when no provider is registered to
// receive the request.
inline constexpr winapi::ULONG kNoProvider = 0xFFFFFFFFu;

// Starts (or updates) a trace session asking for `flags` and `level`, and calls
// the classic provider's control callback with WMI_ENABLE_EVENTS and a buffer
// that GetTraceLoggerHandle resolves to the session's logger handle. Returns the
// callback's status. Updating a running session keeps its logger handle.
winapi::ULONG EnableTrace(winapi::ULONG flags, winapi::UCHAR level);
// Ends the session and calls the control callback with WMI_DISABLE_EVENTS. The
// old logger handle is refused by TraceEvent afterwards.
winapi::ULONG DisableTrace();
// Calls the control callback with any request code and the session's buffer
// (or a buffer holding no logger when there is no session), leaving the session
// as it is. *bufferSize (if given) receives what the callback left in the
// buffer-size argument, which starts as the buffer's size.
winapi::ULONG SendTraceControl(int requestCode, winapi::ULONG* bufferSize = nullptr);
// The running session's logger handle; 0 when none.
winapi::TRACEHANDLE LoggerHandle();

// Calls the self-describing provider's enable callback with
// EVENT_CONTROL_CODE_ENABLE_PROVIDER / _DISABLE_PROVIDER (or any control code).
// False when no provider with a callback is registered.
bool EnableProvider(winapi::UCHAR level, winapi::ULONGLONG matchAny, winapi::ULONGLONG matchAll);
bool DisableProvider();
bool SendProviderControl(winapi::ULONG controlCode, winapi::UCHAR level, winapi::ULONGLONG matchAny,
                         winapi::ULONGLONG matchAll);

// One event accepted by TraceEvent, copied during the call.
struct TraceRecord {
  winapi::GUID guid{};                      // the message GUID
  uint16_t number = 0;                      // field 0, the 16-bit message number
  std::vector<std::vector<uint8_t>> values; // fields 1.. in order
  winapi::EVENT_TRACE_HEADER header{};      // as passed
  std::size_t fieldCount = 0;               // MOF fields, the number field included

  // Value `i` (0 = the first after the number) as text: its bytes up to the
  // first NUL, or all of them when there is none. "" when there is no value i.
  std::string String(std::size_t i) const;
  // Value `i` as a little-endian 32-bit number; kNotU32 when there is no value
  // i or it is not 4 bytes long.
  static constexpr uint32_t kNotU32 = 0xFFFFFFFFu;
  uint32_t U32(std::size_t i) const;
  bool IsU32(std::size_t i) const { return i < values.size() && values[i].size() == 4; }
};
// Every accepted event in order.
const std::vector<TraceRecord>& TraceEvents();
// Accepted events with this message GUID and number.
int CountTraceEvents(const winapi::GUID& guid, uint16_t number);
void ClearTraceEvents();

}  // namespace sim
