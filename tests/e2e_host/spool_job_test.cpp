// prnfwd-host print in spooler mode, through the driver's CUPS backend into a
// private scheduler of each test's own: the data reaches the queue the driver
// chose, byte for byte and under the driver's job name, the summary names the
// scheduler's job, and the scheduler's failures end the job with a reason.
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <thread>
#include <utility>

#include "e2e_fixture.h"

namespace e2e {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// The job name the driver gives every document on Linux, where the host's
// resource module is not there to name it.
const std::string kJobName = "Velmar RVP Remote Job";

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The whole file, read in one go (the 64 MiB job too).
std::string Slurp(const std::string& path) {
  std::string data;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = read(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    data.resize(done);
  }
  close(fd);
  return data;
}

// Pseudo-random bytes from `seed`, eight at a time: quick enough for 64 MiB
// in a sanitizer build, and a shifted, lost or repeated block shows.
std::vector<char> Pattern(std::size_t size, uint64_t seed) {
  std::vector<char> data(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
  return data;
}

// A line of the summary for a job that went through: its queue and job id.
struct SpooledJob {
  std::string queue;
  int id = 0;
  std::string line;
};

// The jobs the summary names, by file.
std::map<std::string, SpooledJob> JobsOf(const std::string& out) {
  std::map<std::string, SpooledJob> jobs;
  static const std::regex line("(?:^|\\n)([A-Z0-9]+ +(\\S+) [^\\n]*-> printer \"([a-z0-9]+)\", job ([a-z0-9]+)-([0-9]+)[^\\n]*)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[3], (*it)[4]) << (*it)[1];
    jobs[(*it)[2]] = {(*it)[3], std::stoi((*it)[5]), (*it)[1]};
  }
  return jobs;
}

// The tool's own lines on standard error (the backend's notes, shown while
// tracing, are left out).
std::vector<std::string> ToolLines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.rfind("prnfwd-host", 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// One job as the capture backend wrote it.
struct Capture {
  bool arrived = false;
  std::string data, title, uri;
};

// Each test runs its own scheduler, so that tests running side by side never
// share one and a test may stop its scheduler halfway. The scheduler also
// stops by itself should the test process be killed.
class SpoolTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    static std::atomic<int> serial{0};
    schedulerDir_ = std::string(PRNFWD_HOST_SCRATCH) + "/sched-" + std::to_string(getpid()) + "-" +
                    std::to_string(serial++);
    std::string start = "start " + Quoted(schedulerDir_) + " --owner " + std::to_string(getpid());
    if (EmptyScheduler()) start += " --empty";
    started_ = Fixture(start) == 0;
    ASSERT_TRUE(started_) << "the private scheduler did not start (" << schedulerDir_ << "/log)";
    FILE* pipe = popen((Quoted(PRNFWD_CUPS_FIXTURE) + " env " + Quoted(schedulerDir_)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char text[4096];
    while (std::fgets(text, sizeof text, pipe) != nullptr) {
      std::string line(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    pclose(pipe);
    ASSERT_FALSE(values_["CUPS_SERVER"].empty());
    // This process asks the same scheduler about its jobs.
    cupsSetServer(values_["CUPS_SERVER"].c_str());
  }
  void TearDown() override {
    StopScheduler();
    cupsSetServer(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(schedulerDir_, ignored);
    E2eTest::TearDown();
  }
  virtual bool EmptyScheduler() const { return false; }

  static int Fixture(const std::string& arguments) {
    return std::system((Quoted(PRNFWD_CUPS_FIXTURE) + " " + arguments + " >/dev/null 2>&1").c_str());
  }
  void StopScheduler() {
    if (started_) Fixture("stop " + Quoted(schedulerDir_));
    started_ = false;
  }

  // The tool's environment: this scheduler, and none of the user's or the
  // machine's printer settings.
  Env SchedulerEnv(const std::string& connections = "") {
    return {{"CUPS_SERVER", values_["CUPS_SERVER"]},
            {"CUPS_SERVERROOT", values_["CUPS_SERVERROOT"]},
            {"HOME", values_["CUPS_SERVERROOT"]},
            {"LPDEST", ""},
            {"PRINTER", ""},
            {"PRNFWD_TRACE", ""},
            {"PRNFWD_CONNECTIONS", connections}};
  }
  // Runs a CUPS client command (lpadmin, cupsenable) against this scheduler.
  int Client(const std::string& command) {
    const std::string line = "env CUPS_SERVER=" + Quoted(values_["CUPS_SERVER"]) +
                             " CUPS_SERVERROOT=" + Quoted(values_["CUPS_SERVERROOT"]) +
                             " HOME=" + Quoted(values_["CUPS_SERVERROOT"]) + " timeout 20 " + command +
                             " >/dev/null 2>&1";
    return std::system(line.c_str());
  }
  int TcpPort() { return std::atoi(values_["PRNFWD_CUPS_PORT"].c_str()); }
  std::string CaptureDir() { return values_["PRNFWD_CUPS_CAPTURE"]; }

  // Job `id` as the backend delivered it, waiting a while for it.
  Capture Delivered(int id, double seconds = 30) {
    Capture job;
    const std::string base = CaptureDir() + "/" + std::to_string(id);
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // The data file is renamed into place last.
    while (access((base + ".data").c_str(), F_OK) != 0) {
      if (Clock::now() > deadline) return job;
      usleep(20000);
    }
    job.arrived = true;
    job.data = Slurp(base + ".data");
    job.title = Slurp(base + ".title");
    job.uri = Slurp(base + ".uri");
    return job;
  }
  // How many jobs the backend has delivered.
  std::size_t DeliveredCount() {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(CaptureDir(), ignored))
      count += entry.path().extension() == ".data" ? 1 : 0;
    return count;
  }
  // The scheduler's own record of job `id`; false when it has none.
  static bool SchedulerJob(int id, std::string* queue, int* kilobytes, int* state) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    bool found = false;
    for (int i = 0; i < count; ++i) {
      if (jobs[i].id != id) continue;
      found = true;
      *queue = jobs[i].dest != nullptr ? jobs[i].dest : "";
      *kilobytes = jobs[i].size;
      *state = jobs[i].state;
    }
    cupsFreeJobs(count, jobs);
    return found;
  }

  std::string PatternFile(const std::string& name, std::size_t size, uint64_t seed) {
    return WriteFile(name, Pattern(size, seed));
  }

  std::string schedulerDir_;
  std::map<std::string, std::string> values_;
  bool started_ = false;
};

class SpoolEmptySchedulerTest : public SpoolTest {
 protected:
  bool EmptyScheduler() const override { return true; }
};

TEST_F(SpoolTest, PrintsToTheConfiguredQueueAndNamesItsJob) {
  const std::string input = RandomFile("input", 300000, 21);
  const ToolRun run =
      RunTool({kTool, "print", "--set", "ClientPrinterPort.WindowsPrinter=plain", input}, SchedulerEnv(), 60);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto jobs = JobsOf(run.out);
  ASSERT_EQ(jobs.count(input), 1u) << run.out;
  EXPECT_EQ(jobs.at(input).queue, "plain");
  EXPECT_TRUE(Delivered(jobs.at(input).id).data == Slurp(input));
}

// How the driver picks the queue for a port, one job each: the queue the
// job lands in, the device URI its backend ran with, and the job's name.
TEST_F(SpoolTest, ThePrinterForAPortIsChosenInOrder) {
  struct Case {
    const char* name;
    const char* port;
    const char* printerSetting;  // null: not set
    bool connection;             // LPT1: connected to ipp://127.0.0.1:PORT/printers/lpt3
    const char* queue;
    const char* deviceUri;
  };
  const Case cases[] = {
      // The setting wins over the port's own queue (lpt1).
      {"configured queue", "LPT1", "lpt3", false, "lpt3", "parallel:/dev/lp2"},
      {"default", "LPT1", "default", false, "plain", "capture:/plain"},
      {"DEFAULT", "COM2", "DEFAULT", false, "plain", "capture:/plain"},
      {"DeFaulT", "LPT1", "DeFaulT", false, "plain", "capture:/plain"},
      {"the queue on the port's parallel device", "LPT1", nullptr, false, "lpt1", "parallel:/dev/lp0"},
      {"the queue on the port's serial device", "COM2", nullptr, false, "com2", "serial:/dev/ttyS1?baud=9600"},
      {"no queue on the port: the default destination", "LPT2", nullptr, false, "plain", "capture:/plain"},
      {"no queue on the port: the default destination", "COM1", nullptr, false, "plain", "capture:/plain"},
      // The port's connection wins over its own queue, and the job goes to
      // the scheduler over TCP.
      {"ipp:// connection", "LPT1", nullptr, true, "lpt3", "parallel:/dev/lp2"},
  };
  const std::string connections =
      WriteText("connections.ini", "[connections]\nLPT1: = ipp://127.0.0.1:" + std::to_string(TcpPort()) +
                                       "/printers/lpt3\n");
  uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = PatternFile("input-" + std::to_string(seed), 40000 + seed, seed);
    ++seed;
    std::vector<std::string> args = {kTool, "print", "--port", c.port};
    if (c.printerSetting != nullptr) {
      args.push_back("--set");
      args.push_back(std::string("ClientPrinterPort.WindowsPrinter=") + c.printerSetting);
    }
    args.push_back(input);
    const ToolRun run = RunTool(args, SchedulerEnv(c.connection ? connections : ""), 60);
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto jobs = JobsOf(run.out);
    ASSERT_EQ(jobs.count(input), 1u) << run.out;
    EXPECT_EQ(jobs.at(input).queue, c.queue) << run.out;
    const Capture job = Delivered(jobs.at(input).id);
    ASSERT_TRUE(job.arrived) << run.out;
    EXPECT_TRUE(job.data == Slurp(input));
    EXPECT_EQ(job.title, kJobName);
    EXPECT_EQ(job.uri, c.deviceUri);
  }
}

// Without a configured printer the driver picks the queue whose device is the
// port's; jobs on two ports at once, and two after each other on one, each
// land whole in their own job, and the summary tells them apart.
TEST_F(SpoolTest, JobsOnSeveralPortsLandInTheirOwnQueues) {
  const std::string first = RandomFile("first", 200000, 22);
  const std::string second = RandomFile("second", 5000, 23);
  const std::string third = RandomFile("third", 200000, 24);
  const std::string empty = RandomFile("empty", 0, 25);
  const ToolRun run =
      RunTool({kTool, "print", "--port", "LPT1", "--port", "COM2", first, second, third, empty}, SchedulerEnv(), 60);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto jobs = JobsOf(run.out);
  ASSERT_EQ(jobs.size(), 3u) << run.out;
  EXPECT_EQ(jobs.at(first).queue, "lpt1");
  EXPECT_EQ(jobs.at(second).queue, "com2");
  EXPECT_EQ(jobs.at(third).queue, "lpt1");
  for (const std::string& file : {first, second, third})
    EXPECT_TRUE(Delivered(jobs.at(file).id).data == Slurp(file)) << file;
  // An empty file starts no document, so no job.
  EXPECT_NE(run.out.find(empty + "  0 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no print job (the file is empty)"), std::string::npos) << run.out;
}

// All four mapped ports at once, each with a queue on its device.
TEST_F(SpoolTest, FourPortsAtOnceIntoFourQueues) {
  ASSERT_EQ(Client("lpadmin -p lpt2 -E -v parallel:/dev/lp1"), 0);
  ASSERT_EQ(Client("lpadmin -p com1 -E -v serial:/dev/ttyS0"), 0);
  const struct {
    const char* port;
    const char* queue;
    std::size_t size;
  } lanes[] = {{"LPT1", "lpt1", 900001}, {"LPT2", "lpt2", 700002}, {"COM1", "com1", 500003}, {"COM2", "com2", 300004}};
  std::vector<std::string> args = {kTool, "print", "--set", "ClientPrinterPort.WindowSize=4096"};
  std::vector<std::string> inputs;
  for (const auto& lane : lanes) {
    args.push_back("--port");
    args.push_back(lane.port);
    inputs.push_back(PatternFile(std::string("in-") + lane.port, lane.size, lane.size));
  }
  args.insert(args.end(), inputs.begin(), inputs.end());
  const ToolRun run = RunTool(args, SchedulerEnv(), 120);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto jobs = JobsOf(run.out);
  ASSERT_EQ(jobs.size(), 4u) << run.out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(lanes[i].port);
    ASSERT_EQ(jobs.count(inputs[i]), 1u) << run.out;
    EXPECT_EQ(jobs.at(inputs[i]).queue, lanes[i].queue);
    const Capture job = Delivered(jobs.at(inputs[i]).id);
    EXPECT_TRUE(job.data == Slurp(inputs[i]));
    EXPECT_EQ(job.title, kJobName);
  }
}

// A printer that cannot be had ends the job at the open, with one line that
// says why; nothing reaches the scheduler.
TEST_F(SpoolTest, AConfiguredQueueThatDoesNotExistFailsTheOpen) {
  const std::string input = RandomFile("input", 10000, 31);
  const ToolRun run =
      RunTool({kTool, "print", "--set", "ClientPrinterPort.WindowsPrinter=nosuch", input}, SchedulerEnv(), 60);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = ToolLines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0], "prnfwd-host: LPT1 " + input +
                          ": printer \"nosuch\" for LPT1: could not be opened (open status 0xFF08); the scheduler "
                          "has no queue \"nosuch\"");
  EXPECT_NE(run.out.find("FAILED: printer \"nosuch\""), std::string::npos) << run.out;
  EXPECT_EQ(DeliveredCount(), 0u);
}

