// The marshallers and the stream-fed enumerators over the real stream pair
// and item writers: the bytes a marshaller writes, what a reader gets of a
// failing or slow source, and the ends of a producer.
#include "enumerators/marshal_streams.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/library_startup.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/stream_enumerator.h"
#include "enumerators/stream_test_support.h"
#include "enumerators/typed_enumerators.h"
#include "enumerators/typed_test_support.h"
#include "streams/local_stream_pair.h"

namespace Kestrum {
namespace {

using Bytes = std::vector<uint8_t>;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;
using testing::StreamPairSeamScope;
using ULongs = Elements<Processor::TULong>;

// Sizes are cut to 32 bits for the buffer, which is ample for the few bytes of client data the
// tests pass.
Processor::BinaryRef ClientData(Bytes bytes) {
  return Processor::BinaryBuffer::Copy(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Marshal on a thread of its own into a real pair; the test reads the bytes.
struct PairProducer {
  // The marshaller is kept as a bare pointer, so it must outlive the thread. The tests declare it
  // before the producer, whose destructor joins the thread first.
  PairProducer(EnumeratorMarshaller* marshaller, Processor::BinaryRef clientData) {
    Processor::LocalStreamPair pair = Processor::CreateLocalStreamPair(kStreamPairCapacity);
    reader = pair.reader;
    // The pair gives up its writer here, so the pair's end at the close of the constructor does
    // not touch it. The thread gets a copy of this reference and the constructor's own goes on
    // return.
    InterfaceRef writer = AdoptInterfaceRef<Processor::RawOutputStream>(pair.writer.Detach());
    thread = std::thread([this, marshaller, data = std::move(clientData), writer]() mutable {
      code = CodeOf([&] { marshaller->Marshal(data, writer); });
      // Releasing the writer is what lets the reader see the end of the stream; without it a Read
      // for more than was written would keep waiting. The code is stored first, so it is set by
      // the time the stream ends.
      writer = {};
    });
  }
  ~PairProducer() {
    // Marshal waits after a pass for a Restart, a Finish or the loss of its reader, and the reader
    // is still held while this body runs. A test must therefore call Finish or drop the reader
    // before the producer goes out of scope, or this join does not return.
    if (thread.joinable()) thread.join();
  }
  // n bytes, fewer at the end of the stream.
  Bytes Read(size_t n) {
    Bytes out(n);
    // The read blocks until n bytes are there or the writer has gone, so a result shorter than n
    // is how the tests recognise the end of the stream.
    out.resize(reader->Read(out.data(), n, n));
    return out;
  }

  ResultRef<Processor::LocalStreamReader> reader;
  std::thread thread;
  // Starts as something other than 0 so that a Marshal that has not returned cannot pass for a
  // success. The tests look at it only after joining the thread.
  std::atomic<uint32_t> code{0xffffffff};
};

// Opens the first pass only; after a Restart the values follow with no header. The last three
// bytes equal the client data {1, 1, 0x0F} that the tests send.
const Bytes kHeader = {0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x0F};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MarshalStreams, AULongMarshallerOfOneAndTwoWritesTheGoldenBytes) {
  StreamPairSeamScope seam;
  auto list = testing::ListOf<ULongs>({1, 2});
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(list.get());
  PairProducer producer(marshaller.get(), ClientData({1, 1, 0x0F}));
  // 19 bytes: the 7 of the header, 4 for each value with the low byte first, and 4 for the end
  // mark 0xFF, 0, 0, 0.
  const Bytes want = Concat({kHeader, {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0, 0, 0}});
  EXPECT_EQ(producer.Read(want.size()), want);
  // The first pass has been read to its end mark by now, so Marshal has nothing left to write and
  // stands waiting for this call.
  marshaller->Restart();
  EXPECT_EQ(producer.Read(12), (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0, 0, 0})) << "a second pass";
  marshaller->Finish();
  producer.thread.join();
  EXPECT_EQ(producer.code, 0u);
  EXPECT_TRUE(producer.Read(1).empty()) << "nothing after the last pass";
}

TEST(MarshalStreams, ClientDataIsCheckedBeforeAnyByteIsWritten) {
  // `bytes` is the whole length of the stream. The accepted case gives 7 of header, 4 for the
  // value 3 and 4 of end mark, 15 in all; a refused one gives 0, not even a header.
  struct Case {
    const char* name;
    Bytes clientData;
    uint32_t code;
    size_t bytes;
  };
  const Case cases[] = {
      {"byte 3 is ignored", {1, 1, 0x0F, 0x99}, 0, 7 + 4 + 4},
      {"another format", {1, 2, 0x0F}, kErrorUnsupportedMarshallerType, 0},
      {"no kind", {1, 1}, kErrorCorruptedClientData, 0},
      {"one byte", {1}, kErrorCorruptedClientData, 0},
  };
  StreamPairSeamScope seam;
  for (const Case& c : cases) {
    auto list = testing::ListOf<ULongs>({3});
    auto marshaller = CreateEnumeratorMarshaller<ULongs>(list.get());
    PairProducer producer(marshaller.get(), ClientData(c.clientData));
    // At least one byte is asked for, since a read of 0 bytes would come back empty whatever the
    // marshaller did. For a refused case the read of 1 waits until the writer is released and then
    // returns nothing.
    EXPECT_EQ(producer.Read(std::max<size_t>(c.bytes, 1)).size(), c.bytes) << c.name;
    // Needed by the accepted case, whose Marshal would otherwise wait on and hold up the join. In
    // the refused cases Marshal ends by its error.
    marshaller->Finish();
    producer.thread.join();
    EXPECT_TRUE(producer.Read(1).empty()) << c.name;
    EXPECT_EQ(producer.code, c.code) << c.name;
  }
}

using testing::FailingSource;

TEST(MarshalStreams, AFailingSourceStillDeliversWhatCameBeforeItsError) {
  StreamPairSeamScope seam;
  auto source = ResultRef<FailingSource>::Adopt(new FailingSource());
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(source.get());
  {
    PairProducer producer(marshaller.get(), ClientData({1, 1, 0x0F}));
    // Asks for 64 bytes where only 15 come, so the read returns when the failed Marshal has let go
    // of the writer and would also show any byte written after the value 2.
    EXPECT_EQ(producer.Read(64), Concat({kHeader, {1, 0, 0, 0, 2, 0, 0, 0}}))
        << "no end mark: the cut pass does not look whole";
    producer.thread.join();
    EXPECT_EQ(producer.code, 0x55550042u);
  }
  // The same failure seen from a stream-fed enumerator: 1 and 2 arrive as values, and the source's
  // own code, raised on the marshalling side, comes out of the reader's Next.
  auto fresh = ResultRef<FailingSource>::Adopt(new FailingSource());
  auto again = CreateEnumeratorMarshaller<ULongs>(fresh.get());
  auto stream = ResultRef<StreamTypedEnumerator<ULongs>>::Adopt(
      new StreamTypedEnumerator<ULongs>(again.get()));
  ASSERT_TRUE(stream->IsValid());
  EXPECT_EQ(stream->Value().ToULong(), 1u);
  stream->Next();
  EXPECT_EQ(stream->Value().ToULong(), 2u);
  EXPECT_EQ(CodeOf([&] { stream->Next(); }), 0x55550042u);
}

// Each element takes 20 ms to make, and is made only once the reader has
// seen the one before (a generous limit breaks the wait if it never does).
class SlowSource final : public TypedEnumeratorImpl<ULongs> {
 public:
  bool IsValid() override { return position_ < 5; }
  void Next() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::unique_lock<std::mutex> hold(lock);
    // Leaving position 0 needs seen > 0, that is, the reader has had value 1; leaving position 1
    // needs value 2, and so on. A value kept back in the writer therefore stalls the source until
    // the limit, and heldBack records it.
    if (!changed.wait_for(hold, std::chrono::seconds(20), [&] { return seen > position_; })) {
      heldBack = true;
    }
    position_++;
  }
  void Reset() override { position_ = 0; }
  uint32_t Current() override { return position_ + 1; }
  void Saw(uint32_t value) {
    std::lock_guard<std::mutex> hold(lock);
    seen = value;
    changed.notify_all();
  }

