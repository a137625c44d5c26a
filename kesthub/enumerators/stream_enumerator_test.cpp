/*
 * Checks both halves of the stream path: what a typed marshaller writes, and what StreamEnumerator
 * reads back from it. The marshaller tests run Marshal on a thread of its own over a bounded
 * in-memory channel and compare raw headers, items and end marks, while the test thread steers it
 * with Restart and Finish. The reader tests put a bare StreamEnumerator over a marshaller and look
 * at values and error codes. A seam scope has to be in place before a stream is opened or written.
 * Marshal waits after an end mark, so something must finish it or release its reader before its
 * thread can be joined.
 */
#include "enumerators/stream_enumerator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "enumerators/stream_test_support.h"
#include "enumerators/typed_enumerators.h"
#include "enumerators/typed_test_support.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using testing::Channel;
using testing::ChannelSeamScope;
using testing::StreamPairSeamScope;
using testing::CodeOf;
using testing::StreamEnd;
using testing::TestStream;

using ULongs = Elements<Processor::TULong>;
using Longs = Elements<Processor::TLong>;

// Takes raw bytes so that tests can pass malformed data. In {1, 1, 15} the third byte is the
// stream kind, which the header then carries: hence {H, 15} in the expected logs.
Processor::BinaryRef ClientData(std::vector<uint8_t> bytes) {
  return Processor::BinaryBuffer::Copy(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

template <typename E>
ResultRef<TypedEnumeratorMarshaller<E>> MarshallerOver(std::vector<typename E::Native> items) {
  // The local reference to the list ends on return, so callers rely on the marshaller to keep its
  // source.
  auto list = testing::ListOf<E>(std::move(items));
  return CreateEnumeratorMarshaller<E>(list.get());
}

// A Marshal call on a thread of its own over a fresh channel.
struct Producer {
  Producer(EnumeratorMarshaller* marshaller, Processor::BinaryRef clientData, size_t capacity = 64)
      : channel(std::make_shared<Channel>(capacity)) {
    InterfaceRef writer = AdoptInterfaceRef<TestStream>(new StreamEnd(channel, false));
    reader = AdoptInterfaceRef<TestStream>(new StreamEnd(channel, true));
    // Started in the body, once code and done are initialised, since the thread writes both. The
    // marshaller is captured as a plain pointer, so the caller must keep it alive until the join.
    thread = std::thread([=, this, data = std::move(clientData)]() mutable {
      code = CodeOf([&] { marshaller->Marshal(data, writer); });
      // Dropping the last writing reference marks the writer gone, which wakes a Pop waiting on an
      // empty channel. It happens before done is set, so a reader may see the end of the stream
      // while done is still false.
      writer = {};
      done = true;
    });
  }
  ~Producer() {
    // A test may have joined already, and a second join would throw. The reading end is still held
    // here, so a Marshal waiting between passes must have been finished beforehand.
    if (thread.joinable()) thread.join();
  }
  // The entries up to and including the n-th end mark.
  std::vector<std::pair<Channel::Kind, uint32_t>> ReadUntilEnd(int n) {
    std::vector<std::pair<Channel::Kind, uint32_t>> out;
    Channel::Entry entry;
    // The count is tested before Pop, so nothing blocks on an entry after the last wanted mark. If
    // the writer goes first, the result is shorter and lacks that mark.
    while (n > 0 && channel->Pop(entry)) {
      out.push_back({entry.kind, entry.kind == Channel::kItem     ? entry.value.ToULong()
                                 : entry.kind == Channel::kHeader ? entry.streamKind
                                                                  : 0u});
      if (entry.kind == Channel::kEnd) n--;
    }
    return out;
  }
  void Join() { thread.join(); }

  std::shared_ptr<Channel> channel;
  InterfaceRef reader;
  std::thread thread;
  // Starts at a value no test expects, so a Marshal that has not returned cannot pass for success,
  // which is 0.
  std::atomic<uint32_t> code{0xffffffff};
  std::atomic<bool> done{false};
};

using Log = std::vector<std::pair<Channel::Kind, uint32_t>>;
constexpr Channel::Kind H = Channel::kHeader, I = Channel::kItem, X = Channel::kEnd;

TEST(TypedEnumeratorMarshaller, AnEmptySourceGivesOneEndMarkPerPassUntilFinish) {
  ChannelSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({});
  Producer producer(marshaller.get(), ClientData({1, 1, 15}));
  EXPECT_EQ(producer.ReadUntilEnd(1), (Log{{H, 15}, {X, 0}}));
  marshaller->Restart();
  // The header belongs to the stream and not to the pass: after Restart the log holds just the end
  // mark.
  EXPECT_EQ(producer.ReadUntilEnd(1), (Log{{X, 0}}));
  // Two passes are over, yet Marshal is still inside its call, waiting for another Restart or for
  // Finish.
  EXPECT_FALSE(producer.done);
  marshaller->Finish();
  producer.Join();
  EXPECT_EQ(producer.code, 0u);
}

TEST(TypedEnumeratorMarshaller, RestartMidPassEndsItAndStartsAtTheFirstElement) {
  ChannelSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({1, 2, 3, 4, 5, 6});
  // Room for the header and two items: the producer blocks inside the pass.
  Producer producer(marshaller.get(), ClientData({1, 1, 15}), 3);
  Channel::Entry entry;
  ASSERT_TRUE(producer.channel->Pop(entry));
  ASSERT_TRUE(producer.channel->Pop(entry));
  EXPECT_EQ(entry.value.ToULong(), 1u);
  // With two entries popped, the channel has room for 2, 3 and 4 at most, so the producer cannot
  // have got past writing 5 when the restart arrives.
  marshaller->Restart();
  Log rest = producer.ReadUntilEnd(1);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), (std::pair{X, 0u}));
  // An uncut pass would still hold 2 to 6 and the mark, 6 entries. Fewer proves the cut; the exact
  // number depends on how far the producer had got.
  EXPECT_LT(rest.size(), 6u);
  EXPECT_EQ(producer.ReadUntilEnd(1),
            (Log{{I, 1}, {I, 2}, {I, 3}, {I, 4}, {I, 5}, {I, 6}, {X, 0}}));
  marshaller->Finish();
  producer.Join();
}

