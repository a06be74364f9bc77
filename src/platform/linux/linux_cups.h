// Pieces of the spooler calls (linux_spool.cpp) that need no scheduler: the
// port list a queue's device URI stands for, queue-name checks and the
// connection table.
#pragma once

#include <cstddef>

#include "api/winapi.h"

namespace winapi::internal {

// Longest queue name the scheduler accepts, without its NUL.
inline constexpr std::size_t kCupsMaxQueueName = 127;
// Longest remote name the connection table gives, without its NUL.
inline constexpr std::size_t kMaxRemoteName = 1023;

// The port list of a queue, from its device URI:
//   parallel:/dev/lpN     "LPT<N+1>:"
//   serial:/dev/ttySN     "COM<N+1>:"   (options after '?' are allowed)
//   anything else         "CUPS:<queue>", a comma in the name written as '_'
//                         so that the list stays one field
// A null URI counts as "anything else". Writes at most size - 1 characters and
// a NUL (nothing when size is 0); returns the full length without the NUL.
std::size_t CupsPortList(const char* deviceUri, const char* queue, char* out, std::size_t size);

// True when `name` is a queue name the scheduler could hold: 1 to 127 bytes,
// no control characters, blanks, DEL, '/', '\\', '?', '\'', '"' or '#', and
// not starting with '@'. Anything else cannot name a queue and must never be
// pasted into a resource path.
bool IsCupsQueueName(const char* name);

// True when `name` starts with "ipp://" or "ipps://" (any case).
bool IsIppUri(const char* name);

// What the connection table says about one local device.
enum class ConnectionLookup {
  kFound,    // *remote holds the remote name
  kNoEntry,  // the table has no (non-empty) entry for the device
  kNoTable,  // no table is configured, or it cannot be read
};

// Looks `localName` up in the connection table at `path` (null: no table).
// The table is an INI file; its [connections] section maps device names to
// remote printers, one `NAME = REMOTE` a line. Device names compare without
// case and with or without their trailing colon ("LPT1:" is "lpt1"). Lines
// starting with ';' or '#' are comments; blanks around names and values are
// dropped; the first entry of a name counts. A value longer than
// kMaxRemoteName is ignored. `remote` must hold kMaxRemoteName + 1 bytes.
ConnectionLookup FindConnection(const char* path, const char* localName, char* remote);

}  // namespace winapi::internal
