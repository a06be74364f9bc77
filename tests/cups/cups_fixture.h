// Test side of the private CUPS scheduler (tests/fixtures/cups/cupsd-fixture).
//
// CTest starts the shared scheduler in PRNFWD_CUPS_DIR before these tests and
// stops it after them. Tests that need a scheduler of their own (one with no
// queues, one that is stopped halfway) start a PrivateScheduler. Either way a
// test first points this process at its scheduler with UseScheduler, which
// also shields it from the machine's own CUPS settings.
#pragma once

#include <cups/cups.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace cupstest {

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

inline int RunFixture(const std::string& arguments) {
  const std::string command = Quoted(PRNFWD_CUPS_FIXTURE) + " " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// The fixture's KEY=VALUE lines for the scheduler in `dir`.
inline std::map<std::string, std::string> SchedulerEnv(const std::string& dir) {
  std::map<std::string, std::string> values;
  const std::string command = Quoted(PRNFWD_CUPS_FIXTURE) + " env " + Quoted(dir);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return values;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  pclose(pipe);
  return values;
}

// What the process needs to talk to the scheduler in `dir`.
struct Scheduler {
  std::string dir;
  std::string capture;  // where the capture backend puts jobs
  int port = 0;         // its loopback TCP port
};

// Points this process (its CUPS client settings and libcups' cached server)
// at the scheduler in `dir`, away from any user or machine default.
inline Scheduler UseScheduler(const std::string& dir) {
  std::map<std::string, std::string> values = SchedulerEnv(dir);
  Scheduler scheduler;
  scheduler.dir = dir;
  scheduler.capture = values["PRNFWD_CUPS_CAPTURE"];
  scheduler.port = std::atoi(values["PRNFWD_CUPS_PORT"].c_str());
  setenv("CUPS_SERVER", values["CUPS_SERVER"].c_str(), 1);
  setenv("CUPS_SERVERROOT", values["CUPS_SERVERROOT"].c_str(), 1);
  setenv("HOME", values["CUPS_SERVERROOT"].c_str(), 1);
  unsetenv("LPDEST");
  unsetenv("PRINTER");
  unsetenv("PRNFWD_CONNECTIONS");
  cupsSetServer(nullptr);
  cupsSetEncryption(HTTP_ENCRYPTION_IF_REQUESTED);
  return scheduler;
}

inline Scheduler UseSharedScheduler() { return UseScheduler(PRNFWD_CUPS_DIR); }

// A scheduler of the test's own, stopped when it goes out of scope.
class PrivateScheduler {
 public:
  // `empty`: no queues. `timeout`: seconds after which the scheduler drops a
  // quiet connection (0: the fixture's default).
  PrivateScheduler(const std::string& name, bool empty, int timeout = 0)
      : dir_(std::string(PRNFWD_CUPS_SCRATCH) + "/" + name) {
    std::string arguments = "start " + Quoted(dir_);
    if (empty) arguments += " --empty";
    if (timeout > 0) arguments += " --timeout " + std::to_string(timeout);
    started_ = RunFixture(arguments) == 0;
  }
  ~PrivateScheduler() { Stop(); }
  PrivateScheduler(const PrivateScheduler&) = delete;
  PrivateScheduler& operator=(const PrivateScheduler&) = delete;

  bool started() const { return started_; }
  const std::string& dir() const { return dir_; }
  void Stop() {
    if (started_) RunFixture("stop " + Quoted(dir_));
    started_ = false;
  }

 private:
  std::string dir_;
  bool started_ = false;
};

inline bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A delivered job: the bytes the backend was given and the job's name.
struct Delivered {
  bool arrived = false;
  std::string data;
  std::string title;
  std::string deviceUri;  // of the queue that printed it
};

// Waits (bounded) for job `jobId` to reach the capture backend.
inline Delivered WaitForJob(const Scheduler& scheduler, int jobId, int seconds = 30) {
  Delivered job;
  const std::string base = scheduler.capture + "/" + std::to_string(jobId);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The data file is renamed into place last.
    if (access((base + ".data").c_str(), F_OK) == 0) {
      job.arrived = ReadFile(base + ".data", &job.data) && ReadFile(base + ".title", &job.title) &&
                    ReadFile(base + ".uri", &job.deviceUri);
      return job;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return job;
}

inline bool JobWasDelivered(const Scheduler& scheduler, int jobId) {
  return access((scheduler.capture + "/" + std::to_string(jobId) + ".data").c_str(), F_OK) == 0;
}

inline void ForgetJob(const Scheduler& scheduler, int jobId) {
  const std::string base = scheduler.capture + "/" + std::to_string(jobId);
  unlink((base + ".data").c_str());
  unlink((base + ".title").c_str());
  unlink((base + ".uri").c_str());
}

// The scheduler's state of job `jobId` (IPP_JSTATE_*), 0 when it is unknown.
inline int JobState(int jobId) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  int state = 0;
  for (int i = 0; i < count; ++i)
    if (jobs[i].id == jobId) state = jobs[i].state;
  cupsFreeJobs(count, jobs);
  return state;
}

// Waits (bounded) until job `jobId` has left the pending and processing states.
inline int WaitForFinalJobState(int jobId, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int state = JobState(jobId);
  while (state < IPP_JSTATE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = JobState(jobId);
  }
  return state;
}

// Pseudo-random bytes, in which a shifted, repeated or lost block shows.
inline std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed != 0 ? seed : 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<uint8_t>(x);
  }
  return bytes;
}

inline std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace cupstest
