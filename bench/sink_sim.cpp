// The sink on the simulated platform: a simulated device that counts what it
// takes and keeps none of it, with the call log off.
#include "bench_session.h"
#include "bench_shared.h"
#include "sim/sim.h"

namespace prnfwd::bench {

void PrepareSink() {
  // A session of the other build may be alive and using the world.
  if (bench_shared::LiveSessions() > 0) return;
  sim::Reset();
  sim::SetCallLogging(false);
  for (const char* port : {"LPT1:", "LPT2:"}) {
    sim::AddDevice(port);
    sim::SetDeviceKeepsData(port, false);
  }
}

uint64_t SinkBytes() { return sim::DeviceBytes("LPT1:"); }

const char* SinkName() { return "simulated device, call log off, data counted not kept"; }

}  // namespace prnfwd::bench
