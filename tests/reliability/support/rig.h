// A driver under load: the driver linked in over the simulated platform, the
// host-engine stand-in in front of it, and a ledger that checks after every
// step that nothing the host sent has gone missing.
//
// Two conservation rules are checked after each step:
//
//   Credit, per channel. Every byte delivered on a channel is, at any moment,
//   either credit the engine accepted, credit waiting in the deferred queue,
//   the uncredited count of the channel's live context, or credit that the
//   rules drop: a refusal other than 1016, a waiting item that could not be
//   allocated, a context ended by a flush or a close of the driver before its
//   buffer was written out, and the multiples of 65536 that a 16-bit
//   uncredited count loses when a host sends more than its window.
//
//   Data, per channel. Every data byte taken into a context's buffer is either
//   written to the port, still buffered, cut because the buffer had no room,
//   or dropped with its context by a flush or a close of the driver.
//
// The ledger learns each dropped amount from a source of its own: the step
// itself (its channel, its packet), the contexts as they were before the step,
// the stand-in's log of credit calls and their results, and the driver's
// error event for a waiting item that could not be allocated.
//
// Beside the two rules it checks the context invariants, the deferred queue's
// items, the heap blocks the driver holds (nothing more than its contexts,
// hook records and waiting items), the local blocks (none between calls), the
// order of the output-function calls and the shape of every packet sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostengine.h"

namespace prnfwd::reliability {

// The four mapped channels, in the order of their rows: QRXLPT1, QRXLPT2,
// QRXCOM1, QRXCOM2, and the port each maps to.
inline constexpr int kRows = 4;
extern const char* const kChannelNames[kRows];
extern const uint8_t kRowPorts[kRows];

struct RigConfig {
  bool deviceMode = false;      // direct port access (devices) instead of the spooler
  bool fullTrace = false;       // every event class at every level, not errors only
  uint32_t windowSize = 1024;   // the "WindowSize" setting
  uint16_t channelNumbers[kRows] = {1, 2, 3, 4};  // what the engine answers for each row
  uint8_t portsPresent = 0xF;   // bit r: row r's port has a printer or a device
};

class Rig {
 public:
  explicit Rig(const RigConfig& config);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // False once setup failed or an invariant broke; failure() says what and at
  // which step.
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  int steps() const { return steps_; }

  hostengine::Engine& engine() { return *engine_; }
  const RigConfig& config() const { return config_; }
  // The channel of row r as the driver hooked it; 0xFFFF when it is not hooked.
  uint16_t RowChannel(int row) const;
  // The port handle an open on `channel` answers with; 0xFFFF for none.
  uint16_t PortHandleOf(uint16_t channel) const;
  // Room a write on `channel` finds now (0 without a context).
  uint32_t RoomOf(uint16_t channel) const;
  uint32_t BufferSizeOf(uint16_t channel) const;

  // --- Steps; each returns ok() after checking the ledger. -------------------
  // One packet through the data callback of a 16-bit channel (the engine's
  // own delivery when the channel is hooked).
  bool Deliver(uint16_t channel, const uint8_t* data, std::size_t length);
  // One packet straight into CpmWireDataReceive with the channel's HookRecord.
  bool Receive(uint8_t channel, const uint8_t* data, std::size_t length);
  bool Poll();
  // Set class 7 through the set entry; a null buffer when `hasBuffer` is false.
  bool Flush(uint8_t channel, bool hasBuffer = true);
  // Close and open again in the same load. Before the open: a new window size
  // when `changeWindow`, mapping refused ("CPMAllowed" false) when `refuse`,
  // and the n-th heap allocation of the open failing when `heapFaultAt` > 0.
  bool Reopen(bool changeWindow = false, uint32_t windowSize = 0, bool refuse = false, int heapFaultAt = 0);
  // The other entries of the procedure table, which must leave the ledger alone.
  bool OtherEntry(int which);

