// The packet layouts in both directions, the bounded reader, and what the
// parsers do with packets that are cut short or claim more data than they
// carry. Every parse at a prefix length runs over a heap block of exactly that
// many bytes, so a read past the delivery shows up under the sanitizers.
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace prnfwd::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// A heap copy of the first `length` bytes and nothing more.
struct Exact {
  // The caller keeps length within all.size(), since nothing here checks it. For length 0 the copy
  // is skipped and the block is a zero-sized allocation: its pointer is not null but must not be
  // read through.
  Exact(const Bytes& all, std::size_t length) : block(new uint8_t[length]), size(length) {
    if (length != 0) std::memcpy(block.get(), all.data(), length);
  }
  // The pointer is valid only while this object lives, and so is any data pointer a parser derives
  // from it.
  const uint8_t* data() const { return block.get(); }
  std::unique_ptr<uint8_t[]> block;
  std::size_t size;
};

// --- Bounded reader -------------------------------------------------------------

TEST(WireReader, ReadsFieldsInOrderLittleEndian) {
  const Bytes bytes = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB};
  Reader r(bytes.data(), bytes.size());
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  const uint8_t* view = nullptr;
  ASSERT_TRUE(r.ReadU8(&u8));
  ASSERT_TRUE(r.ReadLe16(&u16));
  ASSERT_TRUE(r.ReadLe32(&u32));
  // The three reads took 1 + 2 + 4 of the 9 bytes, which leaves 2.
  EXPECT_EQ(r.remaining(), 2u);
  ASSERT_TRUE(r.ReadBytes(2, &view));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(u32, 0x12345678u);
  // ReadBytes hands out a pointer into the source, here at offset 7, and not a copy. The source
  // must outlive the view.
  EXPECT_EQ(view, bytes.data() + 7);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
}

TEST(WireReader, FailedReadFailsEveryLaterReadAndKeepsOutputs) {
  const Bytes bytes = {0x11, 0x22, 0x33};
  Reader r(bytes.data(), bytes.size());
  uint32_t u32 = 0xDEADBEEF;
  EXPECT_FALSE(r.ReadLe32(&u32));  // 3 bytes present, 4 asked for
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_FALSE(r.ok());
  // After a failure remaining() reports 0 although none of the 3 bytes was consumed, so a caller
  // that sizes its next step by it gets nothing.
  EXPECT_EQ(r.remaining(), 0u);
  // The bytes are still there, but the reader stays failed.
  uint8_t u8 = 0x5A;
  uint16_t u16 = 0x5A5A;
  const uint8_t* view = nullptr;
  EXPECT_FALSE(r.ReadU8(&u8));
  EXPECT_FALSE(r.ReadLe16(&u16));
  // A zero-length skip or read would fit at any position of a good reader. Its refusal here shows
  // that the failed state is tested and not just the space left.
  EXPECT_FALSE(r.Skip(0));
  EXPECT_FALSE(r.ReadBytes(0, &view));
  EXPECT_EQ(u8, 0x5A);
  EXPECT_EQ(u16, 0x5A5A);
  EXPECT_EQ(view, nullptr);
}

TEST(WireReader, HugeCountsFailWithoutWrapping) {
  const Bytes bytes = {1, 2, 3, 4};
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // With a naive `pos + n <= length`, these would wrap and pass.
  for (std::size_t n : {kMax, kMax - 1, kMax - 2, std::size_t{5}}) {
    SCOPED_TRACE(n);
    // Each count needs a new reader, because the failure provoked by the one before would make
    // every later read fail anyway.
    Reader r(bytes.data(), bytes.size());
    uint8_t u8 = 0;
    // Moving to position 1 first is what makes the sum dangerous: 1 + kMax wraps to 0, which is
    // below the length of 4. From position 0 nothing would wrap. The count 5 is the ordinary
    // overrun, with 3 bytes left.
    ASSERT_TRUE(r.ReadU8(&u8));
    const uint8_t* view = nullptr;
    EXPECT_FALSE(r.ReadBytes(n, &view));
    EXPECT_EQ(view, nullptr);
    EXPECT_FALSE(r.ok());
  }
  Reader skip(bytes.data(), bytes.size());
  ASSERT_TRUE(skip.Skip(3));
  // The same trap for Skip: 3 + kMax wraps to 2, which would look like a position inside the 4
  // bytes.
  EXPECT_FALSE(skip.Skip(kMax));
  EXPECT_FALSE(skip.ok());
}

