// The rig and its ledger (see rig.h).
#include "rig.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "abi/bytes.h"
#include "abi/engine_abi.h"
#include "driver/driver.h"
#include "port/port.h"
#include "protocol/cpm.h"
#include "protocol/deferred.h"
#include "protocol/wire.h"
#include "sim/sim.h"
#include "trace/trace.h"
#include "trace/trace_messages.h"
#include "transport/transport.h"

namespace prnfwd::reliability {

const char* const kChannelNames[kRows] = {"QRXLPT1", "QRXLPT2", "QRXCOM1", "QRXCOM2"};
// The values index g_portTable and ports_, so they are not consecutive: rows 2 and 3 sit at ports
// 4 and 5. An index missing from this list belongs to no row and must take in no data.
const uint8_t kRowPorts[kRows] = {0, 1, 4, 5};

namespace {

// WrittenToRow finds the jobs of a row by comparing these names, so they must stay distinct and in
// row order.
constexpr const char* kPrinterNames[kRows] = {"Rig LPT1", "Rig LPT2", "Rig COM1", "Rig COM2"};
constexpr const char* kPrinterPorts[kRows] = {"LPT1:", "LPT2:", "COM1:", "COM2:"};
// The names the driver opens in device mode.
constexpr const char* kDeviceNames[kRows] = {"LPT1:", "LPT2:", "COM1", "COM2"};

constexpr uint32_t kTryLater = abi::kTryLater;
// The handle serial of an output set handed back with a refused registration.
constexpr uint32_t kPoisonedHandle = 0xDEAD;
// More waiting items than any input can make means the list has a cycle.
constexpr std::size_t kQueueWalkLimit = 50'000'000;

void ResetAllDriverState() { ResetAllStateForTesting(); }

// Returns -1 for a port that no row uses; CheckQueueAndLedger relies on that to pick out the ports
// that must stay empty.
int RowOfPort(uint8_t port) {
  for (int r = 0; r < kRows; ++r) {
    if (kRowPorts[r] == port) return r;
  }
  return -1;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf cuts a text at 511 characters, so callers append parts of variable length, such as a
  // HexPreview, outside the call.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The data count a write packet carries, cut to the bytes delivered.
uint32_t WriteCount(const uint8_t* data, std::size_t length) {
  // A packet that declares 10 data bytes but carries 4 behind its header counts as 4. The
  // subtraction needs a length that covers the header, which is why NotePacket turns away packets
  // under kMinCommandSize before it calls this.
  if (data[0] == wire::kCmdShortWrite) {
    const uint32_t declared = data[1];
    const std::size_t present = length - wire::kShortWriteHeader;
    return declared <= present ? declared : static_cast<uint32_t>(present);
  }
  // A long write cut off inside its own header counts as no data, and NotePacket then expects its
  // length back as credit at once.
  if (length < wire::kLongWriteHeader) return 0;
  const uint32_t declared = bytes::LoadLe16(data + 2);
  const std::size_t present = length - wire::kLongWriteHeader;
  return declared <= present ? declared : static_cast<uint32_t>(present);
}

}  // namespace

// Three bytes 01 02 03 give "01 02 03 (3 bytes)"; twenty bytes with a limit of 16 show the first
// sixteen, then "... (20 bytes)".
std::string HexPreview(const uint8_t* data, std::size_t length, std::size_t limit) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < length && i < limit; ++i) {
    std::snprintf(byte, sizeof byte, "%02x ", data[i]);
    out += byte;
  }
  if (length > limit) out += "... ";
  out += "(" + std::to_string(length) + " bytes)";
  return out;
}

// The result of Setup is not lost: a failure is kept in failure_, so a caller must look at ok()
// after construction. The driver state and the simulated platform are global to the process, so
// two rigs cannot be alive at once.
Rig::Rig(const RigConfig& config) : config_(config) { Setup(); }

Rig::~Rig() {
  // The engine goes first, while the driver's globals and the platform it was loaded over still
  // stand.
  engine_.reset();
  ResetAllDriverState();
  sim::Reset();
}

