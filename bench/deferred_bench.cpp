// The deferred queue: QueueDeferred finds the tail by walking from the head,
// so an append costs in proportion to what already waits.
//
//   DeferredAppend/n: one credit appended to a queue that holds n items, and
//   the oldest one sent (ProcessDeferred), so the queue stays at n.
//   DeferredGrow/n: the queue grown from empty to n items; the figure per
//   item is the average append on the way.
#include <benchmark/benchmark.h>

#include "bench_session.h"
#include "protocol/deferred.h"

namespace prnfwd::bench {
namespace {

constexpr uint16_t kCredit = 4;

void DeferredAppend(benchmark::State& state) {
  Session session(1024, false);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const auto depth = static_cast<int>(state.range(0));
  const uint8_t channel = session.channel();
  for (int i = 0; i < depth; ++i) QueueDeferred(kDeferredCredit, nullptr, channel, kCredit);
  for (auto _ : state) {
    QueueDeferred(kDeferredCredit, nullptr, channel, kCredit);
    ProcessDeferred();
  }
  int left = 0;
  for (const DeferredReply* item = g_deferredQueue; item != nullptr; item = item->next) ++left;
  if (left != depth) state.SkipWithError("the queue did not keep its depth");
  ResetDeferredStateForTesting();
}

void DeferredGrow(benchmark::State& state) {
  Session session(1024, false);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const auto size = static_cast<int>(state.range(0));
  const uint8_t channel = session.channel();
  for (auto _ : state) {
    for (int i = 0; i < size; ++i) QueueDeferred(kDeferredCredit, nullptr, channel, kCredit);
    state.PauseTiming();
    ResetDeferredStateForTesting();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * size);
}

BENCHMARK(DeferredAppend)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(DeferredGrow)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace prnfwd::bench
