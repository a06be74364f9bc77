// The printer-mapping packets on a channel, in both directions: a bounded
// reader, parsers for the host's commands and builders for the driver's
// packets (and the reverse, for the host side of tests and tools).
//
// Every parser takes the delivered (pointer, length) and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prnfwd::wire {

// --- Packet types -------------------------------------------------------------
inline constexpr uint8_t kCmdOpen = 0x40;
inline constexpr uint8_t kCmdClose = 0x41;
inline constexpr uint8_t kCmdUnassigned42 = 0x42;
inline constexpr uint8_t kCmdShortWrite = 0x43;
inline constexpr uint8_t kCmdLongWrite = 0x44;
inline constexpr uint8_t kCmdStatus = 0x45;
inline constexpr uint8_t kCmdUnassigned46 = 0x46;
inline constexpr uint8_t kCmdConnect = 0x47;
inline constexpr uint8_t kCmdFirst = kCmdOpen;
inline constexpr int kCmdCount = 8;

inline constexpr uint8_t kOpenReply = 0xC0;
inline constexpr uint8_t kStatusReply = 0xC5;
inline constexpr uint8_t kHostStatusUpdate = 0xC7;

inline constexpr std::size_t kOpenRequestSize = 4;
inline constexpr std::size_t kCloseRequestSize = 4;
inline constexpr std::size_t kMinCommandSize = 2;
inline constexpr std::size_t kShortWriteHeader = 2;
inline constexpr std::size_t kLongWriteHeader = 4;
inline constexpr std::size_t kConnectRequestMinSize = 10;
inline constexpr std::size_t kOpenReplySize = 6;
inline constexpr std::size_t kStatusReplySize = 8;
inline constexpr std::size_t kHostStatusUpdateSize = 4;

inline constexpr uint8_t kOpenFlagsRequired = 0x11;  // bits 0x01 and 0x10
inline constexpr uint16_t kInvalidPortHandle = 0xFFFF;

// --- Open status codes --------------------------------------------------------
inline constexpr uint16_t kOpenOk = 0x0000;
inline constexpr uint16_t kOpenTooLong = 0x1809;
inline constexpr uint16_t kOpenWrongChannel = 0xFF07;
inline constexpr uint16_t kOpenBadFlags = 0x0C07;
inline constexpr uint16_t kOpenNotMapped = 0x0207;
inline constexpr uint16_t kOpenAlreadyOpen = 0x200A;
inline constexpr uint16_t kOpenNoBuffer = 0x1801;
inline constexpr uint16_t kOpenPortRefused = 0xFF07;  // LptOpen 1001, 1020, 1021
inline constexpr uint16_t kOpenNoPrinter = 0xFF08;    // LptOpen 1033, 1049
inline constexpr uint16_t kOpenPortFailed = 0xFF0E;   // any other LptOpen failure

inline constexpr uint32_t kStatusNoPort = 1031;  // status reply result without a port

// --- Bounded reader -------------------------------------------------------------
// Reads fields in order from (data, length). A read that does not fit fails and
// leaves the reader failed, so every later read fails too.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  bool ReadU8(uint8_t* out);
  bool ReadLe16(uint16_t* out);
  bool ReadLe32(uint32_t* out);
  bool Skip(std::size_t n);
  // Points *out at the next n bytes (no copy).
  bool ReadBytes(std::size_t n, const uint8_t** out);
  std::size_t remaining() const { return failed_ ? 0 : length_ - pos_; }
  bool ok() const { return !failed_; }

 private:
  bool Fits(std::size_t n);
  const uint8_t* data_;
  std::size_t length_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// --- Host commands: parsers (driver side) --------------------------------------
struct OpenRequest {
  uint8_t tag;      // echoed in byte 1 of the open reply
  uint8_t channel;  // must equal the channel it arrived on
  uint8_t flags;
};
// Reads the first 4 bytes; false when fewer are present. The caller decides
// what a longer request means.
bool ParseOpenRequest(const uint8_t* data, std::size_t length, OpenRequest* out);

// Reads the port handle of a close request; false unless length is exactly 4.
bool ParseCloseRequest(const uint8_t* data, std::size_t length, uint16_t* portHandle);

struct WriteRequest {
  uint32_t declaredCount;  // the count the packet states (N)
  uint32_t count;          // N cut to the data bytes actually delivered
  const uint8_t* data;     // first data byte (valid for `count` bytes)
};
// A short write (byte 0 is 0x43) or a long write (anything else). Needs length
// >= 2. A count that runs past the delivered bytes is cut to those present; a
// long write shorter than 4 bytes has count 0. Either way the packet's whole
// delivered length still earns credit; the caller, which holds that length,
// returns it. Byte 1 of a long write is never read.
bool ParseWriteRequest(const uint8_t* data, std::size_t length, WriteRequest* out);

// Status request: the tag (byte 1); needs length >= 2.
bool ParseStatusRequest(const uint8_t* data, std::size_t length, uint8_t* tag);

struct ConnectRequest {
  uint16_t value1;  // offset 4
  uint16_t value2;  // offset 6
};
// Needs length >= 10.
bool ParseConnectRequest(const uint8_t* data, std::size_t length, ConnectRequest* out);

// --- Driver packets: builders (driver side) ------------------------------------
void BuildOpenReply(uint8_t (&out)[kOpenReplySize], uint8_t tag, uint16_t portHandle, uint16_t openStatus);
void BuildStatusReply(uint8_t (&out)[kStatusReplySize], uint8_t tag, uint16_t portStatus, uint32_t result);
void BuildHostStatusUpdate(uint8_t (&out)[kHostStatusUpdateSize], uint16_t status);

// --- Host side: builders of host commands, parsers of driver packets -----------
void BuildOpenRequest(uint8_t (&out)[kOpenRequestSize], uint8_t tag, uint8_t channel, uint8_t flags);
void BuildCloseRequest(uint8_t (&out)[kCloseRequestSize], uint16_t portHandle);
void BuildStatusRequest(uint8_t (&out)[2], uint8_t tag);
// Writes a short-write header (2 bytes); count at most 255.
void BuildShortWriteHeader(uint8_t (&out)[kShortWriteHeader], uint8_t count);
// Writes a long-write header (4 bytes).
void BuildLongWriteHeader(uint8_t (&out)[kLongWriteHeader], uint16_t count);
void BuildConnectRequest(uint8_t (&out)[kConnectRequestMinSize], uint16_t value1, uint16_t value2);

struct OpenReply {
  uint8_t tag;
  uint16_t portHandle;
  uint16_t openStatus;
};
bool ParseOpenReply(const uint8_t* data, std::size_t length, OpenReply* out);
struct StatusReply {
  uint8_t tag;
  uint16_t portStatus;
  uint32_t result;
};
bool ParseStatusReply(const uint8_t* data, std::size_t length, StatusReply* out);
bool ParseHostStatusUpdate(const uint8_t* data, std::size_t length, uint16_t* status);

}  // namespace prnfwd::wire
