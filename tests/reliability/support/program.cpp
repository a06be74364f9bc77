// Fuzz inputs as programs of steps (see program.h).
#include "program.h"

#include <algorithm>
#include <vector>

#include "hostengine.h"
#include "protocol/wire.h"
#include "rig.h"
#include "sim/sim.h"

namespace prnfwd::reliability {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads the input front to back; past its end every read is 0.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Turns true once the last byte is read. Run tests it only between steps, so a step begun on the
  // last bytes still completes, reading zeros for the rest.
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Low byte first: 0x34 then 0x12 gives 0x1234. The low byte is read in its own statement because
  // the order of two U8 calls within one expression would be unspecified.
  uint16_t U16() {
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | (U8() << 8));
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// 0 refuses every open; the last two keep only their low 16 bits.
constexpr uint32_t kWindowSizes[16] = {1024, 1, 2, 3, 7, 16, 64, 100, 255, 256, 1000, 4096, 65535, 0, 65536 + 16, 70000};

// Low 16 bits 0x03F8 (1016) in a wider result; 0xFFFF and the rest are failures.
constexpr uint32_t kResults[8] = {0, abi::kTryLater, abi::kTryLater, 5, 87, abi::kNoEngineTable, 0x103F8, 0xFFFF};

// The calls whose answers a program changes; the last three matter at the
// next open only.
constexpr hostengine::Call kAnswerCalls[16] = {
    hostengine::Call::kSetCredit,           hostengine::Call::kSetCredit,
    hostengine::Call::kReserveSendSpace,    hostengine::Call::kAppendChannelHeader,
    hostengine::Call::kAppendSendData,      hostengine::Call::kCommitSend,
    hostengine::Call::kSetCredit,           hostengine::Call::kReserveSendSpace,
    hostengine::Call::kSetCredit,           hostengine::Call::kCommitSend,
    hostengine::Call::kReserveSendSpace,    hostengine::Call::kSetCredit,
    hostengine::Call::kAppendSendData,      hostengine::Call::kSetWriteHook,
    hostengine::Call::kQuerySession,        hostengine::Call::kQueryChannelNumber,
};

// Picked by variants 0 to 7 of packet kind 12; higher variants take the command from the input.
constexpr uint8_t kUnknownCommands[8] = {0x3F, 0x48, 0x00, 0xC0, 0xC5, 0xC7, 0xFF, 0x80};

// Turns the input into rig calls. Each step starts with one op byte, whose low four bits choose
// the action and whose high four bits are its parameter. Rig and input are held by reference and
// must outlive the program.
class Program {
 public:
  Program(Rig& rig, Input& in) : rig_(rig), in_(in) {}

  // Every step consumes at least its op byte, so the loop ends even on steps that leave the rig's
  // own step count unchanged.
  void Run() {
    while (!in_.empty() && rig_.ok() && rig_.steps() < kMaxSteps) Step();
    if (rig_.ok()) rig_.Settle();
    if (rig_.ok()) rig_.Finish();
  }

 private:
  static constexpr int kMaxSteps = 20000;

  // The mask lets callers pass any parameter unchecked: 6 means row 2.
  uint16_t RowChannel(int row) const { return rig_.RowChannel(row & 3); }

  void Step() {
    const uint8_t op = in_.U8();
    const uint8_t high = op >> 4;
    // Seven of the 16 values send on a row's channel. For example, op 0x25 sends a packet on the
    // channel of row 2.
    switch (op & 0x0F) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6:
        SendPacket(RowChannel(high));
        break;
      case 7:
        SendPacket(in_.U8() & 63);
        break;
      case 8:
        SendPacket(HighChannel(high));
        break;
      case 9:
      case 10:
        // Polls high + 1 times, so 0xF9 polls 16 times unless the rig fails first.
        for (int i = 0; i <= high && rig_.ok(); ++i) rig_.Poll();
        break;
      case 11:
        Flush(high);
        break;
      case 12:
        ChangeAnswers(high);
        break;
      case 13:
        Fault(high);
        break;
      case 14:
        Reopen();
        break;
      default:
        rig_.OtherEntry(high);
        break;
    }
  }

