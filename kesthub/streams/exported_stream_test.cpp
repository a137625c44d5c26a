/*
 * Exercises both ends of a stream export inside one process, with an in-memory stream standing as
 * the exported object. Tests set the descriptor's kind and call OpenQueryStream, which writes the
 * reply kind and the entry words back into the same descriptor. The words are then called directly
 * as entry functions, or handed with the result to CreateStreamEndpoint and used through the
 * endpoint. Since the stream object stays in the test's hands, its bytes, the last minimum it saw
 * and its failure switch can be checked or changed behind the entries. The result must be held as
 * long as its entry words are used.
 */
#include "streams/exported_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "boundary/tagged_block.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

// A memory stream with the faces its test asks for; a failure to raise
// on the next transfer when told to.
class MemoryStream final : public DuplexRawStream {
 public:
  MemoryStream(bool input, bool output) : input_(input), output_(output) {}
  // A withheld direction is refused before the base class is asked, which is how one class plays
  // input-only, output-only and duplex objects.
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == RawInputStream::kInterfaceId && !input_) return {};
    if (id == RawOutputStream::kInterfaceId && !output_) return {};
    if (id == kRootInterfaceId) return MakeInterfaceRef<RefObject>(static_cast<RefObject*>(this));
    return DuplexRawStream::GetInterface(id);
  }
  // Never waits for the minimum: it gives what is left, and 0 at the end. Clamping n keeps
  // position at or below bytes.size(), so the subtraction cannot wrap. Fail comes first, so a
  // failing read moves neither position nor lastMin.
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override {
    Fail();
    lastMin = minCount;
    const uint64_t n = std::min<uint64_t>(maxCount, bytes.size() - position);
    std::memcpy(buffer, bytes.data() + position, n);
    position += n;
    return n;
  }
  // Takes all of maxCount whatever the minimum, and appends at the end without regard to position,
  // so bytes written first can be read back from the start.
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override {
    Fail();
    lastMin = minCount;
    bytes.append(static_cast<const char*>(buffer), maxCount);
    return maxCount;
  }
  // The switch is not reset by a failure, so each later transfer fails too until the test changes
  // it. Value 1 raises the library's own error, value 2 a standard exception that carries no
  // library code.
  void Fail() {
    if (failWith == 1) ThrowError(0x7a0001, u"The medium is gone.");
    if (failWith == 2) throw std::bad_alloc();
  }
  std::string bytes;
  size_t position = 0;
  // Kept so that a test can see the 64-bit minimum as it arrived through the entry's argument
  // words.
  uint64_t lastMin = 0;
  int failWith = 0;

 private:
  bool input_;
  bool output_;
};

ResultRef<MemoryStream> MakeStream(bool input, bool output) {
  return ResultRef<MemoryStream>::Adopt(new MemoryStream(input, output));
}

bool Answers(RefObject* object, uint32_t id) { return !object->GetInterface(id).Empty(); }

// A code of 0 means that no library error was raised.
struct Thrown {
  uint32_t code = 0;
  std::string text;
  std::string token;
};

// Only Common::Error is caught. Another exception type passes through and fails the test, so a
// bad_alloc that reached the caller unconverted would not go unnoticed. The token may be held as a
// narrow or a wide field, so both are looked up.
Thrown Catch(const std::function<void()>& call) {
  Thrown thrown;
  try {
    call();
  } catch (const Common::Error& e) {
    thrown.code = e.Code();
    e.get()->Text().toUTF8String(thrown.text);
    const char16_t* token = e.get()->WideField("token");
    const char* narrow = e.get()->NarrowField("token");
    if (narrow != nullptr) thrown.token = narrow;
    if (token != nullptr) String(token).toUTF8String(thrown.token);
  }
  return thrown;
}

