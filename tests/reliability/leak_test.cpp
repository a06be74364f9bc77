// Load, open, print, close and unload the real shared library 1,000 times,
// each time from a fresh copy of the file, in device mode to a temporary
// file. Nothing may accumulate: no heap memory (LeakSanitizer in the
// sanitizer build; the allocator's count of bytes in use otherwise, which
// also moves with the C library's own bookkeeping of loaded objects, about 30
// bytes a cycle, so only a larger growth counts there), no file descriptors,
// and no mapping of an unloaded copy.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hostengine.h"
#include "protocol/wire.h"

#if defined(__SANITIZE_ADDRESS__)
#define PRNFWD_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRNFWD_LEAK_SANITIZER 1
#endif
#endif
#ifdef PRNFWD_LEAK_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace prnfwd::reliability {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kCycles = 1000;
constexpr int kWarmUpCycles = 20;
constexpr uint32_t kWindow = 512;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Mappings of library copies made by the engine stand-in.
std::size_t MappedCopies() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t n = 0;
  while (std::getline(maps, line)) {
    if (line.find("prnfwd-engine-") != std::string::npos) ++n;
  }
  return n;
}

// One whole cycle; returns "" or what went wrong.
std::string Cycle(const std::string& device, int cycle) {
  std::string error;
  std::unique_ptr<hostengine::Engine> engine = hostengine::Engine::FromLibrary(PRNFWD_LIBRARY_PATH, &error);
  if (engine == nullptr) return error;
  engine->SetDirectPortAccess(1);
  engine->SetSetting("ClientPrinterPort", "WindowSize", std::to_string(kWindow));
  if (engine->Load() != 0) return "load failed";
  if (engine->Open() != 0) return "open failed";
  std::ofstream(device, std::ios::binary | std::ios::trunc).close();

  const uint16_t channel = engine->ChannelNumber("QRXLPT1");
  uint32_t credit = kWindow;
  uint64_t sent = 0, returned = 0;
  auto collect = [&]() {
    for (const hostengine::Credit& c : engine->TakeCredits()) {
      if (c.channel != channel) continue;
      credit += c.count;
      returned += c.count;
    }
  };
  auto send = [&](const Bytes& packet) {
    credit -= static_cast<uint32_t>(packet.size());
    sent += packet.size();
    engine->Deliver(channel, packet);
    collect();
  };
  auto pollFor = [&](uint32_t wanted) {
    for (int i = 0; i < 100 && credit < wanted; ++i) {
      engine->Poll();
      collect();
    }
    return credit >= wanted;
  };

  send({wire::kCmdOpen, 0x10, static_cast<uint8_t>(channel), wire::kOpenFlagsRequired});
  const std::vector<hostengine::Packet> replies = engine->TakePackets();
  if (replies.size() != 1 || replies[0].bytes.size() != wire::kOpenReplySize || replies[0].bytes[4] != 0 ||
      replies[0].bytes[5] != 0) {
    return "the open was refused";
  }

  // A job of a different length each cycle, in long writes of at most a
  // window's worth.
  Bytes job(1 + (cycle * 389) % 3000);
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<uint8_t>(i * 7 + cycle);
  for (std::size_t offset = 0; offset < job.size();) {
    const std::size_t n = std::min<std::size_t>(job.size() - offset, kWindow - wire::kLongWriteHeader - 4);
    if (!pollFor(static_cast<uint32_t>(n + wire::kLongWriteHeader + 4))) return "no credit came back";
    Bytes packet(wire::kLongWriteHeader + n);
    packet[0] = wire::kCmdLongWrite;
    packet[2] = static_cast<uint8_t>(n);
    packet[3] = static_cast<uint8_t>(n >> 8);
    std::copy_n(job.begin() + static_cast<std::ptrdiff_t>(offset), n, packet.begin() + wire::kLongWriteHeader);
    send(packet);
    offset += n;
  }
  send({wire::kCmdClose, 0, 0, 0});
  for (int i = 0; i < 100 && returned < sent; ++i) {
    engine->Poll();
    collect();
  }
  if (returned != sent) return "credit missing at the end of the job";
  if (engine->Close() != 0) return "close failed";
  if (engine->Unload() != 0) return "unload failed";
  engine.reset();  // releases the library copy and removes its file
  if (ReadFile(device) != job) return "the device file does not hold the job";
  return "";
}

#ifndef PRNFWD_LEAK_SANITIZER
std::size_t HeapInUse() { return mallinfo2().uordblks; }
#endif

TEST(LeakTest, ThousandLoadPrintUnloadCyclesLeaveNothingBehind) {
  char folder[] = "/tmp/prnfwd-leak-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string device = std::string(folder) + "/lpt1.out";
  std::ofstream(device).close();
  setenv("PRNFWD_DEVICE_LPT1", device.c_str(), 1);

  for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_EQ(Cycle(device, i), "") << "cycle " << i;
  const std::size_t descriptors = OpenDescriptors();
#ifndef PRNFWD_LEAK_SANITIZER
  const std::size_t heap = HeapInUse();
#endif
  for (int i = kWarmUpCycles; i < kCycles; ++i) ASSERT_EQ(Cycle(device, i), "") << "cycle " << i;

  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(MappedCopies(), 0u);
#ifdef PRNFWD_LEAK_SANITIZER
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (reported above)";
#else
  // The loader's bookkeeping grows the count by about 30 bytes a cycle; a
  // context buffer, the four hook records or a waiting item with its packet
  // left behind each cycle would grow it by 64 bytes a cycle or more.
  const std::size_t now = HeapInUse();
  const std::size_t limit = 64u * (kCycles - kWarmUpCycles);
  EXPECT_LT(now > heap ? now - heap : 0, limit) << "heap in use grew from " << heap << " to " << now;
#endif

  unsetenv("PRNFWD_DEVICE_LPT1");
  unlink(device.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace prnfwd::reliability
