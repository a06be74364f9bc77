// A fault storm: 1,000 print jobs over the four ports at once, on the
// simulated spooler, while the engine answers 1016 to a random fifth of the
// sends and credits and the spooler fails random writes and document starts
// and takes random short counts. The host behaves: it never sends beyond its
// credit, waits for each open reply, and resends nothing. Every job must
// reach its printer byte for byte, every byte must come back as credit, the
// ledger must hold after every step, and nothing may be left waiting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "abi/bytes.h"
#include "hostengine.h"
#include "protocol/deferred.h"
#include "protocol/wire.h"
#include "rig.h"
#include "sim/sim.h"

namespace prnfwd::reliability {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kJobs = 1000;
constexpr uint32_t kWindow = 1024;
constexpr int kPollLimit = 2'000'000;

// The host's end of one mapped port, running its share of the jobs one after
// another.
class PortHost {
 public:
  PortHost(int row, uint16_t channel, std::mt19937& random) : row_(row), channel_(channel), random_(random) {}

  uint16_t channel() const { return channel_; }
  int done() const { return done_; }
  bool idle() const { return state_ == State::kIdle; }
  uint64_t sent() const { return sent_; }
  uint64_t returned() const { return returned_; }

  void TakeCredit(uint16_t count) {
    credit_ += count;
    returned_ += count;
  }

  // An open reply for this channel; anything else here is a fault.
  bool TakePacket(const Bytes& packet, std::string* why) {
    wire::OpenReply reply{};
    if (state_ != State::kAwaitOpen || !wire::ParseOpenReply(packet.data(), packet.size(), &reply)) {
      *why = "unexpected packet on channel " + std::to_string(channel_);
      return false;
    }
    if (reply.tag != Tag() || reply.openStatus != wire::kOpenOk || reply.portHandle != kRowPorts[row_]) {
      *why = "open refused on channel " + std::to_string(channel_) + ": status " + std::to_string(reply.openStatus);
      return false;
    }
    state_ = State::kSending;
    return true;
  }

  // At most one packet per call. Returns false on a fault (with *why).
  bool Act(Rig& rig, int jobsLeft, std::string* why) {
    switch (state_) {
      case State::kIdle:
        if (jobsLeft <= 0 || credit_ < wire::kOpenRequestSize) return true;
        NewJob();
        {
          const Bytes open = {wire::kCmdOpen, Tag(), static_cast<uint8_t>(channel_), wire::kOpenFlagsRequired};
          if (!Send(rig, open)) return false;
        }
        state_ = State::kAwaitOpen;
        return true;
      case State::kAwaitOpen:
        return true;
      case State::kSending:
        return SendNext(rig);
      case State::kAwaitCredit:
        if (returned_ != sent_) return true;
        // Every byte is back, so the port has been closed and the job ended.
        if (!CheckJob(why)) return false;
        ++done_;
        state_ = State::kIdle;
        return true;
    }
    return true;
  }

 private:
  enum class State { kIdle, kAwaitOpen, kSending, kAwaitCredit };

  uint8_t Tag() const { return static_cast<uint8_t>(done_ * 4 + row_); }

  void NewJob() {
    const uint32_t pick = random_() % 100;
    const std::size_t size = pick < 10 ? 1 + random_() % 10 : pick < 90 ? 1 + random_() % 5000 : 1 + random_() % 20000;
    job_.resize(size);
    for (auto& b : job_) b = static_cast<uint8_t>(random_());
    offset_ = 0;
  }

  bool Send(Rig& rig, const Bytes& packet) {
    credit_ -= static_cast<uint32_t>(packet.size());
    sent_ += packet.size();
    return rig.Deliver(channel_, packet.data(), packet.size());
  }

  // The next write if the credit covers it, keeping 4 bytes for the close
  // behind the last one; then the close.
  bool SendNext(Rig& rig) {
    if (offset_ == job_.size()) {
      const uint16_t handle = kRowPorts[row_];
      if (!Send(rig, {wire::kCmdClose, 0, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)})) {
        return false;
      }
      state_ = State::kAwaitCredit;
      return true;
    }
    const bool isShort = random_() % 3 == 0;
    const std::size_t header = isShort ? wire::kShortWriteHeader : wire::kLongWriteHeader;
    std::size_t n = isShort ? 1 + random_() % 255 : 1 + random_() % (kWindow - header);
    n = std::min(n, job_.size() - offset_);
    const bool last = offset_ + n == job_.size();
    if (credit_ < header + n + (last ? wire::kCloseRequestSize : 0)) return true;  // wait for credit
    Bytes packet;
    if (isShort) {
      packet = {wire::kCmdShortWrite, static_cast<uint8_t>(n)};
    } else {
      packet = {wire::kCmdLongWrite, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    }
    packet.insert(packet.end(), job_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  job_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
    offset_ += n;
    return Send(rig, packet);
  }

  bool CheckJob(std::string* why) {
    const char* printer = Rig::PrinterOfRow(row_);
    int seen = 0;
    for (const sim::Job& job : sim::Jobs()) {
      if (job.printer != printer || seen++ != done_) continue;
      if (job.data != job_ || !job.ended || job.cancelled) {
        *why = std::string("job ") + std::to_string(done_) + " on " + printer + ": " +
               std::to_string(job.data.size()) + " bytes of " + std::to_string(job_.size()) +
               (job.ended ? ", ended" : ", not ended") + (job.cancelled ? ", cancelled" : "");
        return false;
      }
      return true;
    }
    *why = std::string("job ") + std::to_string(done_) + " never started on " + printer;
    return false;
  }

  int row_;
  uint16_t channel_;
  std::mt19937& random_;
  State state_ = State::kIdle;
  uint32_t credit_ = kWindow;
  uint64_t sent_ = 0;
  uint64_t returned_ = 0;
  Bytes job_;
  std::size_t offset_ = 0;
  int done_ = 0;
};

// Keeps the next calls of one engine function scripted: runs of acceptance,
// each ended by one 1016, so that about `percent` of the calls are refused.
class RefusalScript {
 public:
  RefusalScript(hostengine::Call which, uint32_t percent) : which_(which), percent_(percent) {}
  void TopUp(hostengine::Engine& engine, std::mt19937& random) {
    while (scriptedTo_ - engine.CallCount(which_) < 64) {
      int accepted = 0;
      while (random() % 100 >= percent_) ++accepted;
      if (accepted > 0) engine.Script(which_, 0, accepted);
      engine.Script(which_, abi::kTryLater, 1);
      scriptedTo_ += accepted + 1;
    }
  }

