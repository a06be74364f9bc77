// Device mode: ports and files opened with CreateFileA and written with
// WriteFile.
//
// Port names map to device files, each of which an environment variable may
// replace with a path of its own:
//   "LPT1:".."LPT4:"  /dev/lp0../dev/lp3      PRNFWD_DEVICE_LPT1..4
//   "COM1".."COM4"    /dev/ttyS0../dev/ttyS3  PRNFWD_DEVICE_COM1..4
// Case does not matter and the colon is optional. An empty variable counts as
// unset. Any other name is opened as the path it is.
//
// The descriptor is opened and kept non-blocking, so that neither the open (a
// serial line waiting for its carrier) nor a write (a printer that is offline
// or a line that is full) can stall the caller's thread. What the device
// cannot take at the moment shows as a short count, down to zero.
//
// A regular file standing in for a device is written the way a printer would
// take the data: every open appends, so successive jobs follow one another
// instead of overwriting the start of the file and leaving the tail of a
// longer earlier job behind.
//
// Share mode 0 is made exclusive with a non-blocking flock on the open file,
// and on a terminal also with TIOCEXCL: a second opener of the same device is
// refused with ERROR_SHARING_VIOLATION until the first one closes.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <new>

#include "linux/linux_errors.h"
#include "linux/linux_handle.h"

namespace winapi {

namespace {

using internal::FileHandle;
using internal::HandleKind;

struct PortDevice {
  const char* prefix;       // the port name without its number, upper case
  const char* envPrefix;    // the override variable without its number
  const char* devicePrefix; // the device path without its number (0-based)
};

constexpr PortDevice kPortDevices[] = {
    {"LPT", "PRNFWD_DEVICE_LPT", "/dev/lp"},
    {"COM", "PRNFWD_DEVICE_COM", "/dev/ttyS"},
};
constexpr int kPortsPerKind = 4;

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The path to open for `name`: an override, a device path written into
// `scratch`, or `name` itself.
const char* DevicePath(const char* name, char (&scratch)[PATH_MAX]) {
  for (const PortDevice& port : kPortDevices) {
    const std::size_t prefixLength = std::strlen(port.prefix);
    bool match = true;
    for (std::size_t i = 0; i < prefixLength && match; ++i) match = UpperAscii(name[i]) == port.prefix[i];
    if (!match) continue;
    const char digit = name[prefixLength];
    if (digit < '1' || digit >= '1' + kPortsPerKind) continue;
    const char* rest = name + prefixLength + 1;
    if (!(rest[0] == '\0' || (rest[0] == ':' && rest[1] == '\0'))) continue;

    const int number = digit - '0';
    char variable[32];
    std::snprintf(variable, sizeof(variable), "%s%d", port.envPrefix, number);
    const char* overridden = std::getenv(variable);
    if (overridden != nullptr && overridden[0] != '\0') return overridden;
    std::snprintf(scratch, sizeof(scratch), "%s%d", port.devicePrefix, number - 1);
    return scratch;
  }
  return name;
}

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int LockExclusive(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Fails an open after the descriptor exists: closes it, sets the last error.
HANDLE FailOpen(int fd, DWORD code) {
  close(fd);
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// One write(2), retried on EINTR. On a FIFO whose reader has gone the write
// fails with EPIPE; the SIGPIPE that comes with it is held back and taken, so
// the process learns of it as an error and not as a signal.
ssize_t WriteOnce(const FileHandle& file, const void* data, std::size_t length) {
  if (!file.isFifo) {
    ssize_t n;
    do {
      n = write(file.fd, data, length);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n;
  do {
    n = write(file.fd, data, length);
  } while (n < 0 && errno == EINTR);
  const int writeError = errno;

  if (n < 0 && writeError == EPIPE && !alreadyPending) {
    const timespec noWait{};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  return n;
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
  if (fileName == nullptr || fileName[0] == '\0' || desiredAccess == 0 ||
      (desiredAccess & ~kReadWrite) != 0 || shareMode != 0 || securityAttributes != nullptr ||
      creationDisposition != OPEN_EXISTING || flagsAndAttributes != 0 || templateFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  int flags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_APPEND;
  if (desiredAccess == kReadWrite)
    flags |= O_RDWR;
  else if (desiredAccess == GENERIC_WRITE)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;

  char scratch[PATH_MAX];
  const char* path = DevicePath(fileName, scratch);
  const int fd = OpenRetrying(path, flags);
  if (fd < 0) {
    // A device that admits one opener at a time (a printer port, a terminal
    // held exclusively by someone else) answers EBUSY.
    if (errno == EBUSY)
      SetLastError(ERROR_SHARING_VIOLATION);
    else
      internal::SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }

  struct stat st;
  if (fstat(fd, &st) != 0) return FailOpen(fd, internal::Win32ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return FailOpen(fd, ERROR_ACCESS_DENIED);

  if (LockExclusive(fd) != 0)
    return FailOpen(fd, errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : internal::Win32ErrorFromErrno(errno));

  bool exclusiveTerminal = false;
  if (isatty(fd) == 1) {
    if (ioctl(fd, TIOCEXCL) != 0) return FailOpen(fd, internal::Win32ErrorFromErrno(errno));
    exclusiveTerminal = true;
  }

  auto* file = new (std::nothrow) FileHandle{{HandleKind::kFile}, fd, S_ISFIFO(st.st_mode), exclusiveTerminal};
  if (file == nullptr) {
    if (exclusiveTerminal) ioctl(fd, TIOCNXCL);
    return FailOpen(fd, ERROR_NOT_ENOUGH_MEMORY);
  }
  return file;
}

BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD length, LPDWORD written, void* overlapped) {
  if (written != nullptr) *written = 0;
  if (written == nullptr || overlapped != nullptr || (data == nullptr && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FileHandle* file = internal::HandleAs<FileHandle>(handle, HandleKind::kFile);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (length == 0) return TRUE;  // a null write touches nothing

  const ssize_t n = WriteOnce(*file, data, length);
  if (n < 0) {
    // Nothing can be taken right now: a short write of zero bytes, not an
    // error. The data stays with the caller, who offers it again later.
    if (errno == EAGAIN) return TRUE;
    internal::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  *written = static_cast<DWORD>(n);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  FileHandle* file = internal::HandleAs<FileHandle>(handle, HandleKind::kFile);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (file->exclusiveTerminal) ioctl(file->fd, TIOCNXCL);
  const int fd = file->fd;
  file->header.kind = HandleKind::kClosed;
  delete file;
  // The descriptor is gone after close(2) whatever it reports (EINTR
  // included), so it is never retried; an error still means data written
  // before may not have reached the device, and is reported.
  if (close(fd) != 0) {
    internal::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace winapi
