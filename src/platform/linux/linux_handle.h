// The handles the Linux backend gives out.
//
// A HANDLE is the address of a backend structure whose first member is a
// HandleHeader; its kind says which structure it is. Raw descriptors are never
// passed off as handles. A function that takes a handle first asks HandleAs
// for the structure it expects and refuses anything else with
// ERROR_INVALID_HANDLE. A structure's kind is cleared before it is freed, so
// that a handle used after its close is most likely refused; a closed handle
// is still not valid to pass.
#pragma once

#include <cstdint>

#include "api/winapi.h"

namespace winapi::internal {

enum class HandleKind : uint32_t {
  kClosed = 0,
  kFile = 0x454C4946u,     // "FILE": a device or file from CreateFileA
  kPrinter = 0x4E525250u,  // "PRRN": a printer from OpenPrinterA
};

struct HandleHeader {
  HandleKind kind;
};

// A device or file opened by CreateFileA.
struct FileHandle {
  HandleHeader header;  // kind kFile
  int fd;
  bool isFifo;             // writes may meet a reader that has gone (EPIPE)
  bool exclusiveTerminal;  // TIOCEXCL was set and is cleared at close
};

// The structure behind `handle` when it is a live handle of `kind`, else null.
// Null, INVALID_HANDLE_VALUE and misaligned values are refused without being
// read.
inline HandleHeader* HandleOfKind(HANDLE handle, HandleKind kind) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  if (reinterpret_cast<uintptr_t>(handle) % alignof(HandleHeader) != 0) return nullptr;
  auto* header = static_cast<HandleHeader*>(handle);
  return header->kind == kind ? header : nullptr;
}

template <typename T>
T* HandleAs(HANDLE handle, HandleKind kind) {
  return reinterpret_cast<T*>(HandleOfKind(handle, kind));
}

}  // namespace winapi::internal
