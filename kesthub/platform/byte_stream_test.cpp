/*
 * Checks how the stream helpers treat the error slot: ReadExact fills it on a short read, leaves a
 * stream's own error in place, and does not touch a stream that already holds one. LimitedStream
 * counts its reads to make that last rule visible. The other tests cover the default Write and the
 * counts MemoryStream gives back up to its end.
 */
#include "platform/byte_stream.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Hands out at most `limit` bytes per read, as a pipe or an archive reader
// may, and counts the reads it was asked for.
class LimitedStream : public ByteStream {
 public:
  LimitedStream(const char* data, uint32_t limit) : data_(data), limit_(limit) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    ++reads;
    // The count is capped by what is left, so position_ stops at the terminator and strlen stays
    // within the text.
    const uint32_t left = static_cast<uint32_t>(std::strlen(data_ + position_));
    count = std::min({size, count, limit_, left});
    std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }
  int reads = 0;

 private:
  const char* data_;
  uint32_t limit_;
  uint32_t position_ = 0;
};

TEST(ByteStream, ReadExactMarksAShortReadAndThenStopsReading) {
  LimitedStream stream("abcdef", 4);
  char buffer[8] = {};
  ReadExact(stream, buffer, 4);
  EXPECT_TRUE(StreamIsGood(stream));
  EXPECT_EQ(std::string(buffer, 4), "abcd");

  // Of the six bytes two are left, so this read gets "ef" and a count of 2 against the 4 asked
  // for.
  ReadExact(stream, buffer, 4);
  ASSERT_TRUE(StreamHasError(stream));
  EXPECT_EQ(ErrorCode(stream.GetError().get()), kErrorStreamShortRead);
  EXPECT_EQ(stream.GetError()->LineTag(), kShortReadLineTag);
  EXPECT_EQ(stream.reads, 2);

  ReadExact(stream, buffer, 1);
  EXPECT_EQ(stream.reads, 2) << "a stream holding an error is not read again";
}

TEST(ByteStream, AStreamErrorIsNotReplacedByTheShortRead) {
  struct FailingStream : ByteStream {
    void Read(void*, uint32_t, uint32_t& count) override {
      count = 0;
      SetError(MakeError(1, 2, kErrorStreamRead));
    }
  } stream;
  uint8_t byte = 0;
  // The count of 0 also differs from the size of 1, but ReadExact tests the slot first and so
  // keeps the stream's code.
  ReadExact(stream, &byte, 1);
  EXPECT_EQ(stream.GetError().Code(), kErrorStreamRead);
}

TEST(ByteStream, WriteIsUnsupportedByDefault) {
  MemoryStream stream("x", 1);
  // Starts at 1 so that the 0 below shows that Write set it.
  uint32_t count = 1;
  stream.Write("y", 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream.GetError().Code(), kErrorStreamUnsupported);
  EXPECT_EQ(stream.GetError()->LineTag(), kStreamUnsupportedLineTag);

  MemoryStream failed("x", 1);
  failed.SetError(MakeError(1, 2, kErrorStreamShortRead));
  failed.Write("y", 1, count);
  EXPECT_EQ(failed.GetError().Code(), kErrorStreamShortRead) << "the first error stays";
}

TEST(ByteStream, MemoryStreamReadsToItsEnd) {
  MemoryStream stream("hello", 5);
  char buffer[8];
  // The smaller of count and size rules: 3 of the 5 bytes come first, then the 2 left, then 0
  // without an error.
  uint32_t count = 3;
  stream.Read(buffer, 8, count);
  EXPECT_EQ(count, 3u);
  count = 8;
  stream.Read(buffer, 8, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  count = 8;
  stream.Read(buffer, 8, count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(StreamIsGood(stream));
}

TEST(ByteStream, HelpersAcceptNothing) {
  EXPECT_EQ(ErrorCode(nullptr), 0u);
  DeleteStream(nullptr);
  DeleteStream(new MemoryStream("", 0));
}

}  // namespace
