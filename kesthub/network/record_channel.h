// The record channel: a TCP socket carrying records {u32 length, u16 code,
// u16 header length, header, data}, the format of the remote connection's
// main and callback channels and of the name binder. Owned by the one
// object that talks over it; one reading and one writing thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "network/connector.h"
#include "network/socket.h"

namespace Processor::Network {

class ClientAuthProvider;

// Outcome of the last record operation on a record buffer.
constexpr uint32_t kRecordSuccess = 0;
constexpr uint32_t kRecordUnexpectedCode = 1;
constexpr uint32_t kRecordNoChannel = 3;
constexpr uint32_t kRecordReadFailed = 4;
constexpr uint32_t kRecordWrongSize = 5;
constexpr uint32_t kRecordDataShort = 6;
constexpr uint32_t kRecordWriteFailed = 7;

// The largest record, data block or packet a peer may announce: the bus's
// block limit. A larger one ends the channel as a failed read does.
constexpr uint32_t kMaxRecordLength = 64u << 20;

// A reusable buffer for record headers: grows, never keeps old contents.
// Used by one thread at a time.
struct RecordBuffer {
  std::unique_ptr<uint8_t[]> data;
  uint32_t status = kRecordSuccess;
  bool stop = false;
  uint32_t capacity = 0;
  uint32_t size = 0;

  void Reserve(uint32_t length);
  // The u32 at `offset` of the header; the caller checked the size.
  uint32_t Word(uint32_t offset) const noexcept;
};

class RecordChannel : public TCPSocket {
 public:
  // Takes the connected socket; sets TCP_NODELAY, requests being small.
  explicit RecordChannel(int handle) noexcept;

  // One record of `code` with the header and data; true when every byte went.
  bool WriteRecord(uint16_t code, const void* header, uint16_t headerLength, const void* data,
                   uint32_t dataLength) noexcept;
  // Up to `remaining` bytes of the current record into the two buffers, in
  // order, waiting for all of them; what was read (0 once nothing remains).
  uint32_t ReadPart(void* b1, uint32_t len1, void* b2 = nullptr, uint32_t len2 = 0) noexcept;
  // Bytes of the current record not read yet.
  uint32_t Remaining() const noexcept { return remaining_; }

  // Reads the next record's code and header into `buffer` (the data stays
  // for ReadPart), first throwing away what is left of the previous one.
  // False with the buffer's status set when there is no channel (3) or the
  // record did not arrive whole or is malformed (4).
  static bool ReadRecord(RecordChannel* channel, uint16_t& code, RecordBuffer& buffer);
  // One request and its reply: true when the reply has the request's code
  // and, unless `replyLength` is negative, exactly that many header bytes
  // (then in `buffer`). No channel: status 3; a failed write: status 7 (the
  // reply is read all the same); another code or length: status 5.
  static bool Exchange(RecordChannel* channel, RecordBuffer& buffer, uint16_t code, const void* header,
                       uint16_t headerLength, const void* data, uint32_t dataLength, int32_t replyLength);

 private:
  bool Skip(uint32_t length) noexcept;
  // Exactly len1 + len2 bytes into the two buffers; fewer only when the
  // socket ended or failed.
  uint32_t ReadFull(void* b1, uint32_t len1, void* b2, uint32_t len2) noexcept;

  uint32_t remaining_ = 0;
  // Every read of the channel goes through it: one receive takes a small
  // record's length, head, header and data together.
  SocketReadAhead ahead_;
};

// The connector's socket for the protocol, with the caller's provider (the
// default one when null); -1 when there is none.
int ConnectRecordSocket(Connector* connector, const ProtocolDescriptor& protocol,
                        ClientAuthProvider* provider);
// A record channel over the connector's socket for the protocol, with the
// caller's provider (the default one when null); null when the connector
// gave none.
std::unique_ptr<RecordChannel> OpenRecordChannel(Connector* connector, const ProtocolDescriptor& protocol,
                                                 ClientAuthProvider* provider);

}  // namespace Processor::Network
