// The per-thread last-error code and the errno translation.
#include "linux/linux_errors.h"

#include <cerrno>

namespace winapi {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

struct ErrnoMapping {
  int err;
  DWORD code;
};

// errno values the backend meets on files, devices, pipes, terminals and the
// loader. EAGAIN and EWOULDBLOCK are one value on Linux, as are ENOTSUP and
// EOPNOTSUPP; the table lists each once.
constexpr ErrnoMapping kErrnoMappings[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EBUSY, ERROR_BUSY},
    {EAGAIN, ERROR_BUSY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EIO, ERROR_IO_DEVICE},
    {EPIPE, ERROR_BROKEN_PIPE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {ENAMETOOLONG, ERROR_INVALID_NAME},
    {ELOOP, ERROR_INVALID_NAME},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {EINTR, ERROR_OPERATION_ABORTED},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENOTTY, ERROR_NOT_SUPPORTED},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ENETDOWN, ERROR_NO_NETWORK},
    {ENETUNREACH, ERROR_NO_NETWORK},
};

}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

namespace internal {

DWORD Win32ErrorFromErrno(int err) {
  if (err == 0) return ERROR_SUCCESS;
  for (const ErrnoMapping& m : kErrnoMappings)
    if (m.err == err) return m.code;
  return ERROR_GEN_FAILURE;
}

void SetLastErrorFromErrno(int err) { SetLastError(Win32ErrorFromErrno(err)); }

}  // namespace internal

}  // namespace winapi
