// The scheduler's side of a spooler-mode job: which CUPS job took the data,
// and, when a port takes no data, what the scheduler has to say about it.
#include <cups/cups.h>

#include <algorithm>
#include <cstring>

#include "session.h"

namespace prnfwd::host {

namespace {

// How long the tool waits for the scheduler to accept a connection when it
// asks why a job is stuck.
constexpr int kTroubleConnectMs = 5000;

bool IsUri(const std::string& printer) { return printer.find("://") != std::string::npos; }

// Why a pending job of `dest` does not print, when it is the queue's doing.
std::string WaitingNote(const cups_job_t& job) {
  if (job.state == IPP_JSTATE_HELD) return "held by the scheduler";
  if (job.state != IPP_JSTATE_PENDING || job.dest == nullptr) return "";
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, job.dest, nullptr);
  if (dest == nullptr) return "";
  const char* state = cupsGetOption("printer-state", dest->num_options, dest->options);
  std::string note;
  if (state != nullptr && std::strcmp(state, "5") == 0)
    note = std::string("waiting: printer \"") + job.dest + "\" is stopped";
  cupsFreeDests(1, dest);
  return note;
}

}  // namespace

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
  if (IsUri(printer)) return false;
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
    out->note = WaitingNote(*best);
  }
  cupsFreeJobs(count, jobs);
  return best != nullptr;
}

std::string SpoolerTrouble(const std::string& printer) {
  // A print server named by URI is not the scheduler this tool can ask.
  if (IsUri(printer)) return "";
  http_t* http =
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kTroubleConnectMs, nullptr);
  if (http == nullptr) return std::string("the print scheduler at ") + cupsServer() + " does not answer";
  std::string trouble;
  if (!printer.empty()) {
    cups_dest_t* dest = cupsGetNamedDest(http, printer.c_str(), nullptr);
    if (dest == nullptr) {
      if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE)
        trouble = "the scheduler has no queue \"" + printer + "\"";
    } else {
      const char* accepting = cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
      if (accepting != nullptr && std::strcmp(accepting, "false") == 0)
        trouble = "printer \"" + printer + "\" is not accepting jobs";
      cupsFreeDests(1, dest);
    }
  } else {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http, &dests);
    if (count == 0 && (cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE || cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND))
      trouble = "the scheduler has no queues";
    cupsFreeDests(count, dests);
  }
  httpClose(http);
  return trouble;
}

}  // namespace prnfwd::host
