// The Linux trace output: the PRNFWD_TRACE settings, the text of one line, and
// events from trace points through to the trace file.
#include "linux/linux_trace.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "trace/trace.h"
#include "trace/trace_messages.h"

namespace {

using winapi::internal::FormatTraceLine;
using winapi::internal::kTraceLineMax;
using winapi::internal::ParseTraceSettings;
using winapi::internal::TraceLine;
using winapi::internal::TraceLineValue;
using winapi::internal::TraceSettings;

// --- Settings -----------------------------------------------------------------

TEST(LinuxTraceSettings, Parse) {
  // A row holds the text and the settings it must give. Text that sets nothing leaves flags 0x1,
  // level 9 and an empty file name, so a row whose value is refused expects those same defaults.
  struct Case {
    const char* text;
    winapi::ULONG flags;
    int level;
    const char* file;
    bool unknownKey, badValue;
  };
  // Numbers are read as decimal or as hex with 0x: 0xB and 11 give the same flags, 12 and 0x0C the
  // same level. The ceilings are 0xFFFFFFFF for flags and 255 for level, so 4294967296 and 256 are
  // one past them and set badValue. Keys are matched by case, which makes "Level" an unknown key
  // and not a bad value.
  const Case cases[] = {
      {"", 0x1, 9, "", false, false},
      {"flags=0xB,level=12,file=/tmp/prnfwd.log", 0xB, 12, "/tmp/prnfwd.log", false, false},
      {"flags=11,level=0x0C", 11, 12, "", false, false},
      {"file=-", 0x1, 9, "", false, false},
      {",,level=10,", 0x1, 10, "", false, false},
      {"flags=0xFFFFFFFF,level=255", 0xFFFFFFFFu, 255, "", false, false},
      {"colour=red,level=11", 0x1, 11, "", true, false},
      {"level=256", 0x1, 9, "", false, true},
      {"flags=4294967296", 0x1, 9, "", false, true},
      {"flags=0x", 0x1, 9, "", false, true},
      {"flags=0xZZ,level=-1", 0x1, 9, "", false, true},
      {"level", 0x1, 9, "", false, true},
      {"file=", 0x1, 9, "", false, true},
      {"Level=12", 0x1, 9, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh object for each row, so that unknownKey or badValue set by one row cannot show up in
    // the next.
    TraceSettings s;
    ParseTraceSettings(c.text, s);
    EXPECT_EQ(s.flags, c.flags);
    EXPECT_EQ(s.level, c.level);
    EXPECT_STREQ(s.file, c.file);
    EXPECT_EQ(s.unknownKey, c.unknownKey);
    EXPECT_EQ(s.badValue, c.badValue);
  }
}

// --- The text of one line -------------------------------------------------------

// Values built in exact-size heap blocks, so that AddressSanitizer sees any
// read past a value's length.
class Values {
 public:
  // The closing NUL counts as part of the value: Str("Op") makes one of 3 bytes.
  Values& Str(const char* s) { return Bytes(s, std::strlen(s) + 1); }
  Values& U32(uint32_t v) { return Bytes(&v, sizeof v); }
  Values& Bytes(const void* p, std::size_t n) {
    // An empty value still gets a block of one byte, so it has a real address while its recorded
    // length stays 0. The array deleter is needed because a shared_ptr to a plain uint8_t would
    // release the array with the wrong form of delete.
    blocks_.emplace_back(new uint8_t[n == 0 ? 1 : n], std::default_delete<uint8_t[]>());
    std::memcpy(blocks_.back().get(), p, n);
    list_.push_back({blocks_.back().get(), n});
    return *this;
  }
  const TraceLineValue* data() const { return list_.data(); }
  std::size_t size() const { return list_.size(); }

 private:
  // Shared ownership lets a Values be copied into a table row: the copied list_ holds the same
  // addresses, and the copied pointers keep those blocks alive after the temporary is gone.
  std::vector<std::shared_ptr<uint8_t>> blocks_;
  std::vector<TraceLineValue> list_;
};

// The bytes all differ, so a swapped byte or group would show in the printed GUID.
constexpr winapi::GUID kSomeGuid = {0x0a0b0c0d, 0x1122, 0x3344, {0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc}};

// Builds a line with a fixed time and number 42. The line holds the address of the values and not
// a copy, so a Values that is not empty must live until the line has been formatted.
TraceLine Line(const char* group, const char* format, const Values& values) {
  TraceLine line{};
  line.year = 2026;
  // One-digit parts make the expected prefix prove the zero padding: month 3 prints as 03 and 123
  // microseconds as 000123.
  line.month = 3;
  line.day = 7;
  line.hour = 8;
  line.minute = 5;
  line.second = 9;
  line.microseconds = 123;
  line.group = group;
  line.guid = kSomeGuid;
  line.hasNumber = true;
  line.number = 42;
  line.format = format;
  line.values = values.data();
  line.valueCount = values.size();
  return line;
}

// The string is built from the returned length, so the result does not depend on a closing NUL in
// the buffer.
std::string Format(const TraceLine& line) {
  char out[kTraceLineMax];
  const std::size_t n = FormatTraceLine(line, out, sizeof out);
  return std::string(out, n);
}

TEST(LinuxTraceLine, PrefixAndFilledFormat) {
  Values v;
  v.Str("CpmWireDataReceive").U32(0x40).U32(9);
  EXPECT_EQ(Format(Line("protocol", "%s: command 0x%x, length %u", v)),
            "2026-03-07 08:05:09.000123 protocol 42 CpmWireDataReceive: command 0x40, length 9\n");
}

// Whatever the values, the formatter reads none past its length, prints one
// line, and shows what it could not match.
TEST(LinuxTraceLine, MismatchedValues) {
  const uint8_t noNul[] = {'L', 'P', 'T'};
  // Two bytes are too few for %u, so they are shown as hex in memory order: 7 becomes 0700 on a
  // little-endian machine.
  const uint16_t shortNumber = 7;
  const uint8_t controls[] = {'a', '\n', 'b', 0x1B, '[', '2', 'J', 0};
  // Three bytes of "Op" with its NUL, seven numbers of four bytes and two bytes of "x" with its
  // NUL: 33 bytes that nine conversions use up exactly.
  const uint8_t packedOk[] = {'O', 'p', 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,
                              5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 'x', 0};
  // After "Op" and its NUL three bytes remain where the first %u needs four, so the split is given
  // up and the whole value is shown as hex.
  const uint8_t packedShort[] = {'O', 'p', 0, 1, 0, 0};
  struct Case {
    const char* name;
    const char* format;
    Values values;
    const char* text;  // the line after "<time> g 42 "
  };
  std::vector<Case> cases;
  cases.push_back({"%s without NUL", "%s: port %s", Values().Str("LptOpen").Bytes(noNul, sizeof noNul),
                   "LptOpen: port LPT"});
  cases.push_back({"%u of 2 bytes", "%s: %u", Values().Str("Op").Bytes(&shortNumber, sizeof shortNumber),
                   "Op: <hex 0700>"});
  // The five bytes of "COM1" cannot be a %u. The value is then shown by its own shape, as quoted
  // text, and not as hex.
  cases.push_back({"%u given a string", "%s: %u", Values().Str("Op").Str("COM1"), "Op: \"COM1\""});
  cases.push_back({"%x given 4 zero bytes", "x=%x d=%d", Values().U32(0).U32(0xFFFFFFFFu), "x=0 d=-1"});
  cases.push_back({"too few values", "%s: %u and %s", Values().Str("Op"), "Op: <missing> and <missing>"});
  // Values left over after the format follow it in brackets, each shown by its own shape.
  cases.push_back({"too many values", "%s", Values().Str("Op").U32(5).Str("z"), "Op [extra 5 \"z\"]"});
  cases.push_back({"control characters", "%s", Values().Bytes(controls, sizeof controls), "a\\x0ab\\x1b[2J"});
  cases.push_back({"literal percent and unknown conversion", "100%% %q %", Values(), "100% %q %"});
  // A single value for nine conversions is taken as packed. The row with too few values also has a
  // single value, but its three conversions give <missing> instead.
  cases.push_back({"packed values split by the format", "%s %u %u %u %u %u %u %u %s",
                   Values().Bytes(packedOk, sizeof packedOk), "Op 1 2 3 4 5 6 7 x"});
  cases.push_back({"packed values that do not split", "%s %u %u %u %u %u %u %u %s",
                   Values().Bytes(packedShort, sizeof packedShort), "packed <hex 4f7000010000>"});
  // An empty value prints as nothing for %s but as <empty> for %u, where a blank would hide that
  // the number is absent.
  cases.push_back({"empty value", "%s:%u.", Values().Bytes("", 0).Bytes("", 0), ":<empty>."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(Line("g", c.format, c.values)), std::string("2026-03-07 08:05:09.000123 g 42 ") + c.text + "\n");
  }
}

TEST(LinuxTraceLine, UnknownMessagesShowTheirValues) {
  Values v;
  // With no format each value is shown by its shape: text with its NUL in quotes, four bytes as a
  // decimal number, other bytes as hex.
  v.Str("DriverOpen").U32(1046).Bytes("\x01\x02", 2);
  EXPECT_EQ(Format(Line("driver", nullptr, v)),
            "2026-03-07 08:05:09.000123 driver 42 \"DriverOpen\" 1046 <hex 0102>\n");
  EXPECT_EQ(Format(Line(nullptr, nullptr, v)),
            "2026-03-07 08:05:09.000123 {0a0b0c0d-1122-3344-5566-778899aabbcc} 42 \"DriverOpen\" 1046 <hex 0102>\n");

  TraceLine noNumber = Line("port", nullptr, Values());
  // The number field still holds 42 here; hasNumber alone decides that a dash is printed.
  noNumber.hasNumber = false;
  EXPECT_EQ(Format(noNumber), "2026-03-07 08:05:09.000123 port -\n");
}

TEST(LinuxTraceLine, LongLinesAreCut) {
  // Must be longer than kTraceLineMax, or the first capacity below would print the line uncut.
  const std::string big(70000, 'A');
  Values v;
  v.Str(big.c_str());
  for (std::size_t capacity : {kTraceLineMax, std::size_t{64}, std::size_t{8}}) {
    SCOPED_TRACE(capacity);
    // The buffer has exactly the given capacity on the heap, so AddressSanitizer sees a write past
    // its end.
    std::vector<char> out(capacity);
    const std::size_t n = FormatTraceLine(Line("port", "%s", v), out.data(), out.size());
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, capacity);
    const std::string text(out.data(), n);
    EXPECT_EQ(text.substr(n - 4), "...\n");
    // The first newline found is the last character, so the cut line holds no other.
    EXPECT_EQ(text.find('\n'), n - 1);
  }
  // One byte less than the smallest capacity above: 8 still gives a cut line, 7 gives none and
  // returns 0.
  char tiny[7];
  EXPECT_EQ(FormatTraceLine(Line("port", "%s", v), tiny, sizeof tiny), 0u);
}

// --- From trace points to the trace file ----------------------------------------

namespace trace = prnfwd::trace;

// Gives each test a directory of its own and a trace file path in it. Tests set the output up
// through Register, send events, unregister, and read the file back with Lines.
class LinuxTraceOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/prnfwd-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/trace.log";
    // Registration works once per load; the reset lets each test register again.
    trace::ResetTraceStateForTesting();
  }
  // Unregistering comes first, while the trace state still knows what to close. The file goes
  // before the directory because rmdir removes only an empty one, so a test that puts other files
  // there must remove them itself.
  void TearDown() override {
    trace::TraceUnregister();
    trace::ResetTraceStateForTesting();
    unsetenv("PRNFWD_TRACE");
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The variable has to be set before TraceRegister, which decides from it what is enabled and
  // where lines go.
  void Register(const std::string& settings) {
    setenv("PRNFWD_TRACE", settings.c_str(), 1);
    trace::TraceRegister();
  }

  // The newlines are dropped by getline, so expected texts end without one. A file that cannot be
  // opened gives an empty list.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The descriptor this process holds on the trace file, or -1.
  int TraceFileDescriptor() const {
    for (int fd = 0; fd < 1024; ++fd) {
      char link[64];
      char target[4096];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      // readlink adds no NUL, so one byte is kept back for it. On a number that is not open it
      // returns -1 and the loop moves on.
      const ssize_t n = readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (path_ == target) return fd;
    }
    return -1;
  }

  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LinuxTraceOutput, EnabledPointsReachTheFile) {
  {
    std::ofstream earlier(path_);
    earlier << "earlier line\n";
  }
  // Flags 0x3 take in kError and kInfo but not kEntryExit, which is 0x8, so the last check below
  // fails by flag and the one before it by level.
  Register("flags=0x3,level=10,file=" + path_);
  ASSERT_TRUE(trace::TraceEnabled(trace::kInfo, 10));
  EXPECT_FALSE(trace::TraceEnabled(trace::kInfo, 11));
  EXPECT_FALSE(trace::TraceEnabled(trace::kEntryExit, 10));

  // The file is not handed on to programs this process starts.
  const int fd = TraceFileDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);

  // Of the three points, the one at level 11 is above the session's 10 and is dropped. Two new
  // lines join the earlier one, which must survive the opening.
  PRNFWD_TRACE(kInfo, 10, trace::PortMsg::kOpenPort, "LptOpen", "LPT1:");
  PRNFWD_TRACE(kInfo, 11, trace::PortMsg::kOpenPort, "LptOpen", "LPT2:");
  PRNFWD_TRACE(kError, 9, trace::PortMsg::kDocStarted, "LptWriteBlock", 1u, 77u);
  trace::TraceUnregister();

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(EndsWith(lines[1], " port 1 LptOpen: opening port LPT1:")) << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], " port 30 LptWriteBlock: document started 1, job 77")) << lines[2];
  // "YYYY-MM-DD HH:MM:SS.uuuuuu "
  ASSERT_GT(lines[1].size(), 27u);
  EXPECT_EQ(lines[1][4], '-');
  EXPECT_EQ(lines[1][19], '.');
  EXPECT_EQ(lines[1][26], ' ');

  // Unregistering closed the file; doing it again is harmless.
  EXPECT_EQ(TraceFileDescriptor(), -1);
  trace::TraceUnregister();
  EXPECT_FALSE(trace::TraceEnabled(trace::kError, 1));
}

