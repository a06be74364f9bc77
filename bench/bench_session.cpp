// The benchmark session: the driver opened through the stand-in, one port
// open onto the sink.
#include "bench_session.h"

#include <algorithm>
#include <map>
#include <utility>

#include "abi/bytes.h"
#include "bench_shared.h"
#include "driver/driver.h"
#include "port/port.h"
#include "protocol/deferred.h"
#include "protocol/wire.h"
#include "trace/trace.h"
#include "transport/transport.h"

// The export of the build without trace points, renamed so that it links
// beside the real one.
#ifdef PRNFWD_BENCH_UNTRACED
extern "C" uint32_t LoadUntraced(uint8_t* loadRecord);
#define PRNFWD_BENCH_LOAD LoadUntraced
#else
#define PRNFWD_BENCH_LOAD Load
#endif

namespace prnfwd::bench {

void ResetDriverState() { ResetAllStateForTesting(); }

Session::Session(uint32_t window, bool openPort, const char* channelName) {
  // The state is cleared before the sink is set up and the engine loads. The count rises only
  // after PrepareSink, so the first session's PrepareSink still sees 0.
  ResetDriverState();
  PrepareSink();
  ++bench_shared::LiveSessions();
  engine_ = std::make_unique<hostengine::Engine>(&PRNFWD_BENCH_LOAD);
  engine_->SetSetting("ClientPrinterPort", "WindowSize", std::to_string(window));
  engine_->SetDirectPortAccess(1);
  if (engine_->Load() != 0 || engine_->Open() != 0) {
    // Returning here still leaves a constructed object, so the destructor runs and the count stays
    // balanced.
    error_ = "the driver did not load and open";
    return;
  }
  const uint8_t* table = bytes::LoadPtr<const uint8_t>(engine_->LoadRecord() + abi::kLoadProcTable);
  // Table entries are 8 bytes wide, so the slot number is scaled to a byte offset.
  poll_ = bytes::LoadFn<abi::PollProc>(table + 8 * abi::kSlotPoll);
  channel_ = static_cast<uint8_t>(engine_->ChannelNumber(channelName));

  if (openPort) {
    uint8_t open[wire::kOpenRequestSize];
    wire::BuildOpenRequest(open, 0x37, channel_, wire::kOpenFlagsRequired);
    engine_->Deliver(channel_, open, sizeof open);
    const auto replies = engine_->TakePackets();
    wire::OpenReply reply{};
    // Exactly one reply must come back, parse and report success, and the channel must have a
    // context, since benchmarks dereference context() unchecked.
    if (replies.size() != 1 ||
        !wire::ParseOpenReply(replies[0].bytes.data(), replies[0].bytes.size(), &reply) ||
        reply.openStatus != wire::kOpenOk || context() == nullptr) {
      error_ = std::string("the port of ") + channelName + " did not open";
      return;
    }
  }
  engine_->TakeCredits();
  engine_->ClearLogs();
  engine_->SetRecording(false);
}

Session::~Session() {
  // Left to member destruction, the engine would go only after the reset and the decrement; it has
  // to go first.
  engine_.reset();
  ResetDriverState();
  --bench_shared::LiveSessions();
}

// dataPerPacket must not be 0. A remainder is dropped: 262144 bytes at 1020 per packet give 257
// packets, stored in 257 * 1024 bytes.
WriteStream::WriteStream(std::size_t dataPerPacket, std::size_t dataBytes)
    : dataPerPacket_(dataPerPacket),
      packets_(dataBytes / dataPerPacket > 0 ? dataBytes / dataPerPacket : 1),
      bytes_(packets_ * (dataPerPacket + 4)) {
  // The fixed seed makes every run send the same bytes. Bits 16 to 23 are taken because the low
  // bits of such a generator repeat quickly.
  uint32_t x = 12345;
  for (std::size_t i = 0; i < packets_; ++i) {
    uint8_t* packet = bytes_.data() + i * (dataPerPacket + 4);
    uint8_t header[wire::kLongWriteHeader];
    wire::BuildLongWriteHeader(header, static_cast<uint16_t>(dataPerPacket));
    std::copy(header, header + sizeof header, packet);
    for (std::size_t j = 0; j < dataPerPacket; ++j) {
      x = x * 1103515245u + 12345u;
      packet[4 + j] = static_cast<uint8_t>(x >> 16);
    }
  }
}

const WriteStream& CachedStream(std::size_t dataPerPacket, std::size_t dataBytes) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<WriteStream>> streams;
  // A new key starts as a null pointer, which marks a stream not built yet. Returned references
  // stay good as the map grows.
  std::unique_ptr<WriteStream>& stream = streams[{dataPerPacket, dataBytes}];
  if (stream == nullptr) stream = std::make_unique<WriteStream>(dataPerPacket, dataBytes);
  return *stream;
}

std::vector<uint8_t> ShortWritePacket(std::size_t data) {
  std::vector<uint8_t> packet(wire::kShortWriteHeader + data);
  uint8_t header[wire::kShortWriteHeader];
  wire::BuildShortWriteHeader(header, static_cast<uint8_t>(data));
  std::copy(header, header + sizeof header, packet.begin());
  // Gives 1, 8, 15 and so on modulo 256; 7 is odd, so no value repeats within 255 bytes.
  for (std::size_t j = 0; j < data; ++j) packet[2 + j] = static_cast<uint8_t>(j * 7 + 1);
  return packet;
}

}  // namespace prnfwd::bench
