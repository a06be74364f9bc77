// Fuzz inputs read as programs for a rig (see rig.h).
//
// Sequence programs. Byte 0 picks the world (bit 0 device mode, bit 1 every
// trace event, bits 2-3 which ports have a printer or device, bits 4-7 the
// window size), byte 1 the channel numbers the engine answers (the default
// ones, edge numbers, numbers from the input, shared numbers, one outside the
// 64 channels). Then each step
// starts with an opcode byte whose low four bits choose:
//
//   0-6   a packet on one of the four hooked channels (row in bits 4-5)
//   7     a packet on any channel 0 to 63 (next byte)
//   8     a packet on a channel of 64 or more
//   9-10  one to sixteen polls (bits 4-7)
//   11    a flush (set class 7)
//   12    what the engine answers from now on (credit, each output function,
//         and the registration and queries of the next open)
//   13    a platform fault (write counts, write, document and open failures,
//         allocation failures) or a port reporting another status
//   14    a close and open again, possibly with another window size, the
//         mapping refused, or a heap allocation failing during the open
//   15    one of the other procedure-table entries
//
// A packet is built from a kind byte (one of the eight commands, lengths
// under 2, unknown commands), with counts and lengths drawn toward the
// boundaries that matter: 0, 1, the room left in the buffer and one either
// side of it, the buffer size, 255 and 65535, and deliveries cut short of
// their count or carrying bytes behind it. Data bytes are a counter, so that
// little of the input goes into them.
//
// When the input runs out the rig heals the engine and the platform, polls
// until nothing waits, and closes the driver.
//
// Single-packet programs: the driver is opened with contexts on all four
// channels (one holding data, one closing with data, two empty). Byte 0
// chooses the channel (below 0xC0 a hooked row, else the byte itself as the
// 8-bit channel number); the rest is one packet for CpmWireDataReceive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prnfwd::reliability {

// Runs one input; returns the first invariant that broke, with its step, or
// an empty string.
std::string RunSequenceProgram(const uint8_t* data, std::size_t size);
std::string RunSinglePacketProgram(const uint8_t* data, std::size_t size);

}  // namespace prnfwd::reliability