TEST(WireReader, ExactFitAndEmptyInput) {
  const Bytes bytes = {1, 2};
  Reader r(bytes.data(), bytes.size());
  EXPECT_TRUE(r.Skip(2));
  EXPECT_TRUE(r.Skip(0));  // a zero-length read at the end fits
  EXPECT_TRUE(r.ok());
  uint8_t u8 = 0;
  EXPECT_FALSE(r.ReadU8(&u8));

  // A null pointer is acceptable with length 0. The read has to fail on the length before the
  // pointer is used.
  Reader empty(nullptr, 0);
  EXPECT_EQ(empty.remaining(), 0u);
  EXPECT_FALSE(empty.ReadU8(&u8));
}

// --- Builders: exact bytes, and the parser of the other side reads them back ----

TEST(WireRoundTrip, OpenRequest) {
  uint8_t out[kOpenRequestSize];
  BuildOpenRequest(out, 0x9A, 3, 0x11);
  // The bytes are compared before parsing, because a builder and a parser that shared the same
  // wrong field order would still agree with each other.
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0x40, 0x9A, 0x03, 0x11}));
  OpenRequest req{};
  ASSERT_TRUE(ParseOpenRequest(out, sizeof out, &req));
  EXPECT_EQ(req.tag, 0x9A);
  EXPECT_EQ(req.channel, 3);
  EXPECT_EQ(req.flags, 0x11);
}

TEST(WireRoundTrip, CloseRequest) {
  uint8_t out[kCloseRequestSize];
  BuildCloseRequest(out, 0x0504);
  // Byte 1 is zero and the handle starts at byte 2, low byte first. Its two halves differ, so a
  // swapped order would show.
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0x41, 0x00, 0x04, 0x05}));
  uint16_t handle = 0;
  ASSERT_TRUE(ParseCloseRequest(out, sizeof out, &handle));
  EXPECT_EQ(handle, 0x0504);
}

TEST(WireRoundTrip, StatusRequest) {
  uint8_t out[2];
  BuildStatusRequest(out, 0x7E);
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0x45, 0x7E}));
  uint8_t tag = 0;
  ASSERT_TRUE(ParseStatusRequest(out, sizeof out, &tag));
  EXPECT_EQ(tag, 0x7E);
}

TEST(WireRoundTrip, ConnectRequest) {
  uint8_t out[kConnectRequestMinSize];
  BuildConnectRequest(out, 0x1234, 0xABCD);
  // The two values sit at offsets 4 and 6, low byte first. Bytes 1 to 3 and 8 to 9 must be written
  // as zero, since out is not initialised.
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0x47, 0, 0, 0, 0x34, 0x12, 0xCD, 0xAB, 0, 0}));
  ConnectRequest req{};
  ASSERT_TRUE(ParseConnectRequest(out, sizeof out, &req));
  EXPECT_EQ(req.value1, 0x1234);
  EXPECT_EQ(req.value2, 0xABCD);
}

// The count in the header and the number of data bytes are set separately, so a test can build a
// packet that claims more or less than it carries: ShortWrite(5, 2) claims 5 and holds 2.
Bytes ShortWrite(uint8_t count, std::size_t dataBytes) {
  uint8_t header[kShortWriteHeader];
  BuildShortWriteHeader(header, count);
  Bytes packet(header, header + sizeof header);
  for (std::size_t i = 0; i < dataBytes; ++i) packet.push_back(static_cast<uint8_t>(i * 7 + 1));
  return packet;
}

// Works like ShortWrite but with the 4-byte header and a 16-bit count. The data follows another
// pattern, starting 5, 18, 31.
Bytes LongWrite(uint16_t count, std::size_t dataBytes) {
  uint8_t header[kLongWriteHeader];
  BuildLongWriteHeader(header, count);
  Bytes packet(header, header + sizeof header);
  for (std::size_t i = 0; i < dataBytes; ++i) packet.push_back(static_cast<uint8_t>(i * 13 + 5));
  return packet;
}

