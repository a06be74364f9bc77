// libFuzzer target: one packet into CpmWireDataReceive on an opened driver
// with contexts open (see tests/reliability/support/program.h). Any broken
// invariant aborts with the step that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string failure = prnfwd::reliability::RunSinglePacketProgram(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "prnfwd: invariant broken at %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
