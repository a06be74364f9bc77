// `prnfwd-host replay SCRIPT`: plays a line-based script of host packets,
// polls and engine refusals against the driver and checks every packet and
// credit the driver produces. See ReplayHelp() for the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prnfwd::host {

void ReplayHelp();
// Runs `replay` with the arguments after the command name; returns the exit
// code (0 all expectations met, 1 a mismatch, 2 a usage or script error).
int RunReplay(int argc, char** argv);

// A parsed script line (exposed for the parser's own checks).
struct ReplayStep {
  int line = 0;
  std::string text;                // the line as written, for messages
  std::vector<std::string> words;  // the line split at blanks, comment removed
};
// Splits `source` into steps and checks every line's form; false with *error
// ("FILE:LINE: why") on the first bad line.
bool ParseReplayScript(const std::string& source, const std::string& name, std::vector<ReplayStep>* steps,
                       std::string* error);

}  // namespace prnfwd::host
