// prnfwd-host print in spooler mode, through the driver's CUPS backend into a
// private scheduler of the test's own: the data reaches the queue the driver
// chose, and the summary names the scheduler's job.
#include <cstdio>
#include <map>
#include <regex>

#include "e2e_fixture.h"

namespace e2e {
namespace {

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class SpoolJobTest : public E2eTest {
 protected:
  static void SetUpTestSuite() {
    // One scheduler per test process, so tests running side by side do not share one.
    schedulerDir_ = new std::string(std::string(PRNFWD_HOST_SCRATCH) + "/sched-" + std::to_string(getpid()));
    const std::string fixture = Quoted(PRNFWD_CUPS_FIXTURE);
    started_ = std::system((fixture + " start " + Quoted(*schedulerDir_) + " >/dev/null 2>&1").c_str()) == 0;
    FILE* pipe = popen((fixture + " env " + Quoted(*schedulerDir_)).c_str(), "r");
    char line[4096];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) (*values_)[text.substr(0, equals)] = text.substr(equals + 1);
    }
    if (pipe != nullptr) pclose(pipe);
  }
  static void TearDownTestSuite() {
    if (started_)
      std::system((Quoted(PRNFWD_CUPS_FIXTURE) + " stop " + Quoted(*schedulerDir_) + " >/dev/null 2>&1").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(*schedulerDir_, ignored);
    delete schedulerDir_;
  }
  void SetUp() override {
    E2eTest::SetUp();
    ASSERT_TRUE(started_) << "the private scheduler did not start";
  }

  // The client environment of the private scheduler, away from the machine's.
  static std::vector<std::pair<std::string, std::string>> SchedulerEnv() {
    return {{"CUPS_SERVER", (*values_)["CUPS_SERVER"]},
            {"CUPS_SERVERROOT", (*values_)["CUPS_SERVERROOT"]},
            {"HOME", (*values_)["CUPS_SERVERROOT"]},
            {"LPDEST", ""},
            {"PRINTER", ""},
            {"PRNFWD_CONNECTIONS", ""}};
  }
  // The bytes the scheduler delivered for job `id`, waiting for them a while.
  static std::vector<char> Delivered(int id) {
    const std::string path = (*values_)["PRNFWD_CUPS_CAPTURE"] + "/" + std::to_string(id) + ".data";
    for (int i = 0; i < 200 && access(path.c_str(), F_OK) != 0; ++i) usleep(50000);
    return Read(path);
  }
  // The job ids the summary names for each file, e.g. {"/x/a.bin", {"lpt1", 7}}.
  static std::map<std::string, std::pair<std::string, int>> JobsOf(const std::string& out) {
    std::map<std::string, std::pair<std::string, int>> jobs;
    static const std::regex line("(?:^|\\n)[A-Z0-9]+ +(\\S+) .*-> printer \"([a-z0-9]+)\", job ([a-z0-9]+)-([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ((*it)[2], (*it)[3]);
      jobs[(*it)[1]] = {(*it)[2], std::stoi((*it)[4])};
    }
    return jobs;
  }

  static std::string* schedulerDir_;
  static std::map<std::string, std::string>* values_;
  static bool started_;
};

std::string* SpoolJobTest::schedulerDir_ = nullptr;
std::map<std::string, std::string>* SpoolJobTest::values_ = new std::map<std::string, std::string>();
bool SpoolJobTest::started_ = false;

TEST_F(SpoolJobTest, PrintsToTheConfiguredQueueAndNamesItsJob) {
  const std::string input = RandomFile("input", 300000, 21);
  const ToolRun run =
      RunTool({kTool, "print", "--set", "ClientPrinterPort.WindowsPrinter=plain", input}, SchedulerEnv(), 60);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto jobs = JobsOf(run.out);
  ASSERT_EQ(jobs.count(input), 1u) << run.out;
  EXPECT_EQ(jobs.at(input).first, "plain");
  EXPECT_TRUE(Delivered(jobs.at(input).second) == Read(input));
}

// Without a configured printer the driver picks the queue whose device is the
// port's; jobs on two ports at once, and two after each other on one, each
// land whole in their own job, and the summary tells them apart.
TEST_F(SpoolJobTest, JobsOnSeveralPortsLandInTheirOwnQueues) {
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
  EXPECT_EQ(jobs.at(first).first, "lpt1");
  EXPECT_EQ(jobs.at(second).first, "com2");
  EXPECT_EQ(jobs.at(third).first, "lpt1");
  for (const std::string& file : {first, second, third})
    EXPECT_TRUE(Delivered(jobs.at(file).second) == Read(file)) << file;
  // An empty file starts no document, so no job.
  EXPECT_NE(run.out.find(empty + "  0 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no print job (the file is empty)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace e2e
