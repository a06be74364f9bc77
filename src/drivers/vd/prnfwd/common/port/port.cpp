// The port table and the four port operations.
//
// A port is reached through the spooler (a printer chosen by GetPrinterForPort,
// one document per open, started on the first write) or, when the engine asks
// for direct port access, as its device file. The mode is read at every call.
// Nothing here allocates: the printer name and the job name live on the stack
// of the call that needs them.
#include "port/port.h"

#include <cstdint>
#include <cstring>

#include "abi/engine_abi.h"
#include "driver/driver.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"

namespace prnfwd {

using trace::PortMsg;

namespace {

constexpr uint32_t kPrinterNameSize = 512;
constexpr int kJobNameSize = 80;
constexpr winapi::UINT kJobNameStringId = 0xC000;  // 49152
constexpr char kFallbackJobName[] = "Velmar RVP Remote Job";
constexpr char kResourceLibrary[] = "qrxmui.dll";
constexpr char kResourceHandleProc[] = "QRXMUI_GetResourceHandleA";

constexpr PortEntry Row(const char* name) {
  return PortEntry{name, nullptr, 0, 0, 0, winapi::DOC_INFO_1A{nullptr, nullptr, nullptr}, 0};
}

constexpr const char* kPortNames[kPortCount] = {"LPT1:", "LPT2:", "LPT3:", "LPT4:",
                                                "COM1",  "COM2",  "COM3",  "COM4"};

bool DeviceMode() { return DirectPortAccess() != 0; }

// Loads the job name into `jobName` (kJobNameSize bytes): string 49152 of the
// resource module, else the fixed name. The resource library is held only
// while the string is loaded.
void LoadJobName(char* jobName) {
  winapi::HMODULE library = winapi::LoadLibraryA(kResourceLibrary);
  void* resourceModule = nullptr;
  if (library != nullptr) {
    winapi::FARPROC proc = winapi::GetProcAddress(library, kResourceHandleProc);
    if (proc != nullptr) {
      auto getResourceHandle = reinterpret_cast<abi::GetResourceHandleFn>(proc);
      (void)getResourceHandle(0, 0, 0, &resourceModule);
    }
  }
  if (resourceModule == nullptr) resourceModule = winapi::GetModuleHandleA(nullptr);

  if (winapi::LoadStringA(resourceModule, kJobNameStringId, jobName, kJobNameSize) == 0) {
    std::strncpy(jobName, kFallbackJobName, kJobNameSize);
    jobName[kJobNameSize - 1] = '\0';
  }
  if (library != nullptr) winapi::FreeLibrary(library);
}

int32_t OpenOnPrinter(PortEntry& row) {
  char printerName[kPrinterNameSize];
  if (GetPrinterForPort(row.portName, printerName, kPrinterNameSize) == 0) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kOpenNoPrinter, "LptOpen", row.portName);
    return static_cast<int32_t>(abi::kNoPrinterFound);
  }

  winapi::PRINTER_DEFAULTSA defaults{nullptr, nullptr, winapi::PRINTER_ACCESS_USE};
  winapi::HANDLE printer = nullptr;
  if (!winapi::OpenPrinterA(printerName, &printer, &defaults)) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kOpenPrinterFailed, "LptOpen", row.portName,
                 winapi::GetLastError(), printerName);
    return static_cast<int32_t>(abi::kPrinterOpenFailed);
  }

  row.handle = printer;
  row.status = kPortReady;
  row.isOpen = 1;
  PRNFWD_TRACE(kEntryExit, 12, PortMsg::kOpenPrinterDone, "LptOpen", row.portName);
  return static_cast<int32_t>(abi::kOk);
}

int32_t OpenDevice(PortEntry& row) {
  PRNFWD_TRACE(kInfo, 9, PortMsg::kOpenDevice, "LptOpen");
  winapi::HANDLE device =
      winapi::CreateFileA(row.portName, winapi::GENERIC_READ | winapi::GENERIC_WRITE, 0, nullptr,
                          winapi::OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE || device == nullptr) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kOpenDeviceFailed, "LptOpen", row.portName,
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)));
    return static_cast<int32_t>(abi::kPortInUse);
  }

  row.handle = device;
  row.status = kPortReady;
  row.isOpen = 1;
  row.docStarted = 0;
  return static_cast<int32_t>(abi::kOk);
}

