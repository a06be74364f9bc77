// Event tracing on Linux: the trace output of linux_trace.h behind the
// event-tracing functions of winapi.h.
//
// The self-describing provider is accepted and never enabled. The classic
// provider is enabled at registration when PRNFWD_TRACE asks for it: the
// settings become a session with its own logger handle, the control callback is
// called with WMI_ENABLE_EVENTS and a buffer carrying that handle, and
// TraceEvent writes every event of the session as one line with one write(2).
// One classic provider is served at a time; the session and its file end with
// the provider's unregistration.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "linux/linux_errors.h"
#include "linux/linux_trace.h"
#include "trace/trace_messages.h"

namespace winapi {

namespace {

constexpr const char kEnvironmentVariable[] = "PRNFWD_TRACE";
constexpr std::size_t kMaxMofFields = 16;

// What the control callback's buffer holds on enable.
struct EnableBuffer {
  uint32_t tag;
  TRACEHANDLE logger;
};
constexpr uint32_t kEnableBufferTag = 0x544E5250u;  // "PRNT"

struct Session {
  bool registered = false;
  TRACEHANDLE registration = 0;
  bool enabled = false;
  TRACEHANDLE logger = 0;
  ULONG flags = 0;
  UCHAR level = 0;
  int fd = -1;
  bool ownsFd = false;  // stderr is never closed
};

std::mutex g_lock;
Session g_session;
// Handles are never reused, so a handle from an ended registration or session
// is refused rather than taken for the current one.
TRACEHANDLE g_lastHandle = 0;
std::atomic<REGHANDLE> g_lastProviderHandle{0};

std::atomic<bool> g_warnedUnknownKey{false};
std::atomic<bool> g_warnedBadValue{false};
std::atomic<bool> g_warnedFile{false};

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += written;
    n -= static_cast<std::size_t>(written);
  }
}

void WarnOnce(std::atomic<bool>& warned, const char* text, const char* detail = nullptr) {
  if (warned.exchange(true)) return;
  char line[512];
  std::size_t n = 0;
  auto append = [&](const char* s) {
    for (; *s != '\0' && n + 1 < sizeof line; ++s) {
      const unsigned char c = static_cast<unsigned char>(*s);
      line[n++] = c < 0x20 || c == 0x7F ? '?' : *s;
    }
  };
  append("prnfwd: PRNFWD_TRACE: ");
  append(text);
  if (detail != nullptr) append(detail);
  line[n++] = '\n';
  WriteAll(STDERR_FILENO, line, n);
}

// Opens the trace output that `settings` name. Falls back to stderr (with a
// warning) when the file cannot be opened.
void OpenOutput(const internal::TraceSettings& settings, Session& session) {
  session.fd = STDERR_FILENO;
  session.ownsFd = false;
  if (settings.file[0] == '\0') return;
  int fd;
  do {
    fd = ::open(settings.file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    WarnOnce(g_warnedFile, "cannot open the trace file, tracing to stderr: ", settings.file);
    return;
  }
  session.fd = fd;
  session.ownsFd = true;
}

void EndSession(Session& session) {
  if (session.ownsFd && session.fd >= 0) ::close(session.fd);
  session = Session{};
}

bool SessionLogger(TRACEHANDLE logger) {
  return g_session.enabled && logger != 0 && logger == g_session.logger;
}

}  // namespace

ULONG EventRegister(const GUID* providerId, PENABLECALLBACK /*enableCallback*/, void* /*callbackContext*/,
                    REGHANDLE* handle) {
  if (providerId == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
  *handle = g_lastProviderHandle.fetch_add(1) + 1;
  return ERROR_SUCCESS;
}

ULONG EventUnregister(REGHANDLE /*handle*/) { return ERROR_SUCCESS; }

ULONG RegisterTraceGuidsA(WMIDPREQUEST requestCallback, void* requestContext, const GUID* controlGuid,
                          ULONG guidCount, TRACE_GUID_REGISTRATION* guidRegistrations, LPCSTR /*mofImagePath*/,
                          LPCSTR /*mofResourceName*/, TRACEHANDLE* registrationHandle) {
  if (requestCallback == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
      (guidCount != 0 && guidRegistrations == nullptr))
    return ERROR_INVALID_PARAMETER;

  const char* text = std::getenv(kEnvironmentVariable);
  const bool wanted = text != nullptr && text[0] != '\0';
  internal::TraceSettings settings;
  if (wanted) {
    internal::ParseTraceSettings(text, settings);
    if (settings.unknownKey) WarnOnce(g_warnedUnknownKey, "unknown keys ignored");
    if (settings.badValue) WarnOnce(g_warnedBadValue, "bad values replaced by their defaults");
  }

  EnableBuffer buffer{kEnableBufferTag, 0};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_session.registered) return ERROR_ALREADY_EXISTS;
    g_session.registered = true;
    g_session.registration = ++g_lastHandle;
    *registrationHandle = g_session.registration;
    if (!wanted) return ERROR_SUCCESS;
    OpenOutput(settings, g_session);
    g_session.enabled = true;
    g_session.logger = ++g_lastHandle;
    g_session.flags = settings.flags;
    g_session.level = settings.level;
    buffer.logger = g_session.logger;
  }
  // The provider reads its logger, level and flags back through the calls
  // below, so the lock is not held.
  ULONG bufferSize = sizeof buffer;
  (void)requestCallback(WMI_ENABLE_EVENTS, requestContext, &bufferSize, &buffer);
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_session.registered || registrationHandle == 0 || registrationHandle != g_session.registration)
    return ERROR_INVALID_PARAMETER;
  EndSession(g_session);
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  EnableBuffer enable;
  std::memcpy(&enable, buffer, sizeof enable);
  if (enable.tag != kEnableBufferTag) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return enable.logger;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE logger) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!SessionLogger(logger)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return g_session.level;
}