TEST(WireRoundTrip, WriteHeaders) {
  EXPECT_EQ(ShortWrite(200, 0), (Bytes{0x43, 200}));
  EXPECT_EQ(LongWrite(0x0302, 0), (Bytes{0x44, 0x00, 0x02, 0x03}));

  const Bytes shortWrite = ShortWrite(3, 3);
  WriteRequest req{};
  ASSERT_TRUE(ParseWriteRequest(shortWrite.data(), shortWrite.size(), &req));
  // declaredCount is what the header claims and count is what may be read. They agree here because
  // all the data was delivered.
  EXPECT_EQ(req.declaredCount, 3u);
  EXPECT_EQ(req.count, 3u);
  EXPECT_EQ(req.data, shortWrite.data() + 2);

  const Bytes longWrite = LongWrite(5, 5);
  ASSERT_TRUE(ParseWriteRequest(longWrite.data(), longWrite.size(), &req));
  EXPECT_EQ(req.declaredCount, 5u);
  EXPECT_EQ(req.count, 5u);
  EXPECT_EQ(req.data, longWrite.data() + 4);
}

TEST(WireRoundTrip, OpenReply) {
  uint8_t out[kOpenReplySize];
  BuildOpenReply(out, 0x21, kInvalidPortHandle, kOpenTooLong);
  // Both 16-bit fields go low byte first, so the status bytes 09 18 stand for 0x1809.
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0xC0, 0x21, 0xFF, 0xFF, 0x09, 0x18}));
  OpenReply reply{};
  ASSERT_TRUE(ParseOpenReply(out, sizeof out, &reply));
  EXPECT_EQ(reply.tag, 0x21);
  EXPECT_EQ(reply.portHandle, kInvalidPortHandle);
  EXPECT_EQ(reply.openStatus, kOpenTooLong);

  BuildOpenReply(out, 0x22, 4, kOpenOk);
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0xC0, 0x22, 0x04, 0x00, 0x00, 0x00}));
}

TEST(WireRoundTrip, StatusReply) {
  uint8_t out[kStatusReplySize];
  BuildStatusReply(out, 0x33, 0x0190, 0x0A0B0C0D);
  // The status takes two bytes and the result four, both low byte first. The result has four
  // different bytes, so any reordering is visible.
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0xC5, 0x33, 0x90, 0x01, 0x0D, 0x0C, 0x0B, 0x0A}));
  StatusReply reply{};
  ASSERT_TRUE(ParseStatusReply(out, sizeof out, &reply));
  EXPECT_EQ(reply.tag, 0x33);
  EXPECT_EQ(reply.portStatus, 0x0190);
  EXPECT_EQ(reply.result, 0x0A0B0C0Du);
}

TEST(WireRoundTrip, StatusReplyWithoutPort) {
  uint8_t out[kStatusReplySize];
  BuildStatusReply(out, 0x5C, 0, kStatusNoPort);
  // The result field is 32 bits wide, so the small code 0x0407 is followed by two zero bytes.
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0xC5, 0x5C, 0x00, 0x00, 0x07, 0x04, 0x00, 0x00}));
}

TEST(WireRoundTrip, HostStatusUpdatePaddingIsZero) {
  uint8_t out[kHostStatusUpdateSize];
  for (uint16_t status : {uint16_t{0x0000}, uint16_t{0x0090}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(status);
    std::memset(out, 0xAA, sizeof out);  // the padding must be written, not left over
    BuildHostStatusUpdate(out, status);
    EXPECT_EQ(Bytes(out, out + sizeof out),
              (Bytes{0xC7, 0x00, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)}));
    uint16_t parsed = 0;
    ASSERT_TRUE(ParseHostStatusUpdate(out, sizeof out, &parsed));
    EXPECT_EQ(parsed, status);
  }
}

// Every packet here has exactly the length its parser wants, 6, 8 and 4 bytes, so the first byte
// is the only ground for refusal.
TEST(WireRoundTrip, HostSideParsersCheckTheType) {
  const Bytes notOpenReply = {0xC5, 0, 0, 0, 0, 0};
  OpenReply open{};
  EXPECT_FALSE(ParseOpenReply(notOpenReply.data(), notOpenReply.size(), &open));
  const Bytes notStatusReply = {0xC0, 0, 0, 0, 0, 0, 0, 0};
  StatusReply status{};
  EXPECT_FALSE(ParseStatusReply(notStatusReply.data(), notStatusReply.size(), &status));
  const Bytes notUpdate = {0xC5, 0, 0, 0};
  uint16_t value = 0;
  EXPECT_FALSE(ParseHostStatusUpdate(notUpdate.data(), notUpdate.size(), &value));
}

