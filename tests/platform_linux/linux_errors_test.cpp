/*
 * Checks how errno values become Win32 error codes, both from the plain conversion and through the
 * setter whose result GetLastError reads back. It also checks that the last error belongs to one
 * thread and does not leak into another.
 */
#include "linux/linux_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

using namespace winapi;

TEST(LinuxErrors, MapsErrnoToWin32Codes) {
  struct Case {
    int err;
    DWORD code;
  };
  const Case cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBUSY, ERROR_BUSY},
      {EWOULDBLOCK, ERROR_BUSY},
      {ENOSPC, ERROR_DISK_FULL},
      {EIO, ERROR_IO_DEVICE},
      {EPIPE, ERROR_BROKEN_PIPE},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
      {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
      {EDOM, ERROR_GEN_FAILURE},  // nothing a file or device reports
      {-1, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Win32ErrorFromErrno(c.err), c.code) << "errno " << c.err;
    internal::SetLastErrorFromErrno(c.err);
    EXPECT_EQ(GetLastError(), c.code) << "errno " << c.err;
  }
}

TEST(LinuxErrors, LastErrorIsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at a value that is not ERROR_SUCCESS, so the check below passes only if the thread
  // really stored what it read.
  DWORD seenByOther = 0xFFFFFFFFu;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_BROKEN_PIPE);
  });
  other.join();
  // A new thread starts without an error, whatever its creator had set.
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
