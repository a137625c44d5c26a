/*
 * Exercises a one-way byte ring in shared memory: wrapping, waiting, closing, damaged headers and
 * the smallest areas. The fixture lays a region over an anonymous mapping and takes the ring area
 * from it, and a test then makes a writer and a reader over that area. Write and Read take a
 * minimum and a maximum count: they wait until the minimum can be met and return what was moved. A
 * side that has to wait runs on its own thread.
 */
#include "network/shared_memory_ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/error.h"

namespace Processor::Network {
namespace {

// A ring over an anonymous mapping; its start signal is a named semaphore
// of a name unique to the test, gone with the ring.
class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = mmap(nullptr, kRingAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    ASSERT_NE(memory_, MAP_FAILED);
    // The process id keeps names apart between processes, the counter between tests of one
    // process.
    static std::atomic<int> counter{0};
    const std::string name =
        "ringtest." + std::to_string(getpid()) + "." + std::to_string(counter++);
    region_ = ResultRef<SharedMemoryRegion>::Adopt(
        new SharedMemoryRegion(memory_, kRingAreaSize, name));
    // Takes the whole region, so the ring's header lies at the start of the mapping, where
    // Header() looks for it.
    area_ = region_->Allocate(kRingAreaSize);
    ASSERT_TRUE(area_);
  }
  // Releases the users before what they use: reader and writer, then the area, then the region,
  // and only then the mapping under them.
  void TearDown() override {
    reader_.Reset();
    writer_.Reset();
    area_.Reset();
    region_.Reset();
    munmap(memory_, kRingAreaSize);
  }
  void MakeBoth() {
    writer_ = MakeRingWriter(area_, true);
    reader_ = MakeRingReader(area_, true);
    ASSERT_TRUE(writer_ && reader_);
  }
  RingHeader* Header() { return static_cast<RingHeader*>(memory_); }

  void* memory_ = nullptr;
  ResultRef<SharedMemoryRegion> region_;
  ResultRef<RingArea> area_;
  ResultRef<RingWriter> writer_;
  ResultRef<RingReader> reader_;
};

// Gives the code of a thrown Common::Error, or 0 when the call returns normally, so a test can
// compare either outcome. Other exception types pass through.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Bytes step by 7 and wrap at 256: seed 9 gives 9, 16, 23. As 7 is odd, 256 bytes in a row all
// differ, so a lost or repeated byte shows in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST_F(RingTest, DataThatWrapsComesBackInOrder) {
  MakeBoth();
  std::vector<uint8_t> in(3000), out(3000);
  // With 4072 places the passes end at 3000, 6000 - 4072 = 1928 and 4928 - 4072 = 856, so the
  // second and third cross the end.
  for (uint8_t seed : {1, 2, 3}) {
    in = Pattern(3000, seed);
    ASSERT_EQ(writer_->Write(in.data(), 3000, 3000), 3000u);
    ASSERT_EQ(reader_->Read(out.data(), 3000, 3000), 3000u);
    EXPECT_EQ(in, out) << "pass " << int(seed);
  }
  EXPECT_EQ(Header()->readPosition, 9000u % 4072u);
}

