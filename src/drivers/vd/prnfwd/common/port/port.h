// Local printer ports: the port table, the four port operations and the choice
// of the printer that serves a port.
#pragma once

#include <cstdint>

#include "winapi.h"

namespace prnfwd {

inline constexpr uint32_t kPortCount = 8;
inline constexpr uint32_t kPortReady = 0x90;  // not busy (0x80) and selected (0x10)

struct PortEntry {
  const char* portName;
  winapi::HANDLE handle;  // printer or device handle; null while closed
  uint32_t jobId;
  uint32_t isOpen;
  uint32_t status;
  winapi::DOC_INFO_1A docInfo;
  uint32_t docStarted;
};

extern PortEntry g_portTable[kPortCount];

int32_t LptOpen(uint32_t port);
int32_t LptStatus(uint32_t port, uint32_t* status);
int32_t LptWriteBlock(uint32_t port, const uint8_t* data, uint32_t length, uint32_t* written);
// LptWriteBlock without its trace points, for a caller that has itself found
// the trace gate closed (the poll pass): the same work and results.
int32_t LptWriteBlockUntraced(uint32_t port, const uint8_t* data, uint32_t length, uint32_t* written);
int32_t LptClose(uint32_t port);
// Closes the port without completing its print job: in spooler mode a started
// document is not ended, so closing the printer cancels the job; in device
// mode it is LptClose. For a port whose buffered data is being dropped, so that
// a job cut short is never printed as if it were whole.
int32_t LptCancel(uint32_t port);

// 1 when a printer name for portName was placed in out, 0 when none was found.
int32_t GetPrinterForPort(const char* portName, char* out, uint32_t outSize);
// The driver's own default-printer lookup, which reads the profile. It lives
// in namespace prnfwd; the platform layer declares no function of that name.
int32_t GetDefaultPrinterA(char* out, uint32_t outSize);

// Restores the load-time port table (tests only). Open handles are dropped.
void ResetPortStateForTesting();

}  // namespace prnfwd
