// Spooler mode over CUPS: printers, the default printer, the connection table
// and print jobs. (Placeholder: every call fails cleanly until filled in.)
#include "api/winapi.h"

namespace winapi {

DWORD GetProfileStringA(LPCSTR, LPCSTR, LPCSTR defaultValue, LPSTR out, DWORD size) {
  if (out == nullptr || size == 0) return 0;
  DWORD n = 0;
  if (defaultValue != nullptr)
    while (defaultValue[n] != '\0' && n + 1 < size) {
      out[n] = defaultValue[n];
      ++n;
    }
  out[n] = '\0';
  return n;
}

DWORD WNetGetConnectionA(LPCSTR, LPSTR, LPDWORD) { return ERROR_NOT_CONNECTED; }

BOOL OpenPrinterA(LPSTR, HANDLE* printer, PRINTER_DEFAULTSA*) {
  if (printer != nullptr) *printer = nullptr;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD StartDocPrinterA(HANDLE, DWORD, LPBYTE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

BOOL WritePrinter(HANDLE, LPVOID, DWORD, LPDWORD written) {
  if (written != nullptr) *written = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL EndDocPrinter(HANDLE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL ClosePrinter(HANDLE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL EnumPrintersA(DWORD, LPSTR, DWORD, LPBYTE, DWORD, LPDWORD needed, LPDWORD returned) {
  if (needed != nullptr) *needed = 0;
  if (returned != nullptr) *returned = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace winapi