TEST_F(RingTest, HoldsCapacityLessOneThenTheWriterWaits) {
  MakeBoth();
  std::vector<uint8_t> in = Pattern(5000, 9);
  EXPECT_EQ(writer_->Write(in.data(), 0, 5000), 4071u);
  EXPECT_EQ(writer_->Write(in.data(), 0, 5000), 0u) << "a minimum of 0 never waits";
  std::atomic<bool> done{false};
  // The ring is full, so a minimum of 1 has to wait; it needs its own thread because this one must
  // do the read that frees room.
  std::thread blocked([&] {
    writer_->Write(in.data() + 4071, 1, 1);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  std::vector<uint8_t> out(4072);
  // Taking 10 bytes lets the waiting byte in; 4071 - 10 + 1 = 4062 remain for the last read.
  EXPECT_EQ(reader_->Read(out.data(), 10, 10), 10u);
  blocked.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(reader_->Read(out.data() + 10, 4062, 4062), 4062u);
  EXPECT_EQ(0, std::memcmp(out.data(), in.data(), 4072));
}

TEST_F(RingTest, ClosedWriterDrainsThenEnds) {
  MakeBoth();
  std::vector<uint8_t> in = Pattern(100, 4), out(200);
  writer_->Write(in.data(), 100, 100);
  writer_->Close();
  const uint8_t* pointer = nullptr;
  uint64_t length = 0;
  ASSERT_TRUE(reader_->Peek(&pointer, &length));
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(reader_->Read(out.data(), 1, 200), 100u);
  EXPECT_EQ(CodeOf([&] { reader_->Read(out.data(), 1, 1); }), kErrorRingEnded);
  EXPECT_FALSE(reader_->Peek(&pointer, &length));
}

TEST_F(RingTest, ClosedReaderFailsTheWriterOnceFull) {
  MakeBoth();
  std::vector<uint8_t> in = Pattern(5000, 5);
  reader_->Close();
  // At most 4071 bytes fit, so 5000 need a reader to make room; with the reader closed the write
  // has to fail, not wait for ever.
  EXPECT_EQ(CodeOf([&] { writer_->Write(in.data(), 5000, 5000); }), kErrorRingEnded);
  uint8_t* pointer = nullptr;
  uint64_t length = 0;
  EXPECT_FALSE(writer_->GetWriteBuffer(&pointer, &length));
}

TEST_F(RingTest, ClosingWakesASleepingPeer) {
  MakeBoth();
  std::atomic<uint32_t> code{1};
  std::thread reader([&] {
    uint8_t byte;
    code = CodeOf([&] { reader_->Read(&byte, 1, 1); });
  });
  // Gives the reader time to fall asleep on the empty ring; a close that came first would be seen
  // without any waking.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  writer_->Close();
  reader.join();
  EXPECT_EQ(code.load(), kErrorRingEnded);
}

TEST_F(RingTest, DamagedHeaderIsRefused) {
  struct Case {
    const char* name;
    std::function<void(RingHeader&)> damage;
  };
  const Case cases[] = {
      {"reserved word", [](RingHeader& h) { h.reserved = 1; }},
      {"error mark", [](RingHeader& h) { h.flags |= 0x10; }},
      {"read position at capacity", [](RingHeader& h) { h.readPosition = 4072; }},
      {"write position far out", [](RingHeader& h) { h.writePosition = 1ull << 40; }},
  };
  MakeBoth();
  for (const Case& c : cases) {
    // Clears what the last case planted, leaving an empty ring. The minimum of 1 below would wait
    // on it, so the damage has to be noticed before any wait.
    std::memset(Header(), 0, sizeof(RingHeader));
    c.damage(*Header());
    uint8_t bytes[8] = {};
    EXPECT_EQ(CodeOf([&] { reader_->Read(bytes, 1, 8); }), kErrorRingReaderDamaged) << c.name;
    EXPECT_EQ(CodeOf([&] { writer_->Write(bytes, 1, 8); }), kErrorRingWriterDamaged) << c.name;
    const uint8_t* pointer;
    uint64_t length;
    EXPECT_EQ(CodeOf([&] { reader_->Peek(&pointer, &length); }), kErrorRingReaderDamaged)
        << c.name;
  }
}

TEST_F(RingTest, MinimumAboveMaximumIsAParameterError) {
  MakeBoth();
  uint8_t bytes[4] = {};
  EXPECT_EQ(CodeOf([&] { reader_->Read(bytes, 3, 2); }), kErrorRingParameter);
  EXPECT_EQ(CodeOf([&] { writer_->Write(bytes, 3, 2); }), kErrorRingParameter);
}

TEST_F(RingTest, ReaderWaitsForItsWriter) {
  std::memset(memory_, 0xee, 64);  // what the section held before any writer
  reader_ = MakeRingReader(area_, true);
  ASSERT_TRUE(reader_);
  std::atomic<uint64_t> got{0};
  uint8_t out[4] = {};
  // Starts before any writer exists: the read has to wait, not take the leftover bytes for a
  // header or for data.
  std::thread reader([&] { got = reader_->Read(out, 4, 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(got.load(), 0u);
  writer_ = MakeRingWriter(area_, true);
  ASSERT_TRUE(writer_);
  writer_->Write("abcd", 4, 4);
  reader.join();
  EXPECT_EQ(got.load(), 4u);
  EXPECT_EQ(0, std::memcmp(out, "abcd", 4));
}

TEST_F(RingTest, PeekAndCommitMoveNoByteTwice) {
  MakeBoth();
  uint8_t* place = nullptr;
  uint64_t room = 0;
  ASSERT_TRUE(writer_->GetWriteBuffer(&place, &room));
  EXPECT_EQ(room, 4071u);
  std::memcpy(place, "hello", 5);
  // A null source commits the 5 bytes already placed in the ring; the null target below likewise
  // only moves the read position on.
  EXPECT_EQ(writer_->Write(nullptr, 5, 5), 5u);
  const uint8_t* seen = nullptr;
  uint64_t length = 0;
  ASSERT_TRUE(reader_->Peek(&seen, &length));
  ASSERT_EQ(length, 5u);
  EXPECT_EQ(0, std::memcmp(seen, "hello", 5));
  EXPECT_EQ(reader_->Read(nullptr, 5, 5), 5u);
  EXPECT_EQ(Header()->readPosition, 5u);
}

TEST_F(RingTest, TwoThreadsMoveMegabytesIntact) {
  MakeBoth();
  constexpr size_t kTotal = 4 << 20;
  std::vector<uint8_t> in = Pattern(kTotal, 11), out(kTotal);
  std::thread writer([&] {
    // A block is some 16 times what the ring holds, so one Write has to refill it again and again
    // while the reader empties it.
    for (size_t at = 0; at < kTotal; at += 65536) writer_->Write(in.data() + at, 65536, 65536);
    writer_->Close();
  });
  size_t at = 0;
  while (at < kTotal) at += reader_->Read(out.data() + at, 1, kTotal - at);
  writer.join();
  EXPECT_EQ(in, out);
}

// Every single-bit change of a live header either still reads and writes
// inside the ring or is refused as damage; none waits (minimum 0).
TEST_F(RingTest, EveryFlippedHeaderBitStaysInsideOrIsRefused) {
  MakeBoth();
  std::vector<uint8_t> bytes = Pattern(4072, 3);
  writer_->Write(bytes.data(), 100, 100);
  reader_->Read(bytes.data(), 30, 30);
  RingHeader saved;
  // Saved with 70 bytes waiting, from position 30 to 100; each round starts from it because reads
  // and writes move the positions.
  std::memcpy(&saved, Header(), sizeof saved);
  for (uint32_t bit = 0; bit < 8 * sizeof(RingHeader); bit++) {
    std::memcpy(Header(), &saved, sizeof saved);
    reinterpret_cast<uint8_t*>(Header())[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const uint32_t readCode = CodeOf([&] { EXPECT_LE(reader_->Read(bytes.data(), 0, 4072), 4071u); });
    EXPECT_TRUE(readCode == 0 || readCode == kErrorRingReaderDamaged) << "bit " << bit;
    const uint32_t writeCode =
        CodeOf([&] { EXPECT_LE(writer_->Write(bytes.data(), 0, 4072), 4071u); });
    EXPECT_TRUE(writeCode == 0 || writeCode == kErrorRingWriterDamaged) << "bit " << bit;
    const RingHeader* h = Header();
    // A refused read may leave the flipped position standing, so the range is checked only after
    // an accepted one.
    EXPECT_TRUE(readCode != 0 || h->readPosition < 4072) << "bit " << bit;
  }
}

TEST_F(RingTest, TheSmallestAreaHoldsOneByte) {
  ResultRef<SharedMemoryRegion> region = ResultRef<SharedMemoryRegion>::Adopt(
      new SharedMemoryRegion(memory_, kRingMinimumAreaSize, "ringtest.smallest"));
  ResultRef<RingArea> area = region->Allocate(kRingMinimumAreaSize);
  ResultRef<RingWriter> writer = MakeRingWriter(area, true);
  ResultRef<RingReader> reader = MakeRingReader(area, true);
  ASSERT_TRUE(writer && reader);
  EXPECT_EQ(writer->Write("ab", 0, 2), 1u);
  char got[2] = {};
  EXPECT_EQ(reader->Read(got, 0, 2), 1u);
  EXPECT_EQ(got[0], 'a');
}

TEST_F(RingTest, TooSmallAnAreaGetsNoRing) {
  ResultRef<SharedMemoryRegion> region = ResultRef<SharedMemoryRegion>::Adopt(
      new SharedMemoryRegion(memory_, kRingMinimumAreaSize - 1, "ringtest.small"));
  ResultRef<RingArea> area = region->Allocate(kRingMinimumAreaSize - 1);
  ASSERT_TRUE(area);
  // Allocate succeeded, so the refusal comes from making the ring, one byte under the minimum.
  EXPECT_FALSE(MakeRingReader(area, true));
  EXPECT_FALSE(MakeRingWriter(area, true));
  EXPECT_FALSE(region->Allocate(1)) << "nothing remains";
}

}  // namespace
}  // namespace Processor::Network