TEST(OpenQueryStreamTest, KindsAsATable) {
  struct Case {
    const char* name;
    bool input, output;
    uint32_t kind;
    bool opened;
    uint32_t replyKind;  // checked when opened
    bool readWord, writeWord;
  };
  // Reply kinds follow from the bits: 0x100 asked of a duplex object gains 0x200 for the other
  // direction and 0x2 for the entry words, giving 0x302. An input-only object asked with 0x1900
  // gains just 0x2, giving 0x1902. Asking for both directions when one is missing opens nothing,
  // rather than the half that exists.
  const Case cases[] = {
      {"both asked of an input-only object", true, false, 0x300, false, 0, false, false},
      {"input of a duplex object reports both", true, true, 0x100, true, 0x302, true, true},
      {"current protocol, plain", true, true, 0x1100, true, 0x1302, true, true},
      {"synchronised input", true, false, 0x1900, true, 0x1902, true, false},
      {"transport stream kind", true, true, 0x104, false, 0, false, false},
      {"no stream", true, true, 0x101, false, 0, false, false},
      {"no direction", true, true, 0x1000, false, 0, false, false},
      {"output of an input-only object", true, false, 0x200, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRef<MemoryStream> object = MakeStream(c.input, c.output);
    TransportDescriptor d;
    d.kind = c.kind;
    const ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
    ASSERT_EQ(static_cast<bool>(result), c.opened);
    // After a refusal the descriptor's contents are not checked, so nothing here promises what
    // they hold.
    if (!c.opened) continue;
    EXPECT_EQ(d.kind, c.replyKind);
    EXPECT_EQ(d.value1 != 0, c.readWord);
    EXPECT_EQ(d.value2 != 0, c.writeWord);
  }
}

// The raw faces must stay hidden even though the object behind has both: the requester moves bytes
// through the entry words, and the result serves to keep them valid.
TEST(OpenQueryStreamTest, ThePlainResultAnswersOnlyTheStreamChannel) {
  const ResultRef<MemoryStream> object = MakeStream(true, true);
  TransportDescriptor d;
  d.kind = 0x1100;
  const ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
  ASSERT_TRUE(result);
  EXPECT_TRUE(Answers(result.get(), kStreamChannelId));
  for (uint32_t id : {RawInputStream::kInterfaceId, RawOutputStream::kInterfaceId,
                      Kestrum::InputStreamSynchronizer::kInterfaceId, kSurrogateId}) {
    EXPECT_FALSE(Answers(result.get(), id)) << std::hex << id;
  }
}

// Kind 0x1900 asks for input alone, yet both synchronizer faces are expected because the object is
// duplex. The stream channel must still be reachable through the pair, since the check for live
// entries asks the target for it.
TEST(OpenQueryStreamTest, TheSynchronisedResultIsThePair) {
  const ResultRef<MemoryStream> object = MakeStream(true, true);
  TransportDescriptor d;
  d.kind = 0x1900;
  const ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
  ASSERT_TRUE(result);
  EXPECT_TRUE(Answers(result.get(), Kestrum::InputStreamSynchronizer::kInterfaceId));
  EXPECT_TRUE(Answers(result.get(), Kestrum::OutputStreamSynchronizer::kInterfaceId));
  EXPECT_TRUE(Answers(result.get(), kStreamChannelId));
  EXPECT_FALSE(Answers(result.get(), kSurrogateId));
}

TEST(OpenQueryStreamTest, SynchronisedForAnOldRequesterFails) {
  const ResultRef<MemoryStream> object = MakeStream(true, true);
  TransportDescriptor d;
  // 0x900 is the synchronised input request 0x1900 without the current-protocol bit 0x1000.
  d.kind = 0x900;
  const Thrown thrown = Catch([&] { OpenQueryStream(object.get(), d); });
  EXPECT_EQ(thrown.code, kErrorDeprecatedClientProtocol);
  EXPECT_EQ(thrown.text, "Client side used deprecated Kestrum stream protocol.");
  // Linked statically into the test program, the library's module is the program.
  EXPECT_EQ(thrown.token, "[streams_test]");
}

// The entry's C face, called as a module would: cdecl, the stack as it was.
uint64_t CallChecked(StreamEntry entry, void* buffer, uint64_t lo, uint64_t hi,
                     KestrumTaggedBlock** error, bool* stackKept) {
  // Under cdecl the caller removes the arguments. The six words take 24 bytes, so an entry that
  // also popped them would leave ESP 24 higher than before. Reading the register this way ties the
  // helper to 32-bit x86.
  uintptr_t before = 0;
  uintptr_t after = 0;
  asm volatile("movl %%esp, %0" : "=r"(before));
  const uint64_t count = entry(buffer, lo, hi, error);
  asm volatile("movl %%esp, %0" : "=r"(after));
  *stackKept = before == after;
  return count;
}

TEST(ExportedStreamTest, EntriesMoveTheExactBytes) {
  const ResultRef<MemoryStream> object = MakeStream(true, true);
  TransportDescriptor d;
  d.kind = 0x1300;
  const ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
  ASSERT_TRUE(result);
  // The descriptor carries code addresses as integers, so they are brought to pointer width before
  // the cast.
  auto* read = reinterpret_cast<StreamEntry>(static_cast<uintptr_t>(d.value1));
  auto* write = reinterpret_cast<StreamEntry>(static_cast<uintptr_t>(d.value2));

  std::vector<uint8_t> data(70000);
  // The factor 131 is odd, so any 256 neighbouring bytes all differ (7, 138, 13 and so on) and a
  // small shift in the copy shows up. The size of 70000 does not fit in 16 bits.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  KestrumTaggedBlock* error = nullptr;
  bool kept = false;
  // A minimum above 2^32 shows both halves of each count arrive.
  EXPECT_EQ(CallChecked(write, data.data(), 0x100000005ull, data.size(), &error, &kept),
            data.size());
  EXPECT_TRUE(kept);
  // The minimum travels as low word 5 and high word 1: a lost high word would show as 5, swapped
  // words as 0x500000001. It may exceed the maximum here because the memory stream merely records
  // it.
  EXPECT_EQ(object->lastMin, 0x100000005ull);
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(object->bytes.size(), data.size());
  EXPECT_EQ(std::memcmp(object->bytes.data(), data.data(), data.size()), 0);

  // The ten spare bytes make the read ask for 70010 when 70000 are there, so the byte at index
  // 70000 must keep its 0xee.
  std::vector<uint8_t> back(data.size() + 10, 0xee);
  EXPECT_EQ(CallChecked(read, back.data(), 1, back.size(), &error, &kept), data.size());
  EXPECT_TRUE(kept);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
  EXPECT_EQ(back[data.size()], 0xee) << "nothing past the count";
}

TEST(ExportedStreamTest, FailuresBecomeErrorBlocksAndTheEndpointRaisesThem) {
  struct Case {
    int failWith;
    uint32_t code;
  };
  // The bad_alloc has no code of its own and must arrive as 0xfff2.
  for (const Case c : {Case{1, 0x7a0001}, Case{2, 0xfff2}}) {
    SCOPED_TRACE(c.failWith);
    const ResultRef<MemoryStream> object = MakeStream(true, true);
    TransportDescriptor d;
    d.kind = 0x1300;
    const ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
    ASSERT_TRUE(result);
    object->failWith = c.failWith;
    auto* read = reinterpret_cast<StreamEntry>(static_cast<uintptr_t>(d.value1));
    uint8_t buffer[8];
    KestrumTaggedBlock* error = nullptr;
    bool kept = false;
    EXPECT_EQ(CallChecked(read, buffer, 1, 8, &error, &kept), 0u);
    EXPECT_TRUE(kept);
    // A count of 0 is also what a read at the end gives, so the error block is what marks a
    // failure.
    ASSERT_NE(error, nullptr);
    // The block's status is the same for both causes; the cause's own code comes out when the
    // endpoint raises the block.
    EXPECT_EQ(error->code, kStreamEntryErrorStatus);
    KestrumFree(error);

    const ResultRef<StreamEndpoint> endpoint =
        CreateStreamEndpoint(d, result.get(), EntrySource::kThisLibrary);
    ASSERT_TRUE(endpoint);
    const Thrown onRead = Catch([&] { endpoint->Read(buffer, 1, 8); });
    EXPECT_EQ(onRead.code, c.code);
    if (c.failWith == 1) {
      EXPECT_EQ(onRead.text, "The medium is gone.");
    }
    // The switch is still set, so the write entry meets the same failure as the read entry.
    const Thrown onWrite = Catch([&] { endpoint->Write(buffer, 1, 8); });
    EXPECT_EQ(onWrite.code, c.code);
  }
}

TEST(StreamEndpointTest, ReadsAndWritesThroughTheEntries) {
  const ResultRef<MemoryStream> object = MakeStream(true, true);
  TransportDescriptor d;
  d.kind = 0x1900;  // through the synchronizer's pair: the target is the pair
  const ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
  ASSERT_TRUE(result);
  const ResultRef<StreamEndpoint> endpoint =
      CreateStreamEndpoint(d, result.get(), EntrySource::kThisLibrary);
  ASSERT_TRUE(endpoint);
  // Writing works although 0x1900 names input alone, because a duplex object reports both
  // directions. The count of 6 leaves out the literal's terminating zero.
  EXPECT_EQ(endpoint->Write("abcdef", 6, 6), 6u);
  EXPECT_EQ(object->bytes, "abcdef");
  EXPECT_TRUE(Answers(endpoint.get(), Kestrum::InputStreamSynchronizer::kInterfaceId))
      << "other ids are the target's";
}

TEST(StreamEndpointTest, DescriptorsAsATable) {
  const ResultRef<MemoryStream> object = MakeStream(true, true);
  TransportDescriptor d;
  d.kind = 0x1300;
  const ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
  ASSERT_TRUE(result);
  struct Case {
    const char* name;
    uint32_t kind;
    bool readWord, writeWord;
    bool made, input, output;
  };
  // The "no stream" bit in 0x103 wins over the entry bit 0x2, and live words count for nothing
  // without that bit, as in 0x300. With a single direction the other word is zeroed, and the
  // endpoint must then answer just the face it has an entry for.
  const Case cases[] = {
      {"transport kind", 0x4, true, true, false, false, false},
      {"no stream", 0x103, true, true, false, false, false},
      {"no entry bit", 0x300, true, true, false, false, false},
      {"one read entry", 0x102, true, false, true, true, false},
      {"one write entry", 0x202, false, true, true, false, true},
      {"no words", 0x302, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportDescriptor e = d;
    e.kind = c.kind;
    if (!c.readWord) e.value1 = 0;
    if (!c.writeWord) e.value2 = 0;
    const ResultRef<StreamEndpoint> endpoint =
        CreateStreamEndpoint(e, result.get(), EntrySource::kThisLibrary);
    ASSERT_EQ(static_cast<bool>(endpoint), c.made);
    if (!c.made) continue;
    EXPECT_EQ(Answers(endpoint.get(), RawInputStream::kInterfaceId), c.input);
    EXPECT_EQ(Answers(endpoint.get(), RawOutputStream::kInterfaceId), c.output);
  }
  EXPECT_FALSE(CreateStreamEndpoint(d, nullptr, EntrySource::kThisLibrary));
}

// Has the right signature and could be called, so only its origin can get it refused. It is never
// called here.
uint64_t NotAnEntry(void*, uint64_t, uint64_t, KestrumTaggedBlock**) { return 1; }

TEST(StreamEndpointTest, ThisLibrarysSendersGiveOnlyLiveEntries) {
  const ResultRef<MemoryStream> object = MakeStream(true, true);
  TransportDescriptor d;
  d.kind = 0x1300;
  ResultRef<RefObject> result = OpenQueryStream(object.get(), d);
  ASSERT_TRUE(result);

  // The write word stays live: one foreign word is enough for refusal.
  TransportDescriptor forged = d;
  forged.value1 = reinterpret_cast<uintptr_t>(&NotAnEntry);
  EXPECT_FALSE(CreateStreamEndpoint(forged, result.get(), EntrySource::kThisLibrary));
  // Another module's reply is taken as its contract says.
  EXPECT_TRUE(CreateStreamEndpoint(forged, result.get(), EntrySource::kOtherModule));

  // Both words are live and belong to the target, but each stands in the other direction's place.
  TransportDescriptor swapped = d;
  std::swap(swapped.value1, swapped.value2);
  EXPECT_FALSE(CreateStreamEndpoint(swapped, result.get(), EntrySource::kThisLibrary));

  // Entries of one stream named with another stream object as target.
  TransportDescriptor other;
  other.kind = 0x1300;
  const ResultRef<RefObject> second = OpenQueryStream(object.get(), other);
  ASSERT_TRUE(second);
  // Holding the second stream would not keep the first one's entries valid, so live words alone
  // are not enough.
  EXPECT_FALSE(CreateStreamEndpoint(d, second.get(), EntrySource::kThisLibrary));
  EXPECT_FALSE(CreateStreamEndpoint(d, object.get(), EntrySource::kThisLibrary))
      << "a target that is no exported stream";

  // The words of a destroyed exported stream: its pool's memory is gone,
  // and a new stream at the same address has new entries.
  result = {};
  TransportDescriptor fresh;
  fresh.kind = 0x1300;
  const ResultRef<RefObject> third = OpenQueryStream(object.get(), fresh);
  ASSERT_TRUE(third);
  // Whether the allocator hands out the old addresses again is not fixed, so the expectation is
  // computed. If both words match, the old descriptor names the third stream's live entries and is
  // accepted; otherwise its words are stale and must be refused.
  const bool reused = fresh.value1 == d.value1 && fresh.value2 == d.value2;
  EXPECT_EQ(static_cast<bool>(CreateStreamEndpoint(d, third.get(), EntrySource::kThisLibrary)),
            reused);
}

}  // namespace
}  // namespace Processor