TEST_F(SpoolEmptySchedulerTest, NoQueueAndNoDefaultFailsTheOpen) {
  const std::string input = RandomFile("input", 10000, 32);
  for (const char* port : {"LPT1", "COM2"}) {
    SCOPED_TRACE(port);
    const ToolRun run = RunTool({kTool, "print", "--port", port, input}, SchedulerEnv(), 60);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> lines = ToolLines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find("no printer found for"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(open status 0xFF08); the scheduler has no queues"), std::string::npos) << lines[0];
  }
}

// A queue that rejects jobs lets the port open, but no document can start:
// the data waits in the driver until the tool gives up, and says why.
TEST_F(SpoolTest, AQueueRejectingJobsFailsTheJobWithTheReason) {
  const std::string input = RandomFile("input", 20000, 33);
  const ToolRun run = RunTool(
      {kTool, "print", "--timeout", "1", "--set", "ClientPrinterPort.WindowsPrinter=rejecting", input},
      SchedulerEnv(), 60);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = ToolLines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("no progress for 1 s on LPT1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("printer \"rejecting\" is not accepting jobs"), std::string::npos) << lines[0];
  EXPECT_EQ(DeliveredCount(), 0u);
}

// A stopped (disabled) queue takes the job and keeps it: the tool says the
// job waits, and it prints whole once the queue is started.
TEST_F(SpoolTest, AStoppedQueueKeepsTheJobUntilItIsStarted) {
  const std::string input = RandomFile("input", 150000, 34);
  const ToolRun run =
      RunTool({kTool, "print", "--set", "ClientPrinterPort.WindowsPrinter=disabled", input}, SchedulerEnv(), 60);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto jobs = JobsOf(run.out);
  ASSERT_EQ(jobs.count(input), 1u) << run.out;
  EXPECT_EQ(jobs.at(input).queue, "disabled");
  EXPECT_NE(jobs.at(input).line.find("(waiting: printer \"disabled\" is stopped)"), std::string::npos)
      << jobs.at(input).line;
  EXPECT_FALSE(Delivered(jobs.at(input).id, 0.5).arrived);
  ASSERT_EQ(Client("cupsenable disabled"), 0);
  const Capture job = Delivered(jobs.at(input).id);
  ASSERT_TRUE(job.arrived);
  EXPECT_TRUE(job.data == Slurp(input));
}

