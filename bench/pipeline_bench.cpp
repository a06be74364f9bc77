// Print data from the host to the port, in process: the host sends one
// window's worth of data as one long write, the engine polls until the
// window's credit comes back (the pass writes the buffer to the sink and
// returns the credit), and the host sends the next. Beside it, a memcpy of
// the same bytes in the same chunks into a buffer of the window's size: the
// driver copies each byte once, so that is the limit.
//
// The host's data is either a small stream that stays in the cache ("hot")
// or a 64 MiB job that has to come from memory ("job").
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_session.h"

namespace prnfwd::bench {
namespace {

constexpr std::size_t kHotBytes = 256 * 1024;
constexpr std::size_t kJobBytes = 64 * 1024 * 1024;
// A pass is due within nine poll calls; far more means the pipeline stalled.
constexpr int kMaxPollsPerWindow = 64;

void Pipeline(benchmark::State& state, uint32_t window, std::size_t streamBytes) {
  Session session(window);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const WriteStream& stream = CachedStream(window - 4, streamBytes);
  hostengine::Engine& engine = session.engine();
  const uint8_t channel = session.channel();
  const uint64_t sinkBefore = SinkBytes();

  uint64_t credited = engine.CreditTotal(channel);
  uint64_t polls = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    engine.Deliver(channel, stream.Packet(next), stream.packetLength());
    if (++next == stream.packets()) next = 0;
    credited += stream.packetLength();
    int n = 0;
    while (engine.CreditTotal(channel) < credited) {
      engine.Poll();
      if (++n > kMaxPollsPerWindow) break;
    }
    if (n > kMaxPollsPerWindow) {
      state.SkipWithError("no credit came back");
      break;
    }
    polls += static_cast<uint64_t>(n);
  }
  const uint64_t data = static_cast<uint64_t>(state.iterations()) * stream.dataPerPacket();
  if (sinkBefore != kSinkBytesUnknown && SinkBytes() - sinkBefore != data) {
    state.SkipWithError("the sink did not get every byte");
  }
  state.SetBytesProcessed(static_cast<int64_t>(data));
  state.counters["polls_per_window"] =
      benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
}

// The same bytes copied in the same chunks into the same buffer, the driver's
// own, so that both copies fall on the same addresses.
void Memcpy(benchmark::State& state, uint32_t window, std::size_t streamBytes) {
  Session session(window);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const WriteStream& stream = CachedStream(window - 4, streamBytes);
  uint8_t* buffer = session.context()->buffer;
  // The size is not known to the compiler, as in the driver, so the copy is
  // the library's memcpy and not an inline expansion for one constant size.
  std::size_t size = stream.dataPerPacket();
  benchmark::DoNotOptimize(size);
  std::size_t next = 0;
  for (auto _ : state) {
    std::memcpy(buffer, stream.Data(next), size);
    if (++next == stream.packets()) next = 0;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.dataPerPacket()));
}

const bool kRegistered = [] {
  struct Case {
    const char* pipeline;
    const char* memcpy;
    uint32_t window;
    std::size_t streamBytes;
  };
  static const Case kCases[] = {
      {"Pipeline/w1024/hot", "Memcpy/w1024/hot", 1024, kHotBytes},
      {"Pipeline/w65535/hot", "Memcpy/w65535/hot", 65535, kHotBytes},
      {"Pipeline/w1024/job", "Memcpy/w1024/job", 1024, kJobBytes},
      {"Pipeline/w65535/job", "Memcpy/w65535/job", 65535, kJobBytes},
  };
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark(c.pipeline, Pipeline, c.window, c.streamBytes);
    benchmark::RegisterBenchmark(c.memcpy, Memcpy, c.window, c.streamBytes);
  }
  return true;
}();

}  // namespace
}  // namespace prnfwd::bench
