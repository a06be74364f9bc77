// Choosing the printer that serves a local port: the configured printer, the
// port's network connection, the first local printer attached to the port, or
// the user's default printer, in that order.
//
// Work buffers come from local memory and are freed before every return. Port
// lists and the profile value are split with strtok_r, whose position lives in
// the caller's variable rather than in shared state.
#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "port/port.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"

namespace prnfwd {

using trace::PortMsg;

namespace {

constexpr winapi::DWORD kConnectionFirstSize = 256;
constexpr winapi::DWORD kEnumFirstSize = 16384;
constexpr std::size_t kNameLengthLimit = 0x7FFFFFFF;
constexpr size_t kPortPrefixLength = 4;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares at most `count` characters, ignoring ASCII case; a string that ends
// before the other within `count` differs.
bool AsciiEqualN(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

bool AsciiEqual(const char* a, const char* b) { return AsciiEqualN(a, b, SIZE_MAX); }

// Copies `name` (of `length` characters) into out when it fits with its
// terminator; false when it does not.
bool CopyIfFits(const char* name, size_t length, char* out, uint32_t outSize) {
  if (length >= outSize) return false;
  std::memcpy(out, name, length);
  out[length] = '\0';
  return true;
}

// The port's network connection. 1 when its remote name was placed in out; 0
// when there is none, so that the local printers are looked at next; -1 when
// the lookup must go straight to the default printer (no memory, or a name
// that does not fit, which leaves the last error at ERROR_INSUFFICIENT_BUFFER).
int32_t FromConnection(const char* portName, char* out, uint32_t outSize) {
  winapi::DWORD size = kConnectionFirstSize;
  char* remote = static_cast<char*>(winapi::LocalAlloc(winapi::LMEM_FIXED, size));
  if (remote == nullptr) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kConnectionNoMemory, "GetPrinterForPort", portName);
    return -1;
  }

  winapi::DWORD length = size;
  winapi::DWORD result = winapi::WNetGetConnectionA(portName, remote, &length);
  if (result == winapi::ERROR_MORE_DATA) {
    winapi::LocalFree(remote);
    size = length;
    remote = static_cast<char*>(winapi::LocalAlloc(winapi::LMEM_FIXED, size));
    if (remote == nullptr) {
      PRNFWD_TRACE(kInfo, 9, PortMsg::kConnectionNoMemory, "GetPrinterForPort", portName);
      return -1;
    }
    result = winapi::WNetGetConnectionA(portName, remote, &length);
  }

  int32_t found = 0;
  if (result == winapi::ERROR_SUCCESS) {
    // Never look past the buffer, even for a name the system left unterminated.
    size_t nameLength = strnlen(remote, size < kNameLengthLimit ? size : kNameLengthLimit);
    if (CopyIfFits(remote, nameLength, out, outSize)) {
      found = 1;
    } else {
      PRNFWD_TRACE(kInfo, 9, PortMsg::kConnectionTooLong, "GetPrinterForPort");
      found = -1;
    }
  }
  winapi::LocalFree(remote);
  if (found < 0) winapi::SetLastError(winapi::ERROR_INSUFFICIENT_BUFFER);
  return found;
}

// The first port-list field that names the port, compared over its first
// four characters.
bool ListNamesPort(char* portList, const char* portName) {
  if (portList == nullptr) return false;
  char* position = nullptr;
  char* field = strtok_r(portList, ",", &position);
  if (field != nullptr) PRNFWD_TRACE(kInfo, 10, PortMsg::kEnumFirstField, "GetPrinterForPort", field);
  for (; field != nullptr; field = strtok_r(nullptr, ",", &position)) {
    PRNFWD_TRACE(kInfo, 10, PortMsg::kEnumField, "GetPrinterForPort", field);
    if (AsciiEqualN(portName, field, kPortPrefixLength)) return true;
  }
  return false;
}

// Enumerates the local printers into a fresh buffer, retrying once with the
// size the spooler asks for. Returns the buffer (to be freed by the caller)
// with its size and record count, or null after tracing why.
void* EnumLocalPrinters(const char* portName, winapi::DWORD* size, winapi::DWORD* count) {
  winapi::DWORD needed = kEnumFirstSize;
  *size = kEnumFirstSize;
  void* buffer = winapi::LocalAlloc(winapi::LMEM_FIXED, *size);
  if (buffer == nullptr) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kEnumNoMemory, "GetPrinterForPort", portName);
    return nullptr;
  }

  *count = 0;
  if (winapi::EnumPrintersA(winapi::PRINTER_ENUM_LOCAL, nullptr, 2, static_cast<uint8_t*>(buffer),
                            *size, &needed, count)) {
    return buffer;
  }
  winapi::DWORD error = winapi::GetLastError();
  PRNFWD_TRACE(kInfo, 9, PortMsg::kEnumFailed, "GetPrinterForPort", error);
  winapi::LocalFree(buffer);
  if (error != winapi::ERROR_INSUFFICIENT_BUFFER) return nullptr;

  *size = needed;
  buffer = winapi::LocalAlloc(winapi::LMEM_FIXED, *size);
  if (buffer == nullptr) {
    PRNFWD_TRACE(kInfo, 9, PortMsg::kEnumNoMemory, "GetPrinterForPort", portName);
    return nullptr;
  }
  *count = 0;
  if (winapi::EnumPrintersA(winapi::PRINTER_ENUM_LOCAL, nullptr, 2, static_cast<uint8_t*>(buffer),
                            *size, &needed, count)) {
    return buffer;
  }
  PRNFWD_TRACE(kInfo, 9, PortMsg::kEnumRetryFailed, "GetPrinterForPort", winapi::GetLastError());
  winapi::LocalFree(buffer);
  return nullptr;
}