// The tool's standard input through a named pipe that a test writes as it
// goes, so that it can act between two parts of a job. Writes never block
// past the pipe's room, and a tool that has gone raises no SIGPIPE.
class Feed {
 public:
  explicit Feed(std::string path) : path_(std::move(path)) {
    made_ = mkfifo(path_.c_str(), 0600) == 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe_);
  }
  ~Feed() {
    Close();
    sigaction(SIGPIPE, &oldPipe_, nullptr);
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  const std::string& path() const { return path_; }
  // Waits for the tool to open its end.
  bool Open() {
    for (auto deadline = Clock::now() + std::chrono::seconds(20); made_ && fd_ < 0 && Clock::now() < deadline;) {
      fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) usleep(10000);
    }
    return fd_ >= 0;
  }
  // Writes all of `data`, waiting (bounded) while the pipe is full.
  bool Write(const std::vector<char>& data) {
    std::size_t done = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(20); fd_ >= 0 && done < data.size();) {
      const ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
        usleep(2000);
      } else {
        return false;
      }
    }
    return done == data.size();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  bool made_ = false;
  int fd_ = -1;
  struct sigaction oldPipe_ {};
};

// Waits (bounded) until `text` shows in the file at `path`.
bool WaitForText(const std::string& path, const std::string& text, double seconds = 20) {
  for (auto deadline = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < deadline;) {
    if (Slurp(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// The scheduler goes away while a job streams to it. The driver's writes
// fail (traced), the data stays in its buffer uncredited, and the tool ends
// the job after its timeout with a reason: no crash, no hang.
TEST_F(SpoolTest, TheSchedulerStoppingMidJobFailsTheJobCleanly) {
  Feed feed(Path("feed"));
  const std::string trace = Path("trace.log");
  const std::string summary = Path("summary.json");
  Env env = SchedulerEnv();
  env.push_back({"PRNFWD_TRACE", "flags=0x1,level=9,file=" + trace});
  ToolRun run;
  std::thread tool([&] {
    run = RunTool({kTool, "print", "--timeout", "2", "--summary-json", summary, "--set",
                   "ClientPrinterPort.WindowsPrinter=plain", "-"},
                  env, 60, feed.path());
  });
  // The first part of the job goes out while the scheduler runs, the rest
  // after it has stopped.
  bool jobSeen = false;
  const bool opened = feed.Open();
  if (opened && feed.Write(Pattern(200000, 35))) {
    for (auto deadline = Clock::now() + std::chrono::seconds(20); !jobSeen && Clock::now() < deadline;) {
      std::string queue;
      int kilobytes = 0, state = 0;
      jobSeen = SchedulerJob(1, &queue, &kilobytes, &state);
      if (!jobSeen) usleep(20000);
    }
  }
  StopScheduler();
  feed.Write(Pattern(16384, 36));
  feed.Close();
  tool.join();
  ASSERT_TRUE(opened) << "the tool never opened its input";
  ASSERT_TRUE(jobSeen) << "the job never reached the scheduler";

  ASSERT_FALSE(run.timedOut) << run.err;
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const std::vector<std::string> lines = ToolLines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("no progress for 2 s on LPT1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the print scheduler at " + values_["CUPS_SERVER"] + " does not answer"), std::string::npos)
      << lines[0];
  // Data went out, and some of it never came back as credit: it stayed in
  // the driver's buffer.
  const std::string json = Slurp(summary);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"wire\":([0-9]+),\"credits\":([0-9]+)"))) << json;
  EXPECT_GT(std::stoull(m[1]), 200000u);
  EXPECT_LT(std::stoull(m[2]), std::stoull(m[1]));
  EXPECT_NE(json.find("\"ok\":false"), std::string::npos) << json;
  const std::string log = Slurp(trace);
  EXPECT_NE(log.find("LptWriteBlock: WritePrinter failed"), std::string::npos) << log.substr(0, 2000);
}

