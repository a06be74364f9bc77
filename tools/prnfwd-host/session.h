// The driver as the tool holds it: a fresh copy of libprnfwd.so loaded into a
// host-engine stand-in, the settings handed to it, and what it reports about
// itself once open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "hostengine.h"

namespace prnfwd::host {

// Where the driver library is: `explicit` when given, else $PRNFWD_LIBRARY,
// else ../lib/libprnfwd.so beside the running executable (then libprnfwd.so
// beside it). Empty, with *error listing the places tried, when none exists.
std::string FindLibrary(const std::string& explicitPath, std::string* error);

// The module information record (procedure-table slot 4), decoded.
struct ModuleInfo {
  uint16_t length = 0;
  uint8_t byte3 = 0, byte4 = 0, byte5 = 0;
  uint32_t channelMask = 0;
  uint16_t value40 = 0;
  uint16_t windowA = 0, windowB = 0;
  uint8_t lptMask = 0, comMask = 0;
};

class Session {
 public:
  // Checks the config files and finds the library; nothing is loaded yet.
  // False with *error set (a usage error) when a file is missing or unreadable.
  bool Prepare(const EngineOptions& options, std::string* error);
  // Loads a fresh copy of the library into a new engine and applies the
  // settings and the mode. False with *error on failure.
  bool Load(std::string* error);
  // Load entry then open entry; the open's result goes to *result.
  bool Open(uint32_t* result, std::string* error);
  // Slot 4 with a full-size buffer.
  bool ReadModuleInfo(ModuleInfo* out, std::string* error);

  hostengine::Engine& engine() { return *engine_; }
  bool loaded() const { return engine_ != nullptr; }
  const std::string& libraryPath() const { return library_; }
  bool direct() const { return options_.direct; }
  const EngineOptions& options() const { return options_; }

  // The value of a setting as the tool hands it to the driver (the last
  // --set, else the last config file that has it); null when neither does.
  const std::string* ConfiguredValue(const std::string& section, const std::string& key) const;

  // Closes and unloads the driver, releasing the library copy.
  void Release() { engine_.reset(); }

 private:
  EngineOptions options_;
  std::string library_;
  std::unique_ptr<hostengine::Engine> engine_;
  // Settings from the config files, merged (section\nkey lower case -> value).
  std::vector<std::pair<std::string, std::string>> fileSettings_;
};

// Where the data of a port goes, as far as the tool can tell.
struct Destination {
  std::string description;  // "/dev/lp0" or "printer \"office\""
  std::string devicePath;   // device mode: the path opened; else empty
};
// Device mode: the device file the Linux backend opens for the port (its
// PRNFWD_DEVICE_<PORT> override, else /dev/lpN or /dev/ttySN). Spooler mode:
// the configured printer, or the default printer.
Destination DestinationOf(const MappedPort& port, bool direct, const Session& session);

// Spooler mode: the print job that took a job's data, as far as the scheduler
// can tell. The driver keeps its job identifier to itself, so the tool asks the
// scheduler: a job of this user made during this run (id above `baseline`, the
// highest id before the run), not yet matched to an earlier job of the run
// (`taken`), on `printer` (any printer when empty), whose size is that of the
// data sent; the oldest such job. False when none is found or the scheduler
// cannot be asked.
struct SpoolJob {
  std::string printer;  // the queue that took the job
  int id = 0;
  std::string note;     // why the job has not printed yet, when the scheduler says; else empty
};
bool LookUpSpoolJob(const std::string& printer, int baseline, uint64_t dataBytes, const std::vector<int>& taken,
                    SpoolJob* out);
// The highest job id the scheduler knows (0 when none or unreachable).
int SpoolJobBaseline();
// Spooler mode: what the scheduler says that keeps a port from printing, as a
// clause for a failure message ("the print scheduler at ... does not answer",
// "printer \"x\" is not accepting jobs"); empty when it shows nothing wrong.
// `printer` is the configured queue (empty: none, so only the scheduler itself
// and its queue list are looked at).
std::string SpoolerTrouble(const std::string& printer);

}  // namespace prnfwd::host