bool Rig::Setup() {
  ResetAllDriverState();
  sim::Reset();
  sim::SetCallLogging(false);
  for (int r = 0; r < kRows; ++r) {
    // Bit r stands for row r: a mask of 0x5 adds a port for QRXLPT1 and QRXCOM1 and leaves the
    // other two rows without one.
    if ((config_.portsPresent & (1u << r)) == 0) continue;
    if (config_.deviceMode) {
      sim::AddDevice(kDeviceNames[r]);
    } else {
      sim::AddPrinter(kPrinterNames[r], kPrinterPorts[r]);
    }
  }

  engine_ = std::make_unique<hostengine::Engine>(&Load);
  // A refused write-hook registration hands back a poisoned output set; a
  // driver that took it would send through handle 0xDEAD.
  engine_->SetPoisonRefusedHooks(true);
  engine_->SetDirectPortAccess(config_.deviceMode ? 1 : 0);
  engine_->SetSetting("ClientPrinterPort", "WindowSize", std::to_string(config_.windowSize));
  // Ports, settings and channel numbers are all in place before Load and the open, so the driver
  // meets the finished world from its first call.
  for (int r = 0; r < kRows; ++r) engine_->SetChannelNumber(kChannelNames[r], config_.channelNumbers[r]);
  if (engine_->Load() != 0) return Fail("the driver did not load");
  return OpenDriver();
}

bool Rig::OpenDriver() {
  engine_->Open();
  // The ledger needs the driver's error events: a waiting item that could
  // not be allocated is reported only there.
  const uint32_t flags = config_.fullTrace ? (trace::kError | trace::kInfo | trace::kEntryExit) : trace::kError;
  sim::EnableTrace(flags, config_.fullTrace ? 12 : 9);
  // If error events were silently off, a waiting credit lost to a failed allocation would go
  // unseen and show up later as a false mismatch in the credit sum.
  if (!trace::TraceEnabled(trace::kError, 9)) return Fail("tracing is off after the open");
  engine_->ClearLogs();
  // What the engine collected up to here, including during the close half of a Reopen, is thrown
  // away, so the ledger does not count it as the work of a step.
  engine_->TakePackets();
  engine_->TakeCredits();
  return ok();
}

// Reads the driver's own variables at the time of the call, so the answer can change after a
// Reopen.
uint16_t Rig::RowChannel(int row) const {
  const uint16_t* variables[kRows] = {&g_lpt1Channel, &g_lpt2Channel, &g_com1Channel, &g_com2Channel};
  return *variables[row];
}

uint16_t Rig::PortHandleOf(uint16_t channel) const {
  // The range check must come before the narrowing cast: channel 257 would otherwise become
  // channel 1 and answer with that channel's port.
  if (channel >= kChannelCount) return wire::kInvalidPortHandle;
  const uint8_t port = CpmChannelToPort(static_cast<uint8_t>(channel));
  return port == kNoPort ? wire::kInvalidPortHandle : port;
}

uint32_t Rig::RoomOf(uint16_t channel) const {
  if (channel >= kChannelCount || g_cpmContextTable[channel] == nullptr) return 0;
  const CpmContext& c = *g_cpmContextTable[channel];
  // Equal offsets mean an empty buffer, whose whole size is free again. Otherwise only the tail
  // counts: with a size of 1024, fill 1000 and drain 400 the room is 24, because the 400 bytes
  // already written out are not reused until the buffer is empty. NotePacket applies the same rule
  // to its snapshot.
  if (c.fillOffset == c.drainOffset) return c.bufferSize;
  return c.bufferSize - static_cast<uint32_t>(c.fillOffset);
}

uint32_t Rig::BufferSizeOf(uint16_t channel) const {
  if (channel >= kChannelCount || g_cpmContextTable[channel] == nullptr) return 0;
  return g_cpmContextTable[channel]->bufferSize;
}

const char* Rig::PrinterOfRow(int row) { return kPrinterNames[row]; }

uint64_t Rig::WrittenToRow(int row) {
  if (config_.deviceMode) {
    // A row without a device has nothing to ask the platform for, so it counts as zero bytes
    // written.
    if ((config_.portsPresent & (1u << row)) == 0) return 0;
    return sim::DeviceData(kDeviceNames[row]).size();
  }
  // Jobs that are ended or cancelled cannot grow any more; they are counted
  // once, in order, and only the rest is summed on every call.
  const std::vector<sim::Job>& jobs = sim::Jobs();
  // The scan stops at the first job that can still grow. With jobs ended, open, ended, the first
  // is settled for good, while the third is summed again on each call until the second ends. All
  // rows are settled together because they share firstOpenJob_.
  while (firstOpenJob_ < jobs.size() && (jobs[firstOpenJob_].ended || jobs[firstOpenJob_].cancelled)) {
    const sim::Job& job = jobs[firstOpenJob_];
    for (int r = 0; r < kRows; ++r) {
      if (job.printer == kPrinterNames[r]) settledJobBytes_[r] += job.data.size();
    }
    ++firstOpenJob_;
  }
  uint64_t sum = settledJobBytes_[row];
  for (std::size_t i = firstOpenJob_; i < jobs.size(); ++i) {
    if (jobs[i].printer == kPrinterNames[row]) sum += jobs[i].data.size();
  }
  return sum;
}

