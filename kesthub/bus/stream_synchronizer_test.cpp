/*
 * Checks the framing and the waiting of a stream synchronizer from its reading and writing sides.
 * StartReading opens a window with a minimum and a maximum; Read then hands out frames, each an
 * 8-byte little-endian length and that many bytes, and a frame of length 0 closes the window. The
 * framing tests feed it from a scripted source, collect a window with ReadWindow and split it with
 * ParseFrames. A blocking call runs on a second thread: still pending after 50 ms counts as
 * waiting, and once released it must finish within 5 s.
 */
#include "bus/stream_synchronizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "boundary/error_block.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// An object's input: hands out its bytes at most `chunk` per call (and never
// more than asked); an exhausted source answers 0. `failAt` makes the call
// of that number raise a library error instead.
class ScriptedInput final : public RawInputStream {
 public:
  ScriptedInput(Bytes data, uint64_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<RawInputStream>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RawInputStream>(); }
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override {
    // Recording comes before the failure test, so calls.size() is this call's own number, starting
    // at 1, and the default failAt of 0 matches no call.
    calls.push_back({minCount, maxCount});
    if (static_cast<int>(calls.size()) == failAt) throw Common::Error(1, 2, 0x120099);
    // The minimum is not honoured: with 500 bytes, a chunk of 60 and a request for 100 to 1000 the
    // answer is 60. That forces the synchronizer to call again to reach its minimum.
    const uint64_t n = std::min({maxCount, chunk_, static_cast<uint64_t>(data_.size() - at_)});
    if (n != 0) std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  int failAt = 0;

 private:
  Bytes data_;
  uint64_t chunk_;
  size_t at_ = 0;
};

class RecordingOutput final : public RawOutputStream {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<RawOutputStream>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RawOutputStream>(); }
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override {
    lastMin = minCount;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    taken.insert(taken.end(), bytes, bytes + maxCount);
    return maxCount;
  }
  Bytes taken;
  uint64_t lastMin = 0;
};

// A repeatable pattern, 1, 8, 15 and so on modulo 256, in which a lost byte shows when compared.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

uint64_t Word64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | at[i];
  return v;
}

struct Parsed {
  std::vector<uint64_t> lengths;  // the frames, the closing empty one included
  Bytes data;
  bool wellFormed = true;
};

Parsed ParseFrames(const Bytes& stream) {
  Parsed p;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 8) {
      p.wellFormed = false;
      break;
    }
    const uint64_t n = Word64(stream.data() + at);
    at += 8;
    // Comparing n with the bytes left, and not at + n with the size, keeps a huge length from
    // overflowing the sum.
    if (stream.size() - at < n) {
      p.wellFormed = false;
      break;
    }
    p.lengths.push_back(n);
    p.data.insert(p.data.end(), stream.begin() + at, stream.begin() + at + n);
    at += n;
  }
  return p;
}

// Reads with `bufferSize` until the window's empty frame has arrived whole;
// `reads` counts the calls, none of which may answer 0 before that.
Bytes ReadWindow(StreamSynchronizer& sync, uint64_t bufferSize, int* reads = nullptr) {
  Bytes stream;
  Bytes buffer(bufferSize);
  for (int guard = 0; guard < 10000; guard++) {
    const uint64_t got = sync.Read(buffer.data(), 0, bufferSize);
    if (reads) ++*reads;
    EXPECT_NE(got, 0u) << "an empty read inside a window";
    if (got == 0) break;
    EXPECT_LE(got, bufferSize);
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
    // A frame or its header may be split over reads, so the whole stream collected so far is
    // parsed again each time.
    Parsed p = ParseFrames(stream);
    if (p.wellFormed && !p.lengths.empty() && p.lengths.back() == 0) break;
  }
  return stream;
}

// A Read on another thread, to check that it waits.
std::future<uint64_t> ReadLater(StreamSynchronizer* sync, Bytes* buffer) {
  // The async policy guarantees a separate thread. The future's destructor waits for the Read to
  // return, so the buffer and the synchronizer must outlive it and something must release the
  // Read.
  return std::async(std::launch::async,
                    [sync, buffer] { return sync->Read(buffer->data(), 0, buffer->size()); });
}

