// What the two builds of the driver in prnfwd_bench share. Nothing here is
// renamed with the build without trace points, so both reach the same objects.
#pragma once

#include <cstddef>
#include <memory>

namespace bench_shared {

// Sessions alive now, of either build: the simulated world they share is
// reset only when the first one comes up.
int& LiveSessions();

// A driver with a port open, fed write packets through its data callback.
class PacketFeeder {
 public:
  virtual ~PacketFeeder() = default;
  // Empty when the driver came up; else what went wrong.
  virtual const char* error() const = 0;
  // Sends `count` packets, emptying the buffer whenever the window is full.
  virtual void Feed(std::size_t count) = 0;
};
using MakeFeeder = std::unique_ptr<PacketFeeder> (*)(bool shortWrite, std::size_t data);
// Set by each build at start-up: 0 the driver as built, 1 without trace points.
MakeFeeder& FeederMaker(int build);

}  // namespace bench_shared
