// The scheduler-free pieces of spooler mode: port lists from device URIs,
// queue names, and the connection table behind WNetGetConnectionA.
#include "linux/linux_cups.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace winapi::internal {
namespace {

TEST(CupsPortListTest, DeviceUrisGiveTheirPorts) {
  struct Case {
    const char* uri;
    const char* queue;
    const char* ports;
  };
  // Device files count from 0 and port names from 1, so lp2 must give LPT3: and lp9 the two-digit
  // LPT10:. The baud and bits after the question mark take no part in the number. One too large
  // for 32 bits, as in lp99999999999, falls back to the queue form instead of wrapping round to
  // some other port.
  const Case cases[] = {
      {"parallel:/dev/lp0", "q", "LPT1:"},
      {"parallel:/dev/lp2", "q", "LPT3:"},
      {"parallel:/dev/lp9", "q", "LPT10:"},
      {"serial:/dev/ttyS0", "q", "COM1:"},
      {"serial:/dev/ttyS1?baud=9600+bits=8", "q", "COM2:"},
      // Not a numbered parallel or serial port: the queue stands for itself.
      {"parallel:/dev/lp", "q", "CUPS:q"},
      {"parallel:/dev/lp0x", "q", "CUPS:q"},
      {"parallel:/dev/usb/lp0", "q", "CUPS:q"},
      {"serial:/dev/ttyUSB0", "q", "CUPS:q"},
      {"parallel:/dev/lp99999999999", "q", "CUPS:q"},
      {"PARALLEL:/dev/lp0", "q", "CUPS:q"},
      {"ipp://printhost/printers/office", "office", "CUPS:office"},
      {"capture:/plain", "plain", "CUPS:plain"},
      {nullptr, "cls", "CUPS:cls"},
      // The list is comma-separated: a comma in a name must not split it.
      {"socket://10.0.0.9", "a,LPT1:", "CUPS:a_LPT1:"},
  };
  for (const Case& c : cases) {
    char out[64];
    const std::size_t length = CupsPortList(c.uri, c.queue, out, sizeof out);
    EXPECT_STREQ(out, c.ports) << (c.uri != nullptr ? c.uri : "(null)");
    // The result is the length without the terminating NUL.
    EXPECT_EQ(length, std::strlen(c.ports)) << (c.uri != nullptr ? c.uri : "(null)");
  }
}

TEST(CupsPortListTest, ShortBufferIsCutAndTellsTheFullLength) {
  char out[4];
  // "LPT1:" has 5 characters, but a 4-byte buffer holds three and the NUL. The result stays 5, so
  // a caller can tell that the text was cut and how much room it needs.
  EXPECT_EQ(CupsPortList("parallel:/dev/lp0", "q", out, sizeof out), 5u);
  EXPECT_STREQ(out, "LPT");
  EXPECT_EQ(CupsPortList("capture:/x", "queue", out, sizeof out), 10u);
  EXPECT_STREQ(out, "CUP");
  // With size 0 there is no room even for the NUL, so the byte must stay as it was while the full
  // length, 10 for "CUPS:queue", is still returned.
  char untouched = 'x';
  EXPECT_EQ(CupsPortList("capture:/x", "queue", &untouched, 0), 10u);
  EXPECT_EQ(untouched, 'x');
}

TEST(CupsQueueNameTest, OnlyNamesTheSchedulerCouldHoldPass) {
  // The limit is inclusive: a name of exactly kCupsMaxQueueName bytes passes, and one byte more is
  // refused below.
  const std::string longest(kCupsMaxQueueName, 'q');
  for (const char* good : {"lpt1", "Office_Laser-2", "a,b", "caf\xc3\xa9", "100%", longest.c_str()})
    EXPECT_TRUE(IsCupsQueueName(good)) << good;
  const std::string tooLong(kCupsMaxQueueName + 1, 'q');
  // Slash, question mark and hash would change the meaning of a printer URI built from the name.
  // Blanks, quotes, a backslash, control bytes and a leading @ are refused as well.
  for (const char* bad : {"", "a/b", "../jobs", "a b", "a\tb", "a?b", "a#b", "a\\b", "a'b", "a\"b", "@group",
                          "a\x7f", "line\nbreak", tooLong.c_str()})
    EXPECT_FALSE(IsCupsQueueName(bad)) << bad;
  EXPECT_FALSE(IsCupsQueueName(nullptr));
}

// Gives each test a temporary table file of its own. A test calls Write to fill the file and point
// PRNFWD_CONNECTIONS at it, then Lookup to query it.
class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/prnfwd-connections-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
  }
  void TearDown() override {
    // The environment belongs to the whole process; left set, the variable would point later tests
    // at a deleted file.
    unsetenv("PRNFWD_CONNECTIONS");
    unlink(path_.c_str());
  }
  void Write(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a lookup reads it.
    std::ofstream(path_, std::ios::trunc) << text;
    setenv("PRNFWD_CONNECTIONS", path_.c_str(), 1);
  }
  // WNetGetConnectionA's answer with a roomy buffer; the name goes to *remote.
  static DWORD Lookup(const char* local, std::string* remote) {
    char buffer[1100];
    DWORD length = sizeof buffer;
    const DWORD result = WNetGetConnectionA(local, buffer, &length);
    // The buffer is not initialised, so it is read only after success; a failure gives an empty
    // name.
    remote->assign(result == ERROR_SUCCESS ? buffer : "");
    return result;
  }
  std::string path_;
};

