// Print data from the host to the port, in process: the host sends one
// window's worth of data as one long write, the engine polls until the
// window's credit comes back (the pass writes the buffer to the sink and
// returns the credit), and the host sends the next. Beside it, a memcpy of
// the same bytes in the same chunks into the same buffer, the driver's own:
// the driver copies each byte once, so that is the limit.
//
// Both run in one benchmark, in alternating batches of windows over the same
// stream into the same buffer, so that neither the machine's other work nor
// where the buffers happen to lie favours one of them. (How fast a copy of
// this size runs depends on where its source and destination lie relative to
// each other within a page.) Each batch is new data for whichever side takes
// it, and the two sides take the lead by turns.
//
// The host's data is either a small stream that stays in the cache ("hot")
// or a 64 MiB job that has to come from memory ("job"). The benchmark's time
// is the pipeline's for one batch of 64 windows; the counters give both per
// window.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "bench_session.h"

namespace prnfwd::bench {
namespace {

constexpr std::size_t kHotBytes = 256 * 1024;
constexpr std::size_t kJobBytes = 64 * 1024 * 1024;
constexpr std::size_t kWindowsPerBatch = 64;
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
  uint8_t* buffer = session.context()->buffer;
  const uint64_t sinkBefore = SinkBytes();
  // The size is not known to the compiler, as in the driver, so the copy is
  // the library's memcpy and not an inline expansion for one constant size.
  volatile std::size_t opaqueSize = stream.dataPerPacket();
  const std::size_t size = opaqueSize;

  // The engine calls the poll entry straight from the driver's procedure
  // table; so does the host here.
  const abi::PollProc poll = session.poll();
  uint8_t* instance = session.instance();

  uint64_t credited = engine.CreditTotal(channel);
  uint64_t polls = 0;
  bool stalled = false;
  auto pipeline = [&](std::size_t first) {
    for (std::size_t k = 0; k < kWindowsPerBatch; ++k) {
      engine.Deliver(channel, stream.Packet((first + k) % stream.packets()), stream.packetLength());
      credited += stream.packetLength();
      int n = 0;
      while (engine.CreditTotal(channel) < credited) {
        poll(instance, nullptr, nullptr);
        if (++n > kMaxPollsPerWindow) {
          stalled = true;
          return;
        }
      }
      polls += static_cast<uint64_t>(n);
    }
  };
  // Between windows the driver's buffer is written out, so its bytes are free
  // to copy over.
  auto copy = [&](std::size_t first) {
    for (std::size_t k = 0; k < kWindowsPerBatch; ++k) {
      std::memcpy(buffer, stream.Data((first + k) % stream.packets()), size);
      benchmark::ClobberMemory();
    }
  };

  using Clock = std::chrono::steady_clock;
  Clock::duration pipelineTime{};
  Clock::duration copyTime{};
  std::size_t next = 0;
  bool pipelineFirst = true;
  for (auto _ : state) {
    // Each side takes the next batch of the stream, so that neither finds its
    // data left in the cache by the other.
    const std::size_t other = (next + kWindowsPerBatch) % stream.packets();
    const auto t0 = Clock::now();
    pipelineFirst ? pipeline(next) : copy(next);
    const auto t1 = Clock::now();
    pipelineFirst ? copy(other) : pipeline(other);
    const auto t2 = Clock::now();
    if (stalled) {
      state.SkipWithError("no credit came back");
      return;
    }
    const auto pipelineBatch = pipelineFirst ? t1 - t0 : t2 - t1;
    pipelineTime += pipelineBatch;
    copyTime += pipelineFirst ? t2 - t1 : t1 - t0;
    state.SetIterationTime(std::chrono::duration<double>(pipelineBatch).count());
    next = (next + 2 * kWindowsPerBatch) % stream.packets();
    pipelineFirst = !pipelineFirst;
  }
  const double windows = static_cast<double>(state.iterations()) * kWindowsPerBatch;
  const uint64_t data = static_cast<uint64_t>(windows) * stream.dataPerPacket();
  if (sinkBefore != kSinkBytesUnknown && SinkBytes() - sinkBefore != data) {
    state.SkipWithError("the sink did not get every byte");
  }
  const double pipelineNs = std::chrono::duration<double, std::nano>(pipelineTime).count() / windows;
  const double copyNs = std::chrono::duration<double, std::nano>(copyTime).count() / windows;
  state.counters["pipeline_ns"] = pipelineNs;
  state.counters["memcpy_ns"] = copyNs;
  state.counters["ratio"] = copyNs / pipelineNs;
  state.counters["polls_per_window"] = static_cast<double>(polls) / windows;
}

const bool kRegistered = [] {
  struct Case {
    const char* name;
    uint32_t window;
    std::size_t streamBytes;
  };
  static const Case kCases[] = {
      {"Pipeline/w1024/job", 1024, kJobBytes},
      {"Pipeline/w65535/job", 65535, kJobBytes},
      {"Pipeline/w1024/hot", 1024, kHotBytes},
      {"Pipeline/w65535/hot", 65535, kHotBytes},
  };
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark(c.name, Pipeline, c.window, c.streamBytes)->UseManualTime();
  }
  return true;
}();

}  // namespace
}  // namespace prnfwd::bench