TEST(TypedEnumeratorMarshaller, FinishBeforeMarshalWritesTheHeaderOnly) {
  ChannelSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({1, 2});
  marshaller->Finish();
  Producer producer(marshaller.get(), ClientData({1, 1, 15}));
  // Joining without reading works because the header alone fits the channel's 64 entries. It also
  // shows that a Finish given before Marshal is remembered.
  producer.Join();
  EXPECT_EQ(producer.channel->Log(), (Log{{H, 15}}));
}

TEST(TypedEnumeratorMarshaller, AnotherKindConvertsAndOneFinishEndsBothCalls) {
  ChannelSeamScope seam;
  auto marshaller = MarshallerOver<Longs>({7, 8});
  Producer producer(marshaller.get(), ClientData({1, 1, 15}));
  EXPECT_EQ(producer.ReadUntilEnd(1), (Log{{H, 15}, {I, 7}, {I, 8}, {X, 0}}));
  marshaller->Restart();
  EXPECT_EQ(producer.ReadUntilEnd(1), (Log{{I, 7}, {I, 8}, {X, 0}}));
  // The TLong source is converted to kind 15 on the way, and this one call has to end all of that
  // work, or the join below would hang.
  marshaller->Finish();
  producer.Join();
  EXPECT_EQ(producer.code, 0u);
}

TEST(TypedEnumeratorMarshaller, BadClientDataIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t code;
  } cases[] = {
      {"kind without an item form", {1, 1, 8}, kErrorUnsupportedMarshallerType},
      {"one byte", {1}, kErrorCorruptedClientData},
      {"two bytes", {1, 1}, kErrorCorruptedClientData},
      {"another marshaller type", {1, 2, 15}, kErrorUnsupportedMarshallerType},
  };
  ChannelSeamScope seam;
  for (const Case& c : cases) {
    auto marshaller = MarshallerOver<ULongs>({1});
    Producer producer(marshaller.get(), ClientData(c.bytes));
    producer.Join();
    EXPECT_EQ(producer.code, c.code) << c.name;
    // Refusal must come before the header, so that a reader finds an empty stream and not the
    // start of a valid one.
    EXPECT_TRUE(producer.channel->Log().empty()) << c.name;
  }
}