TEST(StreamSynchronizer, FrameTable) {
  struct Case {
    const char* name;
    uint64_t min, max;
    size_t sourceBytes;
    uint64_t chunk;  // most the source gives per call
    uint64_t buffer;
    std::vector<uint64_t> frames;
  };
  // A window closes once its minimum is reached or the source answers 0. A chunk of 60 against a
  // minimum of 100 takes two frames, 120 bytes. A 12-byte buffer holds the 8-byte header and 4
  // data bytes, so a minimum of 12 takes three frames. A buffer of 8 or less has no room for data
  // after a header, so data is taken ahead: 70000 bytes become 65536 and 4464.
  const Case cases[] = {
      {"one frame then the end marker", 100, 1000, 500, 1000, 4096, {500, 0}},
      {"min above max uses max for both", 10, 4, 100, 1000, 4096, {4, 0}},
      {"short source reads continue the window", 100, 1000, 500, 60, 4096, {60, 60, 0}},
      {"window minimum reached exactly", 120, 120, 500, 60, 4096, {60, 60, 0}},
      {"buffer holds header and part of the data", 12, 1000, 500, 1000, 12, {4, 4, 4, 0}},
      {"tiny buffers take the window's data ahead in one frame", 20, 20, 500, 1000, 3, {20, 0}},
      {"the data taken ahead is capped", 70000, 70000, 70000, 100000, 8, {65536, 4464, 0}},
      {"an 8-byte buffer", 5, 5, 500, 1000, 8, {5, 0}},
      {"an empty source ends the window at once", 10, 100, 0, 1000, 4096, {0}},
      {"an empty source and a tiny buffer", 10, 100, 0, 1000, 5, {0}},
      {"a minimum of 0 still hands out data", 0, 50, 500, 1000, 4096, {50, 0}},
      {"a minimum of 0 with a tiny buffer", 0, 50, 500, 1000, 4, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = ResultRef<ScriptedInput>::Adopt(new ScriptedInput(Counting(c.sourceBytes), c.chunk));
    auto sync = CreateStreamSynchronizer(input.get(), nullptr);
    sync->StartReading(c.min, c.max);
    Parsed p = ParseFrames(ReadWindow(*sync, c.buffer));
    ASSERT_TRUE(p.wellFormed);
    EXPECT_EQ(p.lengths, c.frames);
    // A window can close before the source runs out, so the data is checked against the source's
    // beginning, cut to the same length.
    Bytes expected = Counting(c.sourceBytes);
    expected.resize(p.data.size());
    EXPECT_EQ(p.data, expected);
  }
}

TEST(StreamSynchronizer, FirstWindowIsExactBytes) {
  Bytes data = Counting(600);
  auto input = ResultRef<ScriptedInput>::Adopt(new ScriptedInput(data, 500));
  auto sync = CreateStreamSynchronizer(input.get(), nullptr);
  sync->StartReading(100, 1000);
  Bytes buffer(4096);
  // 8 header bytes, 500 data bytes and the 8 of the closing frame. The 500 pass the minimum of
  // 100, so one source call is enough and the end marker fits the same read.
  ASSERT_EQ(sync->Read(buffer.data(), 0, buffer.size()), 516u);
  EXPECT_EQ(Word64(buffer.data()), 500u);
  EXPECT_EQ(0, std::memcmp(buffer.data() + 8, data.data(), 500));
  EXPECT_EQ(Word64(buffer.data() + 508), 0u);
  ASSERT_EQ(input->calls.size(), 1u);
  EXPECT_EQ(input->calls[0], (std::pair<uint64_t, uint64_t>{100, 1000}));

  // The window is closed: the next read waits for the next one.
  Bytes later(4096);
  auto pending = ReadLater(sync.get(), &later);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  sync->StartReading(0, 0);  // no window: a maximum of 0 opens none
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // The source has 100 of its 600 bytes left, enough for this window of exactly 2, which releases
  // the read with 18 bytes.
  sync->StartReading(2, 2);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), 8u + 2u + 8u);
}

TEST(StreamSynchronizer, SizeZeroAndNoInputAnswerAtOnce) {
  auto input = ResultRef<ScriptedInput>::Adopt(new ScriptedInput(Counting(10), 10));
  auto sync = CreateStreamSynchronizer(input.get(), nullptr);
  uint8_t b[16];
  EXPECT_EQ(sync->Read(b, 0, 0), 0u);  // no window, yet no wait
  auto none = CreateStreamSynchronizer(nullptr, nullptr);
  EXPECT_EQ(none->Read(b, 0, sizeof b), 0u);
}

TEST(StreamSynchronizer, CloseInputWakesWaitingReader) {
  auto input = ResultRef<ScriptedInput>::Adopt(new ScriptedInput(Counting(10), 10));
  auto sync = CreateStreamSynchronizer(input.get(), nullptr);
  Bytes buffer(64);
  auto pending = ReadLater(sync.get(), &buffer);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  sync->CloseInputStream();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), 0u);
  // Closing is final: a window asked for afterwards does not open, the read answers 0 without
  // waiting, and the source is never called.
  sync->StartReading(1, 10);
  EXPECT_EQ(sync->Read(buffer.data(), 0, buffer.size()), 0u);
  EXPECT_TRUE(input->calls.empty());
}

TEST(StreamSynchronizer, FailingInputEndsTheWindowWithAnEmptyFrame) {
  auto input = ResultRef<ScriptedInput>::Adopt(new ScriptedInput(Counting(100), 10));
  // The first call gives 10 bytes and the second raises. The window of 50 then closes early, and
  // the error does not come out of Read, where it would fail the test.
  input->failAt = 2;
  auto sync = CreateStreamSynchronizer(input.get(), nullptr);
  sync->StartReading(50, 50);
  Parsed p = ParseFrames(ReadWindow(*sync, 4096));
  EXPECT_EQ(p.lengths, (std::vector<uint64_t>{10, 0}));
}