// The first local printer whose port list names the port. 1 when its name was
// placed in out.
int32_t FromLocalPrinters(const char* portName, char* out, uint32_t outSize) {
  winapi::DWORD size = 0;
  winapi::DWORD count = 0;
  void* buffer = EnumLocalPrinters(portName, &size, &count);
  if (buffer == nullptr) return 0;

  PRNFWD_TRACE(kInfo, 9, PortMsg::kEnumCount, "GetPrinterForPort", count);
  // The records lie at the start of the buffer, their strings after them; a
  // count that claims more records than the buffer holds is cut to what fits.
  const auto* records = static_cast<winapi::PRINTER_INFO_2A*>(buffer);
  const winapi::DWORD fitting = static_cast<winapi::DWORD>(size / sizeof(winapi::PRINTER_INFO_2A));
  const winapi::PRINTER_INFO_2A* match = nullptr;
  for (winapi::DWORD i = 0; i < count && i < fitting && match == nullptr; ++i) {
    const winapi::PRINTER_INFO_2A& record = records[i];
    PRNFWD_TRACE(kInfo, 10, PortMsg::kEnumRecord, "GetPrinterForPort", i,
                 record.pPortName != nullptr ? record.pPortName : "");
    if (record.pPrinterName != nullptr && ListNamesPort(record.pPortName, portName)) match = &record;
  }

  int32_t found = 0;
  if (match != nullptr) {
    const char* name = match->pPrinterName;
    if (CopyIfFits(name, strnlen(name, kNameLengthLimit), out, outSize)) {
      PRNFWD_TRACE(kInfo, 9, PortMsg::kPrinterForPort, "GetPrinterForPort", out, portName);
      found = 1;
    } else {
      PRNFWD_TRACE(kInfo, 9, PortMsg::kPrinterTooLong, "GetPrinterForPort");
      found = -1;
    }
  }
  winapi::LocalFree(buffer);
  if (found < 0) winapi::SetLastError(winapi::ERROR_INSUFFICIENT_BUFFER);
  return found > 0 ? 1 : 0;
}

}  // namespace

int32_t GetDefaultPrinterA(char* out, uint32_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  if (winapi::GetProfileStringA("windows", "device", "", out, outSize) == 0) return 0;

  // The value reads "PRINTER,DRIVER,PORT"; the printer is its first field.
  char* position = nullptr;
  char* name = strtok_r(out, ",", &position);
  if (name == nullptr) return 0;
  // Commas before the first field are skipped by the split; the name must
  // still start at the beginning of out.
  if (name != out) std::memmove(out, name, std::strlen(name) + 1);

  PRNFWD_TRACE(kInfo, 9, PortMsg::kDefaultPrinter, "GetDefaultPrinterA", out);
  return 1;
}

int32_t GetPrinterForPort(const char* portName, char* out, uint32_t outSize) {
  if (out == nullptr || outSize == 0) return 0;

  if (g_windowsPrinter[0] != '\0') {
    if (AsciiEqual(g_windowsPrinter, "default")) return GetDefaultPrinterA(out, outSize);
    // The configured name is taken as it is, cut to fit.
    size_t length = strnlen(g_windowsPrinter, sizeof g_windowsPrinter);
    if (length > outSize - 1) length = outSize - 1;
    std::memcpy(out, g_windowsPrinter, length);
    out[length] = '\0';
    PRNFWD_TRACE(kInfo, 9, PortMsg::kConfiguredPrinter, "GetPrinterForPort", out);
    return 1;
  }

  // A failure on the way (no memory, a name that does not fit) skips the
  // steps not yet taken and goes to the default printer.
  int32_t found = FromConnection(portName, out, outSize);
  if (found > 0) return 1;
  if (found == 0 && FromLocalPrinters(portName, out, outSize) != 0) return 1;
  return GetDefaultPrinterA(out, outSize);
}

}  // namespace prnfwd