// --- Steps -------------------------------------------------------------------------

bool Rig::Deliver(uint16_t channel, const uint8_t* data, std::size_t length) {
  if (!ok()) return false;
  // The callback takes a 16-bit length, so 70000 bytes become 65535. The ledger, the delivery and
  // the expected result all use n, never the length passed in.
  const auto n = static_cast<uint16_t>(std::min<std::size_t>(length, 0xFFFF));
  Begin(Kind::kPacket, Format("packet on channel %u: ", channel) + HexPreview(data, n));
  // NotePacket reads the snapshot that Begin has just taken, so the order of these two calls
  // matters. It books what the packet should do before the driver has acted on it.
  NotePacket(channel, data, n);
  uint32_t got;
  if (engine_->HasCallback(channel)) {
    // The engine hands over a buffer of exactly the packet's length.
    got = engine_->Deliver(channel, data, n);
  } else {
    // A channel the engine holds no callback for is still tried, by calling the driver's callback
    // directly; this is how channel numbers of 64 and above reach it.
    std::unique_ptr<uint8_t[]> exact(n > 0 ? new uint8_t[n] : nullptr);
    if (n > 0) std::memcpy(exact.get(), data, n);
    got = CpmChannelCallback(engine_->DriverInstance(), channel, exact.get(), n);
  }
  // A handled packet is answered with its full length, any other with 0. The length test comes
  // before data[0] is read, which covers an empty packet. The cast turns a byte one below
  // kCmdFirst into 255, so a single comparison rejects commands on both sides of the range.
  const bool handled = channel < kChannelCount && n >= wire::kMinCommandSize &&
                       static_cast<uint8_t>(data[0] - wire::kCmdFirst) < wire::kCmdCount;
  if (!CheckResult(got, handled ? n : 0, "data callback result")) return false;
  return End();
}

bool Rig::Receive(uint8_t channel, const uint8_t* data, std::size_t length) {
  if (!ok()) return false;
  const auto n = static_cast<uint16_t>(std::min<std::size_t>(length, 0xFFFF));
  Begin(Kind::kPacket, Format("packet into CpmWireDataReceive on channel %u: ", channel) + HexPreview(data, n));
  NotePacket(channel, data, n);
  // The copy is exactly n bytes long, so a read past the packet leaves the allocation instead of
  // landing on further input bytes.
  std::unique_ptr<uint8_t[]> exact(n > 0 ? new uint8_t[n] : nullptr);
  if (n > 0) std::memcpy(exact.get(), data, n);
  // An 8-bit channel can be as high as 255, beyond the table, so the index is guarded. The record
  // is null for a channel that is out of range or not hooked, and the call is made all the same.
  HookRecord* hook = channel < kChannelCount ? g_hookRecordTable[channel] : nullptr;
  const uint32_t got = CpmWireDataReceive(hook, channel, exact.get(), n);
  const bool handled = channel < kChannelCount && n >= wire::kMinCommandSize &&
                       static_cast<uint8_t>(data[0] - wire::kCmdFirst) < wire::kCmdCount;
  if (!CheckResult(got, handled ? n : 0, "CpmWireDataReceive result")) return false;
  return End();
}

bool Rig::Poll() {
  if (!ok()) return false;
  Begin(Kind::kPoll, "poll");
  const uint32_t r = engine_->Poll();
  // Idle is as good an answer as done; any other value ends the run.
  if (r != abi::kOk && r != abi::kPollIdle) return Fail(Format("the poll entry returned %u", r));
  return End();
}

bool Rig::Flush(uint8_t channel, bool hasBuffer) {
  if (!ok()) return false;
  Begin(Kind::kFlush, hasBuffer ? Format("flush of channel %u", channel) : std::string("flush without a buffer"));
  const uint32_t r = hasBuffer ? engine_->SetInfo(abi::kSetClassFlush, {channel, 0})
                               : engine_->SetInfo(abi::kSetClassFlush, {});
  if (!CheckResult(r, 0, "set entry result")) return false;
  return End();
}

