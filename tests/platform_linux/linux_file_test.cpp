/*
 * Drives the Win32-style calls CreateFileA, WriteFile and CloseHandle against real files, pipes
 * and a pseudo-terminal. A test usually makes a device in a fresh temporary folder, points a
 * port's environment variable at it, opens the port by name, and then checks the count reported
 * and the bytes that arrived. Failures are told apart by the last error, which is set to
 * ERROR_SUCCESS just before the call so that an older code cannot pass for a new one. The
 * variables belong to the whole process, so teardown has to unset them before another test runs.
 */
#include "linux/linux_handle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/winapi.h"

namespace {

using namespace winapi;

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Share mode, security, flags and template stay zero or null because RefusesUnsupportedOpens
// expects other values to be turned down.
HANDLE OpenPort(const char* name, DWORD access = kReadWrite) {
  return CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A temporary folder and the PRNFWD_DEVICE_* variables pointing into it.
class LinuxFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be made in the root directory.
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/prnfwd-file-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy, and the
    // range copied from the string leaves the terminator out.
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
  }

  void TearDown() override {
    for (const std::string& variable : variables_) unsetenv(variable.c_str());
    // The files go first because rmdir removes only an empty folder.
    for (const std::string& path : created_) unlink(path.c_str());
    rmdir(dir_.c_str());
  }

  std::string PathOf(const std::string& leaf) { return dir_ + "/" + leaf; }

  // Points port `port` ("LPT1", "COM2", ...) at `leaf` in the folder.
  std::string MapPort(const std::string& port, const std::string& leaf) {
    // Takes the port without a colon: "LPT1" and "lp" set PRNFWD_DEVICE_LPT1 to the path of lp in
    // the folder. The file need not exist, which the missing-device test relies on.
    const std::string variable = "PRNFWD_DEVICE_" + port;
    const std::string path = PathOf(leaf);
    setenv(variable.c_str(), path.c_str(), 1);
    variables_.push_back(variable);
    return path;
  }

  std::string MakeFile(const std::string& leaf, const std::string& contents = "") {
    const std::string path = PathOf(leaf);
    // The temporary stream is closed at the end of this statement, so the contents are in the file
    // before a port opens it.
    std::ofstream(path, std::ios::binary) << contents;
    created_.push_back(path);
    return path;
  }