template <bool kTraced>
int32_t WriteDevice(PortEntry& row, const uint8_t* data, uint32_t length, uint32_t* written) {
  PRNFWD_TRACE_IF(kTraced, kInfo, 9, PortMsg::kWriteDevice, "LptWriteBlock");
  if (!winapi::WriteFile(row.handle, data, length, written, nullptr)) {
    PRNFWD_TRACE_IF(kTraced, kError, 9, PortMsg::kWriteFileFailed, "LptWriteBlock");
    return static_cast<int32_t>(abi::kPortIoFailed);
  }
  if (static_cast<int32_t>(*written) <= 0) {
    PRNFWD_TRACE_IF(kTraced, kError, 9, PortMsg::kWriteFileNothing, "LptWriteBlock", *written);
    return static_cast<int32_t>(abi::kPortIoFailed);
  }
  PRNFWD_TRACE_IF(kTraced, kEntryExit, 12, PortMsg::kWriteDeviceDone, "LptWriteBlock");
  return static_cast<int32_t>(abi::kOk);
}

// Starts the row's document. false when the spooler refused; the row is then
// unchanged and the next write tries again.
bool StartDocument(PortEntry& row) {
  PRNFWD_TRACE(kInfo, 9, PortMsg::kDocStart, "LptWriteBlock");
  char jobName[kJobNameSize];
  LoadJobName(jobName);

  row.docInfo.pDocName = jobName;
  row.docInfo.pOutputFile = nullptr;
  row.docInfo.pDatatype = nullptr;
  winapi::DWORD jobId =
      winapi::StartDocPrinterA(row.handle, 1, reinterpret_cast<winapi::LPBYTE>(&row.docInfo));
  // The spooler has taken its copy; the job name dies with this call, so the
  // record must not keep pointing at it.
  row.docInfo.pDocName = nullptr;

  if (jobId == 0) {
    PRNFWD_TRACE(kError, 9, PortMsg::kDocStartFailed, "LptWriteBlock", winapi::GetLastError());
    return false;
  }
  row.docStarted = 1;
  row.jobId = jobId;
  PRNFWD_TRACE(kInfo, 9, PortMsg::kDocStarted, "LptWriteBlock", 1u, jobId);
  return true;
}

template <bool kTraced>
int32_t WriteSpooler(PortEntry& row, const uint8_t* data, uint32_t length, uint32_t* written) {
  if (row.docStarted == 0 && !StartDocument(row)) return static_cast<int32_t>(abi::kPortIoFailed);

  // WritePrinter takes a non-const buffer but only reads it.
  winapi::BOOL ok = winapi::WritePrinter(row.handle, const_cast<uint8_t*>(data), length, written);
  if (ok && static_cast<int32_t>(*written) > 0) {
    PRNFWD_TRACE_IF(kTraced, kEntryExit, 12, PortMsg::kWritePrinterDone, "LptWriteBlock", *written);
    return static_cast<int32_t>(abi::kOk);
  }
  PRNFWD_TRACE_IF(kTraced, kError, 9, PortMsg::kWritePrinterFailed, "LptWriteBlock", *written,
                  winapi::GetLastError());
  return static_cast<int32_t>(abi::kPortIoFailed);
}

template <bool kTraced>
int32_t WriteBlock(uint32_t port, const uint8_t* data, uint32_t length, uint32_t* written) {
  PRNFWD_TRACE_IF(kTraced, kEntryExit, 12, PortMsg::kWriteEnter, "LptWriteBlock", port, length);
  if (port >= kPortCount) {
    PRNFWD_TRACE_IF(kTraced, kError, 9, PortMsg::kWriteBadIndex, "LptWriteBlock");
    return static_cast<int32_t>(abi::kBadPortIndex);
  }
  PortEntry& row = g_portTable[port];
  if (row.isOpen == 0) {
    PRNFWD_TRACE_IF(kTraced, kError, 9, PortMsg::kWriteNotOpen, "LptWriteBlock");
    return static_cast<int32_t>(abi::kPortNotOpen);
  }
  PRNFWD_TRACE_IF(kTraced, kInfo, 10, PortMsg::kWritePort, "LptWriteBlock", port);

  // The count is this call's alone, also when the write fails before the
  // system has set it.
  *written = 0;
  return DeviceMode() ? WriteDevice<kTraced>(row, data, length, written)
                      : WriteSpooler<kTraced>(row, data, length, written);
}

}  // namespace