bool Rig::Reopen(bool changeWindow, uint32_t windowSize, bool refuse, int heapFaultAt) {
  if (!ok()) return false;
  // Begin takes its snapshot before the close, so End can see which contexts the close ended and
  // book their uncredited bytes as flushed and their buffered data as dropped.
  Begin(Kind::kReopen, Format("close and open again (%s%u%s, heap fault at %d)", changeWindow ? "window " : "window kept, not ",
                              windowSize, refuse ? ", mapping refused" : "", heapFaultAt));
  if (!CheckResult(engine_->Close(), 0, "close entry result")) return false;
  // Tracing registers once per load; the rig needs its events after the
  // open as well.
  trace::ResetTraceStateForTesting();
  if (changeWindow) engine_->SetSetting("ClientPrinterPort", "WindowSize", std::to_string(windowSize));
  // Written on every reopen, not just on a refused one, so that a refusal does not carry over into
  // the next open.
  engine_->SetSetting("NBClient", "CPMAllowed", refuse ? "0" : "1");
  // An allocation fault left over from earlier steps would land on the
  // trace registration; the open gets only the heap fault asked for here.
  sim::FailAllocationAt(0);
  if (heapFaultAt > 0) sim::FailAllocationAt(heapFaultAt, sim::AllocKind::kHeap);
  if (!OpenDriver()) return false;
  // If the open made fewer heap allocations than heapFaultAt, the fault is still armed and would
  // strike some later step that did not ask for it.
  sim::FailAllocationAt(0);
  return End();
}

bool Rig::OtherEntry(int which) {
  if (!ok()) return false;
  // The answers of these entries are not checked. What counts is kOther: under this kind
  // CheckContexts fails if any context ends or appears, and the credit and data sums must still
  // hold.
  Begin(Kind::kOther, Format("other entry %d", which));
  uint8_t buffer[512] = {};
  uint16_t sizeWord = 0;
  switch (which % 5) {
    case 0:
      engine_->ModuleInfo(buffer, abi::kModuleInfoRecordSize, &sizeWord);
      break;
    // One byte less than the record needs, to take the path for a buffer that is too small.
    case 1:
      engine_->ModuleInfo(buffer, abi::kModuleInfoRecordSize - 1, &sizeWord);
      break;
    case 2: {
      uint32_t returned = 0;
      engine_->QueryInfo(0, buffer, abi::kLastErrorRecordSize, &sizeWord, &returned);
      break;
    }
    case 3:
      engine_->QueryInfo(5, buffer, sizeof buffer, &sizeWord);
      break;
    default:
      engine_->SetInfo(8, {1, 2, 3});
      break;
  }
  return End();
}

void Rig::SetPortStatus(int row, uint32_t status) {
  // The mask keeps any row number within the four rows, so 5 means row 1. The status is written
  // straight into the driver's port table.
  PortEntry& port = g_portTable[kRowPorts[row & 3]];
  if (port.isOpen != 0) port.status = status;
}

// Both kinds of pending work have to be gone: items in the deferred queue, and bytes in a
// context's buffer that are not yet written out.
bool Rig::Quiet() const {
  if (g_deferredQueue != nullptr) return false;
  for (const CpmContext* c : g_cpmContextTable) {
    if (c != nullptr && c->fillOffset != c->drainOffset) return false;
  }
  return true;
}

bool Rig::Settle() {
  if (!ok()) return false;
  // Scripts, faults and port states are all healed before the first poll, because any one of them
  // could hold work back and make a sound driver look stuck.
  engine_->ClearScripts();
  sim::ClearFaults();
  for (int r = 0; r < kRows; ++r) SetPortStatus(r, kPortReady);
  std::size_t waiting = 0;
  for (const DeferredReply* item = g_deferredQueue; item != nullptr; item = item->next) ++waiting;
  // One waiting item goes per poll call, and a pass may queue one credit per
  // context behind them; pacing delays the first pass by at most 8 calls.
  const std::size_t bound = waiting + kChannelCount + 16;
  // Quiet is asked before each poll, so a driver with nothing waiting is not polled at all. Each
  // poll is a full step with its own ledger check, so a broken sum is reported before the bound is
  // reached.
  for (std::size_t i = 0; i < bound && !Quiet(); ++i) {
    if (!Poll()) return false;
  }
  if (!Quiet()) {
    std::size_t left = 0;
    for (const DeferredReply* item = g_deferredQueue; item != nullptr; item = item->next) ++left;
    std::string held;
    for (int c = 0; c < kChannelCount; ++c) {
      const CpmContext* ctx = g_cpmContextTable[c];
      if (ctx != nullptr && ctx->fillOffset != ctx->drainOffset) {
        held += Format(" channel %d holds %d bytes;", c, ctx->fillOffset - ctx->drainOffset);
      }
    }
    return Fail(Format("stuck after %zu polls with a healed engine and platform: %zu items waiting;", bound, left) +
                held);
  }
  return true;
}