 private:
  hostengine::Call which_;
  uint32_t percent_;
  int scriptedTo_ = 0;
};

TEST(StormTest, ThousandJobsSurviveRefusalsAndSpoolerFaults) {
  std::mt19937 random(20240611);
  RigConfig config;
  config.windowSize = kWindow;
  Rig rig(config);
  ASSERT_TRUE(rig.ok()) << rig.failure();

  std::vector<PortHost> hosts;
  for (int r = 0; r < kRows; ++r) hosts.emplace_back(r, rig.RowChannel(r), random);

  // About a fifth of the sends (refused at the reservation or at the commit)
  // and a fifth of the credits.
  RefusalScript scripts[] = {{hostengine::Call::kSetCredit, 20},
                             {hostengine::Call::kReserveSendSpace, 14},
                             {hostengine::Call::kCommitSend, 7}};

  std::string why;
  // Hands what the engine took in the last step to the hosts, once per step.
  int dispatched = 0;
  auto dispatch = [&]() {
    if (rig.steps() == dispatched) return true;
    dispatched = rig.steps();
    for (const hostengine::Credit& credit : rig.stepCredits()) {
      for (PortHost& host : hosts) {
        if (host.channel() == credit.channel) host.TakeCredit(credit.count);
      }
    }
    for (const hostengine::Packet& packet : rig.stepPackets()) {
      for (PortHost& host : hosts) {
        if (host.channel() == packet.channel && !host.TakePacket(packet.bytes, &why)) return false;
      }
    }
    return true;
  };

  int started = 0, polls = 0, writeFaults = 0, docFaults = 0;
  auto done = [&]() {
    int n = 0;
    for (const PortHost& host : hosts) n += host.done();
    return n;
  };
  while (done() < kJobs && polls < kPollLimit) {
    for (RefusalScript& s : scripts) s.TopUp(rig.engine(), random);
    const uint32_t roll = random() % 100;
    if (roll < 4) {
      sim::FailNext("WritePrinter", winapi::ERROR_GEN_FAILURE);
      ++writeFaults;
    } else if (roll < 7) {
      sim::FailNext("StartDocPrinterA", winapi::ERROR_NOT_READY);
      ++docFaults;
    } else if (roll < 12) {
      sim::ShortCount("WritePrinter", 1 + random() % 600);
    }

    for (PortHost& host : hosts) {
      const bool wasIdle = host.idle();
      ASSERT_TRUE(host.Act(rig, kJobs - started, &why)) << (rig.ok() ? why : rig.failure());
      if (wasIdle && !host.idle()) ++started;
      ASSERT_TRUE(rig.ok()) << rig.failure();
      ASSERT_TRUE(dispatch()) << why;
    }
    ASSERT_TRUE(rig.Poll()) << rig.failure();
    ++polls;
    ASSERT_TRUE(dispatch()) << why;
  }

  ASSERT_EQ(done(), kJobs) << "after " << polls << " polls";
  uint64_t bytes = 0;
  for (const sim::Job& job : sim::Jobs()) bytes += job.data.size();
  std::printf("storm: %d jobs, %llu bytes, %d polls, %d steps, %d write and %d document-start failures\n", kJobs,
              static_cast<unsigned long long>(bytes), polls, rig.steps(), writeFaults, docFaults);
  for (const PortHost& host : hosts) EXPECT_EQ(host.returned(), host.sent()) << "channel " << host.channel();
  EXPECT_EQ(g_deferredQueue, nullptr);
  EXPECT_EQ(sim::Jobs().size(), static_cast<std::size_t>(kJobs));
  EXPECT_GT(writeFaults, 0);
  EXPECT_GT(docFaults, 0);
  ASSERT_TRUE(rig.Finish()) << rig.failure();
}

}  // namespace
}  // namespace prnfwd::reliability
