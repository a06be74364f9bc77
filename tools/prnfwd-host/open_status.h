// Open statuses and result codes put into words for the user.
#pragma once

#include <cstdint>
#include <string>

#include "cli.h"

namespace prnfwd::host {

struct OpenContext {
  const MappedPort* port = nullptr;
  bool direct = false;
  std::string devicePath;  // device mode: the file the driver opens for the port
  std::string printer;     // spooler mode: the configured printer, if any
};

// Why an open reply carried `status` (never 0), as one clause, e.g.
// "no printer found for LPT1:". In device mode it looks at the device path
// (without opening it) to tell a missing device from a busy one.
std::string DescribeOpenStatus(uint16_t status, const OpenContext& context);

// Why the driver's open entry returned `result` (never 0).
std::string DescribeDriverOpenResult(uint32_t result);

}  // namespace prnfwd::host
