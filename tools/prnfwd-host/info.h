// `prnfwd-host info`.
#pragma once

namespace prnfwd::host {

void InfoHelp();
// Runs `info` with the arguments after the command name; returns the exit code.
int RunInfo(int argc, char** argv);

}  // namespace prnfwd::host
