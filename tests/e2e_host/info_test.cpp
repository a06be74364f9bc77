// prnfwd-host info: what the loaded driver reports about itself.
#include "e2e_fixture.h"

namespace e2e {
namespace {

// Runs the tool's info command as a child process and searches its printed report for fixed
// fragments. Settings come in by config file, by --set and by environment, so a match shows that
// the value got through to the report. A refused open exits with 1 and still prints its status on
// standard output, while a usage error exits with 2 and explains itself on standard error.
class InfoTest : public E2eTest {};

TEST_F(InfoTest, ShowsModuleInformationChannelsAndTheSettingsTheDriverRead) {
  WriteText("client.ini", "[ClientPrinterPort]\nWindowsPrinter = office\n");
  const ToolRun run = RunTool({kTool, "info", "--direct", "--config", Path("client.ini"), "--set",
                               "ClientPrinterPort.WindowSize=4096"},
                              {{"PRNFWD_DEVICE_COM2", "/tmp/com2-device"}}, 30);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Mask 0x1E has bits 1 to 4 set, one per channel number, which fits the rows for LPT1 on 1 and
  // COM2 on 4. PrinterResetTime is set nowhere here, hence its default mark.
  for (const char* line : {"window       4096 / 4096", "channel mask 0x0000001E", "LPT mask     0x03",
                           "mode           device", "QRXLPT1    1  LPT1 -> LPT1:  /dev/lp0",
                           "QRXCOM2    4  COM2 -> COM2   /tmp/com2-device",
                           "ClientPrinterPort.WindowsPrinter     \"office\"\n",
                           "ClientPrinterPort.PrinterResetTime   1100  (default)"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << "missing: " << line << "\n" << run.out;
  }
}

// The shipped example settings are read as they are and hold the defaults.
TEST_F(InfoTest, TakesTheExampleSettings) {
  const ToolRun run = RunTool({kTool, "info", "--config", PRNFWD_HOST_EXAMPLES "/client.ini"}, {}, 30);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The newline straight after a value rules out a trailing "(default)", so these must count as
  // read from the file.
  for (const char* line : {"open           0", "window       1024 / 1024", "NBClient.CPMAllowed                  1\n",
                           "ClientPrinterPort.PrintBlockLimit    0\n", "ClientPrinterPort.WindowsPrinter     \"\"\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << "missing: " << line << "\n" << run.out;
}

TEST_F(InfoTest, ReportsARefusedOpen) {
  const ToolRun run = RunTool({kTool, "info", "--set", "NBClient.CPMAllowed=0"}, {}, 30);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("open           1046"), std::string::npos) << run.out;
}

TEST_F(InfoTest, MissingLibraryIsAUsageError) {
  const ToolRun run = RunTool({kTool, "info", "--library", Path("nothing.so")}, {}, 30);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("no driver library at"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace e2e
