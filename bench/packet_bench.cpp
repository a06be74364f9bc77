// The packet path: one write packet through CpmChannelCallback into the port's
// buffer, beside copying the packet's data bytes into that same buffer, which
// is all the driver has to do with them. Tracing is off.
//
// The window is 65535, so one batch of packets fills the buffer; between
// batches the buffer is emptied by making its offsets meet, which is the state
// a complete write-out leaves, so the next packet lands at offset 0 again.
//
// How fast a copy runs depends on how its source and destination fall on
// cache lines. The packet is therefore sent from 64 places that start at every
// offset within a line in turn, and the destination moves through the buffer,
// so both figures are averages over the alignments and compare like with like.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_session.h"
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

void PacketPath(benchmark::State& state, bool shortWrite, std::size_t data) {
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
  std::size_t place = 0;
  for (auto _ : state) {
    if (left == 0) {
      context->drainOffset = context->fillOffset;
      left = perWindow;
    }
    benchmark::DoNotOptimize(CpmChannelCallback(nullptr, channel, pool.Packet(place), pool.length()));
    place = (place + 1) % kPlaces;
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
  std::size_t size = data;
  benchmark::DoNotOptimize(size);

  std::size_t left = perWindow;
  std::size_t place = 0;
  std::size_t fill = 0;
  for (auto _ : state) {
    if (left == 0) {
      fill = 0;
      left = perWindow;
    }
    std::memcpy(buffer + fill, pool.Data(place), size);
    benchmark::ClobberMemory();
    fill += size;
    place = (place + 1) % kPlaces;
    --left;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data));
}

// The copies only in the build with trace points; they do not depend on it.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark(PRNFWD_BENCH_NAME("PacketPath/short255"), PacketPath, true, 255);
  benchmark::RegisterBenchmark(PRNFWD_BENCH_NAME("PacketPath/long1020"), PacketPath, false, 1020);
#ifndef PRNFWD_BENCH_UNTRACED
  benchmark::RegisterBenchmark("PacketCopy/short255", PacketCopy, true, 255);
  benchmark::RegisterBenchmark("PacketCopy/long1020", PacketCopy, false, 1020);
#endif
  return true;
}();

}  // namespace
}  // namespace prnfwd::bench