  std::mutex lock;
  std::condition_variable changed;
  uint32_t seen = 0;
  bool heldBack = false;

 private:
  uint32_t position_ = 0;
};

TEST(MarshalStreams, ASlowSourcesElementsArriveBeforeTheNextIsMade) {
  StreamPairSeamScope seam;
  auto source = ResultRef<SlowSource>::Adopt(new SlowSource());
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(source.get());
  auto stream = ResultRef<StreamTypedEnumerator<ULongs>>::Adopt(
      new StreamTypedEnumerator<ULongs>(marshaller.get()));
  std::vector<uint32_t> got;
  for (bool valid = stream->IsValid(); valid; valid = stream->IsValid()) {
    got.push_back(stream->Value().ToULong());
    // Must come before Next: the stream's Next waits for a value that the source makes only after
    // hearing of this one.
    source->Saw(got.back());
    stream->Next();
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(source->heldBack) << "an element waited in the writer for the next one";
}

// Values 1 to `count`: those at positions [from, to) at hand by the block,
// each before `from` made at once one at a time, and each from `to` on only
// once the reader has seen the one before (a generous limit breaks the wait
// if it never does). Next raises 0x55550042 at `failAt` when that is not 0.
class BlockThenSlowSource final : public TypedEnumeratorImpl<ULongs> {
 public:
  BlockThenSlowSource(uint32_t from, uint32_t to, uint32_t count, uint32_t failAt = 0)
      : from_(from), atHand_(to), count_(count), failAt_(failAt) {}
  uint32_t TakeReady(uint32_t* values, uint32_t count) override {
    uint32_t n = 0;
    // Outside [from_, atHand_) this gives 0 and the caller has to go on with Current and Next.
    // With from 1, to 3, count 4, position 0 gives nothing, position 1 gives 2 and 3 and leaves
    // position 3, and value 4 is again had singly.
    while (n < count && position_ >= from_ && position_ < atHand_ && position_ < count_) {
      values[n++] = ++position_;
    }
    return n;
  }
  bool IsValid() override {
    if (position_ >= count_) return false;
    // At position 3 the values 1 to 3 have been handed out, so this waits for the reader to report
    // 3. The end is tested first, so a finished pass does not wait for its last value.
    if (position_ >= atHand_) WaitUntilSeen(position_);
    return true;
  }
  void Next() override {
    // Fails on leaving the value failAt_, not on reaching it: with 3001 the throw comes at
    // position 3000, after Current has given 3001. The position stays where it was.
    if (failAt_ != 0 && position_ + 1 == failAt_) {
      throw Common::Error(0x55550040, 0x55550041, 0x55550042);
    }
    position_++;
  }
  void Reset() override { position_ = 0; }
  uint32_t Current() override { return position_ + 1; }
  void Saw(uint32_t value) {
    std::lock_guard<std::mutex> hold(lock_);
    seen_ = value;
    changed_.notify_all();
  }
  bool heldBack = false;

 private:
  void WaitUntilSeen(uint32_t value) {
    std::unique_lock<std::mutex> hold(lock_);
    // Compares with >= because the reader reports only the last value of a block, so a single
    // Saw(3) has to satisfy a wait for 3 or for anything lower.
    if (!changed_.wait_for(hold, std::chrono::seconds(20), [&] { return seen_ >= value; })) {
      heldBack = true;
    }
  }

  const uint32_t from_;
  const uint32_t atHand_;
  const uint32_t count_;
  const uint32_t failAt_;
  uint32_t position_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t seen_ = 0;
};

// Every element of the pass from where `stream` stands into `got`, by the
// block where it has one at hand, telling `source` (when given) of each it
// sees.
void TakeInto(std::vector<uint32_t>& got, TypedEnumeratorBase<ULongs>& stream,
              BlockThenSlowSource* source = nullptr) {
  uint32_t block[7];
  // IsValid has to come first in each round: a stream that has not started has no block to give,
  // and one at its end must not be asked for Current.
  while (stream.IsValid()) {
    const uint32_t n = stream.TakeReady(block, 7);
    if (n == 0) {
      got.push_back(stream.Current());
      if (source != nullptr) source->Saw(got.back());
      stream.Next();
      continue;
    }
    // TakeReady has already moved the stream past the block, so there is no Next here; one would
    // drop the following value.
    got.insert(got.end(), block, block + n);
    if (source != nullptr) source->Saw(got.back());
  }
}

// For passes expected to end well. If the stream raises, the values gathered here are lost, so a
// test that wants them calls TakeInto with a vector of its own.
std::vector<uint32_t> TakeAll(TypedEnumeratorBase<ULongs>& stream,
                              BlockThenSlowSource* source = nullptr) {
  std::vector<uint32_t> got;
  TakeInto(got, stream, source);
  return got;
}

std::vector<uint32_t> OneTo(uint32_t n) {
  std::vector<uint32_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = i + 1;
  return out;
}

TEST(MarshalStreams, ABlockAtHandArrivesBeforeTheSourceMakesItsNextValue) {
  StreamPairSeamScope seam;
  // 1 goes out at once as a pass's first value does; 2 and 3 come by the
  // block right after it, then the source waits for the reader to see 3.
  auto source = ResultRef<BlockThenSlowSource>::Adopt(new BlockThenSlowSource(1, 3, 4));
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(source.get());
  auto stream = ResultRef<StreamTypedEnumerator<ULongs>>::Adopt(
      new StreamTypedEnumerator<ULongs>(marshaller.get()));
  EXPECT_EQ(TakeAll(*stream, source.get()), OneTo(4));
  EXPECT_FALSE(source->heldBack) << "the block waited in the writer for the source's next value";
}

TEST(MarshalStreams, AnErrorAfterABlockComesAfterEveryValueOfIt) {
  StreamPairSeamScope seam;
  // 3000 at hand, then 3001 one at a time, whose Next fails.
  auto source = ResultRef<BlockThenSlowSource>::Adopt(new BlockThenSlowSource(0, 3000, 5000, 3001));
  // TakeInto is given no source below, so nobody would report values as read. Saying 5000
  // beforehand satisfies each wait in IsValid, as no position goes beyond that.
  source->Saw(5000);
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(source.get());
  auto stream = ResultRef<StreamTypedEnumerator<ULongs>>::Adopt(
      new StreamTypedEnumerator<ULongs>(marshaller.get()));
  std::vector<uint32_t> got;
  // The vector is filled in place, so the 3001 values taken before the throw are still there to
  // compare.
  EXPECT_EQ(CodeOf([&] { TakeInto(got, *stream); }), 0x55550042u);
  EXPECT_EQ(got, OneTo(3001)) << "every value before the error, in order";
}

TEST(MarshalStreams, BlocksKeepEveryValueInOrderAcrossARestartMidPass) {
  StreamPairSeamScope seam;
  // Long enough for several writer and reader blocks; low bytes 0xFE and
  // 0xFF are escaped.
  auto list = testing::ListOf<ULongs>(OneTo(300000));
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(list.get());
  auto stream = ResultRef<StreamTypedEnumerator<ULongs>>::Adopt(
      new StreamTypedEnumerator<ULongs>(marshaller.get()));
  uint32_t block[100];
  ASSERT_TRUE(stream->IsValid());
  uint32_t taken = 0;
  // `taken` counts single steps and blocks alike, and the stream stands on taken + 1 at the top of
  // each round. The last block may carry it past 1000, to 1099 at most.
  while (taken < 1000) {
    const uint32_t n = stream->TakeReady(block, 100);
    if (n == 0) {
      stream->Next();
      ++taken;
      continue;
    }
    ASSERT_EQ(block[0], taken + 1);
    ASSERT_EQ(block[n - 1], taken + n);
    taken += n;
  }
  EXPECT_EQ(stream->Current(), taken + 1) << "after a block the walk stands on the next value";
  // Most of the 300000 values are still unread here. None of them may turn up in the next pass,
  // which has to begin at 1 again.
  stream->Reset();
  EXPECT_EQ(TakeAll(*stream), OneTo(300000)) << "the pass after the Restart";
  stream->Reset();
  EXPECT_EQ(TakeAll(*stream), OneTo(300000)) << "and a whole one after that";
}

// A 0xFE goes before a value whose low byte, the first one sent, is 0xFE or 0xFF: 0x1FF becomes FE
// FF 01 00 00. Unescaped, the value 0xFF would look just like the end mark FF 00 00 00. 0xFE000000
// has its 0xFE in the last byte sent and goes out as it is.
TEST(MarshalStreams, UnitsOfABlockAreEscapedAsSingleOnes) {
  StreamPairSeamScope seam;
  auto list = testing::ListOf<ULongs>({0xFE, 1, 0x1FF, 0xFE000000});
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(list.get());
  PairProducer producer(marshaller.get(), ClientData({1, 1, 0x0F}));
  const Bytes want = Concat({kHeader,
                             {0xFE, 0xFE, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 1, 0, 0, 0, 0, 0, 0xFE,
                              0xFF, 0, 0, 0}});
  EXPECT_EQ(producer.Read(want.size()), want);
  marshaller->Finish();
}

TEST(MarshalStreams, AStreamHoldsNoBlockBeforeItsFirstReadNorAtItsEnd) {
  StreamPairSeamScope seam;
  auto list = testing::ListOf<ULongs>({5, 6});
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(list.get());
  auto stream = ResultRef<StreamTypedEnumerator<ULongs>>::Adopt(
      new StreamTypedEnumerator<ULongs>(marshaller.get()));
  uint32_t block[4] = {};
  EXPECT_EQ(stream->TakeReady(block, 4), 0u) << "not started: nothing at hand";
  EXPECT_EQ(TakeAll(*stream), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(stream->TakeReady(block, 4), 0u) << "at the end";
  EXPECT_EQ(CodeOf([&] { stream->Next(); }), kErrorEnumeratorInvalid);
}

TEST(MarshalStreams, AReaderReleasedWhileMarshalWaitsEndsIt) {
  StreamPairSeamScope seam;
  auto list = testing::ListOf<ULongs>({1});
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(list.get());
  PairProducer producer(marshaller.get(), ClientData({1, 1, 0x0F}));
  // These 15 bytes are the whole pass, end mark included, so Marshal has no more to write when the
  // reader goes and has to notice it while waiting.
  EXPECT_EQ(producer.Read(15), Concat({kHeader, {1, 0, 0, 0, 0xFF, 0, 0, 0}}));
  producer.reader = {};
  producer.thread.join();
  EXPECT_EQ(producer.code, 0u) << "Marshal returned without Restart or Finish";
}

TEST(MarshalStreams, AReaderReleasedUnderABlockedWriterEndsMarshalWithoutAnError) {
  StreamPairSeamScope seam;
  // Far more than the pair holds: the writer blocks inside the pass.
  auto list = testing::ListOf<ULongs>(std::vector<uint32_t>(20000, 7));
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(list.get());
  PairProducer producer(marshaller.get(), ClientData({1, 1, 0x0F}));
  // Takes only the header and the first value of some 80000 bytes, so the reader is dropped with
  // the pass unfinished.
  EXPECT_EQ(producer.Read(11), Concat({kHeader, {7, 0, 0, 0}}));
  producer.reader = {};
  producer.thread.join();
  EXPECT_EQ(producer.code, 0u) << "the reader's going is no error of the pass";
}

TEST(MarshalStreams, TheStartUpStepInstallsTheStreamPair) {
  // Takes out whatever seam is installed, so that the check after the step shows the step's own
  // work, and keeps it for putting back at the end.
  const MarshalSeam* before = SetMarshalSeam(nullptr);
  EXPECT_EQ(CodeOf([] { RequireMarshalSeam(); }), kErrorInvalidStream);
  ASSERT_TRUE(Processor::StartupEnumeratorStreams());
  const MarshalSeam& seam = RequireMarshalSeam();
  EXPECT_EQ(&seam, &StreamPairMarshalSeam());
  StreamPair pair = seam.makePair(kStreamPairCapacity);
  EXPECT_TRUE(Processor::QueryInterface<Processor::RawInputStream>(pair.reader));
  EXPECT_TRUE(Processor::QueryInterface<Processor::RawOutputStream>(pair.writer));
  size_t count = 0;
  const Processor::StartupStep* steps = Processor::StartupSteps(count);
  bool listed = false;
  for (size_t i = 0; i < count; i++) {
    // Compares function addresses, so the step is found wherever it stands in the table.
    listed |= steps[i].run == &Processor::StartupEnumeratorStreams;
  }
  EXPECT_TRUE(listed) << "the library's start-up runs it";
  SetMarshalSeam(before);
}

// The library as shipped: its start-up installs the pair, so a module that
// takes an enumerator's marshaller gets the stream's real bytes.
TEST(MarshalStreams, TheBuiltLibraryMarshalsAnEnumeratorThroughItsStartUp) {
  void* probe = dlopen(KESTHUB_STREAMS_PROBE_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  using Run = uint32_t (*)(uint8_t*, uint32_t, uint32_t*, uint32_t*, uint32_t*);
  auto run = reinterpret_cast<Run>(dlsym(probe, "KesthubProbeMarshalOneAndTwo"));
  ASSERT_NE(run, nullptr);
  const Bytes want = Concat({kHeader, {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0, 0, 0}});
  Bytes bytes(want.size());
  uint32_t length = 0;
  uint32_t values[4] = {};
  // Room on the way in and the number of values read on the way out. With room for 4, a stray
  // third value would show as a count other than 2.
  uint32_t count = 4;
  EXPECT_EQ(run(bytes.data(), static_cast<uint32_t>(bytes.size()), &length, values, &count), 0u)
      << "0x470007 would mean no stream pair was installed";
  // Cuts the buffer to what was read, so a stream that ended early fails the comparison by its
  // length.
  bytes.resize(length);
  EXPECT_EQ(bytes, want);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 2u);
  dlclose(probe);
}

}  // namespace
}  // namespace Kestrum