TEST_F(ConnectionTableTest, EntriesAreFoundByDeviceName) {
  Write(
      "; printers reached through the print server\n"
      "[other]\n"
      "LPT2: = ipp://wrong/section\n"
      "[Connections]\n"
      "  LPT1:  =  ipp://127.0.0.1:8631/printers/q1  \r\n"
      "# COM1: = ipp://commented/out\n"
      "com2 = ipps://printhost/printers/serial?waitjob=false\n"
      "LPT3: =\n"
      "LPT4: = ipp://first/one\n"
      "LPT4: = ipp://second/one\n"
      "no equals sign here\n");
  struct Case {
    const char* local;
    DWORD result;
    const char* remote;
  };
  // Case and the trailing colon do not matter on either side: "lpt1" finds "LPT1:" and "COM2:"
  // finds "com2". Blanks and the carriage return around a value are dropped, and a later "=" stays
  // part of it, as in waitjob=false. Of two LPT4: entries the first wins. LPT11: and LPT make sure
  // that a mere prefix is no match.
  const Case cases[] = {
      {"LPT1:", ERROR_SUCCESS, "ipp://127.0.0.1:8631/printers/q1"},
      {"lpt1", ERROR_SUCCESS, "ipp://127.0.0.1:8631/printers/q1"},
      {"COM2", ERROR_SUCCESS, "ipps://printhost/printers/serial?waitjob=false"},
      {"COM2:", ERROR_SUCCESS, "ipps://printhost/printers/serial?waitjob=false"},
      {"LPT4:", ERROR_SUCCESS, "ipp://first/one"},
      {"LPT2:", ERROR_NOT_CONNECTED, ""},  // only in another section
      {"COM1", ERROR_NOT_CONNECTED, ""},   // commented out
      {"LPT3:", ERROR_NOT_CONNECTED, ""},  // empty value
      {"LPT11:", ERROR_NOT_CONNECTED, ""},
      {"LPT", ERROR_NOT_CONNECTED, ""},
  };
  for (const Case& c : cases) {
    std::string remote;
    EXPECT_EQ(Lookup(c.local, &remote), c.result) << c.local;
    EXPECT_EQ(remote, c.remote) << c.local;
  }
}

TEST_F(ConnectionTableTest, ShortBufferAsksForTheNeededLength) {
  const std::string remote = "ipp://127.0.0.1:8631/printers/q1";
  Write("[connections]\nLPT1: = " + remote + "\n");
  // The needed length counts the NUL: 32 characters of name make 33.
  const DWORD needed = static_cast<DWORD>(remote.size() + 1);

  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  DWORD length = needed - 1;
  EXPECT_EQ(WNetGetConnectionA("LPT1:", buffer, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, needed);
  EXPECT_EQ(buffer[0], 'x');

  // A null buffer of length 0 is a plain size query, not a bad argument.
  length = 0;
  EXPECT_EQ(WNetGetConnectionA("LPT1:", nullptr, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, needed);

  // Exactly the needed length must do; one less was refused above.
  length = needed;
  EXPECT_EQ(WNetGetConnectionA("LPT1:", buffer, &length), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer), remote);
}

TEST_F(ConnectionTableTest, NoTableMeansNoConnection) {
  std::string remote;
  unsetenv("PRNFWD_CONNECTIONS");
  EXPECT_EQ(Lookup("LPT1:", &remote), ERROR_NOT_CONNECTED);
  // An empty variable and a file that cannot be opened count the same as no variable at all.
  setenv("PRNFWD_CONNECTIONS", "", 1);
  EXPECT_EQ(Lookup("LPT1:", &remote), ERROR_NOT_CONNECTED);
  setenv("PRNFWD_CONNECTIONS", "/nonexistent/prnfwd/connections.ini", 1);
  EXPECT_EQ(Lookup("LPT1:", &remote), ERROR_NOT_CONNECTED);

  // The variable still names a missing file here, so the argument check must come before the table
  // is consulted.
  DWORD length = 10;
  char buffer[10];
  EXPECT_EQ(WNetGetConnectionA(nullptr, buffer, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WNetGetConnectionA("LPT1:", buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(ConnectionTableTest, OverlongLinesAndValuesAreSkipped) {
  // The prefix has 11 characters, so this value is 11 over kMaxRemoteName. It must be dropped, not
  // cut to a different address.
  const std::string longValue = "ipp://host/" + std::string(kMaxRemoteName, 'x');
  // Both this line and the short one after it define LPT2:. As the first entry wins, accepting the
  // long one would hide the short one.
  const std::string hugeLine = "LPT2: = ipp://host/" + std::string(10000, 'y');
  Write("[connections]\nLPT1: = " + longValue + "\n" + hugeLine + "\nLPT2: = ipp://after/huge\n");
  std::string remote;
  EXPECT_EQ(Lookup("LPT1:", &remote), ERROR_NOT_CONNECTED);
  // The tail of the overlong line is not read as a line of its own.
  EXPECT_EQ(Lookup("LPT2:", &remote), ERROR_SUCCESS);
  EXPECT_EQ(remote, "ipp://after/huge");
}

}  // namespace
}  // namespace winapi::internal
