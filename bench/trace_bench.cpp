// A trace point that is off, beside no trace point: the same trivial loop body
// with and without the point. Off in three ways: the facility not registered,
// registered with no trace session, and a session that asks for a lower level
// than the point's (the last test of the four).
#include <benchmark/benchmark.h>

#include "bench_session.h"
#include "sim/sim.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"

namespace prnfwd::bench {
namespace {

using trace::ProtocolMsg;

enum class Off { kUnregistered, kNoSession, kLevelBelow };

void NoTracePoint(benchmark::State& state) {
  uint32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++value);
}

void DisabledTracePoint(benchmark::State& state, Off off) {
  Session session(1024, false);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  if (off == Off::kUnregistered) trace::TraceUnregister();
  if (off == Off::kLevelBelow) sim::EnableTrace(trace::kInfo, 9);
  if (trace::TraceEnabled(trace::kInfo, 11)) state.SkipWithError("the trace point is on");

  uint32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++value);
    PRNFWD_TRACE(kInfo, 11, ProtocolMsg::kWireDispatch, "CpmWireDataReceive", value, 0u);
  }
  if (off == Off::kLevelBelow) sim::DisableTrace();
}

BENCHMARK(NoTracePoint);
BENCHMARK_CAPTURE(DisabledTracePoint, unregistered, Off::kUnregistered);
BENCHMARK_CAPTURE(DisabledTracePoint, no_session, Off::kNoSession);
BENCHMARK_CAPTURE(DisabledTracePoint, level_below, Off::kLevelBelow);

}  // namespace
}  // namespace prnfwd::bench
