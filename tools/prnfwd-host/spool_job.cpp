// The scheduler's side of a spooler-mode job: which CUPS job took the data.
#include <cups/cups.h>

#include <algorithm>

#include "session.h"

namespace prnfwd::host {

int SpoolJobBaseline() {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  int highest = 0;
  for (int i = 0; i < count; ++i) highest = std::max(highest, jobs[i].id);
  cupsFreeJobs(count, jobs);
  return highest;
}

bool LookUpSpoolJob(const std::string& printer, int baseline, uint64_t dataBytes, const std::vector<int>& taken,
                    SpoolJob* out) {
  // A printer given as an ipp:// URI has no queue of ours to ask about.
  if (printer.find("://") != std::string::npos) return false;
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.empty() ? nullptr : printer.c_str(), 1,
                                 CUPS_WHICHJOBS_ALL);
  // The scheduler counts a job's size in whole kilobytes, rounded up.
  const int64_t kilobytes = static_cast<int64_t>((dataBytes + 1023) / 1024);
  const cups_job_t* best = nullptr;
  for (int i = 0; i < count; ++i) {
    const cups_job_t& job = jobs[i];
    if (job.id <= baseline || std::find(taken.begin(), taken.end(), job.id) != taken.end()) continue;
    if (job.size < kilobytes - 1 || job.size > kilobytes + 1) continue;
    if (best == nullptr || job.id < best->id) best = &job;
  }
  if (best != nullptr) {
    out->printer = best->dest != nullptr ? best->dest : printer;
    out->id = best->id;
  }
  cupsFreeJobs(count, jobs);
  return best != nullptr;
}

}  // namespace prnfwd::host