  // Heals the engine and the platform, then polls until nothing waits: the
  // deferred queue empty and every buffer written out. A driver that does not
  // get there within a bound is stuck.
  bool Settle();
  // Closes the driver and checks the teardown: no contexts, no hook records,
  // no printers or devices held, and no heap blocks but the waiting items.
  bool Finish();

  // Makes an open port of row r report `status` from now on (as a port that
  // goes busy or offline would); nothing when the port is not open. Settle
  // makes every open port ready again.
  void SetPortStatus(int row, uint32_t status);

  // Says that a close call of the platform (CloseHandle, ClosePrinter) has
  // been made to fail, so Finish does not expect the platform's handles back.
  void AllowHandleLeak() { handlesMayLeak_ = true; }

  // What the engine took during the last step.
  const std::vector<hostengine::Packet>& stepPackets() const { return stepPackets_; }
  const std::vector<hostengine::Credit>& stepCredits() const { return stepCredits_; }

  // Bytes that reached row r's port (printer jobs or device data).
  uint64_t WrittenToRow(int row);
  // The printer that serves row r's port in spooler mode.
  static const char* PrinterOfRow(int row);

 private:
  enum class Kind { kPacket, kPoll, kFlush, kReopen, kClose, kOther };
  struct ContextView {
    bool live = false;
    uint8_t state = 0;
    uint8_t portIndex = 0;
    uint16_t uncredited = 0;
    uint32_t bufferSize = 0;
    int32_t fill = 0;
    int32_t drain = 0;
    bool empty() const { return fill == drain; }
    uint32_t held() const { return fill > drain ? static_cast<uint32_t>(fill - drain) : 0; }
  };
  // Credit of one channel.
  struct Account {
    uint64_t delivered = 0;
    uint64_t accepted = 0;
    uint64_t refused = 0;    // refusals other than 1016
    uint64_t queueLost = 0;  // waiting items that could not be allocated
    uint64_t flushed = 0;    // uncredited counts of contexts ended unwritten
    uint64_t wrapped = 0;    // multiples of 65536 lost by the 16-bit count
    uint64_t shadow = 0;     // write lengths taken since the last credit, unwrapped
  };
  // Data of one port.
  struct PortData {
    uint64_t takenIn = 0;
    uint64_t cut = 0;
    uint64_t dropped = 0;
  };

  bool Setup();
  bool OpenDriver();
  ContextView View(int channel) const;
  void Begin(Kind kind, std::string description);
  bool End();
  bool Fail(const std::string& what);
  void NotePacket(uint16_t channel, const uint8_t* data, std::size_t length);
  bool CheckPackets();
  bool CheckCreditCalls();
  bool CheckContexts();
  bool CheckQueueAndLedger();
  bool CheckResult(uint32_t got, uint32_t expected, const char* what);
  bool Quiet() const;

  RigConfig config_;
  std::unique_ptr<hostengine::Engine> engine_;
  std::string failure_;
  int steps_ = 0;

  Kind kind_ = Kind::kOther;
  std::string description_;
  ContextView before_[64];
  bool headWasCredit_ = false;
  Account accounts_[64];
  PortData ports_[8];  // by port index
  // Bytes delivered on channels 64 and above: no credit is due for them, so
  // any they drew would show as a surplus on a channel below 64.
  uint64_t highDelivered_ = 0;
  bool handlesMayLeak_ = false;

  std::vector<hostengine::Packet> stepPackets_;
  std::vector<hostengine::Credit> stepCredits_;

  // Written bytes of jobs that can no longer grow, per row, and the first job
  // not yet counted there.
  uint64_t settledJobBytes_[kRows] = {};
  std::size_t firstOpenJob_ = 0;
};

// A packet shown as "43 0a 01 02 ... (12 bytes)".
std::string HexPreview(const uint8_t* data, std::size_t length, std::size_t limit = 16);

}  // namespace prnfwd::reliability
