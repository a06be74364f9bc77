// The host's end of one mapped port, played against the engine stand-in: it
// opens the port, sends print data in short and long writes without ever
// sending more than the window credit it holds, and closes the port. Credit
// comes back as the engine's poll entry is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "abi/bytes.h"
#include "hostengine.h"
#include "protocol/wire.h"

namespace prnfwd::testing {

class HostSession {
 public:
  using Bytes = std::vector<uint8_t>;

  HostSession(hostengine::Engine& engine, uint16_t channel, uint32_t window)
      : engine_(engine), channel_(channel), credit_(window) {}

  uint32_t credit() const { return credit_; }
  uint64_t sent() const { return sent_; }
  uint64_t returned() const { return returned_; }
  int polls() const { return polls_; }

  // One call of the poll entry; collects the credit returned for the channel.
  void Poll() {
    engine_.Poll();
    ++polls_;
    Collect();
  }

  // Sends the open request; true when the reply carries status 0 and the
  // channel's port handle.
  bool Open(uint16_t expectedHandle) {
    const Bytes open = {wire::kCmdOpen, 0x3C, static_cast<uint8_t>(channel_), wire::kOpenFlagsRequired};
    if (!Send(open)) return false;
    // Read by hand, so that this also serves a test that has only the shared
    // library: C0, tag, port handle (2 bytes), open status (2 bytes).
    for (const auto& packet : engine_.TakePackets()) {
      const Bytes& b = packet.bytes;
      if (packet.channel != channel_ || b.size() != wire::kOpenReplySize || b[0] != wire::kOpenReply) continue;
      return b[1] == 0x3C && bytes::LoadLe16(&b[2]) == expectedHandle && bytes::LoadLe16(&b[4]) == 0;
    }
    return false;
  }

  // Sends `data` in writes of varying size and kind. The last write goes out
  // only once the credit also covers the close request behind it, so that the
  // close reaches the driver while the last data still waits in its buffer.
  bool SendData(const Bytes& data) {
    std::size_t offset = 0;
    for (uint32_t i = 0; offset < data.size(); ++i) {
      const bool shortWrite = i % 3 == 0;
      std::size_t n = shortWrite ? (i * 37) % 255 + 1 : (i * 211) % 900 + 1;
      if (n > data.size() - offset) n = data.size() - offset;
      Bytes packet;
      if (shortWrite) {
        packet = {wire::kCmdShortWrite, static_cast<uint8_t>(n)};
      } else {
        packet = {wire::kCmdLongWrite, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
      }
      packet.insert(packet.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + n));
      const bool last = offset + n == data.size();
      if (!Send(packet, last ? wire::kCloseRequestSize : 0)) return false;
      offset += n;
    }
    return true;
  }

  bool Close(uint16_t handle) {
    return Send({wire::kCmdClose, 0, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)});
  }

  // Polls until every byte sent has come back as credit; false when that
  // does not happen within `limit` calls.
  bool PollUntilAllCredited(int limit) {
    for (int i = 0; i < limit && returned_ < sent_; ++i) Poll();
    return returned_ == sent_;
  }

 private:
  // Sends one packet once the credit covers it and `reserve` bytes more,
  // polling for credit as needed (a bounded number of calls).
  bool Send(const Bytes& packet, uint32_t reserve = 0) {
    for (int i = 0; credit_ < packet.size() + reserve; ++i) {
      if (i == kPollsPerPacket) return false;
      Poll();
    }
    credit_ -= static_cast<uint32_t>(packet.size());
    sent_ += packet.size();
    const uint32_t result = engine_.Deliver(channel_, packet);
    Collect();
    return result == packet.size();
  }

  void Collect() {
    for (const auto& credit : engine_.TakeCredits()) {
      if (credit.channel != channel_) continue;
      credit_ += credit.count;
      returned_ += credit.count;
    }
  }

  static constexpr int kPollsPerPacket = 200;

  hostengine::Engine& engine_;
  uint16_t channel_;
  uint32_t credit_;
  uint64_t sent_ = 0;
  uint64_t returned_ = 0;
  int polls_ = 0;
};

}  // namespace prnfwd::testing