PortEntry g_portTable[kPortCount] = {
    Row(kPortNames[0]), Row(kPortNames[1]), Row(kPortNames[2]), Row(kPortNames[3]),
    Row(kPortNames[4]), Row(kPortNames[5]), Row(kPortNames[6]), Row(kPortNames[7]),
};

int32_t LptOpen(uint32_t port) {
  if (port >= kPortCount) return static_cast<int32_t>(abi::kBadPortIndex);
  PortEntry& row = g_portTable[port];
  if (row.isOpen != 0) return static_cast<int32_t>(abi::kPortInUse);

  PRNFWD_TRACE(kInfo, 9, PortMsg::kOpenPort, "LptOpen", row.portName);
  return DeviceMode() ? OpenDevice(row) : OpenOnPrinter(row);
}

int32_t LptStatus(uint32_t port, uint32_t* status) {
  if (port >= kPortCount) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kStatusBadIndex, "LptStatus", port);
    return static_cast<int32_t>(abi::kBadPortIndex);
  }
  const PortEntry& row = g_portTable[port];
  if (row.isOpen == 0) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kStatusNotOpen, "LptStatus", port);
    return static_cast<int32_t>(abi::kPortNotOpen);
  }
  *status = row.status;
  return static_cast<int32_t>(abi::kOk);
}

int32_t LptWriteBlock(uint32_t port, const uint8_t* data, uint32_t length, uint32_t* written) {
  if (PRNFWD_TRACE_ANY()) return WriteBlock<true>(port, data, length, written);
  return WriteBlock<false>(port, data, length, written);
}

int32_t LptWriteBlockUntraced(uint32_t port, const uint8_t* data, uint32_t length, uint32_t* written) {
  return WriteBlock<false>(port, data, length, written);
}

int32_t LptClose(uint32_t port) {
  if (port >= kPortCount) return static_cast<int32_t>(abi::kBadPortIndex);
  PortEntry& row = g_portTable[port];
  if (row.isOpen == 0) return static_cast<int32_t>(abi::kPortNotOpen);

  PRNFWD_TRACE(kInfo, 9, PortMsg::kClosePort, "LptClose", row.portName);
  int32_t result = static_cast<int32_t>(abi::kOk);
  if (DeviceMode()) {
    if (!winapi::CloseHandle(row.handle)) result = static_cast<int32_t>(abi::kPortIoFailed);
  } else {
    if (row.docStarted != 0) {
      if (!winapi::EndDocPrinter(row.handle)) {
        PRNFWD_TRACE(kInfo, 9, PortMsg::kEndDocFailed, "LptClose", winapi::GetLastError());
        result = static_cast<int32_t>(abi::kPortIoFailed);
      } else {
        PRNFWD_TRACE(kInfo, 9, PortMsg::kEndDocDone, "LptClose");
      }
      row.docStarted = 0;
    }
    (void)winapi::ClosePrinter(row.handle);
  }

  // The row is closed whatever ending the document or the device reported.
  row.isOpen = 0;
  row.handle = nullptr;
  return result;
}

int32_t LptCancel(uint32_t port) {
  if (port >= kPortCount) return static_cast<int32_t>(abi::kBadPortIndex);
  PortEntry& row = g_portTable[port];
  if (row.isOpen == 0) return static_cast<int32_t>(abi::kPortNotOpen);
  if (DeviceMode() || row.docStarted == 0) return LptClose(port);

  // Without EndDocPrinter the spooler drops the job when the printer closes.
  PRNFWD_TRACE(kInfo, 9, PortMsg::kCancelJob, "LptCancel", row.jobId, row.portName);
  row.docStarted = 0;
  (void)winapi::ClosePrinter(row.handle);
  row.isOpen = 0;
  row.handle = nullptr;
  return static_cast<int32_t>(abi::kOk);
}

void ResetPortStateForTesting() {
  for (uint32_t i = 0; i < kPortCount; ++i) g_portTable[i] = Row(kPortNames[i]);
}

}  // namespace prnfwd