  // With a row channel below 64, every choice here is 64 or more. Several would match the row if
  // narrowed: for row channel 5, 261 cut to eight bits is 5, and 69 cut to six bits is 5. The row
  // byte is consumed even when the choice is a fixed number.
  uint16_t HighChannel(uint8_t choice) {
    const uint16_t row = RowChannel(in_.U8());
    const uint16_t choices[16] = {64,  65,  100, 127, 128, 200, 255, static_cast<uint16_t>(256 + row),
                                  static_cast<uint16_t>(512 + row), static_cast<uint16_t>(0xFF00 | row), 0xFFFF,
                                  0x8000, 1000, static_cast<uint16_t>(64 + row), static_cast<uint16_t>(128 + row),
                                  static_cast<uint16_t>(192 + row)};
    return choices[choice & 15];
  }

  // The packet must be cleared first, because some kinds only append, and kind 11 with an even
  // variant adds nothing and so sends an empty packet.
  void SendPacket(uint16_t channel) {
    packet_.clear();
    BuildPacket(channel);
    rig_.Deliver(channel, packet_.data(), packet_.size());
  }

  // The counter is never reset, so the pattern continues from packet to packet and neighbouring
  // bytes differ; a lost or repeated byte shifts all that follow. Only the low eight bits are
  // used, so the pattern repeats after 256 bytes.
  void Fill(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) packet_.push_back(static_cast<uint8_t>(counter_++));
  }

  void BuildPacket(uint16_t channel) {
    const uint8_t kind = in_.U8();
    const uint8_t variant = kind >> 4;
    // The low four bits are the kind and the high four its variant. Eight of the 16 kinds are
    // writes, four short and four long.
    switch (kind & 0x0F) {
      case 0: BuildOpen(channel, variant); break;
      case 1: BuildClose(channel, variant); break;
      case 2: case 3: case 4: case 14: BuildWrite(channel, true); break;
      case 5: case 6: case 7: case 15: BuildWrite(channel, false); break;
      case 8: {
        packet_ = {wire::kCmdStatus, in_.U8()};
        // Variants 12 to 15 add 1 to 4 bytes behind the two-byte request.
        if (variant >= 12) Fill(variant - 11);
        break;
      }
      case 9: {
        // Variants 0 to 9 give 10 bytes, 10 and 11 give 9, and 12 to 15 give 11 to 14. The resize
        // below cuts the last byte or pads with 0x5A.
        const std::size_t length = variant < 10 ? 10 : variant < 12 ? 9 : variant - 1;
        const uint16_t a = in_.U16(), b = in_.U16();
        packet_ = {wire::kCmdConnect, 0, 0, 0, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                   static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), 0, 0};
        packet_.resize(length, 0x5A);
        break;
      }
      case 10:
        // The lowest variant bit picks the command and the next two the length: variant 7 gives
        // kCmdUnassigned46 with 4 bytes behind it.
        packet_ = {(variant & 1) != 0 ? wire::kCmdUnassigned46 : wire::kCmdUnassigned42};
        Fill(1 + (variant >> 1) % 4);
        break;
      case 11:
        if ((variant & 1) != 0) packet_ = {in_.U8()};
        break;
      case 12:
        packet_ = {variant < 8 ? kUnknownCommands[variant] : in_.U8()};
        Fill(1 + in_.U8() % 8);
        break;
      default: {
        // Raw bytes from the input.
        const std::size_t length = in_.U8();
        // The length may exceed what the input has left; the packet then ends in zeros.
        for (std::size_t i = 0; i < length; ++i) packet_.push_back(in_.U8());
        break;
      }
    }
  }

  // Variants 0 to 8 leave the request well formed; each later one changes the flags, the named
  // channel or the length.
  void BuildOpen(uint16_t channel, uint8_t variant) {
    const uint8_t tag = in_.U8();
    // Only the low byte fits the request, so an open sent on channel 261 names channel 5.
    uint8_t named = static_cast<uint8_t>(channel);
    uint8_t flags = wire::kOpenFlagsRequired;
    std::size_t length = wire::kOpenRequestSize;
    switch (variant) {
      case 9: flags = in_.U8(); break;
      case 10: named = in_.U8(); break;
      case 11: flags = 0x01; break;
      case 12: flags = 0x10; break;
      case 13: flags = 0xFF; break;
      case 14: length = in_.U8() % 4; break;
      case 15: length = 5 + in_.U8() % 4; break;
      default: break;
    }
    packet_ = {wire::kCmdOpen, tag, named, flags};
    packet_.resize(length, 0x11);
  }

  // Variants 0 to 9 send the handle the rig gives for this channel, at the proper length.
  void BuildClose(uint16_t channel, uint8_t variant) {
    uint16_t handle = rig_.PortHandleOf(channel);
    std::size_t length = wire::kCloseRequestSize;
    switch (variant) {
      case 10: handle = in_.U16(); break;
      case 11: handle = 0xFFFF; break;
      case 12: handle = kRowPorts[in_.U8() & 3]; break;
      // Length 2 drops the whole handle, length 3 only its high byte.
      case 13: length = 2 + in_.U8() % 2; break;
      case 14: length = 5 + in_.U8() % 2; break;
      // The low byte stays the same, so a driver comparing only that byte would take this for the
      // right handle.
      case 15: handle = static_cast<uint16_t>(handle | 0x100); break;
      default: break;
    }
    packet_ = {wire::kCmdClose, 0, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)};
    packet_.resize(length, 0);
  }

  // A write whose count is drawn toward the room the buffer has left.
  void BuildWrite(uint16_t channel, bool isShort) {
    // Bits 0 to 3 choose the declared count and bits 4 and 5 how much data follows. For a long
    // write, bits 5 to 7 all set mean a packet cut off inside its header, as with 0xE5.
    const uint8_t choice = in_.U8();
    const uint32_t room = rig_.RoomOf(channel);
    const uint32_t size = rig_.BufferSizeOf(channel);
    const std::size_t header = isShort ? wire::kShortWriteHeader : wire::kLongWriteHeader;
    if (!isShort && (choice >> 6) == 3 && (choice & 0x20) != 0) {
      // A long write too short to hold its count.
      packet_ = {wire::kCmdLongWrite, in_.U8()};
      if ((choice & 1) != 0) packet_.push_back(in_.U8());
      return;
    }
    uint32_t count = 0;
    switch (choice & 15) {
      case 0: count = 0; break;
      case 1: count = 1; break;
      case 2: count = in_.U8(); break;
      // Choices 3 to 5 straddle the limit: one below the room, exactly the room, one above. The
      // guard keeps a room of 0 from wrapping around.
      case 3: count = room > 0 ? room - 1 : 0; break;
      case 4: count = room; break;
      case 5: count = room + 1; break;
      case 6: count = size; break;
      case 7: count = size + 1; break;
      case 8: count = in_.U16(); break;
      case 9: count = isShort ? 255 : 65535; break;
      case 10: count = in_.U8() * 16u; break;
      case 11: count = size / 2; break;
      case 12: count = 2; break;
      case 13: count = room * 2; break;
      // Both bytes of the count come out equal: 0x12 gives 0x1212.
      case 14: count = in_.U8() * 257u; break;
      // Header and data together just fill the buffer: 1020 data bytes for a size of 1024 and a
      // 4-byte header.
      default: count = size > header ? size - static_cast<uint32_t>(header) : 1; break;
    }
    // Keeps the count within its field. Without this, a short write drawn as 1024 would be
    // declared as 0 instead of 255.
    count = std::min<uint32_t>(count, isShort ? 255 : 65535);
    // The declared count and the bytes really present are kept apart, so a packet can promise more
    // or less than it carries.
    uint32_t present = count;
    switch ((choice >> 4) & 3) {
      // Fewer bytes than declared, unless the count is 0: count 1000 with input byte 128 leaves
      // 500.
      case 2: present = static_cast<uint32_t>(count * static_cast<uint64_t>(in_.U8()) / 256); break;
      case 3: present = count + (in_.U8() & 15); break;
      default: break;
    }
    // Header and data stay within 65535 bytes, so a long write declaring 65535 carries at most
    // 65531.
    present = std::min<uint32_t>(present, static_cast<uint32_t>(0xFFFF - header));
    if (isShort) {
      packet_ = {wire::kCmdShortWrite, static_cast<uint8_t>(count)};
    } else {
      packet_ = {wire::kCmdLongWrite, static_cast<uint8_t>(counter_), static_cast<uint8_t>(count),
                 static_cast<uint8_t>(count >> 8)};
    }
    Fill(present);
  }

  void Flush(uint8_t choice) {
    if (choice < 12) {
      rig_.Flush(static_cast<uint8_t>(RowChannel(choice)));
    } else if (choice == 12) {
      rig_.Flush(in_.U8());
    } else if (choice == 13) {
      rig_.Flush(0, false);
    } else {
      rig_.Flush(in_.U8() & 63);
    }
  }

  // Modes 0 to 7 change the next 1 to 8 calls, 8 to 13 every call from the next one on. For
  // example, mode 2 with choice 0x15 answers three kCommitSend calls with kTryLater.
  void ChangeAnswers(uint8_t mode) {
    const uint8_t choice = in_.U8();
    const hostengine::Call which = kAnswerCalls[choice & 15];
    const uint32_t result = kResults[(choice >> 4) & 7];
    hostengine::Engine& engine = rig_.engine();
    if (mode < 8) {
      engine.Script(which, result, 1 + mode);
    } else if (mode < 14) {
      engine.ScriptFrom(which, engine.CallCount(which) + 1, result);
    } else {
      engine.ScriptFrom(which, 0, 0);  // back to answering as scripted, else accepting
    }
  }

  void Fault(uint8_t kind) {
    // The write, open and close faults must name the calls this mode makes, or they would wait for
    // a call that never comes.
    const bool device = rig_.config().deviceMode;
    const char* write = device ? "WriteFile" : "WritePrinter";
    switch (kind) {
      case 0:
      case 1: {
        const uint8_t c = in_.U8();
        // Bytes below 200 give counts of 0 to 7, the rest 800 to 1020 in steps of 4.
        const winapi::DWORD count = c < 200 ? c % 8 : c * 4u;
        sim::ShortCount(write, count, 1 + in_.U8() % 4);
        break;
      }
      case 2:
      case 3:
        sim::FailNext(write, winapi::ERROR_GEN_FAILURE, 1 + in_.U8() % 3);
        break;
      case 4:
      case 5:
        sim::FailNext("StartDocPrinterA", winapi::ERROR_NOT_READY, 1 + in_.U8() % 3);
        break;
      case 6:
      case 7:
        sim::FailAllocationAt(1 + in_.U8() % 6, sim::AllocKind::kHeap);
        break;
      case 8:
        sim::FailAllocationAt(1 + in_.U8() % 4, sim::AllocKind::kLocal);
        break;
      case 9:
        sim::FailNext(device ? "CreateFileA" : "OpenPrinterA", winapi::ERROR_ACCESS_DENIED);
        break;
      case 10:
        sim::FailNext(device ? "CloseHandle" : "EndDocPrinter", winapi::ERROR_GEN_FAILURE);
        // A failed CloseHandle leaves its handle open, so the rig is told to expect one.
        // EndDocPrinter closes no handle and needs no allowance.
        if (device) rig_.AllowHandleLeak();
        break;
      case 11:
        sim::FailNext("ClosePrinter", winapi::ERROR_GEN_FAILURE);
        rig_.AllowHandleLeak();
        break;
      case 12:
        if (device) {
          sim::ReturnNullHandleFromCreateFile();
        } else {
          sim::FailNext("EnumPrintersA", winapi::ERROR_GEN_FAILURE);
        }
        break;
      case 13: {
        // The port reports another status: busy, deselected, or with bits
        // outside the change mask.
        constexpr uint32_t kStatuses[8] = {0x90, 0x80, 0x10, 0x98, 0xD0, 0x00, 0x190, 0x91};
        const uint8_t choice = in_.U8();
        // Bits 0 and 1 pick the port and bits 2 to 4 the status: 0x0A sets port 2 to 0x10.
        rig_.SetPortStatus(choice & 3, kStatuses[(choice >> 2) & 7]);
        break;
      }
      case 14:
        sim::ClearFaults();
        break;
      default:
        sim::FailNext("LoadStringA", winapi::ERROR_NOT_ENOUGH_MEMORY);
        break;
    }
  }

  // One byte holds everything, and its low bits serve twice. For example, 0xD3 changes the window
  // to entry 3, which is 3 bytes, and as mode 6 also passes 1 + 3 = 4 as the last argument.
  void Reopen() {
    const uint8_t p = in_.U8();
    const bool changeWindow = (p & 0x10) != 0;
    const uint8_t mode = p >> 5;
    rig_.Reopen(changeWindow, kWindowSizes[p & 15], mode == 5, mode >= 6 ? 1 + (p & 3) : 0);
  }

  Rig& rig_;
  Input& in_;
  Bytes packet_;
  uint32_t counter_ = 0;
};

