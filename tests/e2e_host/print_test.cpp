// prnfwd-host print, end to end through build/lib/libprnfwd.so in device mode:
// the bytes that reach the device files, the credit that comes back, and how
// failures are reported.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

struct JobSummary {
  uint64_t bytes = 0, wire = 0, credits = 0;
  bool ok = false;
};

// The per-job numbers of --summary-json, by port (the last job of a port wins).
std::map<std::string, JobSummary> ParseSummary(const std::string& json) {
  std::map<std::string, JobSummary> jobs;
  static const std::regex job(
      "\\{\"port\":\"([A-Z0-9]+)\"[^}]*?\"bytes\":([0-9]+),\"wire\":([0-9]+),\"credits\":([0-9]+)[^}]*?\"ok\":(true|"
      "false)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), job); it != std::sregex_iterator(); ++it) {
    JobSummary s;
    s.bytes = std::stoull((*it)[2]);
    s.wire = std::stoull((*it)[3]);
    s.credits = std::stoull((*it)[4]);
    s.ok = (*it)[5] == "true";
    jobs[(*it)[1]] = s;
  }
  return jobs;
}

class PrintTest : public E2eTest {};

class PrintAtWindowTest : public E2eTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { E2eTest::SetUp(); }
  void TearDown() override { E2eTest::TearDown(); }
};

// Four ports at once, 16 MiB each: every device gets exactly its file, and
// every byte sent on a channel comes back as credit.
TEST_P(PrintAtWindowTest, FourPortsAtOnceDeliverEveryByteAndAllCredit) {
  const int window = GetParam();
  const char* ports[] = {"LPT1", "LPT2", "COM1", "COM2"};
  constexpr std::size_t kSize = 16u << 20;
  std::vector<std::string> args = {kTool, "print", "--direct", "--quiet", "--set",
                                   "ClientPrinterPort.WindowSize=" + std::to_string(window), "--summary-json",
                                   Path("summary.json")};
  Env env;
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    args.push_back("--port");
    args.push_back(ports[i]);
    env.emplace_back(std::string("PRNFWD_DEVICE_") + ports[i], Device(std::string(ports[i]) + ".out"));
  }
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(RandomFile(std::string(ports[i]) + ".in", kSize, 1000u + static_cast<uint32_t>(i)));
    args.push_back(inputs.back());
  }

  const ToolRun run = RunTool(args, env, 240);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Read(inputs[static_cast<std::size_t>(i)]) == Read(Path(std::string(ports[i]) + ".out")))
        << ports[i] << " device differs from its input";
  }
  const auto jobs = ParseSummary(std::string(Read(Path("summary.json")).data(), Read(Path("summary.json")).size()));
  ASSERT_EQ(jobs.size(), 4u);
  for (const auto& [port, job] : jobs) {
    EXPECT_TRUE(job.ok) << port;
    EXPECT_EQ(job.bytes, kSize) << port;
    EXPECT_EQ(job.credits, job.wire) << port;
    EXPECT_GT(job.wire, job.bytes) << port;  // headers, open, close and status requests
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, PrintAtWindowTest, ::testing::Values(1024, 65535));