// --- Truncation: every prefix of a packet, and one byte more ------------------------

struct BoundaryCase {
  const char* name;
  Bytes bytes;                                                 // the longest form tried
  std::function<bool(const uint8_t*, std::size_t)> parse;
  std::size_t okFrom;                                          // parse succeeds for okFrom <= length <= okTo
  std::size_t okTo;
};

TEST(WireTruncation, EveryPrefixLength) {
  // Every entry ends in one surplus byte, 0xEE. The close request and the three replies to the
  // host demand an exact length and refuse it; the others accept it. Both writes parse from 2
  // bytes on, so a long write may even be shorter than its 4-byte header.
  const BoundaryCase cases[] = {
      {"open request", {0x40, 0x01, 0x02, 0x11, 0xEE},
       [](const uint8_t* d, std::size_t n) { OpenRequest o{}; return ParseOpenRequest(d, n, &o); }, 4, 5},
      {"close request", {0x41, 0x00, 0x01, 0x00, 0xEE},
       [](const uint8_t* d, std::size_t n) { uint16_t h = 0; return ParseCloseRequest(d, n, &h); }, 4, 4},
      {"status request", {0x45, 0x09, 0xEE},
       [](const uint8_t* d, std::size_t n) { uint8_t t = 0; return ParseStatusRequest(d, n, &t); }, 2, 3},
      {"connect request", {0x47, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE},
       [](const uint8_t* d, std::size_t n) { ConnectRequest c{}; return ParseConnectRequest(d, n, &c); }, 10, 11},
      {"short write", {0x43, 0x03, 1, 2, 3, 0xEE},
       [](const uint8_t* d, std::size_t n) { WriteRequest w{}; return ParseWriteRequest(d, n, &w); }, 2, 6},
      {"long write", {0x44, 0x00, 0x03, 0x00, 1, 2, 3, 0xEE},
       [](const uint8_t* d, std::size_t n) { WriteRequest w{}; return ParseWriteRequest(d, n, &w); }, 2, 8},
      {"open reply", {0xC0, 1, 2, 3, 4, 5, 0xEE},
       [](const uint8_t* d, std::size_t n) { OpenReply o{}; return ParseOpenReply(d, n, &o); }, 6, 6},
      {"status reply", {0xC5, 1, 2, 3, 4, 5, 6, 7, 0xEE},
       [](const uint8_t* d, std::size_t n) { StatusReply s{}; return ParseStatusReply(d, n, &s); }, 8, 8},
      {"host status update", {0xC7, 0, 2, 3, 0xEE},
       [](const uint8_t* d, std::size_t n) { uint16_t s = 0; return ParseHostStatusUpdate(d, n, &s); }, 4, 4},
  };
  for (const BoundaryCase& c : cases) {
    // The loop includes the full size, so the form with the surplus byte is tried too.
    for (std::size_t length = 0; length <= c.bytes.size(); ++length) {
      SCOPED_TRACE(std::string(c.name) + " at length " + std::to_string(length));
      Exact exact(c.bytes, length);
      // Both directions are checked: a close request must parse at length 4 and must fail at 3 and
      // at 5.
      EXPECT_EQ(c.parse(exact.data(), length), length >= c.okFrom && length <= c.okTo);
    }
  }
}

TEST(WireTruncation, FailedParseLeavesOutputUntouched) {
  const Bytes open = {0x40, 0x01, 0x02};
  // Tag and channel are present in the 3 bytes and only the flags are missing. The parser
  // therefore has to hold back its results until all fields are read, or the first two markers
  // would be overwritten.
  OpenRequest req{0xAB, 0xCD, 0xEF};
  EXPECT_FALSE(ParseOpenRequest(open.data(), open.size(), &req));
  EXPECT_EQ(req.tag, 0xAB);
  EXPECT_EQ(req.channel, 0xCD);
  EXPECT_EQ(req.flags, 0xEF);
}

// --- Write counts against the delivered bytes ------------------------------------------

struct WriteCase {
  const char* name;
  Bytes packet;
  uint32_t declaredCount;
  // The smaller of the declared count and the bytes behind the header: 5 declared with 2 present
  // gives 2.
  uint32_t count;
  // Counted from the start of the packet: 2 for a short write, 4 for a long one, or the packet's
  // end when a long header is itself cut off.
  std::size_t dataOffset;
};