  std::string MakeFifo(const std::string& leaf) {
    const std::string path = PathOf(leaf);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    created_.push_back(path);
    return path;
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  // TearDown undoes just what these two lists hold. A test that calls setenv itself must add the
  // name here, as the terminal test does.
  std::vector<std::string> variables_;
  std::vector<std::string> created_;
};

TEST_F(LinuxFileTest, WritesReachTheDevice) {
  const std::string device = MakeFile("lp");
  MapPort("LPT1", "lp");

  HANDLE port = OpenPort("LPT1:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  ASSERT_NE(port, nullptr);
  const int fd = static_cast<internal::FileHandle*>(port)->fd;
  // Without this flag a program started by the process would inherit the descriptor and could keep
  // the device open after CloseHandle.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  DWORD written = 99;
  EXPECT_TRUE(WriteFile(port, "hello ", 6, &written, nullptr));
  EXPECT_EQ(written, 6u);
  EXPECT_TRUE(WriteFile(port, "world", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  // 99 is not a possible count for an empty write, so the zero below must come from the call. A
  // null buffer is accepted when the length is zero.
  written = 99;
  EXPECT_TRUE(WriteFile(port, nullptr, 0, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(CloseHandle(port));

  EXPECT_EQ(Contents(device), "hello world");
}

TEST_F(LinuxFileTest, PortNamesSelectTheirDevice) {
  const std::string lpt = MakeFile("lpt");
  const std::string com = MakeFile("com");
  MapPort("LPT4", "lpt");
  MapPort("COM3", "com");
  struct Case {
    const char* name;
    const std::string* device;
  };
  const Case cases[] = {{"LPT4:", &lpt}, {"lpt4:", &lpt}, {"LPT4", &lpt}, {"COM3", &com}, {"com3:", &com}};
  for (const Case& c : cases) {
    HANDLE port = OpenPort(c.name);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << c.name;
    DWORD written = 0;
    // Writes only the first letter of the name, which leaves a trace of each spelling in the
    // device it reached.
    EXPECT_TRUE(WriteFile(port, c.name, 1, &written, nullptr)) << c.name;
    EXPECT_TRUE(CloseHandle(port)) << c.name;
  }
  // Three opens leave three letters, so each new open carries on at the end of the file. Starting
  // at offset 0 would leave a single letter.
  EXPECT_EQ(Contents(lpt), "LlL");
  EXPECT_EQ(Contents(com), "Cc");

  // Past the four ports of a kind, or with more after the number, a name is a
  // path like any other.
  for (const char* name : {"LPT5:", "COM0", "COM3::", "LPT4x"}) {
    SetLastError(ERROR_SUCCESS);
    // These names are looked up relative to the working directory, so the result also depends on
    // no such files being there.
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
  }
}

TEST_F(LinuxFileTest, MissingDeviceIsNotFoundAndNotCreated) {
  const std::string device = MapPort("COM2", "absent");
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(OpenPort("COM2"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  struct stat st;
  // The failed open must not have created the file as a side effect.
  EXPECT_NE(stat(device.c_str(), &st), 0);
}

TEST_F(LinuxFileTest, SecondOpenerIsRefusedUntilTheFirstCloses) {
  const std::string device = MakeFile("lp");
  MapPort("LPT1", "lp");

  HANDLE first = OpenPort("LPT1:");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // The same device through its port name, its path, or for writing only.
  for (const char* name : {"LPT1:", device.c_str()}) {
    // The refusal follows the device and not the name used, and asking for less access does not
    // get round it.
    for (DWORD access : {kReadWrite, GENERIC_WRITE}) {
      SetLastError(ERROR_SUCCESS);
      EXPECT_EQ(OpenPort(name, access), INVALID_HANDLE_VALUE) << name;
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << name;
    }
  }
  DWORD written = 0;
  // The refused opens must leave the first handle working.
  EXPECT_TRUE(WriteFile(first, "A", 1, &written, nullptr));
  EXPECT_TRUE(CloseHandle(first));

  HANDLE second = OpenPort("LPT1:");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(second, "B", 1, &written, nullptr));
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(Contents(device), "AB");
}

TEST_F(LinuxFileTest, RefusesUnsupportedOpens) {
  const std::string device = MakeFile("lp", "keep");
  MapPort("LPT1", "lp");
  // These two only supply addresses that are not null; their contents do not matter.
  int security = 0;
  int templateFile = 0;
  constexpr DWORD kFileShareRead = 1;
  constexpr DWORD kCreateAlways = 2;
  constexpr DWORD kOpenAlways = 4;
  constexpr DWORD kFileAttributeNormal = 0x80;
  struct Case {
    const char* what;
    DWORD access;
    DWORD share;
    void* security;
    DWORD disposition;
    DWORD flags;
    HANDLE templateFile;
  };
  const Case cases[] = {
      {"no access", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr},
      {"other access bits", kReadWrite | 0x1, 0, nullptr, OPEN_EXISTING, 0, nullptr},
      {"shared", kReadWrite, kFileShareRead, nullptr, OPEN_EXISTING, 0, nullptr},
      {"security attributes", kReadWrite, 0, &security, OPEN_EXISTING, 0, nullptr},
      {"create always", kReadWrite, 0, nullptr, kCreateAlways, 0, nullptr},
      {"open always", kReadWrite, 0, nullptr, kOpenAlways, 0, nullptr},
      {"attributes", kReadWrite, 0, nullptr, OPEN_EXISTING, kFileAttributeNormal, nullptr},
      {"template", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, &templateFile},
  };
  // Each case differs from an accepted open in a single argument, so the refusal can be put down
  // to that argument.
  for (const Case& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateFileA("LPT1:", c.access, c.share, c.security, c.disposition, c.flags, c.templateFile),
              INVALID_HANDLE_VALUE)
        << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  // A refused open, create always included, must not have emptied the file.
  EXPECT_EQ(Contents(device), "keep");

  // A folder is no device, also when only read access is asked for.
  for (DWORD access : {kReadWrite, GENERIC_READ}) {
    // Linux refuses to open a folder for writing but allows it for reading, so the read-only case
    // needs a check of its own in the code under test.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenPort(dir_.c_str(), access), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST_F(LinuxFileTest, RefusesWhatIsNotAnOpenFileHandle) {
  int notAHandle = 0;
  // A valid header of another kind: the kind must be checked too, since a printer handle is no
  // file.
  internal::HandleHeader printer{internal::HandleKind::kPrinter};
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, static_cast<HANDLE>(&notAHandle),
                        static_cast<HANDLE>(&printer)}) {
    DWORD written = 99;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(WriteFile(handle, "x", 1, &written, nullptr));
    // The count is cleared on failure as well, so a caller never sees a stale 99.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    // Two of these handles point at objects on the stack, so CloseHandle has to refuse them before
    // it frees anything.
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }

  MakeFile("lp");
  MapPort("LPT1", "lp");
  HANDLE port = OpenPort("LPT1:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  int overlapped = 0;
  DWORD written = 0;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteFile(port, "x", 1, &written, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_SUCCESS);
  // With no overlapped structure the count is the only way to report a short write, so a null
  // count pointer is refused.
  EXPECT_FALSE(WriteFile(port, "x", 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(port));
}

// A full pipe takes part of a write, then nothing: both are short counts, and
// the bytes that were taken are the first ones offered.
TEST_F(LinuxFileTest, FullPipeGivesShortCounts) {
  const std::string fifo = MakeFifo("fifo");
  MapPort("LPT2", "fifo");
  // Linux opens a pipe for reading and writing at once without waiting for another end, so the
  // pipe can be filled here with no reader.
  HANDLE port = OpenPort("LPT2:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);

  // One mebibyte is well above the usual 64 KiB capacity of a Linux pipe, so the write cannot fit
  // whole.
  std::vector<char> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  const DWORD taken = written;

  written = 99;
  // Success with a count of zero means "try again later"; a caller must look at the count and not
  // only at the result.
  EXPECT_TRUE(WriteFile(port, data.data() + taken, static_cast<DWORD>(data.size() - taken), &written, nullptr));
  EXPECT_EQ(written, 0u);

  // The port stays open during the reading, because a pipe drops its waiting data once its last
  // descriptor is closed.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::vector<char> got(taken);
  std::size_t have = 0;
  // One read may return less than was asked for. End of data or an error fails the assertion, so
  // the loop cannot spin.
  while (have < got.size()) {
    const ssize_t n = read(reader, got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  close(reader);
  EXPECT_TRUE(CloseHandle(port));
}

// A pipe whose reader has gone is an error for the writer, not a signal that
// ends the process.
TEST_F(LinuxFileTest, PipeWithoutReaderIsABrokenPipe) {
  const std::string fifo = MakeFifo("fifo");
  MapPort("LPT2", "fifo");

  SetLastError(ERROR_SUCCESS);
  // Write access only: opened for reading too, the port would itself count as a reader and the
  // pipe would never be without one.
  EXPECT_EQ(OpenPort("LPT2:", GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // The reader must exist before the port is opened, as the refused open above shows.
  ASSERT_GE(reader, 0);
  HANDLE port = OpenPort("LPT2:", GENERIC_WRITE);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  close(reader);

  DWORD written = 99;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteFile(port, "x", 1, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  sigset_t pending;
  sigpending(&pending);
  // A blocked SIGPIPE left pending would strike later, when the signal is unblocked, so none may
  // remain.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(LinuxFileTest, TerminalIsHeldExclusivelyWhileOpen) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  // The terminal's other side can be opened only after it has been granted and unlocked.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const char* slavePath = ptsname(master);
  ASSERT_NE(slavePath, nullptr);
  setenv("PRNFWD_DEVICE_COM1", slavePath, 1);
  variables_.push_back("PRNFWD_DEVICE_COM1");
  // Our own descriptor of the terminal, opened first, to watch its state.
  const int watcher = open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(watcher, 0);

  // This open makes the terminal exclusive. Further opens by an ordinary user then fail, so the
  // watcher had to be there first.
  HANDLE port = OpenPort("COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  int exclusive = 0;
  ASSERT_EQ(ioctl(watcher, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(OpenPort("COM1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  DWORD written = 0;
  EXPECT_TRUE(WriteFile(port, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  pollfd pfd{master, POLLIN, 0};
  // Waits at most five seconds, so lost data fails the test and does not hang it in read.
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  char got[8] = {};
  EXPECT_EQ(read(master, got, sizeof(got)), 3);
  // The buffer was zeroed and is longer than the data, so the three bytes read are already
  // terminated.
  EXPECT_STREQ(got, "abc");

  EXPECT_TRUE(CloseHandle(port));
  ASSERT_EQ(ioctl(watcher, TIOCGEXCL, &exclusive), 0);
  // The watcher keeps the terminal alive, so the exclusive mark would not vanish by itself:
  // closing the port has to clear it.
  EXPECT_EQ(exclusive, 0);
  close(watcher);
  close(master);
}

}  // namespace