// Takes two bytes, plus four more for map kinds 3 and 5; the program's steps start right behind
// them. Empty input reads as zeros: printer mode, all ports, a window of 1024.
RigConfig ReadConfig(Input& in) {
  RigConfig config;
  const uint8_t world = in.U8();
  config.deviceMode = (world & 1) != 0;
  config.fullTrace = (world & 2) != 0;
  constexpr uint8_t kPresent[4] = {0xF, 0xF, 0xD, 0x1};  // all, all, no LPT2:, only LPT1:
  config.portsPresent = kPresent[(world >> 2) & 3];
  config.windowSize = kWindowSizes[world >> 4];

  const uint8_t map = in.U8();
  switch (map & 7) {
    case 4: {
      // Both ends of the 64 channels, and both sides of the middle.
      const uint16_t edges[kRows] = {0, 63, 31, 32};
      std::copy(edges, edges + kRows, config.channelNumbers);
      break;
    }
    case 5: {
      bool used[64] = {};
      for (uint16_t& number : config.channelNumbers) {
        // Keeps the four numbers distinct by stepping to the next free one, wrapping at 64:
        // reading 63 twice gives 63 and 0. With four rows and 64 places the search always ends.
        uint16_t v = in.U8() & 63;
        while (used[v]) v = (v + 1) & 63;
        used[v] = true;
        number = v;
      }
      break;
    }
    case 3:
      // Numbers as the engine gives them, two rows possibly sharing one.
      for (uint16_t& number : config.channelNumbers) number = in.U8() & 7;
      break;
    // Bits 3 and 4 pick the row and bit 5 the number: map 0x2E gives row 1 the number 0xFFFF.
    case 6:
      // One row the engine numbers outside the 64 channels.
      config.channelNumbers[(map >> 3) & 3] = (map & 0x20) != 0 ? 0xFFFF : 64;
      break;
    case 7: {
      const uint16_t top[kRows] = {63, 62, 61, 60};
      std::copy(top, top + kRows, config.channelNumbers);
      break;
    }
    default:
      break;
  }
  return config;
}

}  // namespace

