// The print spooler: local printers, printer handles and their documents.
//
// A printer handle holds at most one started document. The document becomes a
// submitted job when EndDocPrinter succeeds; closing the handle while it is still
// started cancels it, so a broken-off job never counts as printed.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/sim_world.h"

namespace sim {
namespace detail {
namespace {

constexpr const char* kDriverName = "Sim Printer Driver";
constexpr const char* kPrintProcessor = "winprint";
constexpr const char* kRawDatatype = "RAW";
constexpr winapi::DWORD kAttributeLocal = 0x00000040;

// The kind is checked along with the value, so an open handle of another kind gives null, just
// like an unknown one.
HandleObject* PrinterHandle(World& world, winapi::HANDLE handle) {
  return FindHandle(world, handle, HandleKind::kPrinter);
}

// Names the printer for the call log. It accepts a bad handle because callers log before they
// check the handle, so refused calls get a detail too.
std::string PrinterShown(World& world, winapi::HANDLE handle) {
  HandleObject* object = PrinterHandle(world, handle);
  return object == nullptr ? std::string("?") : object->name;
}

// A null datatype counts as raw, and the spelling may be in either case, as in "RAW" or "raw".
bool IsRaw(const char* datatype) { return datatype == nullptr || Fold(datatype) == "raw"; }

// Bytes EnumPrintersA needs for every printer at level 2.
std::size_t EnumSize(const World& world) {
  // This sum must match what LayOut writes, string by string with each terminator. A printer "P1"
  // on "LPT1:" with no comment needs 3 + 6 + 1 bytes for its own strings and 19 + 9 + 4 for the
  // fixed ones, 42 in all, plus one record.
  std::size_t total = 0;
  for (const Printer& printer : world.printers) {
    total += sizeof(winapi::PRINTER_INFO_2A);
    total += printer.name.size() + 1 + printer.ports.size() + 1 + printer.comment.size() + 1;
    total += std::strlen(kDriverName) + 1 + std::strlen(kPrintProcessor) + 1 + std::strlen(kRawDatatype) + 1;
  }
  return total;
}

// Counts documents started but neither ended nor cancelled. Comparing names exactly is enough,
// because a job takes its printer name from the handle, which took it from the printer entry.
winapi::DWORD ActiveJobs(const World& world, const std::string& printer) {
  winapi::DWORD count = 0;
  for (const Job& job : world.jobs)
    if (job.printer == printer && !job.ended && !job.cancelled) ++count;
  return count;
}

// Lays the records at the start of the buffer and their strings downward from
// its end, as the spooler does.
void LayOut(const World& world, uint8_t* buffer, std::size_t size) {
  // The caller must have checked that size is at least EnumSize, since nothing here stops the
  // strings from running down into the records. Any spare room ends up as a gap between the two.
  uint8_t* top = buffer + size;
  auto place = [&top](const std::string& text) {
    // The pointer moves down first, then text and terminator are copied there. In a 100-byte
    // buffer a first string "P1" fills bytes 97 to 99, and the next one ends at byte 96.
    top -= text.size() + 1;
    std::memcpy(top, text.c_str(), text.size() + 1);
    return reinterpret_cast<char*>(top);
  };
  for (std::size_t i = 0; i < world.printers.size(); ++i) {
    const Printer& printer = world.printers[i];
    // Zeroed at the start, so the fields not set below reach the caller as null or 0.
    winapi::PRINTER_INFO_2A info{};
    info.pPrinterName = place(printer.name);
    info.pPortName = place(printer.ports);
    info.pDriverName = place(kDriverName);
    info.pComment = place(printer.comment);
    info.pPrintProcessor = place(kPrintProcessor);
    info.pDatatype = place(kRawDatatype);
    info.Attributes = kAttributeLocal;
    info.Priority = 1;
    info.cJobs = ActiveJobs(world, printer.name);
    // The record is built locally and copied in as bytes, so the caller's buffer needs no
    // particular alignment.
    std::memcpy(buffer + i * sizeof info, &info, sizeof info);
  }
}

}  // namespace
}  // namespace detail

void AddPrinter(const std::string& name, const std::string& portList, const std::string& comment) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  for (detail::Printer& printer : world.printers) {
    // Names are unique without regard to ASCII case. Adding "lp1" after "LP1" replaces the ports
    // and comment but keeps the first spelling, and the printer keeps its place in the list.
    if (detail::Fold(printer.name) == detail::Fold(name)) {
      printer.ports = portList;
      printer.comment = comment;
      return;
    }
  }
  world.printers.push_back({name, portList, comment});
}

// Hands out the live list without taking the lock. Later calls can change it or move its elements,
// so references to single jobs should not be kept across them.
const std::vector<Job>& Jobs() { return detail::TheWorld().jobs; }