// All data written, then the scheduler goes away before the host closes the
// port: ending the document fails and the port is closed all the same. The
// host hears nothing of it, so the tool finishes the job, but says that the
// scheduler has no such job and why.
TEST_F(SpoolTest, TheSchedulerGoneAtTheCloseLeavesTheJobUnconfirmed) {
  Feed feed(Path("feed"));
  const std::string trace = Path("trace.log");
  Env env = SchedulerEnv();
  env.push_back({"PRNFWD_TRACE", "flags=0x3,level=11,file=" + trace});
  ToolRun run;
  std::thread tool([&] {
    run = RunTool({kTool, "print", "--timeout", "5", "--set", "ClientPrinterPort.WindowsPrinter=plain", "-"}, env,
                  60, feed.path());
  });
  // Less than a window: the driver writes it all out at once. It does so
  // while the pipe is still open, without waiting for more input.
  const bool opened = feed.Open();
  const bool writtenOut =
      opened && feed.Write(Pattern(500, 37)) && WaitForText(trace, " written out");
  StopScheduler();
  feed.Close();
  tool.join();
  ASSERT_TRUE(opened) << "the tool never opened its input";
  ASSERT_TRUE(writtenOut) << "the driver did not write out the data while the input stayed open\n" << Slurp(trace);

  ASSERT_FALSE(run.timedOut) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("LPT1  -  500 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(the scheduler shows no such job; the print scheduler at " + values_["CUPS_SERVER"] +
                         " does not answer)"),
            std::string::npos)
      << run.out;
  const std::string log = Slurp(trace);
  EXPECT_NE(log.find("LptClose: EndDocPrinter failed"), std::string::npos) << log.substr(0, 2000);
}

