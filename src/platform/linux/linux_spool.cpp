// Spooler mode over CUPS: the printers, the default printer, the connection
// table and print jobs, as a client of the scheduler named by the usual CUPS
// settings (CUPS_SERVER, client.conf; a Unix socket or host:port).
//
// Printers are the scheduler's queues, by queue name. A printer name that is
// an ipp:// or ipps:// URI is printed to directly, without a local queue: that
// is how a print server is reached. Each printer handle owns its connection, so
// two ports print at the same time without sharing one.
//
// A document is one job: Create-Job titled with the document name, then one
// Send-Document in raw format whose data is streamed as it is written, and
// whose response, read when the document ends, says whether the job was taken.
// A document that is broken off (closed before its end, or whose stream
// failed) is cancelled, never submitted with part of its data.
//
// Failures set the last-error code; what the scheduler said is shown on stderr
// when PRNFWD_TRACE is set.
#include <cups/cups.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "linux/linux_cups.h"
#include "linux/linux_errors.h"
#include "linux/linux_handle.h"

namespace winapi {

namespace {

using internal::HandleKind;

// Win32 codes that only this file hands out.
constexpr DWORD kErrorInvalidLevel = 124;
constexpr DWORD kErrorInvalidDatatype = 1804;
constexpr DWORD kErrorInvalidPrinterState = 1906;

constexpr DWORD kPrinterAttributeDefault = 0x00000004;
constexpr DWORD kPrinterAttributeLocal = 0x00000040;
constexpr DWORD kPrinterStatusPaused = 0x00000001;

constexpr int kConnectTimeoutMs = 30000;
// A connection on which nothing moves for this long is given up.
constexpr double kIoTimeoutSeconds = 60.0;
// Job names longer than IPP allows are cut to this many bytes.
constexpr std::size_t kMaxJobName = 255;

constexpr const char kConnectionsVariable[] = "PRNFWD_CONNECTIONS";
constexpr const char kTraceVariable[] = "PRNFWD_TRACE";

enum class DocState {
  kNone,       // no job
  kStreaming,  // the job's document is being sent
  kBroken,     // the stream failed; the job is to be cancelled
};

struct PrinterHandle {
  internal::HandleHeader header;  // kind kPrinter
  http_t* http;                   // null until connected, and after a broken stream
  char host[HTTP_MAX_HOST];       // where the printer is: a host name or a socket path
  int port;
  http_encryption_t encryption;
  char uri[HTTP_MAX_URI];       // printer-uri
  char resource[HTTP_MAX_URI];  // the HTTP path requests go to
  char shown[HTTP_MAX_URI];     // the name it was opened by, for messages
  int jobId;                    // the current job, 0 when none
  DocState state;
  DWORD brokenCode;  // why the stream failed
};

bool Tracing() {
  const char* value = std::getenv(kTraceVariable);
  return value != nullptr && value[0] != '\0';
}

// One readable line for a failure, when tracing is on.
void Note(const char* call, const char* subject, DWORD code, const char* said) {
  if (!Tracing()) return;
  std::fprintf(stderr, "prnfwd: cups: %s \"%s\": %s (error %u)\n", call, subject != nullptr ? subject : "",
               said != nullptr && said[0] != '\0' ? said : "failed", static_cast<unsigned>(code));
}

// Fails with `code`, saying what CUPS said last.
void FailCups(const char* call, const char* subject, DWORD code) {
  Note(call, subject, code, cupsLastErrorString());
  SetLastError(code);
}

// Fails with `code` for a reason of our own.
void FailPlain(const char* call, const char* subject, DWORD code, const char* why) {
  Note(call, subject, code, why);
  SetLastError(code);
}

DWORD CodeFromNetErrno(int err) {
  switch (err) {
    case 0:
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return ERROR_UNEXP_NET_ERR;
    case ENOENT:  // no socket where the scheduler should listen
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
      return ERROR_CONNECTION_REFUSED;
    default:
      return internal::Win32ErrorFromErrno(err);
  }
}

DWORD CodeFromIpp(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_GONE:
      return ERROR_INVALID_PRINTER_NAME;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_INFO_NEEDED:
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_CLOSED:
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_LIMIT_REACHED:
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_AUTHORIZATION_FAILED:
      return ERROR_ACCESS_DENIED;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
    case IPP_STATUS_ERROR_BUSY:
    case IPP_STATUS_ERROR_PRINTER_IS_DEACTIVATED:
    case IPP_STATUS_ERROR_TEMPORARY:
      return ERROR_NOT_READY;
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case IPP_STATUS_ERROR_JOB_CANCELED:
      return ERROR_CANCELLED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The code for a failed request on `http`: the transport's error when the
// connection failed, else the IPP status it ended with.
DWORD CodeFromRequest(http_t* http) {
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_INTERNAL || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
    const int err = http != nullptr ? httpError(http) : 0;
    if (err != 0) return CodeFromNetErrno(err);
    if (status == IPP_STATUS_ERROR_INTERNAL) return ERROR_UNEXP_NET_ERR;
  }
  return CodeFromIpp(status);
}

// The code for an HTTP status other than "continue" while a document streams.
DWORD CodeFromHttp(http_t* http, http_status_t status) {
  switch (status) {
    case HTTP_STATUS_ERROR:
      return CodeFromNetErrno(httpError(http));
    case HTTP_STATUS_UNAUTHORIZED:
    case HTTP_STATUS_FORBIDDEN:
    case HTTP_STATUS_CUPS_AUTHORIZATION_CANCELED:
      return ERROR_ACCESS_DENIED;
    case HTTP_STATUS_NOT_FOUND:
      return ERROR_INVALID_PRINTER_NAME;
    case HTTP_STATUS_SERVICE_UNAVAILABLE:
      return ERROR_NOT_READY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

bool IsRaw(const char* datatype) { return datatype == nullptr || EqualsNoCase(datatype, "RAW"); }

// Copies at most size - 1 bytes and a NUL; returns the bytes copied.
DWORD CopyBounded(const char* text, LPSTR out, DWORD size) {
  DWORD n = 0;
  while (text[n] != '\0' && n + 1 < size) {
    out[n] = text[n];
    ++n;
  }
  out[n] = '\0';
  return n;
}

// Bytes that may stand in a URI handed to us: printable ASCII only, so that
// nothing in it can reach the request line as a blank or a line break.
bool IsCleanUri(const char* uri) {
  std::size_t length = 0;
  for (const char* p = uri; *p != '\0'; ++p, ++length) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c >= 0x7F || length + 1 >= HTTP_MAX_URI) return false;
  }
  return true;
}

int GiveUp(http_t*, void*) { return 0; }

// (Re)connects the handle. False with the last error set on failure.
bool Connect(PrinterHandle* printer, const char* call) {
  if (printer->http != nullptr) return true;
  // msec 0: resolve the address only, so that a name that does not resolve is
  // told apart from a server that does not answer.
  http_t* http = httpConnect2(printer->host, printer->port, nullptr, AF_UNSPEC, printer->encryption, 1, 0, nullptr);
  if (http == nullptr) {
    FailPlain(call, printer->host, ERROR_BAD_NETPATH, "the server's address cannot be resolved");
    return false;
  }
  if (httpReconnect2(http, kConnectTimeoutMs, nullptr) != 0) {
    const int err = errno;
    const DWORD code = CodeFromNetErrno(err);
    Note(call, printer->host, code, std::strerror(err));
    httpClose(http);
    SetLastError(code);
    return false;
  }
  httpSetTimeout(http, kIoTimeoutSeconds, GiveUp, nullptr);
  printer->http = http;
  return true;
}

void Disconnect(PrinterHandle* printer) {
  if (printer->http != nullptr) httpClose(printer->http);
  printer->http = nullptr;
}

// A request for the handle's printer, with the operation attributes every
// request carries. Null when memory ran out.
ipp_t* NewRequest(const PrinterHandle& printer, ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  if (request == nullptr) return nullptr;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer.uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// Sends a request and takes its response; the status goes to *status. The
// request is consumed. False (no last error set) when the request failed.
bool Exchange(PrinterHandle* printer, ipp_t* request, ipp_t** response) {
  *response = cupsDoRequest(printer->http, request, printer->resource);
  return *response != nullptr && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// Cancels the handle's job on a connection of its own, the old one being
// dropped first so that a stream in progress can never complete. Leaves the
// handle without a job. False with the last error set when it failed.
bool CancelJob(PrinterHandle* printer, const char* call) {
  const int jobId = printer->jobId;
  printer->jobId = 0;
  printer->state = DocState::kNone;
  Disconnect(printer);
  if (jobId == 0) return true;
  if (!Connect(printer, call)) return false;
  ipp_t* request = NewRequest(*printer, IPP_OP_CANCEL_JOB);
  if (request == nullptr) {
    FailPlain(call, printer->shown, ERROR_NOT_ENOUGH_MEMORY, "out of memory");
    return false;
  }
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ipp_t* response;
  const bool ok = Exchange(printer, request, &response);
  // A job that has already ended cannot be cancelled, and needs not be.
  const bool finished = cupsLastError() == IPP_STATUS_ERROR_NOT_POSSIBLE;
  ippDelete(response);
  if (ok || finished) return true;
  FailCups(call, printer->shown, CodeFromRequest(printer->http));
  Disconnect(printer);
  return false;
}

// The handle behind `printer`, or null with ERROR_INVALID_HANDLE.
PrinterHandle* Printer(HANDLE printer) {
  auto* handle = internal::HandleAs<PrinterHandle>(printer, HandleKind::kPrinter);
  if (handle == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return handle;
}

// Where `name` is printed: a local queue on the default scheduler, or the
// printer a URI names. False with the last error set when it names neither.
bool Locate(const char* name, PrinterHandle* printer) {
  char scheme[HTTP_MAX_URI];
  char user[HTTP_MAX_URI];
  if (internal::IsIppUri(name)) {
    if (!IsCleanUri(name)) {
      FailPlain("OpenPrinterA", name, ERROR_INVALID_PRINTER_NAME, "not a usable URI");
      return false;
    }
    // The resource stays encoded: it goes into the request line as it is.
    const auto decoding = static_cast<http_uri_coding_t>(HTTP_URI_CODING_USERNAME | HTTP_URI_CODING_HOSTNAME);
    if (httpSeparateURI(decoding, name, scheme, sizeof scheme, user, sizeof user, printer->host,
                        sizeof printer->host, &printer->port, printer->resource,
                        sizeof printer->resource) < HTTP_URI_STATUS_OK ||
        printer->host[0] == '\0') {
      FailPlain("OpenPrinterA", name, ERROR_INVALID_PRINTER_NAME, "not a usable URI");
      return false;
    }
    printer->encryption = EqualsNoCase(scheme, "ipps") ? HTTP_ENCRYPTION_ALWAYS : cupsEncryption();
    std::snprintf(printer->uri, sizeof printer->uri, "%s", name);
    return true;
  }
  if (!internal::IsCupsQueueName(name)) {
    FailPlain("OpenPrinterA", name, ERROR_INVALID_PRINTER_NAME, "not a queue name");
    return false;
  }
  std::snprintf(printer->host, sizeof printer->host, "%s", cupsServer());
  printer->port = ippPort();
  printer->encryption = cupsEncryption();
  int port;
  char host[HTTP_MAX_HOST];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, printer->uri, sizeof printer->uri, "ipp", nullptr, "localhost",
                       ippPort(), "/printers/%s", name) < HTTP_URI_STATUS_OK ||
      httpSeparateURI(HTTP_URI_CODING_NONE, printer->uri, scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, printer->resource, sizeof printer->resource) < HTTP_URI_STATUS_OK) {
    FailPlain("OpenPrinterA", name, ERROR_INVALID_PRINTER_NAME, "not a queue name");
    return false;
  }
  return true;
}

// Cuts a job name to what IPP takes, on a character boundary.
void JobName(const char* title, char (&out)[kMaxJobName + 1]) {
  std::size_t length = std::strlen(title);
  if (length > kMaxJobName) {
    length = kMaxJobName;
    while (length > 0 && (static_cast<unsigned char>(title[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, title, length);
  out[length] = '\0';
}

const char* Option(const cups_dest_t& dest, const char* name) {
  const char* value = cupsGetOption(name, dest.num_options, dest.options);
  return value != nullptr ? value : "";
}

// The strings of one printer record, in the order they are laid out.
struct RecordStrings {
  char portList[5 + internal::kCupsMaxQueueName + 1];
  const char* texts[6];  // name, ports, driver, comment, location, data type
};

constexpr int kTextName = 0;
constexpr int kTextPorts = 1;
constexpr int kTextDriver = 2;
constexpr int kTextComment = 3;
constexpr int kTextLocation = 4;
constexpr int kTextDatatype = 5;

void Describe(const cups_dest_t& dest, RecordStrings* strings) {
  internal::CupsPortList(cupsGetOption("device-uri", dest.num_options, dest.options), dest.name,
                         strings->portList, sizeof strings->portList);
  strings->texts[kTextName] = dest.name;
  strings->texts[kTextPorts] = strings->portList;
  strings->texts[kTextDriver] = Option(dest, "printer-make-and-model");
  strings->texts[kTextComment] = Option(dest, "printer-info");
  strings->texts[kTextLocation] = Option(dest, "printer-location");
  strings->texts[kTextDatatype] = "RAW";
}

}  // namespace

// ---------------------------------------------------------------------------
// Profile and network connections
// ---------------------------------------------------------------------------

DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size) {
  if (out == nullptr || size == 0) return 0;
  const char* fallback = defaultValue != nullptr ? defaultValue : "";
  if (section == nullptr || key == nullptr || !EqualsNoCase(section, "windows") || !EqualsNoCase(key, "device"))
    return CopyBounded(fallback, out, size);

  // The user's default: lpoptions, LPDEST or PRINTER, else the server's.
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (dest == nullptr) return CopyBounded(fallback, out, size);
  DWORD copied;
  if (std::strchr(dest->name, ',') != nullptr) {
    // The value is comma-separated: such a name would read as another printer.
    Note("GetProfileStringA", dest->name, ERROR_INVALID_PRINTER_NAME, "the default printer's name holds a comma");
    copied = CopyBounded(fallback, out, size);
  } else {
    char ports[5 + internal::kCupsMaxQueueName + 1];
    internal::CupsPortList(cupsGetOption("device-uri", dest->num_options, dest->options), dest->name, ports,
                           sizeof ports);
    char value[internal::kCupsMaxQueueName + 16 + sizeof ports];
    std::snprintf(value, sizeof value, "%s,winspool,%s", dest->name, ports);
    copied = CopyBounded(value, out, size);
  }
  cupsFreeDests(1, dest);
  return copied;
}

DWORD WNetGetConnectionA(LPCSTR localName, LPSTR remoteName, LPDWORD length) {
  if (localName == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  char remote[internal::kMaxRemoteName + 1];
  const char* table = std::getenv(kConnectionsVariable);
  switch (internal::FindConnection(table, localName, remote)) {
    case internal::ConnectionLookup::kFound:
      break;
    case internal::ConnectionLookup::kNoEntry:
      return ERROR_NOT_CONNECTED;
    case internal::ConnectionLookup::kNoTable:
      if (table != nullptr && table[0] != '\0') Note("WNetGetConnectionA", table, ERROR_NOT_CONNECTED, std::strerror(errno));
      return ERROR_NOT_CONNECTED;
  }
  const auto needed = static_cast<DWORD>(std::strlen(remote) + 1);
  if (remoteName == nullptr || *length < needed) {
    *length = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(remoteName, remote, needed);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Print spooler
// ---------------------------------------------------------------------------

BOOL OpenPrinterA(LPSTR printerName, HANDLE* printer, PRINTER_DEFAULTSA* defaults) {
  if (printer == nullptr || printerName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *printer = nullptr;
  if (defaults != nullptr) {
    if (defaults->pDevMode != nullptr ||
        (defaults->DesiredAccess != 0 && defaults->DesiredAccess != PRINTER_ACCESS_USE)) {
      FailPlain("OpenPrinterA", printerName, ERROR_INVALID_PARAMETER, "only printing is supported");
      return FALSE;
    }
    if (!IsRaw(defaults->pDatatype)) {
      FailPlain("OpenPrinterA", printerName, kErrorInvalidDatatype, "only raw data is printed");
      return FALSE;
    }
  }

  auto* handle = new (std::nothrow) PrinterHandle{};
  if (handle == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  handle->header.kind = HandleKind::kPrinter;
  std::snprintf(handle->shown, sizeof handle->shown, "%s", printerName);
  if (!Locate(printerName, handle) || !Connect(handle, "OpenPrinterA")) {
    handle->header.kind = HandleKind::kClosed;
    delete handle;
    return FALSE;
  }

  // The printer must exist: ask for one of its attributes.
  ipp_t* request = NewRequest(*handle, IPP_OP_GET_PRINTER_ATTRIBUTES);
  DWORD code = ERROR_NOT_ENOUGH_MEMORY;
  bool found = false;
  if (request != nullptr) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-state");
    ipp_t* response;
    found = Exchange(handle, request, &response);
    if (!found) code = CodeFromRequest(handle->http);
    ippDelete(response);
  }
  if (!found) {
    FailCups("OpenPrinterA", printerName, code);
    Disconnect(handle);
    handle->header.kind = HandleKind::kClosed;
    delete handle;
    return FALSE;
  }
  *printer = handle;
  return TRUE;
}

DWORD StartDocPrinterA(HANDLE printer, DWORD level, LPBYTE docInfo) {
  PrinterHandle* handle = Printer(printer);
  if (handle == nullptr) return 0;
  if (level != 1) {
    SetLastError(kErrorInvalidLevel);
    return 0;
  }
  if (docInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DOC_INFO_1A info;
  std::memcpy(&info, docInfo, sizeof info);
  if (info.pOutputFile != nullptr) {
    FailPlain("StartDocPrinterA", handle->shown, ERROR_INVALID_PARAMETER, "printing to a file is not supported");
    return 0;
  }
  if (!IsRaw(info.pDatatype)) {
    FailPlain("StartDocPrinterA", handle->shown, kErrorInvalidDatatype, "only raw data is printed");
    return 0;
  }
  if (handle->jobId != 0) {
    FailPlain("StartDocPrinterA", handle->shown, kErrorInvalidPrinterState, "a document is already started");
    return 0;
  }
  if (!Connect(handle, "StartDocPrinterA")) return 0;

  char title[kMaxJobName + 1];
  JobName(info.pDocName != nullptr ? info.pDocName : "", title);

  ipp_t* request = NewRequest(*handle, IPP_OP_CREATE_JOB);
  if (request == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (title[0] != '\0') ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title);
  ipp_t* response;
  const bool created = Exchange(handle, request, &response);
  ipp_attribute_t* idAttribute =
      created ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  const int jobId = idAttribute != nullptr ? ippGetInteger(idAttribute, 0) : 0;
  ippDelete(response);
  if (jobId <= 0) {
    const DWORD code = created ? ERROR_GEN_FAILURE : CodeFromRequest(handle->http);
    FailCups("StartDocPrinterA", handle->shown, code);
    // A connection that failed is not reused.
    if (!created) Disconnect(handle);
    return 0;
  }
  handle->jobId = jobId;

  // The job's one document, in raw format, streamed by WritePrinter.
  request = NewRequest(*handle, IPP_OP_SEND_DOCUMENT);
  if (request == nullptr) {
    CancelJob(handle, "StartDocPrinterA");
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  if (title[0] != '\0') ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, title);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_RAW);
  ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  const http_status_t status = cupsSendRequest(handle->http, request, handle->resource, CUPS_LENGTH_VARIABLE);
  ippDelete(request);
  if (status != HTTP_STATUS_CONTINUE) {
    const DWORD code = CodeFromHttp(handle->http, status);
    Note("StartDocPrinterA", handle->shown, code, httpStatus(status));
    CancelJob(handle, "StartDocPrinterA");
    SetLastError(code);
    return 0;
  }
  handle->state = DocState::kStreaming;
  return static_cast<DWORD>(jobId);
}

BOOL WritePrinter(HANDLE printer, LPVOID data, DWORD length, LPDWORD written) {
  if (written != nullptr) *written = 0;
  PrinterHandle* handle = Printer(printer);
  if (handle == nullptr) return FALSE;
  if (written == nullptr || (data == nullptr && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (handle->jobId == 0) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  if (handle->state == DocState::kBroken) {
    SetLastError(handle->brokenCode);
    return FALSE;
  }
  // An empty write to a chunked stream would end the document: write nothing.
  if (length == 0) return TRUE;
  const http_status_t status = cupsWriteRequestData(handle->http, static_cast<const char*>(data), length);
  if (status != HTTP_STATUS_CONTINUE) {
    handle->state = DocState::kBroken;
    handle->brokenCode = CodeFromHttp(handle->http, status);
    FailPlain("WritePrinter", handle->shown, handle->brokenCode,
              status == HTTP_STATUS_ERROR ? std::strerror(httpError(handle->http)) : httpStatus(status));
    return FALSE;
  }
  *written = length;
  return TRUE;
}

BOOL EndDocPrinter(HANDLE printer) {
  PrinterHandle* handle = Printer(printer);
  if (handle == nullptr) return FALSE;
  if (handle->jobId == 0) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  if (handle->state == DocState::kBroken) {
    const DWORD code = handle->brokenCode;
    CancelJob(handle, "EndDocPrinter");
    SetLastError(code);
    return FALSE;
  }
  // Ends the stream and reads the answer to the whole document.
  ipp_t* response = cupsGetResponse(handle->http, handle->resource);
  const bool taken = response != nullptr && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
  // The scheduler takes the last document of a job that was cancelled while
  // it was sent, and says so only in the job's state.
  ipp_attribute_t* stateAttribute = taken ? ippFindAttribute(response, "job-state", IPP_TAG_ENUM) : nullptr;
  const int jobState = stateAttribute != nullptr ? ippGetInteger(stateAttribute, 0) : 0;
  ippDelete(response);
  if (jobState == IPP_JSTATE_CANCELED || jobState == IPP_JSTATE_ABORTED) {
    const DWORD code = jobState == IPP_JSTATE_CANCELED ? ERROR_CANCELLED : ERROR_GEN_FAILURE;
    FailPlain("EndDocPrinter", handle->shown, code,
              jobState == IPP_JSTATE_CANCELED ? "the job was cancelled" : "the job was aborted");
    handle->jobId = 0;
    handle->state = DocState::kNone;
    return FALSE;
  }
  if (!taken) {
    const DWORD code = CodeFromRequest(handle->http);
    FailCups("EndDocPrinter", handle->shown, code);
    // Not taken means not printed: make sure it never is.
    CancelJob(handle, "EndDocPrinter");
    SetLastError(code);
    return FALSE;
  }
  handle->jobId = 0;
  handle->state = DocState::kNone;
  return TRUE;
}

BOOL ClosePrinter(HANDLE printer) {
  PrinterHandle* handle = Printer(printer);
  if (handle == nullptr) return FALSE;
  // A document that was started and not ended is cancelled.
  const bool cancelled = CancelJob(handle, "ClosePrinter");
  const DWORD code = cancelled ? ERROR_SUCCESS : GetLastError();
  Disconnect(handle);
  handle->header.kind = HandleKind::kClosed;
  delete handle;
  if (!cancelled) {
    SetLastError(code);
    return FALSE;
  }
  return TRUE;
}

BOOL EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                   LPDWORD returned) {
  if (flags != PRINTER_ENUM_LOCAL || (name != nullptr && name[0] != '\0') || needed == nullptr ||
      returned == nullptr || (buffer == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (level != 2) {
    SetLastError(kErrorInvalidLevel);
    return FALSE;
  }
  *returned = 0;

  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  if (count == 0) {
    // No queues is an answer; a scheduler that could not be asked is not.
    const ipp_status_t status = cupsLastError();
    cupsFreeDests(count, dests);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
      const DWORD code = status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL
                             ? ERROR_CONNECTION_REFUSED
                             : CodeFromIpp(status);
      FailCups("EnumPrintersA", cupsServer(), code);
      *needed = 0;
      return FALSE;
    }
    *needed = 0;
    return TRUE;
  }

  // Instances are views of a queue with other options, not printers.
  std::size_t total = 0;
  DWORD records = 0;
  RecordStrings strings;
  for (int i = 0; i < count; ++i) {
    if (dests[i].instance != nullptr) continue;
    Describe(dests[i], &strings);
    total += sizeof(PRINTER_INFO_2A);
    for (const char* text : strings.texts) total += std::strlen(text) + 1;
    ++records;
  }
  if (total > UINT32_MAX) {
    cupsFreeDests(count, dests);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *needed = static_cast<DWORD>(total);
  if (size < total) {
    cupsFreeDests(count, dests);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }

  // The records first, then their strings.
  std::size_t recordAt = 0;
  std::size_t textAt = records * sizeof(PRINTER_INFO_2A);
  auto place = [buffer, &textAt](const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    char* at = reinterpret_cast<char*>(buffer + textAt);
    std::memcpy(at, text, length);
    textAt += length;
    return at;
  };
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    if (dest.instance != nullptr) continue;
    Describe(dest, &strings);
    PRINTER_INFO_2A info{};
    info.pPrinterName = place(strings.texts[kTextName]);
    info.pPortName = place(strings.texts[kTextPorts]);
    info.pDriverName = place(strings.texts[kTextDriver]);
    info.pComment = place(strings.texts[kTextComment]);
    info.pLocation = place(strings.texts[kTextLocation]);
    info.pDatatype = place(strings.texts[kTextDatatype]);
    info.Attributes = kPrinterAttributeLocal | (dest.is_default != 0 ? kPrinterAttributeDefault : 0);
    info.Priority = 1;
    info.DefaultPriority = 1;
    if (std::strcmp(Option(dest, "printer-state"), "5") == 0) info.Status = kPrinterStatusPaused;
    std::memcpy(buffer + recordAt, &info, sizeof info);
    recordAt += sizeof info;
  }
  cupsFreeDests(count, dests);
  *returned = records;
  return TRUE;
}

}  // namespace winapi
