// The sink on the simulated platform: a simulated device that counts what it
// takes and keeps none of it, with the call log off.
#include "bench_session.h"
#include "sim/sim.h"

namespace prnfwd::bench {

void PrepareSink() {
  sim::Reset();
  sim::SetCallLogging(false);
  sim::AddDevice("LPT1:");
  sim::SetDeviceKeepsData("LPT1:", false);
}

uint64_t SinkBytes() { return sim::DeviceBytes("LPT1:"); }

const char* SinkName() { return "simulated device, call log off, data counted not kept"; }

}  // namespace prnfwd::bench
