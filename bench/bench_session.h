// What every benchmark of the driver starts from: the driver loaded and
// opened through the host-engine stand-in in device mode, the port of channel
// QRXLPT1 open onto a device that accepts everything, and a stream of write
// packets for the host to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostengine.h"
#include "protocol/cpm.h"

namespace prnfwd::bench {

// --- The sink (one per backend: sink_sim.cpp, sink_linux.cpp) ---------------
// Makes the ports "LPT1:" and "LPT2:" devices that take every byte written to
// them and keep none. Called before each open.
void PrepareSink();
// Bytes the sink of "LPT1:" has taken so far; kSinkBytesUnknown when the
// backend cannot tell.
inline constexpr uint64_t kSinkBytesUnknown = ~uint64_t{0};
uint64_t SinkBytes();
// What the sink is, for the benchmark context.
const char* SinkName();

// --- The session ------------------------------------------------------------
// Forgets every piece of driver state an earlier session left behind.
void ResetDriverState();

class Session {
 public:
  // Loads and opens the driver with `window` as the WindowSize setting and
  // stops the stand-in's recording. With `openPort` the host also opens the
  // port of `channelName` (and checks the reply); the sink is on LPT1: and
  // LPT2:, the ports of QRXLPT1 and QRXLPT2.
  explicit Session(uint32_t window, bool openPort = true, const char* channelName = "QRXLPT1");
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Empty when the session came up as asked; else what went wrong.
  const std::string& error() const { return error_; }
  hostengine::Engine& engine() { return *engine_; }
  uint8_t channel() const { return channel_; }
  CpmContext* context() const { return g_cpmContextTable[channel_]; }
  // The poll entry and the instance it is called with, as the engine has them.
  abi::PollProc poll() const { return poll_; }
  uint8_t* instance() { return engine_->DriverInstance(); }

 private:
  std::unique_ptr<hostengine::Engine> engine_;
  uint8_t channel_ = 0;
  abi::PollProc poll_ = nullptr;
  std::string error_;
};

// --- The host's data ----------------------------------------------------------
// Long write packets of one length laid end to end over `dataBytes` of print
// data (at least one packet), as the host sends them: header, then data.
class WriteStream {
 public:
  WriteStream(std::size_t dataPerPacket, std::size_t dataBytes);
  std::size_t packets() const { return packets_; }
  std::size_t dataPerPacket() const { return dataPerPacket_; }
  uint16_t packetLength() const { return static_cast<uint16_t>(dataPerPacket_ + 4); }
  const uint8_t* Packet(std::size_t i) const { return bytes_.data() + i * (dataPerPacket_ + 4); }
  const uint8_t* Data(std::size_t i) const { return Packet(i) + 4; }

 private:
  std::size_t dataPerPacket_;
  std::size_t packets_;
  std::vector<uint8_t> bytes_;
};

// The stream for (dataPerPacket, dataBytes), built on first use and kept for
// the rest of the run, since a benchmark function runs several times.
const WriteStream& CachedStream(std::size_t dataPerPacket, std::size_t dataBytes);

// A short write of `data` bytes (at most 255).
std::vector<uint8_t> ShortWritePacket(std::size_t data);

}  // namespace prnfwd::bench
