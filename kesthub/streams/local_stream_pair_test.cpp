/*
 * Exercises a connected reader and writer over a bounded in-memory ring: which capacities and
 * arguments are refused, how the minimum and maximum counts govern waiting, and what one end sees
 * once the other is released or closed. Bytes come from a pattern that depends on the stream
 * offset, so a lost, repeated or reordered piece shows up as a mismatch. Tests that need a blocked
 * call run it on a second thread, pause briefly, act from the first thread and join before they
 * look at the results that thread wrote.
 */
#include "streams/local_stream_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/error.h"

namespace Processor {
namespace {

// Turns an expected failure into its numeric code, with 0 for a call that threw nothing. Only
// Common::Error is caught; another exception type leaves the helper and fails the test.
uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// The shifted term keeps the sequence from repeating every 256 bytes: offset 0 gives 0, while
// offset 512 gives 0 ^ 1 = 1.
uint8_t PatternByte(uint64_t at) { return static_cast<uint8_t>((at * 131) ^ (at >> 9)); }

// The first argument is a stream offset, so a later stretch can be checked without building what
// precedes it.
std::vector<uint8_t> Pattern(uint64_t from, uint64_t n) {
  std::vector<uint8_t> out(n);
  for (uint64_t i = 0; i < n; i++) out[i] = PatternByte(from + i);
  return out;
}

// Lets a reader or writer thread reach its wait. The results checked do not
// depend on it: only which path the bytes take does.
void LetOtherThreadWait() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(LocalStreamPair, CapacitiesOutsideTheRangeAreRefusedBeforeAllocating) {
  // The values at and above 2^32 would become 0 and 16 if cut to 32 bits. Other tests use 16 as a
  // valid capacity, so only a check on the full 64-bit value refuses the last one.
  for (uint64_t capacity : {uint64_t{0}, kMaxLocalStreamCapacity + 1, uint64_t{1} << 32,
                            (uint64_t{1} << 32) + 16}) {
    EXPECT_EQ(CodeOf([&] { CreateLocalStreamPair(capacity); }), 0x1006bu) << capacity;
  }
  // The limit itself is still accepted.
  LocalStreamPair pair = CreateLocalStreamPair(kMaxLocalStreamCapacity);
  EXPECT_TRUE(pair.reader && pair.writer);
}

TEST(LocalStreamPair, BadArgumentsRaiseInvalidParameterAndChangeNothing) {
  LocalStreamPair pair = CreateLocalStreamPair(16);
  uint8_t byte = 7;
  // Two faults are tried on each end: a null buffer with a non-zero maximum, and a minimum above
  // the maximum (2 > 1).
  EXPECT_EQ(CodeOf([&] { pair.writer->Write(nullptr, 0, 1); }), 0x1006bu);
  EXPECT_EQ(CodeOf([&] { pair.writer->Write(&byte, 2, 1); }), 0x1006bu);
  EXPECT_EQ(CodeOf([&] { pair.reader->Read(nullptr, 0, 1); }), 0x1006bu);
  EXPECT_EQ(CodeOf([&] { pair.reader->Read(&byte, 2, 1); }), 0x1006bu);
  // An empty transfer is valid and returns 0. The last read has minimum 0, so it can show that the
  // refused writes left nothing behind without blocking the test.
  EXPECT_EQ(pair.reader->Read(&byte, 0, 0), 0u);
  EXPECT_EQ(pair.writer->Write(&byte, 0, 0), 0u);
  EXPECT_EQ(pair.reader->Read(&byte, 0, 1), 0u) << "nothing was written";
}

TEST(LocalStreamPair, MinimumZeroTakesWhatThereIsWithoutWaiting) {
  LocalStreamPair pair = CreateLocalStreamPair(8);
  const std::vector<uint8_t> bytes = Pattern(0, 20);
  EXPECT_EQ(pair.writer->Write(bytes.data(), 0, 20), 7u) << "at most capacity - 1 wait";
  EXPECT_EQ(pair.writer->Write(bytes.data() + 7, 0, 13), 0u) << "full: no wait";
  uint8_t got[20] = {};
  EXPECT_EQ(pair.reader->Read(got, 0, 3), 3u);
  // Three of the seven bytes are gone, so a request for up to 20 gets the remaining 4.
  EXPECT_EQ(pair.reader->Read(got + 3, 0, 20), 4u);
  EXPECT_EQ(pair.reader->Read(got + 7, 0, 20), 0u) << "empty: no wait";
  EXPECT_EQ(std::memcmp(got, bytes.data(), 7), 0);
}

TEST(LocalStreamPair, WrapAroundCopiesInTwoPieces) {
  LocalStreamPair pair = CreateLocalStreamPair(8);
  uint64_t written = 0;
  uint64_t read = 0;
  // Five bytes a round do not divide the ring of 8: counted modulo 8, the second round covers
  // positions 5, 6, 7, 0 and 1. Each round drains what it wrote, so the writes have room and
  // cannot block the single thread.
  for (int round = 0; round < 6; round++) {
    const std::vector<uint8_t> bytes = Pattern(written, 5);
    ASSERT_EQ(pair.writer->Write(bytes.data(), 5, 5), 5u);
    written += 5;
    uint8_t got[5];
    ASSERT_EQ(pair.reader->Read(got, 5, 5), 5u);
    EXPECT_EQ(std::memcmp(got, Pattern(read, 5).data(), 5), 0) << "round " << round;
    read += 5;
  }
}

TEST(LocalStreamPair, APendingReadTakesTheRingBytesThenTheWritersOwn) {
  LocalStreamPair pair = CreateLocalStreamPair(10240);
  const std::vector<uint8_t> bytes = Pattern(0, 103);
  ASSERT_EQ(pair.writer->Write(bytes.data(), 3, 3), 3u);
  uint8_t first[8] = {};
  uint64_t firstCount = 0;
  // Only 3 of the 8 bytes are in the ring, so this read has to wait. The write of 100 then
  // supplies the missing 5 and leaves 95 for the next read.
  std::thread reader([&] { firstCount = pair.reader->Read(first, 8, 8); });
  LetOtherThreadWait();
  ASSERT_EQ(pair.writer->Write(bytes.data() + 3, 100, 100), 100u);
  reader.join();
  EXPECT_EQ(firstCount, 8u);
  EXPECT_EQ(std::memcmp(first, bytes.data(), 8), 0);
  uint8_t rest[95] = {};
  EXPECT_EQ(pair.reader->Read(rest, 0, sizeof rest), 95u) << "the other 95 wait in the ring";
  EXPECT_EQ(std::memcmp(rest, bytes.data() + 8, 95), 0);
}

TEST(LocalStreamPair, CapacityOneCarriesEveryByteThroughPendingReads) {
  LocalStreamPair pair = CreateLocalStreamPair(1);
  const std::vector<uint8_t> bytes = Pattern(0, 1000);
  uint8_t none = 0;
  EXPECT_EQ(pair.writer->Write(bytes.data(), 0, 1), 0u) << "the ring never holds a byte";
  std::thread writer([&] {
    // Tens against fours make the transfers overlap: the third read takes the last 2 bytes of one
    // write and the first 2 of the next. Both sizes divide 1000, so each side ends on a full
    // transfer and neither is left waiting.
    for (size_t at = 0; at < bytes.size(); at += 10) pair.writer->Write(&bytes[at], 10, 10);
  });
  std::vector<uint8_t> got(bytes.size());
  for (size_t at = 0; at < got.size(); at += 4) {
    ASSERT_EQ(pair.reader->Read(&got[at], 4, 4), 4u);
  }
  writer.join();
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(pair.reader->Read(&none, 0, 1), 0u);
}

TEST(LocalStreamPair, AReleasedWriterEndsTheStreamAfterWhatItLeft) {
  struct Case {
    const char* name;
    bool readerWaitsFirst;
  };
  for (const Case& c : {Case{"released before the read", false},
                        Case{"released under a waiting read", true}}) {
    LocalStreamPair pair = CreateLocalStreamPair(16);
    const uint8_t two[2] = {0xAB, 0xCD};
    ASSERT_EQ(pair.writer->Write(two, 2, 2), 2u);
    uint8_t got[4] = {};
    // No read of at most 4 bytes returns 99, so the check below proves that a result was stored.
    uint64_t count = 99;
    std::thread reader;
    if (c.readerWaitsFirst) {
      reader = std::thread([&] { count = pair.reader->Read(got, 4, 4); });
      LetOtherThreadWait();
      // The waiting read wants 4 bytes and 2 are present. Releasing the writer has to finish it
      // short, or the join would never return.
      pair.writer = {};
      reader.join();
    } else {
      pair.writer = {};
      count = pair.reader->Read(got, 4, 4);
    }
    EXPECT_EQ(count, 2u) << c.name;
    EXPECT_EQ(got[0], 0xAB);
    EXPECT_EQ(got[1], 0xCD);
    EXPECT_EQ(pair.reader->Read(got, 4, 4), 0u) << c.name << ": the stream is at its end";
  }
}

TEST(LocalStreamPair, AReleasedReaderFailsABlockedWriterAndSignalsItsGoing) {
  LocalStreamPair pair = CreateLocalStreamPair(4);
  HANDLE gone = LocalStreamReaderGone(pair.writer.get());
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(WaitForSingleObject(gone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  const std::vector<uint8_t> bytes = Pattern(0, 10);
  // Three bytes fill a ring of capacity 4, so the ten-byte write below has to wait for a reader
  // that takes nothing.
  ASSERT_EQ(pair.writer->Write(bytes.data(), 3, 3), 3u);
  uint32_t code = 0;
  std::thread writer([&] { code = CodeOf([&] { pair.writer->Write(bytes.data(), 10, 10); }); });
  LetOtherThreadWait();
  pair.reader = {};
  writer.join();
  EXPECT_EQ(code, 0x10070u);
  EXPECT_EQ(WaitForSingleObject(gone, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // A second wait on the same handle shows that the first did not reset it.
  EXPECT_EQ(WaitForSingleObject(gone, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "for good";
}

// Closed by another thread while a read waits (the read holds the end's
// lock): the read returns, every later one gives 0, and the writer finds
// its reader gone, its own end still held by the reader's owner.
TEST(LocalStreamPair, ClosingAReaderUnderAWaitingReadEndsItAndTellsTheWriter) {
  LocalStreamPair pair = CreateLocalStreamPair(16);
  uint8_t got[4] = {};
  uint64_t count = 99;
  // A minimum of 1 on an empty ring makes the read wait, while pair.reader keeps its reference
  // throughout.
  std::thread reader([&] { count = pair.reader->Read(got, 1, 4); });
  LetOtherThreadWait();
  EXPECT_TRUE(CloseLocalStreamReader(pair.reader.get()));
  reader.join();
  EXPECT_EQ(count, 0u);
  const uint8_t one = 1;
  ASSERT_EQ(pair.writer->Write(&one, 1, 1), 1u) << "the ring still has room";
  EXPECT_EQ(pair.reader->Read(got, 1, 4), 0u) << "what is left is for nobody";
  EXPECT_EQ(WaitForSingleObject(LocalStreamReaderGone(pair.writer.get()), 0),
            static_cast<DWORD>(WAIT_OBJECT_0));
  // The ring of 16 holds at most 15 and already has one byte, so 32 cannot fit. The write must
  // fail with the code for a departed reader instead of waiting.
  const std::vector<uint8_t> bytes = Pattern(0, 32);
  EXPECT_EQ(CodeOf([&] { pair.writer->Write(bytes.data(), 32, 32); }), 0x10070u);
  EXPECT_FALSE(CloseLocalStreamReader(nullptr));
}

TEST(LocalStreamPair, OnlyAPairsWriterReportsItsReader) {
  LocalStreamPair pair = CreateLocalStreamPair(4);
  EXPECT_EQ(LocalStreamReaderGone(nullptr), nullptr);
  EXPECT_NE(LocalStreamReaderGone(pair.writer.get()), nullptr);
  InterfaceRef asInput = pair.reader->GetInterface(RawInputStream::kInterfaceId);
  EXPECT_FALSE(asInput.Empty());
  // Each end hands out only the raw face of its own direction.
  EXPECT_TRUE(pair.reader->GetInterface(RawOutputStream::kInterfaceId).Empty());
  EXPECT_TRUE(pair.writer->GetInterface(RawInputStream::kInterfaceId).Empty());
}

// Random (min, max) on both sides, checksummed, over the edge capacities
// and one that takes whole transfers.
TEST(LocalStreamPairStress, RandomTransfersArriveWhole) {
  for (uint64_t capacity :
       {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{10240}, uint64_t{131072}}) {
    constexpr uint64_t kTotal = 300000;
    // At capacity 131072 even the largest chunk of 70000 fits the ring, while 20000 is more than
    // the smaller capacities can hold at once.
    const uint64_t kChunk = capacity > 20000 ? 70000 : 20000;
    LocalStreamPair pair = CreateLocalStreamPair(capacity);
    // Seeds derived from the capacity make the transfer sizes repeatable; the thread timing still
    // varies.
    std::thread writer([&, seed = static_cast<uint32_t>(capacity)] {
      std::mt19937 random(seed);
      std::vector<uint8_t> chunk(kChunk);
      uint64_t at = 0;
      while (at < kTotal) {
        // The maximum is capped by what remains and the minimum lies between 1 and that maximum,
        // so the writer never offers bytes beyond kTotal.
        const uint64_t maxCount = std::min<uint64_t>(kTotal - at, 1 + random() % kChunk);
        const uint64_t minCount = 1 + random() % maxCount;
        for (uint64_t i = 0; i < maxCount; i++) chunk[i] = PatternByte(at + i);
        // Advances by what was accepted, which may be less than offered, so the next chunk is
        // rebuilt from the first unsent offset.
        at += pair.writer->Write(chunk.data(), minCount, maxCount);
      }
      // Ends the stream. Without this the reader's last request would wait for bytes that never
      // come.
      pair.writer = {};
    });
    std::mt19937 random(static_cast<uint32_t>(capacity) + 1);
    std::vector<uint8_t> chunk(kChunk);
    uint64_t at = 0;
    uint64_t wrong = 0;
    for (;;) {
      const uint64_t maxCount = 1 + random() % kChunk;
      const uint64_t minCount = 1 + random() % maxCount;
      const uint64_t n = pair.reader->Read(chunk.data(), minCount, maxCount);
      ASSERT_LE(n, maxCount);
      for (uint64_t i = 0; i < n; i++) wrong += chunk[i] != PatternByte(at + i);
      at += n;
      // A count below the minimum marks the end. It is tested after n is checked and added,
      // because that last short read may still carry bytes.
      if (n < minCount) break;
    }
    writer.join();
    EXPECT_EQ(at, kTotal) << "capacity " << capacity;
    EXPECT_EQ(wrong, 0u) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace Processor