TEST(StreamSynchronizer, WritesPassThroughAndAreCounted) {
  auto output = ResultRef<RecordingOutput>::Adopt(new RecordingOutput);
  auto sync = CreateStreamSynchronizer(nullptr, output.get());
  sync->WaitForWriteComplete(0);  // at once

  // The waiter needs 6 bytes in total: the first write brings 4 and leaves it waiting, the second
  // brings 2 and releases it.
  auto waiter = std::async(std::launch::async, [&] { sync->WaitForWriteComplete(6); });
  const uint8_t first[4] = {1, 2, 3, 4};
  EXPECT_EQ(sync->Write(first, 3, 4), 4u);
  EXPECT_EQ(output->lastMin, 3u);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(sync->Write(first, 2, 2), 2u);
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(output->taken, (Bytes{1, 2, 3, 4, 1, 2}));
  // The count is a running total that a finished wait does not use up, so the same target returns
  // at once.
  sync->WaitForWriteComplete(6);
}

TEST(StreamSynchronizer, WriteWithoutOutputIsNullReference) {
  auto sync = CreateStreamSynchronizer(nullptr, nullptr);
  const uint8_t b[1] = {0};
  try {
    sync->Write(b, 1, 1);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorNullReference);
  }
}

TEST(StreamSynchronizer, AnswersItsFacesAndTheControlMembers) {
  auto input = ResultRef<ScriptedInput>::Adopt(new ScriptedInput(Counting(100), 100));
  auto sync = CreateStreamSynchronizer(input.get(), nullptr);
  for (uint32_t id : {StreamErrorSource::kInterfaceId, Kestrum::InputStreamSynchronizer::kInterfaceId,
                      Kestrum::OutputStreamSynchronizer::kInterfaceId, RawInputStream::kInterfaceId,
                      RawOutputStream::kInterfaceId}) {
    EXPECT_FALSE(sync->GetInterface(id).Empty()) << std::hex << id;
  }
  EXPECT_TRUE(sync->GetInterface(kSurrogateId).Empty());
  EXPECT_TRUE(sync->GetInterface(0x12345678).Empty());
  EXPECT_EQ(sync->GetMetaClass(), MetaClassOf<StreamErrorSource>());

  ResultRef<MemberDispatcher> dispatcher =
      InterfaceCast<MemberDispatcher>(sync->GetInterface(kMemberDispatcherId));
  ASSERT_TRUE(dispatcher);
  uint8_t request[kStartReadingRequestSize] = {};
  const uint64_t min = 3, max = 3;
  std::memcpy(request + 32, &min, 8);
  std::memcpy(request + 40, &max, 8);

  KestrumTaggedBlock* reply = nullptr;
  // One byte short. Dispatch still answers true because it knows the id; the refusal travels in
  // the reply, which ThrowIfErrorReply turns back into an exception.
  ASSERT_TRUE(dispatcher->Dispatch(Kestrum::InputStreamSynchronizer::kStartReadingId, request,
                                   sizeof request - 1, &reply));
  ASSERT_NE(reply, nullptr);
  try {
    ThrowIfErrorReply(reply);
    ADD_FAILURE() << "a short request was taken";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorCorruptedPacket);
  }
  KestrumFree(reply);

  reply = nullptr;
  ASSERT_TRUE(dispatcher->Dispatch(Kestrum::InputStreamSynchronizer::kStartReadingId, request,
                                   sizeof request, &reply));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(reply)[0], 44011u);
  KestrumFree(reply);
  // The request's words at 32 and 40 became the minimum and maximum, so the dispatched call opened
  // a window of exactly 3.
  Parsed p = ParseFrames(ReadWindow(*sync, 64));
  EXPECT_EQ(p.lengths, (std::vector<uint64_t>{3, 0}));

  reply = nullptr;
  // An unknown id answers false and leaves reply null, which tells it apart from a known member
  // that failed.
  EXPECT_FALSE(dispatcher->Dispatch(0x1, request, sizeof request, &reply));
  EXPECT_EQ(reply, nullptr);
}

// The reader, the window opener and the writer on three threads, as a peer
// drives them: every window arrives whole and in order.
TEST(StreamSynchronizer, WindowsAcrossThreads) {
  constexpr size_t kTotal = 64 * 1024;
  Bytes data = Counting(kTotal);
  auto input = ResultRef<ScriptedInput>::Adopt(new ScriptedInput(data, 1000));
  auto sync = CreateStreamSynchronizer(input.get(), nullptr);
  // One promise per window keeps the opener from asking for the next before the reader has drained
  // this one. The 16 windows of 4096 bytes add up to the 65536 of the source.
  std::promise<void> windowDone[16];
  std::thread opener([&] {
    for (int i = 0; i < 16; i++) {
      sync->StartReading(4096, 4096);
      windowDone[i].get_future().wait();
    }
  });
  Bytes all;
  for (int i = 0; i < 16; i++) {
    Parsed p = ParseFrames(ReadWindow(*sync, 1500));
    ASSERT_TRUE(p.wellFormed);
    all.insert(all.end(), p.data.begin(), p.data.end());
    windowDone[i].set_value();
  }
  opener.join();
  EXPECT_EQ(all, data);
}

}  // namespace
}  // namespace Processor