TEST_F(LinuxTraceOutput, UnsetOrEmptyEnablesNothing) {
  // The cast gives both entries the type const char*; with a bare nullptr the list would have no
  // common type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    if (value == nullptr)
      unsetenv("PRNFWD_TRACE");
    else
      setenv("PRNFWD_TRACE", value, 1);
    trace::TraceRegister();
    // Registration itself still succeeds and leaves a control block. Tracing is off because the
    // block has no logger handle.
    ASSERT_NE(trace::g_traceControl.load(), nullptr);
    EXPECT_EQ(trace::g_traceControl.load()->loggerHandle.load(), 0u);
    EXPECT_FALSE(trace::TraceEnabled(trace::kError, 1));
    trace::TraceUnregister();
    trace::ResetTraceStateForTesting();
  }
}

// Standard error is shared with the rest of the process: ending the session
// leaves it open.
TEST_F(LinuxTraceOutput, StderrOutputIsNotClosed) {
  // The default flags 0x1 and level 9 apply, which is just enough for a kError point at level 9.
  Register("file=-");
  EXPECT_TRUE(trace::TraceEnabled(trace::kError, 9));
  trace::TraceUnregister();
  trace::TraceUnregister();
  // F_GETFD returns -1 on a closed descriptor, so any other result shows that it is still open.
  EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
  // A handle that no registration gave out is refused, and the refusal must not close anything
  // either.
  EXPECT_EQ(winapi::UnregisterTraceGuids(12345), winapi::ERROR_INVALID_PARAMETER);
  EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

// Each event is one write(2) on a file opened for appending, so lines from
// processes sharing the file never run into each other.
TEST_F(LinuxTraceOutput, LinesFromTwoProcessesStayWhole) {
  // Registering before the fork means that both children write through the descriptor they
  // inherit.
  Register("flags=0x2,level=9,file=" + path_);
  constexpr int kEvents = 300;
  // Long names make lines of over 900 bytes, so a line written in pieces would have many chances
  // to be broken by the other child.
  const std::string longName(900, 'n');
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kEvents; ++i)
        PRNFWD_TRACE(kInfo, 9, trace::PortMsg::kEnumRecord, longName.c_str(), static_cast<uint32_t>(c), "ports");
      // _exit leaves the child without running the fixture's TearDown, which would delete the file
      // while the other child is still writing.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    // Both children must have ended before the file is read, or lines could still be on their way.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u * kEvents);
  int perChild[2] = {0, 0};
  for (const std::string& line : lines) {
    // EndsWith looks only at the tail, so text put in front of a whole line would pass here; the
    // line count above guards against two events sharing one line.
    const bool zero = EndsWith(line, " port 106 " + longName + ": printer 0, ports ports");
    const bool one = EndsWith(line, " port 106 " + longName + ": printer 1, ports ports");
    ASSERT_TRUE(zero || one) << line;
    ++perChild[one ? 1 : 0];
  }
  EXPECT_EQ(perChild[0], kEvents);
  EXPECT_EQ(perChild[1], kEvents);
}

