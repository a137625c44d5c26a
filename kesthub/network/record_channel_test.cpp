/*
 * Runs RecordChannel over real loopback sockets. In the reading tests the peer writes all its
 * bytes and closes first, so a read past the end fails instead of waiting. Record lays out the
 * wire bytes without using WriteRecord, which lets the same layout check both directions.
 */
#include "network/record_channel.h"

#include <gtest/gtest.h>

#include "network/record_test_support.h"

namespace Processor::Network {
namespace {

using testing::LoopbackPair;
using testing::Words;
using testing::WriteFull;

// A channel whose peer sent `bytes` and closed.
std::unique_ptr<RecordChannel> ChannelOver(const std::vector<uint8_t>& bytes) {
  int client = -1;
  int server = -1;
  if (!LoopbackPair(client, server)) return nullptr;
  // Done before anyone reads, which works because these streams are small enough for the socket's
  // buffers.
  WriteFull(server, bytes.data(), bytes.size());
  ::close(server);
  return std::make_unique<RecordChannel>(client);
}

std::vector<uint8_t> Record(uint16_t code, const std::vector<uint8_t>& header, const std::vector<uint8_t>& data) {
  // Counts code, header length, header and data, but not the prefix itself: a 4-byte header with 8
  // data bytes gives length 16 and 20 bytes in all.
  const uint32_t length = static_cast<uint32_t>(4 + header.size() + data.size());
  const uint16_t head[2] = {code, static_cast<uint16_t>(header.size())};
  std::vector<uint8_t> bytes(4 + length);
  std::memcpy(bytes.data(), &length, 4);
  std::memcpy(bytes.data() + 4, head, 4);
  if (!header.empty()) std::memcpy(bytes.data() + 8, header.data(), header.size());
  if (!data.empty()) std::memcpy(bytes.data() + 8 + header.size(), data.data(), data.size());
  return bytes;
}

// Reads every record and its data; what a reader of the channel does.
uint32_t Drain(RecordChannel* channel, RecordBuffer& buffer) {
  uint16_t code = 0;
  uint32_t records = 0;
  while (RecordChannel::ReadRecord(channel, code, buffer)) {
    EXPECT_LE(buffer.size, buffer.capacity);
    uint8_t data[64];
    // A result of 0 means the record is used up or the stream has ended. The next ReadRecord tells
    // them apart: with bytes still owed, its skip fails and the outer loop stops.
    while (channel->ReadPart(data, sizeof(data)) != 0) {
    }
    ++records;
  }
  return records;
}

TEST(RecordChannelTest, ReadsRecordsAndSkipsUnreadData) {
  std::vector<uint8_t> bytes = Record(2006, Words({8}), Words({1, 8}));
  const std::vector<uint8_t> second = Record(2005, Words({3}), {});
  bytes.insert(bytes.end(), second.begin(), second.end());
  auto channel = ChannelOver(bytes);
  ASSERT_TRUE(channel);
  RecordBuffer buffer;
  uint16_t code = 0;
  ASSERT_TRUE(RecordChannel::ReadRecord(channel.get(), code, buffer));
  EXPECT_EQ(code, 2006);
  EXPECT_EQ(buffer.size, 4u);
  // The record announced 16 bytes; 4 of head and 4 of header are gone, leaving the two data words.
  EXPECT_EQ(channel->Remaining(), 8u);
  ASSERT_TRUE(RecordChannel::ReadRecord(channel.get(), code, buffer));  // the data is thrown away
  EXPECT_EQ(code, 2005);
  EXPECT_EQ(buffer.Word(0), 3u);
  EXPECT_FALSE(RecordChannel::ReadRecord(channel.get(), code, buffer));
  EXPECT_EQ(buffer.status, kRecordReadFailed);
  EXPECT_FALSE(RecordChannel::ReadRecord(nullptr, code, buffer));
  EXPECT_EQ(buffer.status, kRecordNoChannel);
}

TEST(RecordChannelTest, RefusesBrokenLengths) {
  const std::vector<std::vector<uint8_t>> streams = {
      Words({0}),                       // empty record
      Words({2, 0}),                    // no room for code and header length
      Words({kMaxRecordLength + 1, 0}),  // past the block limit
      Words({6, 0x00080001}),           // header longer than the record
  };
  for (const auto& bytes : streams) {
    auto channel = ChannelOver(bytes);
    ASSERT_TRUE(channel);
    RecordBuffer buffer;
    // Starts nonzero so that the final check proves the code was cleared. In the last stream it
    // has already been read as 1 when header length 8 is found to exceed the 2 bytes left.
    uint16_t code = 7;
    EXPECT_FALSE(RecordChannel::ReadRecord(channel.get(), code, buffer));
    EXPECT_EQ(buffer.status, kRecordReadFailed);
    EXPECT_EQ(code, 0);
  }
}

TEST(RecordChannelTest, TruncatedAndFlippedStreamsEndCleanly) {
  const std::vector<uint8_t> whole = Record(2004, Words({7, 9}), Words({1, 2, 3}));
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    auto channel = ChannelOver(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    ASSERT_TRUE(channel);
    RecordBuffer buffer;
    uint16_t code = 0;
    const bool read = RecordChannel::ReadRecord(channel.get(), code, buffer);
    // A cut inside the data still yields the head; the data then comes short.
    EXPECT_EQ(read, cut >= 16) << cut;
  }
  for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = whole;
    // Flips each of the 28 bytes' bits in turn. Flipping bit 3, for instance, turns length 24 into
    // 16: the first record then ends at byte 20, and the next word, 2, is refused as a length.
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto channel = ChannelOver(flipped);
    ASSERT_TRUE(channel);
    RecordBuffer buffer;
    EXPECT_LE(Drain(channel.get(), buffer), 2u) << bit;
  }
}

TEST(RecordChannelTest, WritesOneRecordPerCall) {
  int client = -1;
  int server = -1;
  ASSERT_TRUE(LoopbackPair(client, server));
  RecordChannel channel(client);
  const uint32_t header = 8;
  const std::vector<uint8_t> data = Words({5, 8});
  ASSERT_TRUE(channel.WriteRecord(1004, &header, 4, data.data(), 8));
  // Prefix 4, head 4, header 4 and data 8 make 20 bytes, so the read returns once the whole record
  // has come.
  std::vector<uint8_t> received(20);
  ASSERT_TRUE(testing::ReadFull(server, received.data(), received.size()));
  EXPECT_EQ(received, Record(1004, Words({8}), data));
  ::close(server);
}

}  // namespace
}  // namespace Processor::Network