bool Rig::Finish() {
  if (!ok()) return false;
  Begin(Kind::kClose, "close");
  if (!CheckResult(engine_->Close(), 0, "close entry result")) return false;
  // The ledger is checked while the waiting items still exist, since their credit is part of the
  // sum; they are freed further down.
  if (!End()) return false;
  for (int c = 0; c < kChannelCount; ++c) {
    if (g_cpmContextTable[c] != nullptr) return Fail(Format("channel %d still has a context after the close", c));
    if (g_hookRecordTable[c] != nullptr) return Fail(Format("channel %d still has a HookRecord after the close", c));
  }
  for (uint32_t p = 0; p < kPortCount; ++p) {
    if (g_portTable[p].isOpen != 0 || g_portTable[p].handle != nullptr) {
      return Fail(Format("port %u is still open after the close", p));
    }
  }
  // A close call made to fail leaves its handle with the platform; the driver
  // has let go of it all the same (checked above).
  if (!handlesMayLeak_ && sim::OpenPrinterHandles() != 0) return Fail("a printer is still open after the close");
  if (config_.deviceMode && !handlesMayLeak_) {
    for (int r = 0; r < kRows; ++r) {
      if ((config_.portsPresent & (1u << r)) != 0 && sim::DeviceOpen(kDeviceNames[r])) {
        return Fail(Format("device %s is still open after the close", kDeviceNames[r]));
      }
    }
  }
  // The waiting items outlive the close by design; nothing else may.
  ResetDeferredStateForTesting();
  if (sim::LiveHeapBlocks() != 0 || sim::LiveLocalBlocks() != 0) {
    return Fail(Format("%zu heap and %zu local blocks left after the close", sim::LiveHeapBlocks(),
                       sim::LiveLocalBlocks()));
  }
  engine_->Unload();
  return true;
}

// --- The ledger -------------------------------------------------------------------------

Rig::ContextView Rig::View(int channel) const {
  // Without a context the default view is returned, with live false and equal offsets, so callers
  // can compare views without a null test.
  ContextView v;
  const CpmContext* c = g_cpmContextTable[channel];
  if (c == nullptr) return v;
  v.live = true;
  v.state = c->state;
  v.portIndex = c->portIndex;
  v.uncredited = c->uncreditedBytes;
  v.bufferSize = c->bufferSize;
  v.fill = c->fillOffset;
  v.drain = c->drainOffset;
  return v;
}

void Rig::Begin(Kind kind, std::string description) {
  ++steps_;
  kind_ = kind;
  description_ = "step " + std::to_string(steps_) + ": " + description;
  // Copies the contexts as they are before the driver runs. NotePacket works out room from these
  // copies, and CheckContexts compares them with the state afterwards to tell which contexts
  // ended, emptied or appeared.
  for (int c = 0; c < kChannelCount; ++c) before_[c] = View(c);
  // Has to be read now: the poll may remove the head item, and CheckCreditCalls needs to know what
  // it was.
  headWasCredit_ = g_deferredQueue != nullptr && g_deferredQueue->type == kDeferredCredit;
  sim::ClearTraceEvents();
  engine_->ClearLogs();
  stepPackets_.clear();
  stepCredits_.clear();
}

bool Rig::Fail(const std::string& what) {
  // Only the first failure is kept, since later ones may be mere consequences of it. Before the
  // first Begin there is no description, and the text starts with "setup".
  if (failure_.empty()) failure_ = (description_.empty() ? std::string("setup") : description_) + ": " + what;
  return false;
}

bool Rig::CheckResult(uint32_t got, uint32_t expected, const char* what) {
  if (got == expected) return true;
  return Fail(Format("%s %u, expected %u", what, got, expected));
}