// Unknown keys are warned about once for the process; the rest of the settings
// still apply.
TEST_F(LinuxTraceOutput, UnknownKeysWarnOnce) {
  const std::string errPath = dir_ + "/stderr.txt";
  // Keeps a second descriptor on the real standard error, so that it can be put back after the
  // redirection.
  const int saved = dup(STDERR_FILENO);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  dup2(err, STDERR_FILENO);
  close(err);

  Register("colour=red,flags=0x8,level=12,file=" + path_);
  // Kept in a variable and checked only after standard error is back, so that no failed assertion
  // can leave the test while it is redirected.
  const bool entryExit = trace::TraceEnabled(trace::kEntryExit, 12);
  trace::TraceUnregister();
  // The reset allows a second registration but must not bring the warning back. For the same
  // reason no earlier test in the process may register with an unknown key, as that would use up
  // the one warning expected here.
  trace::ResetTraceStateForTesting();
  Register("shape=round,file=" + path_);
  trace::TraceUnregister();

  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_TRUE(entryExit);
  std::ifstream in(errPath);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(errPath.c_str());
  const std::string warnings = text.str();
  EXPECT_NE(warnings.find("unknown keys"), std::string::npos) << warnings;
  // The first and last occurrence are at the same place, so the text appears exactly once.
  EXPECT_EQ(warnings.find("unknown keys"), warnings.rfind("unknown keys")) << warnings;
}

}  // namespace
