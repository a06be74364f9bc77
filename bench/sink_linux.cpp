// The sink on the Linux backend: the ports' device file is /dev/null, so
// every write is one write(2) that the kernel takes whole.
#include <cstdlib>

#include "bench_session.h"

namespace prnfwd::bench {

void PrepareSink() {
  setenv("PRNFWD_DEVICE_LPT1", "/dev/null", 1);
  setenv("PRNFWD_DEVICE_LPT2", "/dev/null", 1);
}

uint64_t SinkBytes() { return kSinkBytesUnknown; }

const char* SinkName() { return "/dev/null through write(2)"; }

}  // namespace prnfwd::bench