void Rig::NotePacket(uint16_t channel, const uint8_t* data, std::size_t length) {
  if (channel >= kChannelCount) {
    highDelivered_ += length;
    return;
  }
  Account& a = accounts_[channel];
  // The whole packet counts as delivered, header included, even if the driver does not handle it.
  // Packets that return below add nothing to shadow, so their length has to turn up elsewhere in
  // the credit sum by the end of the step.
  a.delivered += length;
  const ContextView& b = before_[channel];
  if (!b.live || length < wire::kMinCommandSize) return;
  if (data[0] != wire::kCmdShortWrite && data[0] != wire::kCmdLongWrite) return;
  const uint32_t count = WriteCount(data, length);
  if (count == 0) return;  // credited at once
  // Kept in 64 bits while the driver's field has 16: after 65000 bytes, another 1000 make the
  // shadow 66000 and the driver's count 464.
  a.shadow += length;
  // Data is accounted by the port it goes to.
  PortData& port = ports_[b.portIndex];
  const uint32_t room = b.empty() ? b.bufferSize : b.bufferSize - static_cast<uint32_t>(b.fill);
  port.takenIn += count;
  // A write of 100 bytes that finds room for 30 adds 100 to takenIn and 70 to cut, leaving 30 that
  // must be buffered or written.
  port.cut += count - std::min(count, room);
}

bool Rig::End() {
  // The order matters: CheckCreditCalls books accepted, refused and lost credit, CheckContexts
  // books flushed and wrapped credit and clears shadow, and the last check adds them all up. The
  // first failure stops the chain.
  return CheckPackets() && CheckCreditCalls() && CheckContexts() && CheckQueueAndLedger();
}

bool Rig::CheckPackets() {
  stepPackets_ = engine_->TakePackets();
  if (engine_->OrderErrors() != 0) return Fail("output functions called out of order");
  for (const hostengine::Packet& p : stepPackets_) {
    const std::size_t size = p.bytes.size();
    if (p.handleSerial == kPoisonedHandle) return Fail("a packet went out through a refused output set");
    // The size is tested for zero here, before the first byte is read below.
    if (p.channel >= kChannelCount || p.headerLength != size || p.reserved != size + 4 || size == 0) {
      return Fail(Format("malformed send: channel %u, header length %u, reserved %u, ", p.channel, p.headerLength,
                         p.reserved) +
                  HexPreview(p.bytes.data(), size));
    }
    const uint8_t type = p.bytes[0];
    const bool shaped = (type == wire::kOpenReply && size == wire::kOpenReplySize) ||
                        (type == wire::kStatusReply && size == wire::kStatusReplySize) ||
                        (type == wire::kHostStatusUpdate && size == wire::kHostStatusUpdateSize && p.bytes[1] == 0);
    if (!shaped) return Fail("a packet of no known shape was sent: " + HexPreview(p.bytes.data(), size));
  }
  return true;
}

bool Rig::CheckCreditCalls() {
  stepCredits_ = engine_->TakeCredits();
  for (const hostengine::Credit& c : stepCredits_) {
    if (c.channel >= kChannelCount) return Fail(Format("credit %u for channel %u", c.count, c.channel));
    accounts_[c.channel].accepted += c.count;
  }
  // The first credit call of a poll is the waiting item's when one was at the
  // head: a refusal there keeps the item, it does not drop it.
  bool skipFirst = kind_ == Kind::kPoll && headWasCredit_;
  for (const hostengine::InfoCall& call : engine_->InfoLog()) {
    if (!call.isSet || call.infoClass != abi::kClassWindowCredit) continue;
    if (skipFirst) {
      skipFirst = false;
      continue;
    }
    if (call.channel >= kChannelCount) return Fail(Format("credit call for channel %u", call.channel));
    // Only the low 16 bits are compared, so a result of 65536 + kTryLater also counts as queued,
    // not as refused.
    const auto low = static_cast<uint16_t>(call.result);
    if (low == static_cast<uint16_t>(kTryLater)) continue;  // queued (or lost, reported below)
    if (call.result == 0) continue;                         // accepted, counted above
    accounts_[call.channel].refused += call.creditCount;
  }
  for (const sim::TraceRecord& e : sim::TraceEvents()) {
    if (!(e.guid == trace::MessageGroup<trace::ProtocolMsg>::kGuid) ||
        e.number != static_cast<uint16_t>(trace::ProtocolMsg::kQueueNoMemory)) {
      continue;
    }
    const uint32_t type = e.U32(1), length = e.U32(2), channel = e.U32(3);
    // A waiting packet that could not be allocated owes the host no credit, so it does not touch
    // the ledger.
    if (type != kDeferredCredit) continue;
    if (channel >= static_cast<uint32_t>(kChannelCount)) return Fail(Format("lost credit for channel %u", channel));
    accounts_[channel].queueLost += length;
  }
  return true;
}

