// Runs prnfwd-host as a child process with extra environment (an empty value
// removes the variable), captures its output and kills it if it outlives a
// deadline, so that a hang shows up as a failed test rather than a stuck run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Forks the tool with its output on two pipes, drains both together until each reaches end of
// file, then reaps the child. Draining comes before the wait because a child blocked on a full
// pipe would never exit. One start time serves both phases, so the deadline covers the whole run.
struct ToolRun {
  int exitCode = -1;   // -1 when killed by a signal
  bool timedOut = false;
  double seconds = 0;
  std::string out;
  std::string err;
};

inline ToolRun RunTool(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       double timeoutSeconds = 60, const std::string& stdinFile = "") {
  ToolRun run;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    // Opened in the child, so a FIFO without a writer blocks only the child and the deadline still
    // applies.
    int in = open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
    if (in >= 0) dup2(in, 0);
    for (const auto& [name, value] : env) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does no PATH search, so args[0] must be a usable path; if it fails, the caller sees
    // exit code 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's write ends must go, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > timeoutSeconds) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Waking at least every 100 ms keeps the deadline checked while the child is silent.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe stays out of later rounds.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  for (;;) {
    // A child can close its outputs and keep running, so this polls until the deadline; once
    // killed, a blocking wait is enough.
    const pid_t done = waitpid(pid, &status, run.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > timeoutSeconds) {
      run.timedOut = true;
      kill(pid, SIGKILL);
    } else {
      usleep(10000);
    }
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace e2e