// A 64 MiB job: whole at the backend, and the job the summary names is the
// scheduler's job that printed it.
TEST_F(SpoolTest, A64MiBJobArrivesWholeUnderTheJobTheSummaryNames) {
  constexpr std::size_t kSize = 64u << 20;
  const std::string input = PatternFile("big.bin", kSize, 64);
  const ToolRun run = RunTool({kTool, "print", "--port", "LPT1", input}, SchedulerEnv(), 240);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto jobs = JobsOf(run.out);
  ASSERT_EQ(jobs.count(input), 1u) << run.out;
  EXPECT_EQ(jobs.at(input).queue, "lpt1");
  const int id = jobs.at(input).id;
  const Capture job = Delivered(id, 120);
  ASSERT_TRUE(job.arrived);
  EXPECT_EQ(job.data.size(), kSize);
  EXPECT_TRUE(job.data == Slurp(input));
  EXPECT_EQ(job.title, kJobName);
  std::string queue;
  int kilobytes = 0, state = 0;
  ASSERT_TRUE(SchedulerJob(id, &queue, &kilobytes, &state)) << "the scheduler has no job " << id;
  EXPECT_EQ(queue, "lpt1");
  EXPECT_EQ(kilobytes, static_cast<int>(kSize / 1024));
  std::printf("64 MiB in spooler mode: %s\n", jobs.at(input).line.c_str());
}

}  // namespace
}  // namespace e2e