TEST(WireWrite, CountIsCutToTheBytesPresent) {
  Bytes longByteOne = LongWrite(2, 2);
  longByteOne[1] = 0xFF;  // byte 1 of a long write carries nothing
  Bytes otherCommand = LongWrite(2, 2);
  otherCommand[0] = 0x42;  // anything but 0x43 takes the long layout
  // A long write of 3 bytes holds only half of its count. The lone 0x10 must not be taken as 16:
  // the count reads as 0 and the data pointer stands at the end, offset 3.
  const WriteCase cases[] = {
      {"short, count as delivered", ShortWrite(3, 3), 3, 3, 2},
      {"short, count past the end", ShortWrite(5, 2), 5, 2, 2},
      {"short, count 255, no data", ShortWrite(255, 0), 255, 0, 2},
      {"short, count 0", ShortWrite(0, 4), 0, 0, 2},
      {"short, bytes behind the data", ShortWrite(2, 6), 2, 2, 2},
      {"short, 255 bytes", ShortWrite(255, 255), 255, 255, 2},
      {"long, 2 bytes", {0x44, 0x00}, 0, 0, 2},
      {"long, 3 bytes", {0x44, 0x00, 0x10}, 0, 0, 3},
      {"long, count as delivered", LongWrite(4, 4), 4, 4, 4},
      {"long, count past the end", LongWrite(0x0102, 3), 0x0102, 3, 4},
      {"long, count 65535, no data", LongWrite(65535, 0), 65535, 0, 4},
      {"long, bytes behind the data", LongWrite(1, 3), 1, 1, 4},
      {"long, 65535 bytes", LongWrite(65535, 65535), 65535, 65535, 4},
      {"long, byte 1 set", longByteOne, 2, 2, 4},
      {"command 0x42 reads as long", otherCommand, 2, 2, 4},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exact exact(c.packet, c.packet.size());
    WriteRequest req{};
    // An excessive count is no reason to refuse the packet. The parse succeeds and the count is
    // cut, so callers must use count, not declaredCount, when reading.
    ASSERT_TRUE(ParseWriteRequest(exact.data(), exact.size, &req));
    EXPECT_EQ(req.declaredCount, c.declaredCount);
    EXPECT_EQ(req.count, c.count);
    // This holds for a count of 0 as well: the pointer is still set, possibly to one past the last
    // byte.
    EXPECT_EQ(req.data, exact.data() + c.dataOffset);
    // The data the parser hands back is the packet's own bytes.
    EXPECT_EQ(0, std::memcmp(req.data, c.packet.data() + c.dataOffset, req.count));
  }
}

TEST(WireWrite, EveryPrefixStaysInsideTheDelivery) {
  // 300 is 0x012C, so both bytes of the long count matter. The prefixes run up to 42 and 304 bytes
  // and cut through headers as well as data.
  const Bytes packets[] = {ShortWrite(40, 40), LongWrite(300, 300)};
  for (const Bytes& full : packets) {
    for (std::size_t length = 0; length <= full.size(); ++length) {
      SCOPED_TRACE(std::to_string(full[0]) + " at length " + std::to_string(length));
      Exact exact(full, length);
      WriteRequest req{};
      bool ok = ParseWriteRequest(exact.data(), length, &req);
      ASSERT_EQ(ok, length >= 2);
      // On failure req keeps its null data pointer, so the range checks below would mean nothing.
      if (!ok) continue;
      // The data never reaches past the delivered bytes.
      ASSERT_GE(req.data, exact.data());
      // Equality is allowed: the long packet cut to 104 bytes yields 100 data bytes that end
      // exactly at the end of the block.
      ASSERT_LE(req.data + req.count, exact.data() + length);
      EXPECT_LE(req.count, req.declaredCount);
    }
  }
}

// A type byte without a count is refused even though the type is right, and so is an empty
// delivery with a null pointer.
TEST(WireWrite, TooShortIsRefused) {
  const Bytes one = {0x43};
  WriteRequest req{};
  EXPECT_FALSE(ParseWriteRequest(one.data(), one.size(), &req));
  EXPECT_FALSE(ParseWriteRequest(nullptr, 0, &req));
}

}  // namespace
}  // namespace prnfwd::wire
