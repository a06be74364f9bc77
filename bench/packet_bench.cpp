// The packet path: one write packet through CpmChannelCallback into the port's
// buffer, beside copying the packet's data bytes into that same buffer, which
// is all the driver has to do with them. Tracing is off.
//
// The window is 65535, so one batch of packets fills the buffer; between
// batches the buffer is emptied by making its offsets meet, which is the state
// a complete write-out leaves, so the next packet lands at offset 0 again.
//
// How fast a copy runs depends on how its source and destination fall on
// cache lines, relative to each other most of all. The packet is therefore
// sent from 64 places that start at every offset within a line, and each copy
// takes the place one offset further on from its destination than the copy
// before (PlaceFor), so every build and the copy alone go through all 64
// relative alignments alike, whatever the data size and wherever their
// buffers lie.
//
// TraceOverhead runs this path through both builds of the driver in one
// process, in alternating batches, for what the disabled trace points cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_session.h"
#include "bench_shared.h"
#include "driver/driver.h"

namespace prnfwd::bench {
namespace {

constexpr uint32_t kWindow = 65535;
constexpr std::size_t kPlaces = 64;

// kPlaces copies of one write packet, each starting one byte further into a
// cache line than the one before.
class PacketPool {
 public:
  PacketPool(bool shortWrite, std::size_t data) : data_(data) {
    std::vector<uint8_t> packet;
    if (shortWrite) {
      packet = ShortWritePacket(data);
    } else {
      const WriteStream stream(data, data);
      packet.assign(stream.Packet(0), stream.Packet(0) + stream.packetLength());
    }
    length_ = static_cast<uint16_t>(packet.size());
    header_ = packet.size() - data;
    stride_ = (packet.size() + 63) / 64 * 64 + 1;
    bytes_.resize(stride_ * kPlaces + 64);
    for (std::size_t i = 0; i < kPlaces; ++i) std::memcpy(Packet(i), packet.data(), packet.size());
  }
  uint8_t* Packet(std::size_t i) { return Base() + i * stride_; }
  const uint8_t* Data(std::size_t i) { return Packet(i) + header_; }
  uint16_t length() const { return length_; }
  std::size_t data() const { return data_; }

 private:
  uint8_t* Base() {
    const auto address = reinterpret_cast<uintptr_t>(bytes_.data());
    return bytes_.data() + ((64 - address % 64) % 64);
  }
  std::size_t data_;
  uint16_t length_ = 0;
  std::size_t header_ = 0;
  std::size_t stride_ = 0;
  std::vector<uint8_t> bytes_;
};

// The place of the n-th packet whose data goes to `destination` (a buffer
// offset): each step moves the source one byte further within its line than
// the destination, so the relative alignment goes round all 64 values.
std::size_t PlaceFor(std::size_t n, std::size_t destination) { return (destination + n) % kPlaces; }

[[maybe_unused]] void PacketPath(benchmark::State& state, bool shortWrite, std::size_t data) {
  Session session(kWindow);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  PacketPool pool(shortWrite, data);
  const uint16_t channel = session.channel();
  CpmContext* context = session.context();
  const std::size_t perWindow = kWindow / data;

  std::size_t left = perWindow;
  std::size_t n = 0;
  for (auto _ : state) {
    if (left == 0) {
      context->drainOffset = context->fillOffset;
      left = perWindow;
    }
    const std::size_t place = PlaceFor(n++, static_cast<std::size_t>(context->fillOffset));
    benchmark::DoNotOptimize(CpmChannelCallback(nullptr, channel, pool.Packet(place), pool.length()));
    --left;
  }
  // The last packet's data must be where the driver says the data ends.
  if (context->fillOffset < static_cast<int32_t>(data) ||
      std::memcmp(context->buffer + context->fillOffset - data, pool.Data(0), data) != 0) {
    state.SkipWithError("the packet's data is not in the buffer");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data));
}

// The same copies into the same buffer, without the driver.
[[maybe_unused]] void PacketCopy(benchmark::State& state, bool shortWrite, std::size_t data) {
  Session session(kWindow);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  PacketPool pool(shortWrite, data);
  uint8_t* buffer = session.context()->buffer;
  const std::size_t perWindow = kWindow / data;
  // The size is not known to the compiler, as in the driver, so the copy is
  // the library's memcpy and not an inline expansion for one constant size.
  volatile std::size_t opaqueSize = data;
  const std::size_t size = opaqueSize;

  std::size_t left = perWindow;
  std::size_t n = 0;
  std::size_t fill = 0;
  for (auto _ : state) {
    if (left == 0) {
      fill = 0;
      left = perWindow;
    }
    std::memcpy(buffer + fill, pool.Data(PlaceFor(n++, fill)), size);
    benchmark::ClobberMemory();
    fill += size;
    --left;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data));
}