TEST(ClientData, EveryCutAndBitFlipIsCheckedOrNamesAKind) {
  const std::vector<uint8_t> good = {1, 1, 15};
  for (size_t size = 0; size < good.size(); size++) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(size));
    const uint32_t code = CodeOf([&] { WantedStreamKind(ClientData(cut)); });
    EXPECT_TRUE(code == kErrorCorruptedClientData || code == kErrorUnsupportedMarshallerType)
        << size;
  }
  for (size_t bit = 0; bit < good.size() * 8; bit++) {
    std::vector<uint8_t> flipped = good;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    uint8_t kind = 0;
    const uint32_t code = CodeOf([&] { kind = WantedStreamKind(ClientData(flipped)); });
    // Bits 8 to 15 lie in the second byte, the marshaller type, where a flip is refused. Flips in
    // the other two bytes pass: bit 16 turns 15 into 14, and 14 is returned as the kind. Whether a
    // kind can be written is not decided by this function.
    if (bit / 8 == 1) {
      EXPECT_EQ(code, kErrorUnsupportedMarshallerType) << bit;
    } else {
      EXPECT_EQ(code, 0u) << bit;
      EXPECT_EQ(kind, flipped[2]) << bit;
    }
  }
}

using testing::FailingSource;

TEST(TypedEnumeratorMarshaller, ASourceErrorLeavesMarshalWithoutAnEndMark) {
  ChannelSeamScope seam;
  auto source = ResultRef<FailingSource>::Adopt(new FailingSource());
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(source.get());
  Producer producer(marshaller.get(), ClientData({1, 1, 15}));
  // No Finish is needed: the source's error takes Marshal out of the pass after 1 and 2, before an
  // end mark.
  producer.Join();
  EXPECT_EQ(producer.code, 0x55550042u);
  EXPECT_EQ(producer.channel->Log(), (Log{{H, 15}, {I, 1}, {I, 2}}));
}

TEST(TypedEnumeratorMarshaller, AReaderReleasedWhileMarshalWaitsEndsIt) {
  ChannelSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({1});
  Producer producer(marshaller.get(), ClientData({1, 1, 15}));
  EXPECT_EQ(producer.ReadUntilEnd(1), (Log{{H, 15}, {I, 1}, {X, 0}}));
  // This is the last reference to the reading end, so its destructor sets the channel's gone
  // event. That ends the wait between passes, and counts as a normal finish with code 0.
  producer.reader = {};
  producer.Join();
  EXPECT_EQ(producer.code, 0u);
}

TEST(TypedEnumeratorMarshaller, TypedEnumeratorsHandOutANewMarshallerEachTime) {
  auto list = testing::ListOf<ULongs>({1});
  Processor::RefObject* root = static_cast<Enumerator*>(list.get());
  InterfaceRef first = root->GetInterface(EnumeratorMarshaller::kInterfaceId);
  InterfaceRef second = root->GetInterface(EnumeratorMarshaller::kInterfaceId);
  ASSERT_FALSE(first.Empty());
  // Both references are held at once, so the second object cannot reuse the first one's address
  // and the comparison is sound.
  EXPECT_NE(first.Object(), second.Object());
  EXPECT_EQ(first.Id(), EnumeratorMarshaller::kInterfaceId);
}

// The bare reading level over a marshaller.
class BareStream final : public StreamEnumerator<ULongs> {
 public:
  explicit BareStream(EnumeratorMarshaller* producer) : StreamEnumerator<ULongs>(producer) {}
  InterfaceRef GetInterface(uint32_t id) override { return TypedElement<ULongs>::GetInterface(id); }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }
};

// Dropping the returned reference destroys the stream, which calls Finish on the producer. The
// tests declare the marshaller first, so it outlives the stream.
ResultRef<BareStream> StreamOver(EnumeratorMarshaller* producer) {
  return ResultRef<BareStream>::Adopt(new BareStream(producer));
}

std::vector<uint32_t> ULongValues(Enumerator* e) {
  std::vector<uint32_t> out;
  for (const Variant& v : testing::Walk(e)) out.push_back(v.ToULong());
  return out;
}

