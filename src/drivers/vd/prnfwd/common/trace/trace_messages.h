// The message groups of the trace facility and their messages.
//
// Each source group lists its trace points in its own messages file,
// <group>/<group>_messages.def, one line per point:
//
//   PRNFWD_MSG(kOpenCpmAllowed, 3, "%s: CPMAllowed=%u")
//
// The number is the point's 16-bit message number under the group's GUID and
// must be unique within the group. The format is what the readable trace output
// prints: each %s or %u (or %x) takes the event's next value in order; the
// operation's name is the first value of nearly every event.
#pragma once

#include <cstdint>

#include "trace/trace.h"

namespace prnfwd::trace {

#define PRNFWD_MSG(name, number, format) name = number,
enum class DriverMsg : uint16_t {
#include "driver/driver_messages.def"
};
enum class TransportMsg : uint16_t {
#include "transport/transport_messages.def"
};
enum class ProtocolMsg : uint16_t {
#include "protocol/protocol_messages.def"
};
enum class PortMsg : uint16_t {
#include "port/port_messages.def"
};
#undef PRNFWD_MSG

// {5f0c6a21-8d3e-4b7a-9c41-2e6b1d7a0001} and neighbours: one GUID per group.
template <>
struct MessageGroup<DriverMsg> {
  static constexpr winapi::GUID kGuid = {0x5f0c6a21, 0x8d3e, 0x4b7a, {0x9c, 0x41, 0x2e, 0x6b, 0x1d, 0x7a, 0x00, 0x01}};
  static constexpr const char* kName = "driver";
};
template <>
struct MessageGroup<TransportMsg> {
  static constexpr winapi::GUID kGuid = {0x5f0c6a21, 0x8d3e, 0x4b7a, {0x9c, 0x41, 0x2e, 0x6b, 0x1d, 0x7a, 0x00, 0x02}};
  static constexpr const char* kName = "transport";
};
template <>
struct MessageGroup<ProtocolMsg> {
  static constexpr winapi::GUID kGuid = {0x5f0c6a21, 0x8d3e, 0x4b7a, {0x9c, 0x41, 0x2e, 0x6b, 0x1d, 0x7a, 0x00, 0x03}};
  static constexpr const char* kName = "protocol";
};
template <>
struct MessageGroup<PortMsg> {
  static constexpr winapi::GUID kGuid = {0x5f0c6a21, 0x8d3e, 0x4b7a, {0x9c, 0x41, 0x2e, 0x6b, 0x1d, 0x7a, 0x00, 0x04}};
  static constexpr const char* kName = "port";
};

// What a trace tool needs to print an event: the group's name and the
// message's format. An unknown GUID gives null for both; a known GUID with an
// unknown number gives the group's name and a null format.
struct MessageFormat {
  const char* group;
  const char* format;
};
MessageFormat LookupMessageFormat(const winapi::GUID& messageGuid, uint16_t number);

}  // namespace prnfwd::trace