ULONG GetTraceEnableFlags(TRACEHANDLE logger) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!SessionLogger(logger)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return g_session.flags;
}

ULONG TraceEvent(TRACEHANDLE logger, EVENT_TRACE_HEADER* header) {
  if (header == nullptr) return ERROR_INVALID_PARAMETER;
  // Only the layout the driver sends is read: the GUID and the data fields by
  // address, the fields right after the header.
  constexpr ULONG kNeeded = WNODE_FLAG_USE_GUID_PTR | WNODE_FLAG_USE_MOF_PTR;
  if ((header->Flags & kNeeded) != kNeeded || header->GuidPtr == 0) return ERROR_INVALID_PARAMETER;
  if (header->Size < sizeof(EVENT_TRACE_HEADER) ||
      (header->Size - sizeof(EVENT_TRACE_HEADER)) % sizeof(MOF_FIELD) != 0)
    return ERROR_INVALID_PARAMETER;
  const std::size_t fieldCount = (header->Size - sizeof(EVENT_TRACE_HEADER)) / sizeof(MOF_FIELD);
  if (fieldCount > kMaxMofFields) return ERROR_INVALID_PARAMETER;

  // Held to the end: the session's file stays open while the line is written.
  std::lock_guard<std::mutex> hold(g_lock);
  if (!SessionLogger(logger)) return ERROR_INVALID_HANDLE;

  internal::TraceLine line{};
  std::memcpy(&line.guid, reinterpret_cast<const void*>(static_cast<uintptr_t>(header->GuidPtr)), sizeof line.guid);

  const auto* fieldBytes = reinterpret_cast<const unsigned char*>(header) + sizeof(EVENT_TRACE_HEADER);
  internal::TraceLineValue values[kMaxMofFields];
  for (std::size_t i = 0; i < fieldCount; ++i) {
    MOF_FIELD field;
    std::memcpy(&field, fieldBytes + i * sizeof(MOF_FIELD), sizeof field);
    values[i] = {reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(field.DataPtr)), field.Length};
  }
  // Field 0 is the 16-bit message number.
  std::size_t first = 0;
  if (fieldCount > 0 && values[0].data != nullptr && values[0].length == sizeof(uint16_t)) {
    std::memcpy(&line.number, values[0].data, sizeof line.number);
    line.hasNumber = true;
    first = 1;
  }
  line.values = values + first;
  line.valueCount = fieldCount - first;
  const prnfwd::trace::MessageFormat message = prnfwd::trace::LookupMessageFormat(line.guid, line.number);
  line.group = message.group;
  line.format = line.hasNumber ? message.format : nullptr;

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  line.year = local.tm_year + 1900;
  line.month = local.tm_mon + 1;
  line.day = local.tm_mday;
  line.hour = local.tm_hour;
  line.minute = local.tm_min;
  line.second = local.tm_sec;
  line.microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);

  char text[internal::kTraceLineMax];
  const std::size_t length = internal::FormatTraceLine(line, text, sizeof text);
  ssize_t written;
  do {
    written = ::write(g_session.fd, text, length);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return internal::Win32ErrorFromErrno(errno);
  // A short write leaves the rest of the line; finish it rather than lose it.
  if (static_cast<std::size_t>(written) < length)
    WriteAll(g_session.fd, text + written, length - static_cast<std::size_t>(written));
  return ERROR_SUCCESS;
}

}  // namespace winapi