// Files go to the ports in turn, and one port prints its files one after the
// other: LPT1 gets the first and third file back to back, LPT2 the second (an
// empty one). The third comes from standard input.
TEST_F(PrintTest, FilesTakeTurnsAndFollowEachOtherOnOnePort) {
  const std::string first = RandomFile("first", 3000, 1);
  const std::string empty = RandomFile("empty", 0, 2);
  const std::string third = RandomFile("third", 70001, 3);
  const Env env = {{"PRNFWD_DEVICE_LPT1", Device("lpt1.out")}, {"PRNFWD_DEVICE_LPT2", Device("lpt2.out")}};
  const ToolRun run = RunTool({kTool, "print", "--direct", "--port", "LPT1", "--port", "LPT2", first, empty, "-"},
                              env, 60, third);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<char> expected = Read(first);
  const std::vector<char> rest = Read(third);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_TRUE(Read(Path("lpt1.out")) == expected);
  EXPECT_TRUE(Read(Path("lpt2.out")).empty());
  // One summary line per job, each naming its device.
  EXPECT_NE(run.out.find("LPT1  " + first + "  3000 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LPT2  " + empty + "  0 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LPT1  -  70001 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("-> " + Path("lpt1.out")), std::string::npos) << run.out;
}

// Open failures end the job with the reason in words and exit status 1, and
// nothing waits for a port that never opened.
TEST_F(PrintTest, OpenFailuresAreReportedInWords) {
  struct Case {
    const char* name;
    std::vector<std::string> extraArgs;
    bool missingDevice;
    const char* reason;
  };
  const Case cases[] = {
      {"missing device", {"--direct"}, true, "does not exist (open status 0xFF07)"},
      {"unknown printer", {"--set", "ClientPrinterPort.WindowsPrinter=prnfwd-no-such-printer"}, false,
       "printer \"prnfwd-no-such-printer\" for LPT1: could not be opened (open status 0xFF08)"},
      {"mapping switched off", {"--direct", "--set", "NBClient.CPMAllowed=0"}, false, "switched off"},
  };
  const std::string input = RandomFile("input", 5000, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kTool, "print"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    args.push_back(input);
    const std::string device = c.missingDevice ? Path("absent.out") : Device("lpt1.out");
    const ToolRun run = RunTool(args, {{"PRNFWD_DEVICE_LPT1", device}}, 30);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // The reason is one line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// A device already held by another opener: the job on it fails cleanly while
// the others complete.
TEST_F(PrintTest, BusyDeviceFailsCleanly) {
  const std::string input = RandomFile("input", 200000, 8);
  const std::string small = RandomFile("small", 100, 9);

  // LPT1 and LPT2 on one file: LPT1 opens it first, LPT2 finds it taken.
  const std::string shared = Device("shared.out");
  ToolRun run = RunTool({kTool, "print", "--direct", "--port", "LPT1", "--port", "LPT2", input, small},
                        {{"PRNFWD_DEVICE_LPT1", shared}, {"PRNFWD_DEVICE_LPT2", shared}}, 30);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("LPT2 " + small + ": port already in use"), std::string::npos) << run.err;
  EXPECT_TRUE(Read(shared) == Read(input));

  // The device locked by someone else (this test).
  const std::string locked = Device("locked.out");
  const int fd = open(locked.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  run = RunTool({kTool, "print", "--direct", input}, {{"PRNFWD_DEVICE_LPT1", locked}}, 30);
  close(fd);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("port already in use"), std::string::npos) << run.err;
  EXPECT_TRUE(Read(locked).empty());
}

// A device that stops taking data (a FIFO nobody reads, whose pipe fills up)
// fails the job after the stall timeout instead of hanging; the files queued
// behind it on the same port are reported as not printed.
TEST_F(PrintTest, StalledDeviceFailsAfterTimeout) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string input = RandomFile("input", 1u << 20, 10);
  const std::string next = RandomFile("next", 10, 11);
  const ToolRun run =
      RunTool({kTool, "print", "--direct", "--timeout", "1", input, next}, {{"PRNFWD_DEVICE_LPT1", fifo}}, 30);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_LT(run.seconds, 10);
  EXPECT_NE(run.err.find("no progress for 1 s on LPT1"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(next + "  FAILED: not printed"), std::string::npos) << run.out;
}

// A file that is gone by the time its turn comes fails alone, with the time
// of its own short life: not the time since the start of the job before it
// on the port, which streams from standard input for a while first.
TEST_F(PrintTest, FileGoneBeforeItsTurnFailsWithItsOwnTime) {
  const std::string input = Path("input.fifo");
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  const std::string gone = RandomFile("gone", 100, 13);
  const std::string device = Device("lpt1.out");
  std::thread feeder([&] {
    const int fd = open(input.c_str(), O_WRONLY);
    if (fd < 0) return;
    const char data[64] = {1, 2, 3};
    const bool written = write(fd, data, sizeof data) == static_cast<ssize_t>(sizeof data);
    // Once the first job's data is at the device, its successor was checked
    // long ago and has not been opened yet.
    struct stat st {};
    for (int i = 0; written && i < 1000 && (stat(device.c_str(), &st) != 0 || st.st_size < 64); ++i) usleep(5000);
    usleep(300000);
    unlink(gone.c_str());
    close(fd);
  });
  const ToolRun run = RunTool({kTool, "print", "--direct", "--summary-json", "-", "-", gone},
                              {{"PRNFWD_DEVICE_LPT1", device}}, 30, input);
  feeder.join();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(Read(device).size(), 64u);
  EXPECT_NE(run.out.find("LPT1  -  64 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(gone + "  FAILED: cannot read " + gone), std::string::npos) << run.out;
  auto seconds = [&](const std::string& file) {
    const std::size_t job = run.out.find("\"file\":\"" + file + "\"");
    const std::size_t at = job == std::string::npos ? job : run.out.find("\"seconds\":", job);
    return at == std::string::npos ? -1.0 : std::strtod(run.out.c_str() + at + 10, nullptr);
  };
  const double streamed = seconds("-");
  EXPECT_GE(streamed, 0.3) << run.out;
  EXPECT_GE(seconds(gone), 0.0) << run.out;
  EXPECT_LT(seconds(gone), streamed / 2) << run.out;
}

// Usage errors are found before anything is sent: the good file named before
// the bad argument never reaches the device.
TEST_F(PrintTest, UsageErrorsStopBeforeAnythingIsSent) {
  const std::string good = RandomFile("good", 1000, 12);
  const std::string device = Device("lpt1.out");
  std::filesystem::create_directory(Path("folder"));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{good, Path("missing")}, "cannot read"},
      {{good, Path("folder")}, "is a directory"},
      {{"--config", Path("missing.ini"), good}, "cannot read config file"},
      {{"--config", Path("folder"), good}, "is not a regular file"},
      {{"--set", "ClientPrinterPort.WindowSize", good}, "Section.Key=Value"},
      {{"--set", "ClientPrinterPort.Colour=1", good}, "unknown setting"},
      {{"--set", "ClientPrinterPort.WindowSize=0", good}, "must be 1 to 65535"},
      {{"--set", "NBClient.CPMAllowed=maybe", good}, "takes 0 or 1"},
      {{"--port", "LPT3", good}, "unknown port LPT3"},
      {{"--port", "LPT1", "--port", "lpt1:", good}, "given twice"},
      {{"--timeout", "soon", good}, "--timeout takes"},
      {{"--bogus", good}, "unknown option"},
      {{}, "no file to print"},
  };
  WriteText("bad.ini", "[NBClient]\nno value here\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {kTool, "print", "--direct"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool(args, {{"PRNFWD_DEVICE_LPT1", device}}, 30);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(Read(device).empty());
  }
  const ToolRun run = RunTool({kTool, "print", "--direct", "--config", Path("bad.ini"), good},
                              {{"PRNFWD_DEVICE_LPT1", device}}, 30);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("parse error at line 2"), std::string::npos) << run.err;
  EXPECT_TRUE(Read(device).empty());
}

// Settings from a config file reach the driver, and --set wins over them.
TEST_F(PrintTest, ConfigFileAndOverridesSetTheWindow) {
  WriteText("client.ini", "[ClientPrinterPort]\nWindowSize = 300\n");
  const std::string input = RandomFile("input", 10000, 13);
  for (const auto& [extra, window] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "300"}, {{"--set", "ClientPrinterPort.WindowSize=200"}, "200"}}) {
    std::vector<std::string> args = {kTool, "print", "--direct", "--quiet", "--summary-json", "-",
                                     "--config", Path("client.ini")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    const std::string device = Device("lpt1.out");
    const ToolRun run = RunTool(args, {{"PRNFWD_DEVICE_LPT1", device}}, 30);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\"window\":" + window), std::string::npos) << run.out;
    EXPECT_TRUE(Read(device) == Read(input));
  }
}

}  // namespace
}  // namespace e2e
