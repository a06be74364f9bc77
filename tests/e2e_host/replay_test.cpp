// prnfwd-host replay judging scripts: a script that expects the wrong thing
// must fail with a diff, one that leaves driver output unread must fail, and a
// malformed one must be refused before it runs. (The scripts in scripts/ are
// run by CTest directly and must pass.)
#include "e2e_fixture.h"

namespace e2e {
namespace {

class ReplayTest : public E2eTest {};

TEST_F(ReplayTest, JudgesScripts) {
  struct Case {
    const char* name;
    const char* script;
    int exitCode;
    std::vector<const char*> output;  // in stderr (failures) or stdout (success)
  };
  const Case cases[] = {
      {"met", "open\nsend LPT1 45 01\nexpect credit LPT1 2\nexpect packet LPT1 C5 01 ?? ?? 07 04 00 00\n", 0,
       {"ok (4 steps)"}},
      {"wrong packet",
       "open\nsend LPT1 45 01\nexpect credit LPT1 2\nexpect packet LPT1 C5 01 90 00 00 00 00 00\n", 1,
       {"script:4: expect packet LPT1 C5 01 90 00 00 00 00 00", "- packet LPT1 (channel 1): C5 01 90 00 00 00 00 00",
        "+ packet LPT1 (channel 1): C5 01 00 00 07 04 00 00"}},
      {"wrong channel", "open\nsend COM1 45 01\nexpect credit LPT1 2\n", 1,
       {"- credit LPT1 (channel 1): 2", "+ credit COM1 (channel 3): 2"}},
      {"missing credit", "open\nsend LPT1 01\nexpect nothing\n", 1, {"+ credit LPT1 (channel 1): 1"}},
      {"unread at the end", "open\nsend LPT1 45 01\n", 1, {"nobody expected", "credit LPT1 (channel 1): 2"}},
      {"wrong result", "open\npoll\nexpect poll 0\n", 1, {"- poll 0", "+ poll 21"}},
      {"wrong open result", "open 1046\n", 1, {"- open 1046", "+ open 0"}},
      {"unknown command", "open\nprint LPT1\n", 2, {"script:2: unknown command"}},
      {"bad hex", "open\nsend LPT1 4G\n", 2, {"script:2:", "not a run of hex bytes"}},
      {"bad channel", "open\nsend LPT7 40\n", 2, {"is no channel"}},
      {"bad refusal", "refuse Nothing 1016\n", 2, {"refuse takes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteText("script", c.script);
    const ToolRun run = RunTool({kTool, "replay", path}, {}, 30);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const std::string& text = c.exitCode == 0 ? run.out : run.err;
    for (const char* piece : c.output) EXPECT_NE(text.find(piece), std::string::npos) << "missing: " << piece << "\n" << text;
  }
}

// A script's device files are checked byte for byte.
TEST_F(ReplayTest, ChecksDeviceContents) {
  const std::string head =
      "direct 1\ndevice LPT1 out.bin\nopen\nsend LPT1 40 01 01 11\nexpect credit LPT1 4\n"
      "expect packet LPT1 C0 01 00 00 00 00\nsend LPT1 43 02 AB CD\npoll\nexpect credit LPT1 4\n";
  EXPECT_EQ(RunTool({kTool, "replay", WriteText("good", head + "expect device LPT1 AB CD\n")}, {}, 30).exitCode, 0);
  const ToolRun run = RunTool({kTool, "replay", WriteText("bad", head + "expect device LPT1 AB CE\n")}, {}, 30);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("+ LPT1 device: AB CD"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace e2e