bool Rig::CheckContexts() {
  for (int c = 0; c < kChannelCount; ++c) {
    const ContextView& b = before_[c];
    const ContextView a = View(c);
    Account& acc = accounts_[c];
    // The multiple of 65536 that the driver's count has lost: for a shadow of 66000 this is 65536,
    // and the remaining 464 is what the driver can still give back.
    const uint64_t wrappedPart = acc.shadow - (acc.shadow & 0xFFFF);

    if (b.live && !a.live) {
      switch (kind_) {
        case Kind::kPoll:
          // Only a closing context ends in a poll, once its last byte is
          // written and its credit returned.
          if (b.state != kContextClosing) return Fail(Format("the poll ended the open context of channel %d", c));
          acc.wrapped += wrappedPart;
          break;
        case Kind::kFlush:
        case Kind::kReopen:
        case Kind::kClose:
          // The last step proved uncredited equal to the low 16 bits of shadow, so flushed and
          // wrapped together take over exactly what shadow held, 464 + 65536 in the example above,
          // before it is set to zero.
          acc.flushed += b.uncredited;
          acc.wrapped += wrappedPart;
          ports_[b.portIndex].dropped += b.held();
          break;
        case Kind::kPacket:
          // shadow already includes the packet of this step, so a write that also ended its
          // context would be caught here.
          if (!b.empty() || acc.shadow != 0) {
            return Fail(Format("a packet ended the context of channel %d while it held %u bytes", c, b.held()));
          }
          break;
        case Kind::kOther:
          return Fail(Format("the context of channel %d ended outside the protocol", c));
      }
      acc.shadow = 0;
    } else if (b.live && a.live && kind_ == Kind::kPoll && !b.empty() && a.empty()) {
      // Written out: the credit went back as one sum.
      acc.wrapped += wrappedPart;
      acc.shadow = 0;
    } else if (!b.live && a.live) {
      if (kind_ != Kind::kPacket) return Fail(Format("a context appeared on channel %d outside an open", c));
      if (a.uncredited != 0 || a.fill != 0 || a.drain != 0 || a.state != kContextOpen) {
        return Fail(Format("the new context of channel %d does not start empty", c));
      }
    }

    if (!a.live) continue;
    const CpmContext* ctx = g_cpmContextTable[c];
    if (a.state != kContextOpen && a.state != kContextClosing) return Fail(Format("channel %d: state %u", c, a.state));
    if (a.portIndex != CpmChannelToPort(static_cast<uint8_t>(c))) {
      return Fail(Format("channel %d: context on port %u", c, a.portIndex));
    }
    if (a.bufferSize < 1 || a.bufferSize > 0xFFFF || ctx->buffer == nullptr) {
      return Fail(Format("channel %d: buffer of %u bytes at %p", c, a.bufferSize, static_cast<void*>(ctx->buffer)));
    }
    // The first two tests prove fill is not negative, which the cast in the third depends on.
    if (a.drain < 0 || a.drain > a.fill || static_cast<uint32_t>(a.fill) > a.bufferSize) {
      return Fail(Format("channel %d: offsets drain %d fill %d size %u", c, a.drain, a.fill, a.bufferSize));
    }
    if (a.state == kContextClosing && a.empty()) return Fail(Format("channel %d: closing with nothing to write", c));
    if (a.uncredited != static_cast<uint16_t>(acc.shadow)) {
      return Fail(Format("channel %d: uncredited %u, the ledger holds %" PRIu64 " (mod 65536: %u)", c, a.uncredited,
                         acc.shadow, static_cast<unsigned>(acc.shadow & 0xFFFF)));
    }
    // Not covered by the check above: with a shadow of exactly 65536 the driver's count is 0 and
    // matches, yet the bytes would still be owed.
    if (a.empty() && acc.shadow != 0) {
      return Fail(Format("channel %d: buffer empty but %" PRIu64 " bytes not credited", c, acc.shadow));
    }
  }
  return true;
}

