// The print loop. Each --port is one lane: a channel with its own window
// credit and a queue of files, printed one after the other. All lanes run in
// one single-threaded loop, as the engine calls the driver one call at a time:
// every round sends what each lane's credit allows, polls the driver once, and
// hands the packets and credit it produced back to their lanes.
//
// One job on a lane:
//   open request (0x40, flags 0x11)  -> open reply (0xC0), port handle
//   long writes (0x44), each only when the lane holds credit for all of it
//   close request (0x41)             -> the driver ends the context once the
//                                       buffered data is written
//   all credit back, then a status request (0x45) until it is answered 1031:
//   no port is open any more on the channel, so the job is complete.
#include "print.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include "abi/engine_abi.h"
#include "open_status.h"
#include "progress.h"
#include "protocol/wire.h"
#include "session.h"

namespace prnfwd::host {

namespace {

using Clock = std::chrono::steady_clock;

// A delivery's length is 16 bits, so a long write carries at most this much
// data (its count field could say more).
constexpr uint32_t kMaxWriteData = 0xFFFF - wire::kLongWriteHeader;
constexpr auto kStatusRetry = std::chrono::milliseconds(50);
constexpr int kIdleRoundsBeforeSleep = 32;
// In a run of idle rounds that do not nap, the clock is read every this many.
constexpr int kIdleRoundsPerClockRead = 16;

volatile sig_atomic_t gInterrupted = 0;
extern "C" void OnInterrupt(int) { gInterrupted = 1; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Hex(const uint8_t* data, std::size_t length, std::size_t limit = 16) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < length && i < limit; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
    out += byte;
  }
  if (length > limit) out += " ...";
  return out;
}

std::string BaseName(const std::string& path) {
  if (path == "-") return "(stdin)";
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class Phase {
  kNextJob,     // take the next file, if any
  kOpenDue,     // the open request waits for credit
  kOpenSent,    // waiting for the open reply
  kStreaming,   // sending the file as credit allows
  kCloseDue,    // all data sent; the close request waits for credit
  kDraining,    // waiting for all credit back, then asking for the status
  kStatusSent,  // waiting for the status reply
  kLaneDone,
};

struct Lane {
  const MappedPort* port = nullptr;
  uint16_t channel = 0;
  uint32_t window = 0;
  uint32_t held = 0;  // credit the lane may still spend
  std::deque<std::size_t> queue;
  std::size_t job = 0;
  bool hasJob = false;
  Phase phase = Phase::kNextJob;
  int fd = -1;
  bool eof = false;
  bool waitsForInput = false;  // a pipe or terminal: read only what is there
  uint16_t handle = wire::kInvalidPortHandle;
  uint8_t openTag = 0;
  uint8_t statusTag = 0;
  bool contextEnded = false;     // a status reply said 1031
  bool statusAsked = false;
  Clock::time_point started{};
  Clock::time_point lastProgress{};
  Clock::time_point statusAskedAt{};
  std::unique_ptr<uint8_t[]> packet;  // one long write: header and data
};

class Printer {
 public:
  // `spoolPrinter`: spooler mode, the queue the settings name (empty: the
  // driver chooses), for what the scheduler can tell about a failure.
  Printer(const PrintOptions& options, Session& session, std::vector<JobResult>& jobs, uint32_t window,
          std::string spoolPrinter)
      : options_(options),
        session_(session),
        engine_(session.engine()),
        jobs_(jobs),
        window_(window),
        spoolPrinter_(std::move(spoolPrinter)) {}

  bool SetUpLanes(std::string* error);
  void Run();

 private:
  bool Pump(Lane& lane, Clock::time_point now);
  void StartJob(Lane& lane);
  bool Send(Lane& lane, const uint8_t* data, std::size_t length, const char* what);
  void Collect(Clock::time_point now);
  void OnPacket(Lane& lane, const std::vector<uint8_t>& bytes, Clock::time_point now);
  void OnCredit(Lane& lane, uint16_t count, Clock::time_point now);
  void FinishJob(Lane& lane, bool ok, const std::string& error, Clock::time_point now);
  void Abort(Lane& lane, const std::string& error, Clock::time_point now);
  void CheckStall(Lane& lane, Clock::time_point now);
  std::string WithSpoolerTrouble(std::string reason) const;
  Lane* LaneOf(uint16_t channel);
  std::vector<ProgressRow> Rows(Clock::time_point now) const;
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const PrintOptions& options_;
  Session& session_;
  hostengine::Engine& engine_;
  std::vector<JobResult>& jobs_;
  uint32_t window_;
  std::string spoolPrinter_;
  std::vector<Lane> lanes_;
  uint8_t nextTag_ = 1;
  // Storage traded with the engine for what it took, so that taking it
  // allocates nothing once both have grown.
  std::vector<hostengine::Credit> spareCredits_;
  std::vector<hostengine::Packet> sparePackets_;
};

void Printer::Log(const char* format, ...) {
  if (!options_.verbose) return;
  va_list args;
  va_start(args, format);
  std::fputs("prnfwd-host: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

bool Printer::SetUpLanes(std::string* error) {
  for (const MappedPort* port : options_.ports) {
    Lane lane;
    lane.port = port;
    lane.channel = engine_.ChannelNumber(port->channelName);
    if (!engine_.HasCallback(lane.channel)) {
      *error = std::string("the driver did not hook channel ") + port->channelName + " (" + port->name + ")";
      return false;
    }
    lane.window = window_;
    lane.held = window_;
    lane.packet.reset(new uint8_t[wire::kLongWriteHeader + kMaxWriteData]);
    lanes_.push_back(std::move(lane));
  }
  for (std::size_t i = 0; i < jobs_.size(); ++i) lanes_[i % lanes_.size()].queue.push_back(i);
  return true;
}

Lane* Printer::LaneOf(uint16_t channel) {
  for (Lane& lane : lanes_) {
    if (lane.channel == channel) return &lane;
  }
  return nullptr;
}

bool Printer::Send(Lane& lane, const uint8_t* data, std::size_t length, const char* what) {
  const uint32_t r = engine_.Deliver(lane.channel, data, static_cast<uint16_t>(length));
  lane.held -= static_cast<uint32_t>(length);
  if (lane.hasJob) jobs_[lane.job].wireBytes += length;
  if (options_.verbose) {
    if (data[0] == wire::kCmdLongWrite)
      Log("-> %s %s, %zu data bytes (credit left %u)", lane.port->name, what, length - wire::kLongWriteHeader,
          lane.held);
    else
      Log("-> %s %s: %s (credit left %u)", lane.port->name, what, Hex(data, length).c_str(), lane.held);
  }
  if (r == hostengine::kNoCallback) {
    Abort(lane, std::string("channel ") + lane.port->channelName + " has no data callback any more", Clock::now());
    return false;
  }
  return true;
}

void Printer::StartJob(Lane& lane) {
  // A job's time starts here, read afresh: the loop's last reading may be a
  // few rounds old.
  const Clock::time_point now = Clock::now();
  lane.job = lane.queue.front();
  lane.queue.pop_front();
  lane.hasJob = true;
  lane.started = now;
  lane.lastProgress = now;
  JobResult& job = jobs_[lane.job];
  job.destination = DestinationOf(*lane.port, session_.direct(), session_).description;
  if (job.file == "-") {
    lane.fd = STDIN_FILENO;
  } else {
    lane.fd = open(job.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (lane.fd < 0) {
      FinishJob(lane, false, "cannot read " + job.file + ": " + std::strerror(errno), now);
      return;
    }
  }
  lane.eof = false;
  struct stat st;
  lane.waitsForInput = fstat(lane.fd, &st) == 0 && !S_ISREG(st.st_mode);
  lane.handle = wire::kInvalidPortHandle;
  lane.contextEnded = false;
  lane.statusAsked = false;
  lane.openTag = nextTag_++;
  lane.phase = Phase::kOpenDue;
}

bool Printer::Pump(Lane& lane, Clock::time_point now) {
  bool moved = false;
  switch (lane.phase) {
    case Phase::kNextJob:
      if (lane.queue.empty()) {
        lane.phase = Phase::kLaneDone;
        return false;
      }
      StartJob(lane);
      if (lane.phase != Phase::kOpenDue) return true;
      [[fallthrough]];
    case Phase::kOpenDue: {
      if (lane.held < wire::kOpenRequestSize) break;
      uint8_t open[wire::kOpenRequestSize];
      wire::BuildOpenRequest(open, lane.openTag, static_cast<uint8_t>(lane.channel), wire::kOpenFlagsRequired);
      jobs_[lane.job].started = true;
      lane.phase = Phase::kOpenSent;
      Send(lane, open, sizeof open, "open");
      return true;
    }
    case Phase::kStreaming: {
      JobResult& job = jobs_[lane.job];
      while (!lane.eof && lane.held > wire::kLongWriteHeader) {
        const std::size_t room = std::min<uint32_t>(lane.held - wire::kLongWriteHeader, kMaxWriteData);
        uint8_t* data = lane.packet.get() + wire::kLongWriteHeader;
        // A pipe that has nothing yet must not hold up the loop: the driver
        // still has to be polled to write out what it already holds. Waiting
        // for input is no stall of the port.
        if (lane.waitsForInput) {
          pollfd ready{lane.fd, POLLIN, 0};
          if (::poll(&ready, 1, 0) == 0) {
            lane.lastProgress = now;
            break;
          }
        }
        ssize_t n;
        do {
          n = read(lane.fd, data, room);
        } while (n < 0 && errno == EINTR && gInterrupted == 0);
        if (n < 0 && errno == EINTR) return true;  // the loop sees the interrupt next
        if (n < 0) {
          Abort(lane, "cannot read " + job.file + ": " + std::strerror(errno), now);
          return true;
        }
        if (n == 0) {
          lane.eof = true;
          break;
        }
        uint8_t header[wire::kLongWriteHeader];
        wire::BuildLongWriteHeader(header, static_cast<uint16_t>(n));
        std::memcpy(lane.packet.get(), header, sizeof header);
        job.dataBytes += static_cast<uint64_t>(n);
        if (!Send(lane, lane.packet.get(), wire::kLongWriteHeader + static_cast<std::size_t>(n), "write")) return true;
        moved = true;
        lane.lastProgress = now;
      }
      if (!lane.eof) break;
      lane.phase = Phase::kCloseDue;
      [[fallthrough]];
    }
    case Phase::kCloseDue: {
      if (lane.held < wire::kCloseRequestSize) break;
      uint8_t close[wire::kCloseRequestSize];
      wire::BuildCloseRequest(close, lane.handle);
      lane.phase = Phase::kDraining;
      if (!Send(lane, close, sizeof close, "close")) return true;
      lane.lastProgress = now;
      moved = true;
      [[fallthrough]];
    }
    case Phase::kDraining: {
      if (lane.held != lane.window) break;
      if (lane.contextEnded) {
        FinishJob(lane, true, "", now);
        return true;
      }
      if (lane.statusAsked && now - lane.statusAskedAt < kStatusRetry) break;
      uint8_t status[wire::kMinCommandSize];
      lane.statusTag = nextTag_++;
      wire::BuildStatusRequest(status, lane.statusTag);
      lane.statusAsked = true;
      lane.statusAskedAt = now;
      lane.phase = Phase::kStatusSent;
      Send(lane, status, sizeof status, "status request");
      return true;
    }
    case Phase::kOpenSent:
    case Phase::kStatusSent:
    case Phase::kLaneDone:
      break;
  }
  return moved;
}

void Printer::OnCredit(Lane& lane, uint16_t count, Clock::time_point now) {
  if (options_.verbose) Log("<- %s credit %u", lane.port->name, count);
  if (lane.hasJob) jobs_[lane.job].creditBytes += count;
  lane.lastProgress = now;
  if (static_cast<uint64_t>(lane.held) + count > lane.window) {
    lane.held = lane.window;
    if (lane.hasJob && lane.phase != Phase::kLaneDone)
      Abort(lane, std::string("the driver returned more credit than was sent on ") + lane.port->channelName, now);
    return;
  }
  lane.held += count;
}

void Printer::OnPacket(Lane& lane, const std::vector<uint8_t>& bytes, Clock::time_point now) {
  if (options_.verbose) Log("<- %s packet: %s", lane.port->name, Hex(bytes.data(), bytes.size()).c_str());
  if (bytes.empty() || !lane.hasJob) return;
  switch (bytes[0]) {
    case wire::kOpenReply: {
      wire::OpenReply reply{};
      if (!wire::ParseOpenReply(bytes.data(), bytes.size(), &reply) || lane.phase != Phase::kOpenSent ||
          reply.tag != lane.openTag) {
        if (lane.phase == Phase::kOpenSent)
          Abort(lane, "unexpected open reply: " + Hex(bytes.data(), bytes.size()), now);
        return;
      }
      if (reply.openStatus != wire::kOpenOk) {
        OpenContext context;
        context.port = lane.port;
        context.direct = session_.direct();
        const Destination d = DestinationOf(*lane.port, session_.direct(), session_);
        context.devicePath = d.devicePath;
        const std::string* printer = session_.ConfiguredValue("ClientPrinterPort", "WindowsPrinter");
        if (printer != nullptr) context.printer = *printer;
        std::string reason = DescribeOpenStatus(reply.openStatus, context);
        if (reply.openStatus == wire::kOpenNoPrinter) reason = WithSpoolerTrouble(reason);
        FinishJob(lane, false, reason, now);
        return;
      }
      lane.handle = reply.portHandle;
      lane.phase = Phase::kStreaming;
      lane.lastProgress = now;
      return;
    }
    case wire::kStatusReply: {
      wire::StatusReply reply{};
      if (!wire::ParseStatusReply(bytes.data(), bytes.size(), &reply) || lane.phase != Phase::kStatusSent ||
          reply.tag != lane.statusTag)
        return;
      // 1031: no port is open on the channel any more; anything else means the
      // context is still there (its port has not taken the last data yet).
      lane.contextEnded = reply.result == wire::kStatusNoPort;
      lane.phase = Phase::kDraining;
      return;
    }
    case wire::kHostStatusUpdate: {
      uint16_t status = 0;
      if (wire::ParseHostStatusUpdate(bytes.data(), bytes.size(), &status))
        Log("   %s port status now 0x%04X", lane.port->name, status);
      return;
    }
    default:
      return;
  }
}

void Printer::Collect(Clock::time_point now) {
  // An abort on the way flushes a channel and collects again: that nested
  // collection finds no spare storage and takes fresh.
  std::vector<hostengine::Credit> credits = std::move(spareCredits_);
  engine_.TakeCredits(&credits);
  for (const hostengine::Credit& credit : credits) {
    Lane* lane = LaneOf(credit.channel);
    if (lane != nullptr) OnCredit(*lane, credit.count, now);
  }
  std::vector<hostengine::Packet> packets = std::move(sparePackets_);
  engine_.TakePackets(&packets);
  for (const hostengine::Packet& packet : packets) {
    Lane* lane = LaneOf(packet.channel);
    if (lane != nullptr) OnPacket(*lane, packet.bytes, now);
  }
  spareCredits_ = std::move(credits);
  sparePackets_ = std::move(packets);
}

void Printer::FinishJob(Lane& lane, bool ok, const std::string& error, Clock::time_point now) {
  JobResult& job = jobs_[lane.job];
  job.ok = ok;
  job.error = error;
  job.seconds = Seconds(now - lane.started);
  if (lane.fd >= 0 && lane.fd != STDIN_FILENO) close(lane.fd);
  lane.fd = -1;
  lane.hasJob = false;
  // What the driver read at the job's open (settings, libraries) is of no
  // use to the loop; it must not pile up over a long queue of jobs.
  engine_.ClearLogs();
  lane.phase = Phase::kNextJob;
}

void Printer::Abort(Lane& lane, const std::string& error, Clock::time_point now) {
  if (lane.hasJob) {
    // Once the open request is out, a context may hold data that will never
    // go anywhere: end it now, the way the engine flushes a channel, so that
    // the port is closed.
    const bool mayHoldContext = lane.phase != Phase::kOpenDue;
    FinishJob(lane, false, error, now);
    if (mayHoldContext) {
      engine_.SetInfo(abi::kSetClassFlush, {static_cast<uint8_t>(lane.channel), 0});
      Collect(now);
    }
  }
  // The window of a flushed context is lost with it, so nothing more can go
  // out on this lane.
  for (std::size_t rest : lane.queue) {
    jobs_[rest].ok = false;
    jobs_[rest].error = gInterrupted != 0 ? std::string("interrupted")
                                          : std::string("not printed: an earlier job on ") + lane.port->name +
                                                " failed";
  }
  lane.queue.clear();
  lane.phase = Phase::kLaneDone;
}

void Printer::CheckStall(Lane& lane, Clock::time_point now) {
  if (!lane.hasJob || lane.phase == Phase::kLaneDone) return;
  if (Seconds(now - lane.lastProgress) < options_.stallSeconds) return;
  const JobResult& job = jobs_[lane.job];
  char what[256];
  const uint32_t waiting = lane.window - lane.held;
  switch (lane.phase) {
    case Phase::kOpenSent:
      std::snprintf(what, sizeof what, "no open reply from the driver");
      break;
    case Phase::kStatusSent:
      std::snprintf(what, sizeof what, "no status reply from the driver");
      break;
    default:
      std::snprintf(what, sizeof what,
                    "the port took no data (%llu bytes sent, %u bytes of window not credited back)",
                    static_cast<unsigned long long>(job.dataBytes), waiting);
      break;
  }
  char text[400];
  std::snprintf(text, sizeof text, "no progress for %.0f s on %s: %s", options_.stallSeconds, lane.port->name, what);
  Abort(lane, lane.phase == Phase::kOpenSent || lane.phase == Phase::kStatusSent ? text : WithSpoolerTrouble(text),
        now);
}

// Spooler mode: a port that cannot be opened or takes no data is often the
// scheduler's doing (it is down, the queue is gone or rejects jobs); say so
// when it tells. A port printing through the connection table may not go to
// this scheduler at all, so then only a configured queue is asked about.
std::string Printer::WithSpoolerTrouble(std::string reason) const {
  if (session_.direct()) return reason;
  const char* connections = std::getenv("PRNFWD_CONNECTIONS");
  if (spoolPrinter_.empty() && connections != nullptr && connections[0] != '\0') return reason;
  const std::string trouble = SpoolerTrouble(spoolPrinter_);
  if (!trouble.empty()) reason += "; " + trouble;
  return reason;
}

std::vector<ProgressRow> Printer::Rows(Clock::time_point now) const {
  std::vector<ProgressRow> rows;
  for (const Lane& lane : lanes_) {
    if (!lane.hasJob) continue;
    const JobResult& job = jobs_[lane.job];
    ProgressRow row;
    row.label = std::string(lane.port->name) + " " + BaseName(job.file);
    row.done = job.dataBytes;
    row.total = job.fileSize;
    row.seconds = Seconds(now - lane.started);
    rows.push_back(row);
  }
  return rows;
}

void Printer::Run() {
  const bool showProgress = options_.progress && !options_.quiet && isatty(STDERR_FILENO) == 1;
  Progress progress(stderr, showProgress, TerminalWidth(STDERR_FILENO));
  // The loop answers the driver from the packets and credits it sends and
  // never reads the call logs: the engine keeps those two only, and hands the
  // driver the packets as they are.
  engine_.SetRecording(false);
  engine_.SetTrafficKept(true);
  int idle = 0;
  // One clock read serves a round and the pumping of the rounds after it. It
  // is taken after the poll when the driver did something (a pass over its
  // ports, a packet or credit back), else every few idle rounds and on every
  // round that naps; what the tool sends needs no fresh reading, and a job's
  // start takes its own. The driver lets most polls pass without a pass, so
  // most rounds of a stream read no clock at all.
  Clock::time_point now = Clock::now();
  for (;;) {
    if (gInterrupted != 0) {
      now = Clock::now();
      for (Lane& lane : lanes_) Abort(lane, "interrupted", now);
      break;
    }
    bool sent = false;
    bool active = false;
    for (Lane& lane : lanes_) {
      sent |= Pump(lane, now);
      active |= lane.phase != Phase::kLaneDone;
    }
    if (!active) break;
    const bool passed = engine_.Poll() == 0;
    const bool arrived = !engine_.Credits().empty() || !engine_.Packets().empty();
    idle = sent || passed || arrived ? 0 : idle + 1;
    // The driver's pacing lets most idle polls pass without a pass over the
    // ports; only after a run of them does waiting for a slow port cost a nap.
    const bool nap = idle > kIdleRoundsBeforeSleep;
    if (passed || arrived || nap || (idle > 0 && idle % kIdleRoundsPerClockRead == 0)) {
      now = Clock::now();
      if (arrived) Collect(now);
      for (Lane& lane : lanes_) CheckStall(lane, now);
      if (progress.Due(now)) progress.Update(Rows(now), now);
    }
    if (nap) std::this_thread::sleep_for(std::chrono::microseconds(idle > 1000 ? 2000 : 200));
  }
  progress.Clear();
}

// Spooler mode: finds the scheduler's job for every completed job. The
// scheduler settles a job's size a moment after the document has ended, so
// jobs not matched at once are tried again for a short while.
void MatchSpoolJobs(std::vector<JobResult>& jobs, const std::string& printer, int baseline) {
  std::vector<int> taken;
  for (int attempt = 0; attempt < 20; ++attempt) {
    bool missing = false;
    for (JobResult& job : jobs) {
      if (!job.ok || job.dataBytes == 0 || !job.spoolJob.empty()) continue;
      SpoolJob spool;
      if (LookUpSpoolJob(printer, baseline, job.dataBytes, taken, &spool)) {
        taken.push_back(spool.id);
        job.spoolJob = spool.printer + "-" + std::to_string(spool.id);
        job.spoolNote = spool.note;
        job.destination = "printer \"" + spool.printer + "\"";
      } else {
        missing = true;
      }
    }
    if (!missing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The host learns nothing of a document that failed to end, so a job the
  // scheduler does not know is worth a word. Only this scheduler's queues
  // can be looked up: not a print server named by URI, nor one that the
  // connection table may have sent the job to.
  const char* connections = std::getenv("PRNFWD_CONNECTIONS");
  const bool askable = printer.find("://") == std::string::npos &&
                       (!printer.empty() || connections == nullptr || connections[0] == '\0');
  for (JobResult& job : jobs) {
    if (!askable || !job.ok || job.dataBytes == 0 || !job.spoolJob.empty()) continue;
    job.spoolNote = "the scheduler shows no such job";
    const std::string trouble = SpoolerTrouble(printer);
    if (!trouble.empty()) job.spoolNote += "; " + trouble;
  }
  // The driver starts a document on the first write only: an empty file
  // makes no print job.
  for (JobResult& job : jobs) {
    if (job.ok && job.dataBytes == 0) job.destination = "no print job (the file is empty)";
  }
}

void PrintSummary(const std::vector<JobResult>& jobs) {
  for (const JobResult& job : jobs) {
    if (job.ok) {
      const double rate = job.seconds > 0 ? static_cast<double>(job.dataBytes) / job.seconds : 0;
      std::string where = job.destination;
      if (!job.spoolJob.empty()) where += ", job " + job.spoolJob;
      if (!job.spoolNote.empty()) where += " (" + job.spoolNote + ")";
      std::printf("%-4s  %s  %llu bytes  %.2f s  %.1f MB/s  -> %s\n", job.port->name, job.file.c_str(),
                  static_cast<unsigned long long>(job.dataBytes), job.seconds, rate / 1e6, where.c_str());
    } else {
      std::printf("%-4s  %s  FAILED: %s\n", job.port->name, job.file.c_str(), job.error.c_str());
    }
  }
  std::fflush(stdout);
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string SummaryJson(const std::vector<JobResult>& jobs, bool direct, uint32_t window) {
  std::string out = "{\"mode\":";
  out += direct ? "\"device\"" : "\"spooler\"";
  out += ",\"window\":" + std::to_string(window) + ",\"jobs\":[";
  bool allOk = !jobs.empty();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const JobResult& j = jobs[i];
    allOk = allOk && j.ok;
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  ",\"size\":%lld,\"bytes\":%llu,\"wire\":%llu,\"credits\":%llu,\"seconds\":%.6f,\"ok\":%s",
                  static_cast<long long>(j.fileSize), static_cast<unsigned long long>(j.dataBytes),
                  static_cast<unsigned long long>(j.wireBytes), static_cast<unsigned long long>(j.creditBytes),
                  j.seconds, j.ok ? "true" : "false");
    out += i == 0 ? "" : ",";
    out += "{\"port\":" + JsonString(j.port->name) + ",\"file\":" + JsonString(j.file) + numbers;
    out += ",\"destination\":" + JsonString(j.destination) + ",\"job\":" + JsonString(j.spoolJob);
    out += ",\"error\":" + JsonString(j.error) + "}";
  }
  out += std::string("],\"ok\":") + (allOk ? "true" : "false") + "}\n";
  return out;
}

void PrintHelp() {
  std::printf(
      "usage: prnfwd-host print [options] FILE...\n"
      "\n"
      "Prints each FILE as one job through the driver: opens the mapped port on its\n"
      "channel, streams the file under the driver's window credit, closes the port and\n"
      "waits until every byte is credited back and the driver has ended the job.\n"
      "FILE \"-\" reads standard input.\n"
      "\n"
      "options:\n"
      "  --port PORT            LPT1, LPT2, COM1 or COM2 (default LPT1); repeat to run jobs\n"
      "                         on several ports side by side, files assigned in turn\n"
      "%s"
      "  --timeout SECONDS      fail a job that makes no progress for this long (default 10)\n"
      "  --summary-json PATH    write a machine-readable summary (\"-\": standard output)\n"
      "  --quiet                no progress bars and no summary lines\n"
      "  --no-progress          no progress bars\n"
      "  --verbose              log every packet and credit on standard error\n"
      "  --help                 this text\n"
      "\n"
      "Device mode (--direct) writes LPT1 and LPT2 to /dev/lp0 and /dev/lp1, COM1 and\n"
      "COM2 to /dev/ttyS0 and /dev/ttyS1; PRNFWD_DEVICE_LPT1=PATH (and so on) points a\n"
      "port at another device or file, which must exist. Spooler mode (the default)\n"
      "prints through CUPS to ClientPrinterPort.WindowsPrinter, else to the queue\n"
      "whose device is the port, else to the default printer.\n"
      "Exit status: 0 when every job completed, 1 when one failed, 2 for usage errors.\n",
      kEngineOptionsHelp);
}

bool ParsePrintOptions(int argc, char** argv, PrintOptions* out, std::string* error, bool* helpShown) {
  *helpShown = false;
  bool filesOnly = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (filesOnly || arg == "-" || arg.empty() || arg[0] != '-') {
      out->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      filesOnly = true;
      continue;
    }
    const int taken = TakeEngineOption(argc, argv, &i, &out->engine, error);
    if (taken < 0) return false;
    if (taken > 0) continue;
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      *helpShown = true;
      return false;
    } else if (arg == "--port") {
      std::string name;
      if (!value(&name)) return false;
      const MappedPort* port = FindPort(name);
      if (port == nullptr) {
        *error = "unknown port " + name + " (use LPT1, LPT2, COM1 or COM2)";
        return false;
      }
      if (std::find(out->ports.begin(), out->ports.end(), port) != out->ports.end()) {
        *error = std::string("port ") + port->name + " given twice";
        return false;
      }
      out->ports.push_back(port);
    } else if (arg == "--quiet" || arg == "-q") {
      out->quiet = true;
    } else if (arg == "--no-progress") {
      out->progress = false;
    } else if (arg == "--verbose" || arg == "-v") {
      out->verbose = true;
    } else if (arg == "--summary-json") {
      if (!value(&out->summaryJson)) return false;
    } else if (arg == "--timeout") {
      std::string text;
      if (!value(&text)) return false;
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
        *error = "--timeout takes a number of seconds, not \"" + text + "\"";
        return false;
      }
      out->stallSeconds = seconds;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (out->ports.empty()) out->ports.push_back(FindPort("LPT1"));
  if (out->files.empty()) {
    *error = "no file to print";
    return false;
  }
  if (std::count(out->files.begin(), out->files.end(), "-") > 1) {
    *error = "standard input (\"-\") can be printed only once";
    return false;
  }
  return true;
}

int RunPrint(const PrintOptions& options) {
  auto fail = [](int code, const std::string& message) {
    std::fprintf(stderr, "prnfwd-host: %s\n", message.c_str());
    return code;
  };

  // Everything the command line names is checked before anything is sent.
  std::vector<JobResult> jobs;
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    JobResult job;
    job.file = options.files[i];
    job.port = options.ports[i % options.ports.size()];
    if (job.file != "-") {
      const int fd = open(job.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(kExitUsage, "cannot read " + job.file + ": " + std::strerror(errno));
      struct stat st;
      const bool regular = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
      if (regular && S_ISREG(st.st_mode)) job.fileSize = static_cast<int64_t>(st.st_size);
      close(fd);
      if (!regular) return fail(kExitUsage, job.file + " is a directory");
    }
    jobs.push_back(job);
  }
  Session session;
  std::string error;
  if (!session.Prepare(options.engine, &error)) return fail(kExitUsage, error);
  if (!session.Load(&error)) return fail(kExitFailed, error);
  uint32_t openResult = 0;
  if (!session.Open(&openResult, &error)) return fail(kExitFailed, error);
  if (openResult != 0) return fail(kExitFailed, DescribeDriverOpenResult(openResult));
  ModuleInfo info;
  if (!session.ReadModuleInfo(&info, &error)) return fail(kExitFailed, error);
  // The window the driver gives each channel: the engine learns it from the
  // module information. An open request (4 bytes) and a write of one byte
  // (5 bytes) must fit into it.
  const uint32_t window = info.windowA;
  if (window < wire::kLongWriteHeader + 1)
    return fail(kExitUsage, "the driver's window is " + std::to_string(window) +
                                " bytes (ClientPrinterPort.WindowSize); at least 5 are needed");

  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);

  // Spooler mode: the scheduler's highest job id before anything is printed,
  // to tell this run's jobs from earlier ones.
  const std::string* configuredPrinter = session.ConfiguredValue("ClientPrinterPort", "WindowsPrinter");
  const std::string printerName =
      configuredPrinter != nullptr && !EqualsNoCase(*configuredPrinter, "default") ? *configuredPrinter : "";
  const int spoolBaseline = options.engine.direct ? 0 : SpoolJobBaseline();

  Printer printer(options, session, jobs, window, printerName);
  if (!printer.SetUpLanes(&error)) return fail(kExitFailed, error);
  printer.Run();
  session.Release();
  if (!options.engine.direct) MatchSpoolJobs(jobs, printerName, spoolBaseline);

  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);

  if (!options.quiet) PrintSummary(jobs);
  if (!options.summaryJson.empty()) {
    const std::string json = SummaryJson(jobs, options.engine.direct, window);
    if (options.summaryJson == "-") {
      std::fputs(json.c_str(), stdout);
      std::fflush(stdout);
    } else {
      std::FILE* f = std::fopen(options.summaryJson.c_str(), "w");
      if (f == nullptr || std::fputs(json.c_str(), f) < 0 || std::fclose(f) != 0)
        return fail(kExitFailed, "cannot write " + options.summaryJson + ": " + std::strerror(errno));
    }
  }

  std::size_t failed = 0;
  const JobResult* first = nullptr;
  for (const JobResult& job : jobs) {
    if (job.ok) continue;
    ++failed;
    if (first == nullptr) first = &job;
  }
  if (gInterrupted != 0) return fail(kExitInterrupted, "interrupted");
  if (failed == 0) return kExitOk;
  std::string message = std::string(first->port->name) + " " + first->file + ": " + first->error;
  if (failed > 1) message = std::to_string(failed) + " of " + std::to_string(jobs.size()) + " jobs failed; first: " + message;
  return fail(kExitFailed, message);
}

}  // namespace prnfwd::host