TEST(StreamEnumerator, ReadsWhatTheProducerWrites) {
  StreamPairSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({1, 2, 3});
  auto stream = StreamOver(marshaller.get());
  EXPECT_EQ(ULongValues(stream.get()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(CodeOf([&] { stream->Value(); }), kErrorEnumeratorInvalid);
}

TEST(StreamEnumerator, ResetMidPassAndFirstGiveTheFirstElement) {
  StreamPairSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({1, 2, 3});
  auto midway = StreamOver(marshaller.get());
  ASSERT_TRUE(midway->IsValid());
  midway->Next();
  midway->Reset();
  EXPECT_EQ(ULongValues(midway.get()), (std::vector<uint32_t>{1, 2, 3}));

  auto other = MarshallerOver<ULongs>({4, 5});
  auto first = StreamOver(other.get());
  // Restart reaches the producer before Marshal runs and must still count: Reset drains the pass
  // that starting opens, then waits for a second one.
  first->Reset();
  EXPECT_EQ(ULongValues(first.get()), (std::vector<uint32_t>{4, 5}));
}

// Reset as the first call starts the producer on its worker thread, drains
// its first pass and reads the second, with and without a converting
// marshaller between the producer and the reader.
TEST(StreamEnumerator, ResetFirstGivesTheFirstElementWithAndWithoutConversion) {
  struct Case {
    const char* name;
    ResultRef<EnumeratorMarshaller> producer;
  } cases[] = {
      {"same kind", MarshallerOver<ULongs>({4, 5, 6})},
      {"TLong producer, TULong reader", MarshallerOver<Longs>({4, 5, 6})},
  };
  ChannelSeamScope seam;
  for (Case& c : cases) {
    auto stream = StreamOver(c.producer.get());
    // A reader that never gets its second pass would wait for ever: after a
    // generous bound the producer is finished, which ends the wait.
    std::promise<void> reset;
    std::future<void> done = reset.get_future();
    // Reset may block, so it runs on its own thread and the test can give up waiting for it.
    std::thread reader([&] {
      stream->Reset();
      reset.set_value();
    });
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Must come before the join, which would otherwise wait on the same stuck Reset.
    if (!returned) c.producer->Finish();
    reader.join();
    ASSERT_TRUE(returned) << c.name << ": Reset never returned";
    EXPECT_EQ(ULongValues(stream.get()), (std::vector<uint32_t>{4, 5, 6})) << c.name;
    // Here the walk has already consumed the end mark, so Reset has nothing to drain and goes
    // straight to the next pass.
    stream->Reset();
    EXPECT_EQ(ULongValues(stream.get()), (std::vector<uint32_t>{4, 5, 6})) << c.name;
  }
}

TEST(StreamEnumerator, AnEmptyProducerIsInvalidAtOnce) {
  StreamPairSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({});
  auto stream = StreamOver(marshaller.get());
  EXPECT_FALSE(stream->IsValid());
  EXPECT_EQ(CodeOf([&] { stream->Value(); }), kErrorEnumeratorInvalid);
}

TEST(StreamEnumerator, AProducerErrorReachesTheReaderAfterTwoValues) {
  StreamPairSeamScope seam;
  auto source = ResultRef<FailingSource>::Adopt(new FailingSource());
  auto marshaller = CreateEnumeratorMarshaller<ULongs>(source.get());
  auto stream = StreamOver(marshaller.get());
  ASSERT_TRUE(stream->IsValid());
  EXPECT_EQ(stream->Value().ToULong(), 1u);
  stream->Next();
  EXPECT_EQ(stream->Value().ToULong(), 2u);
  EXPECT_EQ(CodeOf([&] { stream->Next(); }), 0x55550042u);
  // The error is kept, not used up: the stream stays invalid and Next raises the stored code again
  // instead of the plain invalid error.
  EXPECT_EQ(CodeOf([&] { stream->Next(); }), 0x55550042u);
}

TEST(StreamEnumerator, DestructionWithAFullStreamReturns) {
  // More than the pair holds: the producer blocks on a full stream.
  StreamPairSeamScope seam;
  std::vector<uint32_t> many(10000, 9);
  auto marshaller = MarshallerOver<ULongs>(many);
  {
    auto stream = StreamOver(marshaller.get());
    // Starts the producer; without this there would be no running thread for the destructor to
    // wait for.
    ASSERT_TRUE(stream->IsValid());
  }
  // Getting here is the result: a destructor that waited for the worker before releasing the
  // reader could hang.
  SUCCEED();
}

TEST(StreamEnumerator, ABareOneRefusesTheTypedOperations) {
  StreamPairSeamScope seam;
  auto marshaller = MarshallerOver<ULongs>({1});
  auto stream = StreamOver(marshaller.get());
  // The refusal is the null-reference error, raised without looking at the arguments or starting
  // the producer.
  EXPECT_EQ(CodeOf([&] { stream->QueryTyped({}); }), 0x10001u);
  EXPECT_EQ(CodeOf([&] { stream->SliceTyped(0, {}, {}); }), 0x10001u);
}

}  // namespace
}  // namespace Kestrum