bool Rig::CheckQueueAndLedger() {
  uint64_t queued[kChannelCount] = {};
  std::size_t blocks = 0;
  std::size_t items = 0;
  for (const DeferredReply* item = g_deferredQueue; item != nullptr; item = item->next) {
    if (++items > kQueueWalkLimit) return Fail("the deferred queue does not end");
    // Checked before the channel is used as an index into queued.
    if (item->channel >= kChannelCount || item->length > 0xFFFF) {
      return Fail(Format("waiting item for channel %u of length %u", item->channel, item->length));
    }
    if (item->type == kDeferredCredit) {
      if (item->data != nullptr) return Fail("a waiting credit holds data");
      queued[item->channel] += item->length;
    } else if (item->type == kDeferredPacket) {
      if (item->data == nullptr || (item->length != wire::kOpenReplySize && item->length != wire::kStatusReplySize)) {
        return Fail(Format("waiting packet of length %u at %p", item->length, static_cast<void*>(item->data)));
      }
      // A waiting packet takes two heap blocks, the item and its data, while a credit takes one.
      // One of each makes 3.
      ++blocks;
    } else {
      return Fail(Format("waiting item of type %u", item->type));
    }
    ++blocks;
  }

  std::size_t contexts = 0, hooks = 0;
  uint64_t buffered[kPortCount] = {};
  for (int c = 0; c < kChannelCount; ++c) {
    if (const CpmContext* ctx = g_cpmContextTable[c]) {
      ++contexts;
      // CheckContexts ran first and has matched portIndex against the channel's own mapping.
      buffered[ctx->portIndex] += static_cast<uint64_t>(ctx->fillOffset - ctx->drainOffset);
    }
    if (g_hookRecordTable[c] != nullptr) ++hooks;
  }
  // Each context accounts for two blocks, itself and its buffer. Two contexts, four hook records
  // and 3 queue blocks make 2 * 2 + 4 + 3 = 11.
  const std::size_t expectedBlocks = 2 * contexts + hooks + blocks;
  if (sim::LiveHeapBlocks() != expectedBlocks) {
    return Fail(Format("%zu heap blocks live; %zu contexts, %zu hook records and %zu queue blocks account for %zu",
                       sim::LiveHeapBlocks(), contexts, hooks, blocks, expectedBlocks));
  }
  if (sim::LiveLocalBlocks() != 0) return Fail(Format("%zu local blocks live between calls", sim::LiveLocalBlocks()));

  for (int c = 0; c < kChannelCount; ++c) {
    const Account& a = accounts_[c];
    // A live context holds its whole uncredited count; the driver's 16-bit
    // field was checked against it above.
    const uint64_t live = a.shadow;
    // Of 300 bytes delivered, 100 may be accepted, 120 queued and 80 still uncredited. A smaller
    // sum means credit went missing, a larger one that some was given twice.
    const uint64_t held = a.accepted + queued[c] + live + a.refused + a.queueLost + a.flushed + a.wrapped;
    if (held != a.delivered) {
      return Fail(Format("credit of channel %d: delivered %" PRIu64 " != accepted %" PRIu64 " + queued %" PRIu64
                         " + uncredited %" PRIu64 " + refused %" PRIu64 " + lost in the queue %" PRIu64
                         " + flushed %" PRIu64 " + wrapped %" PRIu64,
                         c, a.delivered, a.accepted, queued[c], live, a.refused, a.queueLost, a.flushed, a.wrapped));
    }
  }
  for (int r = 0; r < kRows; ++r) {
    const uint8_t port = kRowPorts[r];
    const PortData& a = ports_[port];
    const uint64_t written = WrittenToRow(r);
    // After the write of 100 bytes into room for 30, a poll that writes 20 leaves 20 written + 10
    // buffered + 70 cut + 0 dropped = 100.
    if (written + buffered[port] + a.cut + a.dropped != a.takenIn) {
      return Fail(Format("data of port %u: taken in %" PRIu64 " != written %" PRIu64 " + buffered %" PRIu64
                         " + cut %" PRIu64 " + dropped %" PRIu64,
                         port, a.takenIn, written, buffered[port], a.cut, a.dropped));
    }
  }
  for (uint32_t p = 0; p < kPortCount; ++p) {
    if (RowOfPort(static_cast<uint8_t>(p)) < 0 && ports_[p].takenIn != 0) {
      return Fail(Format("data taken in for port %u, which no channel maps to", p));
    }
  }
  engine_->ClearLogs();
  return true;
}

}  // namespace prnfwd::reliability
