// An enabled trace point on the Linux backend: the event is formatted into one
// line and written to the trace output with one write(2). The output is
// /dev/null, so the figure is the facility's and the system call's, not a
// disk's.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_session.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"

namespace prnfwd::bench {
namespace {

using trace::ProtocolMsg;

void NoTracePoint(benchmark::State& state) {
  uint32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++value);
}

void EnabledTracePoint(benchmark::State& state) {
  // The Linux backend enables the classic provider at registration (the open)
  // from this variable.
  setenv("PRNFWD_TRACE", "flags=0x2,level=11,file=/dev/null", 1);
  Session session(1024, false);
  unsetenv("PRNFWD_TRACE");
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  if (!trace::TraceEnabled(trace::kInfo, 11)) {
    state.SkipWithError("the trace point is off");
    return;
  }
  uint32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++value);
    PRNFWD_TRACE(kInfo, 11, ProtocolMsg::kWireDispatch, "CpmWireDataReceive", value, 0u);
  }
}

BENCHMARK(NoTracePoint);
BENCHMARK(EnabledTracePoint);

}  // namespace
}  // namespace prnfwd::bench
