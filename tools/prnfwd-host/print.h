// `prnfwd-host print`: prints files through the driver, one job per file, as
// the remote host would send them and as the engine would drive the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

namespace prnfwd::host {

struct PrintOptions {
  EngineOptions engine;
  std::vector<const MappedPort*> ports;  // in the order given; LPT1 when none
  std::vector<std::string> files;      // "-" is standard input
  bool quiet = false;
  bool verbose = false;
  bool progress = true;                // --no-progress turns the bars off
  std::string summaryJson;             // --summary-json PATH ("-": standard output)
  double stallSeconds = 10;            // --timeout: no progress for this long fails a job
};

// The outcome of one job.
struct JobResult {
  std::string file;
  const MappedPort* port = nullptr;
  int64_t fileSize = -1;      // -1: not known (standard input)
  uint64_t dataBytes = 0;     // print data taken by the driver
  uint64_t wireBytes = 0;     // every byte sent on the channel for this job
  uint64_t creditBytes = 0;   // window credit the driver returned for it
  double seconds = 0;         // from the open request to the confirmed end
  bool started = false;       // an open request went out
  bool ok = false;
  std::string error;          // one line, when !ok
  std::string destination;    // where the data went
  std::string spoolJob;       // spooler mode: the job, when known
  std::string spoolNote;      // spooler mode: why that job has not printed yet, when the scheduler says
};

// Parses the arguments after "print"; false with *error (a usage error), or
// with *helpShown when --help was given.
bool ParsePrintOptions(int argc, char** argv, PrintOptions* out, std::string* error, bool* helpShown);
void PrintHelp();
// Runs the jobs; returns the exit code.
int RunPrint(const PrintOptions& options);

// The machine-readable summary (JSON), one object per job.
std::string SummaryJson(const std::vector<JobResult>& jobs, bool direct, uint32_t window);

}  // namespace prnfwd::host