// Returns the rig's failure text. Configuration and steps share one Input, so the configuration
// must be read first.
std::string RunSequenceProgram(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  const RigConfig config = ReadConfig(in);
  Rig rig(config);
  Program program(rig, in);
  if (rig.ok()) program.Run();
  return rig.failure();
}

std::string RunSinglePacketProgram(const uint8_t* data, std::size_t size) {
  Rig rig(RigConfig{});
  // Contexts on all four channels: row 0 holds data, row 1 is closing with
  // data, rows 2 and 3 are empty.
  for (int r = 0; r < kRows && rig.ok(); ++r) {
    const uint16_t channel = rig.RowChannel(r);
    const uint8_t open[] = {wire::kCmdOpen, 0x21, static_cast<uint8_t>(channel), wire::kOpenFlagsRequired};
    rig.Deliver(channel, open, sizeof open);
  }
  // A 4-byte header and 300 data bytes; the count 0x012C is stored as 0x2C, 0x01.
  Bytes write(4 + 300);
  write[0] = wire::kCmdLongWrite;
  write[2] = 300 & 0xFF;
  write[3] = 300 >> 8;
  for (std::size_t i = 4; i < write.size(); ++i) write[i] = static_cast<uint8_t>(i);
  for (int r = 0; r < 2 && rig.ok(); ++r) rig.Deliver(rig.RowChannel(r), write.data(), write.size());
  const uint16_t handle = kRowPorts[1];
  const uint8_t close[] = {wire::kCmdClose, 0, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)};
  // The close must follow the write with no poll requested between them, since row 1 is meant to
  // be closing with data still buffered.
  if (rig.ok()) rig.Deliver(rig.RowChannel(1), close, sizeof close);
  if (!rig.ok()) return rig.failure();

  if (size > 0) {
    // Below 0xC0 the byte picks a row, so 0x06 means row 2; from 0xC0 up it is the channel itself,
    // so 0xC5 means 197. An input of one byte delivers an empty packet.
    const uint8_t choice = data[0];
    const uint8_t channel = choice < 0xC0 ? static_cast<uint8_t>(rig.RowChannel(choice & 3)) : choice;
    rig.Receive(channel, data + 1, size - 1);
  }
  // Also runs for empty input, which then tests only that the prepared state drains and finishes.
  if (rig.ok()) rig.Settle();
  if (rig.ok()) rig.Finish();
  return rig.failure();
}

}  // namespace prnfwd::reliability
