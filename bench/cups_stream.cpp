// prnfwd_cups_stream: streams a file straight to a CUPS queue with libcups, in
// blocks of a given size, as one raw job: Create-Job, then Send-Document whose
// data is written block by block, then the response. It is what spooler mode
// does for a job with nothing in between, so bench/run times the driver's
// print against it.
//
//   prnfwd_cups_stream QUEUE BLOCK FILE
//
// The scheduler is the one the usual CUPS settings name (CUPS_SERVER). Exit
// status 0 when the scheduler took the job; stdout then gets one line, the job
// id and the seconds from Create-Job to the scheduler's answer to the
// document, the same stretch prnfwd-host reports as a job's seconds.
#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "prnfwd_cups_stream: %s: %s\n", what, detail);
  return 1;
}

// Reads up to `size` bytes, fewer only at the end of the file.
ssize_t ReadBlock(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: prnfwd_cups_stream QUEUE BLOCK FILE\n");
    return 2;
  }
  const char* queue = argv[1];
  char* end = nullptr;
  const unsigned long block = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || block == 0 || block > 16 * 1024 * 1024) {
    return Fail("bad block size", argv[2]);
  }
  const int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(argv[3], std::strerror(errno));
  std::unique_ptr<char[]> buffer(new char[block]);

  const auto start = std::chrono::steady_clock::now();
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue, "prnfwd_cups_stream", 0, nullptr);
  if (job == 0) return Fail("Create-Job", cupsLastErrorString());
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue, job, argv[3], CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue, job, 0);
    return Fail("Send-Document", cupsLastErrorString());
  }
  for (;;) {
    const ssize_t n = ReadBlock(fd, buffer.get(), block);
    if (n < 0) {
      const int readError = errno;
      cupsFinishDocument(CUPS_HTTP_DEFAULT, queue);
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue, job, 0);
      return Fail(argv[3], std::strerror(readError));
    }
    if (n == 0) break;
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buffer.get(), static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE) {
      cupsFinishDocument(CUPS_HTTP_DEFAULT, queue);
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue, job, 0);
      return Fail("writing the document", cupsLastErrorString());
    }
  }
  close(fd);
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, queue) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return Fail("the scheduler refused the job", cupsLastErrorString());
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%d %.6f\n", job, seconds.count());
  return 0;
}