// The packet path as a feeder for the side-by-side run below: the build
// without trace points feeds the port of QRXLPT2, so that both can be open at
// once.
class Feeder : public bench_shared::PacketFeeder {
 public:
  Feeder(bool shortWrite, std::size_t data)
#ifdef PRNFWD_BENCH_UNTRACED
      : session_(kWindow, true, "QRXLPT2"),
#else
      : session_(kWindow, true, "QRXLPT1"),
#endif
        pool_(shortWrite, data),
        perWindow_(kWindow / data),
        left_(perWindow_) {
  }
  const char* error() const override { return session_.error().c_str(); }
  void Feed(std::size_t count) override {
    CpmContext* context = session_.context();
    const uint16_t channel = session_.channel();
    for (std::size_t i = 0; i < count; ++i) {
      if (left_ == 0) {
        context->drainOffset = context->fillOffset;
        left_ = perWindow_;
      }
      const std::size_t place = PlaceFor(n_++, static_cast<std::size_t>(context->fillOffset));
      benchmark::DoNotOptimize(CpmChannelCallback(nullptr, channel, pool_.Packet(place), pool_.length()));
      --left_;
    }
  }

 private:
  Session session_;
  PacketPool pool_;
  std::size_t perWindow_;
  std::size_t left_;
  std::size_t n_ = 0;
};

std::unique_ptr<bench_shared::PacketFeeder> MakeFeeder(bool shortWrite, std::size_t data) {
  return std::make_unique<Feeder>(shortWrite, data);
}

#ifndef PRNFWD_BENCH_UNTRACED
// The packet path with its disabled trace points beside the same path built
// without any, in alternating batches of packets, so that whatever else the
// machine does falls on both alike. The time is the traced build's per packet;
// the counters give both and the difference.
void TraceOverhead(benchmark::State& state, bool shortWrite, std::size_t data) {
  bench_shared::MakeFeeder makeTraced = bench_shared::FeederMaker(0);
  bench_shared::MakeFeeder makeUntraced = bench_shared::FeederMaker(1);
  if (makeTraced == nullptr || makeUntraced == nullptr) {
    state.SkipWithError("both builds of the driver are needed");
    return;
  }
  auto traced = makeTraced(shortWrite, data);
  auto untraced = makeUntraced(shortWrite, data);
  if (traced->error()[0] != '\0' || untraced->error()[0] != '\0') {
    state.SkipWithError("a driver did not come up");
    return;
  }
  constexpr std::size_t kBatch = 512;
  using Clock = std::chrono::steady_clock;
  Clock::duration tracedTime{};
  Clock::duration untracedTime{};
  bool tracedFirst = true;
  for (auto _ : state) {
    // Each build goes first in every other batch.
    bench_shared::PacketFeeder& first = tracedFirst ? *traced : *untraced;
    bench_shared::PacketFeeder& second = tracedFirst ? *untraced : *traced;
    const auto t0 = Clock::now();
    first.Feed(kBatch);
    const auto t1 = Clock::now();
    second.Feed(kBatch);
    const auto t2 = Clock::now();
    (tracedFirst ? tracedTime : untracedTime) += t1 - t0;
    (tracedFirst ? untracedTime : tracedTime) += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(tracedFirst ? t1 - t0 : t2 - t1).count());
    tracedFirst = !tracedFirst;
  }
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  const double tracedNs = std::chrono::duration<double, std::nano>(tracedTime).count() / packets;
  const double untracedNs = std::chrono::duration<double, std::nano>(untracedTime).count() / packets;
  state.counters["traced_ns"] = tracedNs;
  state.counters["untraced_ns"] = untracedNs;
  state.counters["overhead_pct"] = (tracedNs / untracedNs - 1) * 100;
}
#endif

// The build without trace points only lends its feeder.
const bool kRegistered = [] {
#ifdef PRNFWD_BENCH_UNTRACED
  bench_shared::FeederMaker(1) = &MakeFeeder;
#else
  bench_shared::FeederMaker(0) = &MakeFeeder;
  benchmark::RegisterBenchmark("PacketPath/short255", PacketPath, true, 255);
  benchmark::RegisterBenchmark("PacketCopy/short255", PacketCopy, true, 255);
  benchmark::RegisterBenchmark("PacketPath/long1020", PacketPath, false, 1020);
  benchmark::RegisterBenchmark("PacketCopy/long1020", PacketCopy, false, 1020);
  benchmark::RegisterBenchmark("TraceOverhead/short255", TraceOverhead, true, 255)->UseManualTime();
  benchmark::RegisterBenchmark("TraceOverhead/long1020", TraceOverhead, false, 1020)->UseManualTime();
#endif
  return true;
}();

}  // namespace
}  // namespace prnfwd::bench
