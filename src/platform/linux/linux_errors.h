// Error reporting shared by the files of the Linux backend.
//
// Every call of the backend that fails because a system call failed reports it
// the Win32 way: FALSE (or null, or INVALID_HANDLE_VALUE) plus the calling
// thread's last-error code, translated from errno here.
#pragma once

#include "api/winapi.h"

namespace winapi::internal {

// The Win32 code for an errno value: ENOENT -> ERROR_FILE_NOT_FOUND,
// EACCES/EPERM -> ERROR_ACCESS_DENIED, EIO -> ERROR_IO_DEVICE, and so on; 0 is
// ERROR_SUCCESS and anything unknown ERROR_GEN_FAILURE.
DWORD Win32ErrorFromErrno(int err);

// Sets the calling thread's last-error code from an errno value.
void SetLastErrorFromErrno(int err);

}  // namespace winapi::internal
