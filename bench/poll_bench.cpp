// The poll entry while nothing waits, called as the engine calls it (through
// the procedure table), beside an empty function called the same way. With
// nothing waiting the pacing lets one call in nine make a pass, so most calls
// are skipped ones; the figure is the average over all of them.
#include <benchmark/benchmark.h>

#include "bench_session.h"

namespace prnfwd::bench {
namespace {

// Enough calls for the pacing to reach its longest back-off.
constexpr int kSettleCalls = 100;

[[gnu::noinline]] uint32_t EmptyPoll(uint8_t* /*instance*/, void* /*unused*/, uint16_t* /*sizeWord*/) {
  benchmark::ClobberMemory();
  return abi::kPollIdle;
}

// portOpen: one port open with an empty buffer (a session between jobs);
// otherwise no port is open at all.
void IdlePoll(benchmark::State& state, bool portOpen) {
  Session session(1024, portOpen);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  abi::PollProc volatile poll = session.poll();
  uint8_t* instance = session.instance();
  for (int i = 0; i < kSettleCalls; ++i) poll(instance, nullptr, nullptr);
  if (g_pollSkipLimit != 8) state.SkipWithError("the pacing did not settle");
  for (auto _ : state) benchmark::DoNotOptimize(poll(instance, nullptr, nullptr));
}

void EmptyIndirectCall(benchmark::State& state) {
  abi::PollProc volatile poll = &EmptyPoll;
  uint8_t instance[abi::kDriverInstanceSize] = {};
  for (auto _ : state) benchmark::DoNotOptimize(poll(instance, nullptr, nullptr));
}

BENCHMARK_CAPTURE(IdlePoll, no_port, false);
BENCHMARK_CAPTURE(IdlePoll, port_open, true);
BENCHMARK(EmptyIndirectCall);

}  // namespace
}  // namespace prnfwd::bench
