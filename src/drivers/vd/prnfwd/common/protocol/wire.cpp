// The printer-mapping packets: the bounded reader, the parsers of host
// commands, the builders of driver packets, and their mirror images for the
// host side. Each builder writes its fields in the order its parser reads them.
#include "protocol/wire.h"

#include "abi/bytes.h"

namespace prnfwd::wire {

// --- Bounded reader -------------------------------------------------------------

bool Reader::Fits(std::size_t n) {
  if (failed_) return false;
  // pos_ never passes length_, so the subtraction cannot wrap and n cannot overflow.
  if (n > length_ - pos_) {
    failed_ = true;
    return false;
  }
  return true;
}

bool Reader::ReadU8(uint8_t* out) {
  if (!Fits(1)) return false;
  *out = data_[pos_];
  pos_ += 1;
  return true;
}

bool Reader::ReadLe16(uint16_t* out) {
  if (!Fits(2)) return false;
  *out = bytes::LoadLe16(data_ + pos_);
  pos_ += 2;
  return true;
}

bool Reader::ReadLe32(uint32_t* out) {
  if (!Fits(4)) return false;
  *out = bytes::LoadLe32(data_ + pos_);
  pos_ += 4;
  return true;
}

bool Reader::Skip(std::size_t n) {
  if (!Fits(n)) return false;
  pos_ += n;
  return true;
}

bool Reader::ReadBytes(std::size_t n, const uint8_t** out) {
  if (!Fits(n)) return false;
  *out = data_ + pos_;
  pos_ += n;
  return true;
}

// --- Host commands: parsers ------------------------------------------------------
// Dispatch has already routed each packet by byte 0, so these parsers step over
// it without looking at it.

bool ParseOpenRequest(const uint8_t* data, std::size_t length, OpenRequest* out) {
  Reader r(data, length);
  OpenRequest req{};
  r.Skip(1);               /* command 0x40 (1 byte) */
  r.ReadU8(&req.tag);      /* tag, echoed in the open reply (1 byte) */
  r.ReadU8(&req.channel);  /* channel number (1 byte) */
  r.ReadU8(&req.flags);    /* open flags (1 byte) */
  if (!r.ok()) return false;
  *out = req;
  return true;
}

bool ParseCloseRequest(const uint8_t* data, std::size_t length, uint16_t* portHandle) {
  if (length != kCloseRequestSize) return false;
  Reader r(data, length);
  uint16_t handle = 0;
  r.Skip(1);             /* command 0x41 (1 byte) */
  r.Skip(1);             /* not read (1 byte) */
  r.ReadLe16(&handle);   /* port handle (2 bytes) */
  if (!r.ok()) return false;
  *portHandle = handle;
  return true;
}

// A count that runs past the delivered bytes is cut to the bytes present, so
// nothing behind the delivery is ever read. The credit the packet earns is its
// whole delivered length all the same; that is counted by the caller, which
// holds the length.
bool ParseWriteRequest(const uint8_t* data, std::size_t length, WriteRequest* out) {
  if (length < kMinCommandSize) return false;
  Reader r(data, length);
  uint8_t command = 0;
  WriteRequest req{};
  r.ReadU8(&command);                 /* command 0x43 or 0x44 (1 byte) */
  if (command == kCmdShortWrite) {
    uint8_t count = 0;
    r.ReadU8(&count);                 /* data count N (1 byte) */
    req.declaredCount = count;
  } else {
    uint16_t count = 0;
    r.Skip(1);                        /* not read (1 byte) */
    r.ReadLe16(&count);               /* data count N (2 bytes) */
    req.declaredCount = count;        // 0 when the header itself is cut short
  }
  if (!r.ok()) {
    // A long write of 2 or 3 bytes: no count, no data.
    req.declaredCount = 0;
    req.count = 0;
    req.data = data + length;
    *out = req;
    return true;
  }
  std::size_t present = r.remaining();
  req.count = req.declaredCount <= present ? req.declaredCount : static_cast<uint32_t>(present);
  r.ReadBytes(req.count, &req.data);  /* print data (N bytes, cut to those present) */
  *out = req;
  return true;
}

bool ParseStatusRequest(const uint8_t* data, std::size_t length, uint8_t* tag) {
  Reader r(data, length);
  uint8_t value = 0;
  r.Skip(1);          /* command 0x45 (1 byte) */
  r.ReadU8(&value);   /* tag, echoed in the status reply (1 byte) */
  if (!r.ok()) return false;
  *tag = value;
  return true;
}

bool ParseConnectRequest(const uint8_t* data, std::size_t length, ConnectRequest* out) {
  if (length < kConnectRequestMinSize) return false;
  Reader r(data, length);
  ConnectRequest req{};
  r.Skip(1);               /* command 0x47 (1 byte) */
  r.Skip(3);               /* not read (3 bytes) */
  r.ReadLe16(&req.value1); /* first connect value (2 bytes) */
  r.ReadLe16(&req.value2); /* second connect value (2 bytes) */
  r.Skip(2);               /* not read (2 bytes) */
  if (!r.ok()) return false;
  *out = req;
  return true;
}

// --- Driver packets: builders ------------------------------------------------------

void BuildOpenReply(uint8_t (&out)[kOpenReplySize], uint8_t tag, uint16_t portHandle, uint16_t openStatus) {
  out[0] = kOpenReply;                      /* type 0xC0 (1 byte) */
  out[1] = tag;                             /* tag from the open request (1 byte) */
  bytes::StoreLe16(out + 2, portHandle);    /* port handle (2 bytes) */
  bytes::StoreLe16(out + 4, openStatus);    /* open status (2 bytes) */
}

void BuildStatusReply(uint8_t (&out)[kStatusReplySize], uint8_t tag, uint16_t portStatus, uint32_t result) {
  out[0] = kStatusReply;                    /* type 0xC5 (1 byte) */
  out[1] = tag;                             /* tag from the status request (1 byte) */
  bytes::StoreLe16(out + 2, portStatus);    /* port status (2 bytes) */
  bytes::StoreLe32(out + 4, result);        /* result (4 bytes) */
}

void BuildHostStatusUpdate(uint8_t (&out)[kHostStatusUpdateSize], uint16_t status) {
  out[0] = kHostStatusUpdate;               /* type 0xC7 (1 byte) */
  out[1] = 0;                               /* padding, always 0 (1 byte) */
  bytes::StoreLe16(out + 2, status);        /* new port status (2 bytes) */
}

// --- Host side: builders of host commands ---------------------------------------------

void BuildOpenRequest(uint8_t (&out)[kOpenRequestSize], uint8_t tag, uint8_t channel, uint8_t flags) {
  out[0] = kCmdOpen;                        /* command 0x40 (1 byte) */
  out[1] = tag;                             /* tag (1 byte) */
  out[2] = channel;                         /* channel number (1 byte) */
  out[3] = flags;                           /* open flags (1 byte) */
}

void BuildCloseRequest(uint8_t (&out)[kCloseRequestSize], uint16_t portHandle) {
  out[0] = kCmdClose;                       /* command 0x41 (1 byte) */
  out[1] = 0;                               /* not read (1 byte) */
  bytes::StoreLe16(out + 2, portHandle);    /* port handle (2 bytes) */
}

void BuildStatusRequest(uint8_t (&out)[2], uint8_t tag) {
  out[0] = kCmdStatus;                      /* command 0x45 (1 byte) */
  out[1] = tag;                             /* tag (1 byte) */
}

void BuildShortWriteHeader(uint8_t (&out)[kShortWriteHeader], uint8_t count) {
  out[0] = kCmdShortWrite;                  /* command 0x43 (1 byte) */
  out[1] = count;                           /* data count N (1 byte) */
}

void BuildLongWriteHeader(uint8_t (&out)[kLongWriteHeader], uint16_t count) {
  out[0] = kCmdLongWrite;                   /* command 0x44 (1 byte) */
  out[1] = 0;                               /* not read (1 byte) */
  bytes::StoreLe16(out + 2, count);         /* data count N (2 bytes) */
}

void BuildConnectRequest(uint8_t (&out)[kConnectRequestMinSize], uint16_t value1, uint16_t value2) {
  out[0] = kCmdConnect;                     /* command 0x47 (1 byte) */
  out[1] = out[2] = out[3] = 0;             /* not read (3 bytes) */
  bytes::StoreLe16(out + 4, value1);        /* first connect value (2 bytes) */
  bytes::StoreLe16(out + 6, value2);        /* second connect value (2 bytes) */
  out[8] = out[9] = 0;                      /* not read (2 bytes) */
}

// --- Host side: parsers of driver packets -----------------------------------------------
// The driver's packets have fixed sizes; anything else, or another type byte,
// is refused.

bool ParseOpenReply(const uint8_t* data, std::size_t length, OpenReply* out) {
  if (length != kOpenReplySize) return false;
  Reader r(data, length);
  uint8_t type = 0;
  OpenReply reply{};
  r.ReadU8(&type);                /* type 0xC0 (1 byte) */
  r.ReadU8(&reply.tag);           /* tag from the open request (1 byte) */
  r.ReadLe16(&reply.portHandle);  /* port handle (2 bytes) */
  r.ReadLe16(&reply.openStatus);  /* open status (2 bytes) */
  if (!r.ok() || type != kOpenReply) return false;
  *out = reply;
  return true;
}

bool ParseStatusReply(const uint8_t* data, std::size_t length, StatusReply* out) {
  if (length != kStatusReplySize) return false;
  Reader r(data, length);
  uint8_t type = 0;
  StatusReply reply{};
  r.ReadU8(&type);                /* type 0xC5 (1 byte) */
  r.ReadU8(&reply.tag);           /* tag from the status request (1 byte) */
  r.ReadLe16(&reply.portStatus);  /* port status (2 bytes) */
  r.ReadLe32(&reply.result);      /* result (4 bytes) */
  if (!r.ok() || type != kStatusReply) return false;
  *out = reply;
  return true;
}

bool ParseHostStatusUpdate(const uint8_t* data, std::size_t length, uint16_t* status) {
  if (length != kHostStatusUpdateSize) return false;
  Reader r(data, length);
  uint8_t type = 0;
  uint16_t value = 0;
  r.ReadU8(&type);                /* type 0xC7 (1 byte) */
  r.Skip(1);                      /* padding (1 byte) */
  r.ReadLe16(&value);             /* new port status (2 bytes) */
  if (!r.ok() || type != kHostStatusUpdate) return false;
  *status = value;
  return true;
}

}  // namespace prnfwd::wire
