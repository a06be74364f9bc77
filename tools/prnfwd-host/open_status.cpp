/*
 * Words a refusal as one clause for the user's error message. DescribeOpenStatus covers the status
 * in an open reply and appends the raw code in hex; for a refused port in device mode it first has
 * DeviceProblem examine the device file. DescribeDriverOpenResult covers the separate set of
 * results from the driver's open entry.
 */
#include "open_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "abi/engine_abi.h"
#include "protocol/wire.h"

namespace prnfwd::host {

namespace {

std::string Hex4(uint32_t value) {
  char text[16];
  // Pads to at least four digits, so 5 becomes "0x0005"; even a full 32-bit value needs only 11
  // bytes with the terminator.
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

// Needs a non-null c.port. It looks at the file after the open has failed, so it describes the
// state now, and the checks run from missing to directory to permissions because the last answer
// rests on all of them having passed.
std::string DeviceProblem(const OpenContext& c) {
  const std::string& path = c.devicePath;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("device ") + path + " for " + c.port->localPort + " does not exist";
    return std::string("device ") + path + " for " + c.port->localPort + " cannot be reached: " + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return std::string("device ") + path + " for " + c.port->localPort + " is a directory";
  // Both directions are asked for, so a file that can be read but not written is reported here.
  if (access(path.c_str(), R_OK | W_OK) != 0)
    return std::string("device ") + path + " for " + c.port->localPort + " could not be opened: " +
           std::strerror(errno);
  // Reached by elimination: the path exists, is no directory and permits access, which leaves
  // another opener as the explanation.
  return std::string("port already in use: ") + c.port->localPort + " device " + path +
         " is held by another opener";
}

}  // namespace

std::string DescribeOpenStatus(uint16_t status, const OpenContext& c) {
  // The fallback words let the caller leave the port null.
  const std::string local = c.port != nullptr ? c.port->localPort : "the port";
  const std::string channel = c.port != nullptr ? c.port->channelName : "the channel";
  const std::string code = " (open status " + Hex4(status) + ")";
  switch (status) {
    case wire::kOpenNoPrinter:
      // An empty name or "default" in any case names no particular queue, so the general message
      // below is used instead.
      if (!c.printer.empty() && !EqualsNoCase(c.printer, "default"))
        return "printer \"" + c.printer + "\" for " + local + " could not be opened" + code;
      return "no printer found for " + local + ", or it could not be opened" + code;
    case wire::kOpenPortRefused:  // also kOpenWrongChannel: the tool always names its own channel
      // DeviceProblem dereferences the port, so without one the general wording below is used even
      // in device mode.
      if (c.direct && c.port != nullptr) return DeviceProblem(c) + code;
      return "port already in use: " + local + code;
    case wire::kOpenAlreadyOpen:
      return "channel " + channel + " already has an open port" + code;
    case wire::kOpenNoBuffer:
      return "no buffer for the port (WindowSize 0, or out of memory)" + code;
    case wire::kOpenNotMapped:
      return "channel " + channel + " is not mapped to a local port" + code;
    case wire::kOpenBadFlags:
      return "the driver refused the open flags" + code;
    case wire::kOpenPortFailed:
      return "opening " + local + " failed" + code;
    case wire::kOpenTooLong:
      return "the driver refused an over-long open request" + code;
    default:
      return "the driver refused the open" + code;
  }
}

std::string DescribeDriverOpenResult(uint32_t result) {
  switch (result) {
    case abi::kMappingDisabled:
      return "printer port mapping is switched off (NBClient.CPMAllowed is 0) (result 1046)";
    case abi::kNoEngineTable:
      return "the driver found no engine procedure table (result 1011)";
    default:
      return "the driver's open entry failed with result " + std::to_string(result);
  }
}

}  // namespace prnfwd::host