std::size_t OpenPrinterHandles() {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  // ClosePrinter erases its entry from the handle table, so what is counted here is the printer
  // handles not yet closed.
  return static_cast<std::size_t>(std::count_if(world.handles.begin(), world.handles.end(), [](const auto& entry) {
    return entry.second.kind == detail::HandleKind::kPrinter;
  }));
}

}  // namespace sim

namespace winapi {

using sim::detail::Call;
using sim::detail::HandleObject;
using sim::detail::World;

BOOL OpenPrinterA(LPSTR printerName, HANDLE* printer, PRINTER_DEFAULTSA* defaults) {
  Call call("OpenPrinterA", sim::detail::Shown(printerName));
  World& world = call.world();
  // The out pointer is checked first because it is cleared next. Any later refusal or scripted
  // failure then leaves the caller with a null handle.
  if (printer == nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  *printer = nullptr;
  // Opening the print server (a null name) and device modes are not simulated.
  if (printerName == nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  if (defaults != nullptr) {
    if (defaults->pDevMode != nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
    if (!sim::detail::IsRaw(defaults->pDatatype)) return call.Refuse(sim::detail::kErrorInvalidDatatype, FALSE);
    // Only no particular access (0) or PRINTER_ACCESS_USE is accepted; administrative rights are
    // refused.
    if (defaults->DesiredAccess != 0 && defaults->DesiredAccess != PRINTER_ACCESS_USE)
      return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  }
  DWORD code;
  // A scripted failure comes before the name lookup, so it takes effect whether or not the printer
  // exists.
  if (call.Fails(&code)) return FALSE;
  const std::string key = sim::detail::Fold(printerName);
  for (const sim::detail::Printer& candidate : world.printers) {
    if (sim::detail::Fold(candidate.name) != key) continue;
    const uintptr_t value = sim::detail::NextHandleValue();
    // The handle keeps the printer's own spelling, not the caller's. The final -1 is the job index
    // and means that no document is started.
    world.handles[value] = HandleObject{sim::detail::HandleKind::kPrinter, candidate.name, 0, -1};
    *printer = reinterpret_cast<HANDLE>(value);
    call.Succeeded();
    return TRUE;
  }
  return call.Refuse(ERROR_INVALID_PRINTER_NAME, FALSE);
}

DWORD StartDocPrinterA(HANDLE printer, DWORD level, LPBYTE docInfo) {
  Call call("StartDocPrinterA");
  World& world = call.world();
  DOC_INFO_1A info{};
  // The structure is read only at level 1, the one level whose layout is known here. Otherwise
  // info stays zeroed and the log shows "(null)" as the document name.
  if (docInfo != nullptr && level == 1) std::memcpy(&info, docInfo, sizeof info);
  call.Detail(sim::detail::PrinterShown(world, printer) + " " + sim::detail::Shown(info.pDocName));
  HandleObject* object = sim::detail::PrinterHandle(world, printer);
  if (object == nullptr) return call.Refuse(ERROR_INVALID_HANDLE, DWORD{0});
  if (level != 1) return call.Refuse(sim::detail::kErrorInvalidLevel, DWORD{0});
  if (docInfo == nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, DWORD{0});
  // Printing to a file is not simulated.
  if (info.pOutputFile != nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, DWORD{0});
  if (!sim::detail::IsRaw(info.pDatatype)) return call.Refuse(sim::detail::kErrorInvalidDatatype, DWORD{0});
  // An index of 0 or more means a document is already started on this handle; it has to be ended
  // before another can begin.
  if (object->jobIndex >= 0) return call.Refuse(sim::detail::kErrorInvalidPrinterState, DWORD{0});
  DWORD code;
  if (call.Fails(&code)) return 0;
  sim::Job job;
  job.printer = object->name;
  // The strings are copied because the caller's pointers may not outlive the call. Null becomes an
  // empty string, as a std::string cannot be built from null.
  job.docName = info.pDocName != nullptr ? info.pDocName : "";
  job.datatype = info.pDatatype != nullptr ? info.pDatatype : "";
  // The id is the index plus one: the first job has index 0 and id 1. That keeps 0 free as the
  // failure result.
  job.id = static_cast<uint32_t>(world.jobs.size() + 1);
  // Must be taken before push_back, while the list size is still the index the new job will get.
  // An index also stays valid when the list grows and moves its elements, which a pointer would
  // not.
  object->jobIndex = static_cast<long>(world.jobs.size());
  world.jobs.push_back(std::move(job));
  call.Succeeded();
  return world.jobs.back().id;
}

BOOL WritePrinter(HANDLE printer, LPVOID data, DWORD length, LPDWORD written) {
  Call call("WritePrinter");
  World& world = call.world();
  call.Detail(sim::detail::PrinterShown(world, printer) + " " + std::to_string(length));
  // Cleared before the handle is checked, so any failed write reports 0 bytes.
  if (written != nullptr) *written = 0;
  HandleObject* object = sim::detail::PrinterHandle(world, printer);
  if (object == nullptr) return call.Refuse(ERROR_INVALID_HANDLE, FALSE);
  // Null data is allowed for a write of length 0, but the count pointer is required.
  if (written == nullptr || (data == nullptr && length != 0)) return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  if (object->jobIndex < 0) return call.Refuse(ERROR_SPL_NO_STARTDOC, FALSE);
  DWORD code;
  if (call.Fails(&code)) return FALSE;
  DWORD accepted = length;
  DWORD limit;
  // A scripted short count lowers the accepted bytes but the call still succeeds. With length 100
  // and limit 40, 40 bytes are stored and reported; a limit above the length changes nothing.
  if (call.ShortCount(&limit)) accepted = std::min(accepted, limit);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t>& sink = world.jobs[static_cast<std::size_t>(object->jobIndex)].data;
  // Skipped for an empty write, where bytes may be null and there is nothing to append.
  if (accepted != 0) sink.insert(sink.end(), bytes, bytes + accepted);
  *written = accepted;
  call.Succeeded();
  return TRUE;
}

BOOL EndDocPrinter(HANDLE printer) {
  Call call("EndDocPrinter");
  World& world = call.world();
  call.Detail(sim::detail::PrinterShown(world, printer));
  HandleObject* object = sim::detail::PrinterHandle(world, printer);
  if (object == nullptr) return call.Refuse(ERROR_INVALID_HANDLE, FALSE);
  if (object->jobIndex < 0) return call.Refuse(ERROR_SPL_NO_STARTDOC, FALSE);
  DWORD code;
  if (call.Fails(&code)) return FALSE;
  // Ending marks the job and frees the handle for another StartDocPrinterA. After a scripted
  // failure above, neither happens: the document stays started, and closing the handle would
  // cancel it.
  world.jobs[static_cast<std::size_t>(object->jobIndex)].ended = true;
  object->jobIndex = -1;
  call.Succeeded();
  return TRUE;
}

BOOL ClosePrinter(HANDLE printer) {
  Call call("ClosePrinter");
  World& world = call.world();
  call.Detail(sim::detail::PrinterShown(world, printer));
  HandleObject* object = sim::detail::PrinterHandle(world, printer);
  if (object == nullptr) return call.Refuse(ERROR_INVALID_HANDLE, FALSE);
  DWORD code;
  // A scripted failure leaves the handle open and its document untouched, so OpenPrinterHandles
  // still counts it and the close can be tried again.
  if (call.Fails(&code)) return FALSE;
  // The job stays in the list with the bytes written so far; only the flag sets it apart from a
  // printed one.
  if (object->jobIndex >= 0) world.jobs[static_cast<std::size_t>(object->jobIndex)].cancelled = true;
  // This destroys the entry that object points to, so the job index has to be used before it.
  world.handles.erase(reinterpret_cast<uintptr_t>(printer));
  call.Succeeded();
  return TRUE;
}

BOOL EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                   LPDWORD returned) {
  Call call("EnumPrintersA", std::to_string(size));
  World& world = call.world();
  // Only the local printers at level 2 are simulated.
  if (flags != PRINTER_ENUM_LOCAL || name != nullptr || needed == nullptr || returned == nullptr ||
      (buffer == nullptr && size != 0))
    return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  if (level != 2) return call.Refuse(sim::detail::kErrorInvalidLevel, FALSE);
  *returned = 0;
  // Worked out before the scripted failure is looked at, because that path may have to report it.
  const std::size_t total = sim::detail::EnumSize(world);
  DWORD code;
  if (call.Fails(&code)) {
    // A scripted ERROR_INSUFFICIENT_BUFFER reports the needed size just as the real one below
    // does. Other scripted codes leave the caller's value alone.
    if (code == ERROR_INSUFFICIENT_BUFFER) *needed = static_cast<DWORD>(total);
    return FALSE;
  }
  *needed = static_cast<DWORD>(total);
  // Callers usually ask with size 0 first, fail here, and call again with the size reported in
  // needed. With no printers the total is 0, so that first call already succeeds and returns 0
  // records.
  if (size < total) return call.Refuse(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // The full buffer size is passed, not the total, so the strings end at the end of the caller's
  // buffer even when it is larger than needed.
  if (total != 0) sim::detail::LayOut(world, buffer, size);
  *returned = static_cast<DWORD>(world.printers.size());
  call.Succeeded();
  return TRUE;
}

}  // namespace winapi
