// The readable trace output of the Linux backend: one line per event, to
// stderr or a file, switched on by the PRNFWD_TRACE environment variable.
//
//   PRNFWD_TRACE=flags=0xB,level=12,file=/tmp/prnfwd.log
//
// Items are key=value, separated by commas: `flags` (default 0x1, errors),
// `level` (default 9), `file` (a path, or "-" for stderr, the default); the
// numbers in decimal or 0x hex. Unknown keys are ignored and a bad value keeps
// that key's default; either is warned about once on stderr. An unset or empty
// PRNFWD_TRACE enables nothing.
//
//   2026-12-22 18:20:15.123456 protocol 201 CpmWireDataReceive: command 0x40, length 9
//
// The line is the local wall-clock time with microseconds, the message group's
// name, the message number and the message's format filled with the event's
// values in order. The formatter is written for values it cannot trust to
// match their format:
//   - %s takes a value's text up to its NUL, and never reads past the value's
//     length when the NUL is missing; %u, %d, %x and %X take a 4-byte value.
//     A value of another shape is shown as it is (text or hex bytes).
//   - A conversion without a value shows as <missing>; values left over after
//     the format follow as [extra ...].
//   - One value under a format of more than 8 conversions is a packed buffer;
//     it is split the way the format says (%s up to and including its NUL, the
//     numbers 4 bytes each), or shown as hex when it does not split exactly.
//   - Control characters in text are shown as \xNN, so an event is always one
//     line. Other conversions (and %%) are copied as text.
//   - Without a format (an unknown group or number) the values are shown one by
//     one: "text" for a NUL-terminated string, a number for 4 bytes, else hex.
// Lines longer than kTraceLineMax end in "..." and are cut there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/winapi.h"

namespace winapi::internal {

// At most PIPE_BUF, so a line written with one write(2) stays whole on a pipe
// as well as on a file opened for appending.
inline constexpr std::size_t kTraceLineMax = 4096;

// Values in packed form are split into at most this many.
inline constexpr std::size_t kTraceMaxSplitValues = 64;

struct TraceSettings {
  ULONG flags = 0x1;
  UCHAR level = 9;
  char file[4096] = {};  // empty: stderr
  bool unknownKey = false;
  bool badValue = false;
};
// Reads the value of PRNFWD_TRACE into `out` (defaults first).
void ParseTraceSettings(const char* text, TraceSettings& out);

struct TraceLineValue {
  const uint8_t* data;  // may be null (shown as <null>)
  std::size_t length;
};

struct TraceLine {
  // Local time of the event.
  int year, month, day, hour, minute, second;
  uint32_t microseconds;
  const char* group;     // null: the GUID is shown instead
  GUID guid;
  bool hasNumber;        // false when the event carried no 16-bit number
  uint16_t number;
  const char* format;    // null: the values are shown one by one
  const TraceLineValue* values;
  std::size_t valueCount;
};

// Writes `line` as text ending in '\n' into `out` (`capacity` bytes, at least
// 8, at most kTraceLineMax of them used). Returns the number of bytes written;
// 0 when `capacity` is smaller than 8.
std::size_t FormatTraceLine(const TraceLine& line, char* out, std::size_t capacity);

}  // namespace winapi::internal
