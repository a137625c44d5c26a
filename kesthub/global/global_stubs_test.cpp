/*
 * Calls the stubs with hand-built request blocks, through the member dispatcher or straight from
 * the tables, and compares the replies at fixed offsets. A request has a 32-byte head, then a u32
 * length, then the text from byte 36. A text reply holds its unit count at byte 20 and UTF-16
 * units from byte 24; an object reply is 29 bytes with the id at byte 21. The readers are also run
 * on cut, altered and overflowing requests, which must end in kErrorCorruptedPacket or in a text
 * that fits the request.
 */
#include "global/global_stubs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "core/startup_steps.h"
#include "global/file_version.h"
#include "global/global_records.h"
#include "global/global_services.h"
#include "global/global_test_support.h"
#include "kesthub/kesthub.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::MemberDispatcher;
using Processor::ResultRef;
using Processor::String;

// A fast-invoke request for `member` whose argument is {u32 length, text}.
std::vector<uint8_t> TextRequest(uint32_t member, std::string_view text) {
  // The total is 36 bytes plus the text, so an empty text gives 36 and "1.2.3" gives 41; the
  // second head word repeats this size.
  std::vector<uint8_t> request(kFastTextAt + text.size(), 0);
  const uint32_t head[] = {43010, static_cast<uint32_t>(request.size()), 0, 0,
                           GlobalCreateFileVersion::kInterfaceId, member, 4, 0};
  std::memcpy(request.data(), head, sizeof head);
  const auto length = static_cast<uint32_t>(text.size());
  std::memcpy(request.data() + kFastArgumentsAt, &length, 4);
  std::memcpy(request.data() + kFastTextAt, text.data(), text.size());
  return request;
}

// Copied and not read through a cast pointer, since the fields sit in a byte buffer without a
// guaranteed alignment.
uint32_t Word(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// Frees the reply a test receives.
struct Reply {
  // Takes one reply; a second one written to the same slot would lose the first block, which is
  // why the loops declare a fresh Reply per round.
  KestrumTaggedBlock* block = nullptr;
  ~Reply() { KestrumFree(block); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(block); }
  uint32_t Size() const { return Word(Bytes() + 4); }
};

class GlobalStubs : public ::testing::Test {
 protected:
  // Stubs that return objects register them in the object table, so it has to be up before the
  // first test of the suite.
  static void SetUpTestSuite() { ASSERT_TRUE(Processor::StartupDefaultObjectTable()); }

  template <typename I>
  ResultRef<MemberDispatcher> DispatcherOf(I* object) {
    return Processor::QueryObject<MemberDispatcher>(object);
  }
  template <typename S>
  ResultRef<S> Service() {
    return Processor::InterfaceCast<S>(global_->GetInterface(S::kInterfaceId));
  }

  testing::GlobalRows rows_;
  ResultRef<Processor::Global> global_ = Processor::GetGlobalObject();
};

// The dispatcher searches the tables by halves: each must ascend, and
// serve the members of its interface's record only.
TEST(GlobalStubTables, AscendAndNameTheirRecordsMembers) {
  struct Table {
    const char* name;
    const Processor::StubEntry* entries;
    size_t count;
    const Processor::InterfaceRecord& record;
  };
  const Table tables[] = {
      {"FileVersion", FileVersion::kStubTable, std::size(FileVersion::kStubTable), kFileVersionRecord},
      {"CreateFileVersion", GlobalCreateFileVersion::kStubTable,
       std::size(GlobalCreateFileVersion::kStubTable), kGlobalCreateFileVersionRecord},
      {"CreateDefaultFileVersion", GlobalCreateDefaultFileVersion::kStubTable,
       std::size(GlobalCreateDefaultFileVersion::kStubTable), kGlobalCreateDefaultFileVersionRecord},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    // With distinct rows that are all named by the record, equal counts mean that no member lacks
    // a row.
    EXPECT_EQ(t.count, size_t{t.record.propertyCount} + t.record.methodCount);
    for (size_t i = 0; i < t.count; i++) {
      if (i > 0) {
        // Strictly less, so a repeated id fails as well as a wrong order.
        EXPECT_LT(t.entries[i - 1].memberId, t.entries[i].memberId);
      }
      bool named = false;
      // For a property, just the getter's id counts; a row for a setter would fail the test.
      for (uint32_t p = 0; p < t.record.propertyCount; p++) {
        named = named || t.record.properties[p].getterId == t.entries[i].memberId;
      }
      for (uint32_t m = 0; m < t.record.methodCount; m++) {
        named = named || t.record.methods[m].id == t.entries[i].memberId;
      }
      EXPECT_TRUE(named) << std::hex << t.entries[i].memberId;
    }
  }
}

TEST_F(GlobalStubs, StringGettersWriteTheTextReply) {
  const ResultRef<FileVersion> empty = CreateFileVersion("");
  Reply reply;
  // Getter stubs do not look at the request, so null passes here.
  ASSERT_TRUE(DispatcherOf(empty.get())
                  ->Dispatch(kFileVersionDisplayNameId, nullptr, 32, &reply.block));
  const uint8_t golden[24] = {0xeb, 0xab, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0,
                              4,    0,    0, 0, 0,  0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(reply.Size(), 24u);
  EXPECT_EQ(std::memcmp(reply.Bytes(), golden, 24), 0);

  const ResultRef<FileVersion> version = CreateFileVersion("10.2");
  // 10.2 has no third part: Build reads as 0, while DisplayName keeps the text as given. Its reply
  // is 24 + 2 * 4 = 32 bytes.
  const struct {
    uint32_t member;
    const char16_t* text;
  } reads[] = {{kFileVersionMajorId, u"10"},
               {kFileVersionMinorId, u"2"},
               {kFileVersionBuildId, u"0"},
               {kFileVersionDisplayNameId, u"10.2"}};
  for (const auto& read : reads) {
    Reply text;
    ASSERT_TRUE(DispatcherOf(version.get())->Dispatch(read.member, nullptr, 32, &text.block));
    const String expected(read.text);
    ASSERT_EQ(text.Size(), 24u + 2 * expected.length());
    EXPECT_EQ(Word(text.Bytes() + 20), static_cast<uint32_t>(expected.length()));
    EXPECT_EQ(std::memcmp(text.Bytes() + 24, expected.getBuffer(), 2 * expected.length()), 0);
  }
}

TEST_F(GlobalStubs, TheDefaultVersionComesBackAsAnObjectReference) {
  const auto defaults = Service<GlobalCreateDefaultFileVersion>();
  Reply reply;
  ASSERT_TRUE(DispatcherOf(defaults.get())
                  ->Dispatch(kCreateDefaultFileVersionId, nullptr, 32, &reply.block));
  // 21 bytes before the id plus its 8; the id starts at an odd offset, so it is copied out.
  ASSERT_EQ(reply.Size(), 29u);
  EXPECT_EQ(Word(reply.Bytes()), 44011u);
  EXPECT_EQ(reply.Bytes()[12], 1);
  EXPECT_EQ(reply.Bytes()[15], 1);
  EXPECT_EQ(reply.Bytes()[20], 0);
  KestrumObjectRef id;
  std::memcpy(&id, reply.Bytes() + 21, 8);
  EXPECT_EQ(id.high, FileVersion::kInterfaceId);
  EXPECT_NE(id.id & KESTRUM_OBJECT_ID_COUNTED, 0u);
  const ResultRef<FileVersion> made = Processor::InterfaceCast<FileVersion>(ResolveObjectId(id));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->DisplayName(), String(u"0.0.0"));
}

TEST_F(GlobalStubs, CreateFileVersionReadsItsTextWithinTheRequest) {
  const auto versions = Service<GlobalCreateFileVersion>();
  const ResultRef<MemberDispatcher> dispatcher = DispatcherOf(versions.get());
  {
    SCOPED_TRACE("36 bytes, length 0: the empty version");
    const std::vector<uint8_t> request = TextRequest(kCreateFileVersionId, "");
    ASSERT_EQ(request.size(), 36u);
    Reply reply;
    ASSERT_TRUE(dispatcher->Dispatch(kCreateFileVersionId, request.data(),
                                     static_cast<uint32_t>(request.size()), &reply.block));
    ASSERT_EQ(reply.Size(), 29u);
    KestrumObjectRef id;
    std::memcpy(&id, reply.Bytes() + 21, 8);
    const ResultRef<FileVersion> made = Processor::InterfaceCast<FileVersion>(ResolveObjectId(id));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->DisplayName().isEmpty());
    // Without text the parts read as 0 although the display name stays empty, unlike the default
    // version's 0.0.0.
    EXPECT_EQ(made->Major(), String(u"0"));
  }
  struct Case {
    const char* name;
    uint32_t size;       // the request's size as given to the reader
    uint32_t length;     // the length field
  };
  // Text starts at 36, so 35 bytes cannot hold the length field, and with 39 bytes only 3 are left
  // for a length of 4. The last row targets the sum: 36 + 0xffffffdc is 2^32, which is 0 in 32
  // bits and would pass a check made by adding.
  const Case refused[] = {
      {"35 bytes", 35, 0},
      {"a length one too long", 39, 4},
      {"a length of 0xffffffff", 40, 0xffffffffu},
      {"a length that would wrap 36 + length", 40, 0xffffffdcu},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The buffer has 40 bytes whatever size is passed, so the refusal must come from the size
    // argument, not from where the memory ends.
    std::vector<uint8_t> request(40, 0);
    std::memcpy(request.data() + kFastArgumentsAt, &c.length, 4);
    EXPECT_EQ(testing::CodeOfCall([&] { ReadNarrowTextArgument(request.data(), c.size); }),
              kErrorCorruptedPacket);
    // Through the dispatcher the caller gets the error reply.
    Reply reply;
    // Dispatch still returns true: the stub's exception is turned into a reply with first word
    // 44010, from which ThrowIfErrorReply raises the same code again.
    ASSERT_TRUE(dispatcher->Dispatch(kCreateFileVersionId, request.data(), c.size, &reply.block));
    EXPECT_EQ(Word(reply.Bytes()), 44010u);
    EXPECT_EQ(testing::CodeOfCall([&] { ThrowIfErrorReply(reply.block); }), kErrorCorruptedPacket);
  }
  EXPECT_EQ(ReadNarrowTextArgument(TextRequest(kCreateFileVersionId, "1.2.3").data(), 41), "1.2.3");
}

// A served object that counts its calls.
class CountingVersions final : public virtual GlobalCreateFileVersion {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<GlobalCreateFileVersion>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<GlobalCreateFileVersion>();
  }
  ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  ResultRef<FileVersion> CreateFileVersion(const std::string& version) override {
    calls++;
    seen = version;
    // Qualified, because inside the class the plain name finds this method and the call would
    // recurse.
    return Kestrum::CreateFileVersion(version);
  }
  int calls = 0;
  std::string seen;
};

// Also after the library's own class was served: another class of the
// same interface is found by its own cast, not by what was remembered.
TEST_F(GlobalStubs, WithoutAReplySlotTheOperationStillRuns) {
  const std::vector<uint8_t> request = TextRequest(kCreateFileVersionId, "2.0");
  const auto own = Service<GlobalCreateFileVersion>();
  Reply first;
  GlobalCreateFileVersion::kStubTable[0].handler(own.get(),
                                                 request.data(),
                                                 static_cast<uint32_t>(request.size()),
                                                 &first.block);
  ASSERT_NE(first.block, nullptr);
  // Not derived from GlobalCreateFileVersionImpl, the class the stub names to Served, so it has to
  // be found by way of its interface.
  auto served = ResultRef<CountingVersions>::Adopt(new CountingVersions());
  GlobalCreateFileVersion::kStubTable[0].handler(served.get(), request.data(),
                                                 static_cast<uint32_t>(request.size()), nullptr);
  EXPECT_EQ(served->calls, 1);
  EXPECT_EQ(served->seen, "2.0");
}

TEST_F(GlobalStubs, TheMajorOfANewVersionThroughTwoStubs) {
  const auto versions = Service<GlobalCreateFileVersion>();
  const std::vector<uint8_t> request = TextRequest(kCreateFileVersionId, "1.2.3");
  Reply created;
  ASSERT_TRUE(DispatcherOf(versions.get())
                  ->Dispatch(kCreateFileVersionId, request.data(),
                             static_cast<uint32_t>(request.size()), &created.block));
  KestrumObjectRef id;
  std::memcpy(&id, created.Bytes() + 21, 8);
  const ResultRef<FileVersion> made = Processor::InterfaceCast<FileVersion>(ResolveObjectId(id));
  ASSERT_TRUE(made);
  Reply major;
  ASSERT_TRUE(DispatcherOf(made.get())->Dispatch(kFileVersionMajorId, nullptr, 32, &major.block));
  // 24 + 2 * 1 bytes; the unit '1' is stored low byte first.
  ASSERT_EQ(major.Size(), 26u);
  EXPECT_EQ(Word(major.Bytes() + 20), 1u);
  EXPECT_EQ(major.Bytes()[24], '1');
  EXPECT_EQ(major.Bytes()[25], 0);
}

TEST_F(GlobalStubs, TruncatedAndBitFlippedRequestsAreReadWithinThemselves) {
  const std::vector<uint8_t> request = TextRequest(kCreateFileVersionId, "7.7.7");
  // Sizes 0 to 40 must be refused and 41 accepted: the length field says 5, and 36 + 5 needs the
  // full request.
  for (uint32_t size = 0; size <= request.size(); size++) {
    // A copy of exactly `size` bytes, so a read past it is caught by the
    // sanitizers.
    std::vector<uint8_t> cut(request.begin(), request.begin() + size);
    const uint32_t code = testing::CodeOfCall([&] { ReadNarrowTextArgument(cut.data(), size); });
    EXPECT_EQ(code, size == request.size() ? 0u : kErrorCorruptedPacket) << size;
  }
  // All 328 single-bit changes. Those outside the length field leave the length as it was; within
  // it, 5 can become 4, which still fits, or 7, which does not. Both outcomes are therefore
  // accepted, as long as the text is no longer than the 5 bytes present.
  for (size_t bit = 0; bit < 8 * request.size(); bit++) {
    std::vector<uint8_t> flipped = request;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    try {
      const std::string_view text =
          ReadNarrowTextArgument(flipped.data(), static_cast<uint32_t>(flipped.size()));
      EXPECT_LE(text.size(), flipped.size() - kFastTextAt);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorCorruptedPacket);
    }
  }
}

// The UTF-16 reader: {u32 unit count, units}; the count is compared with
// the whole units left, so twice a large count cannot wrap past the check.
TEST(WideTextArgument, TruncatedAndBitFlippedRequestsAreReadWithinThemselves) {
  const std::u16string text = u"Path";
  std::vector<uint8_t> request(kFastTextAt + 2 * text.size(), 0);
  const auto count = static_cast<uint32_t>(text.size());
  std::memcpy(request.data() + kFastArgumentsAt, &count, 4);
  std::memcpy(request.data() + kFastTextAt, text.data(), 2 * text.size());
  EXPECT_EQ(ReadWideTextArgument(request.data(), static_cast<uint32_t>(request.size())), text);
  // At 43 bytes, 7 are left after byte 36, which is 3 whole units for a count of 4, so this size
  // is refused too.
  for (uint32_t size = 0; size <= request.size(); size++) {
    std::vector<uint8_t> cut(request.begin(), request.begin() + size);
    const uint32_t code = testing::CodeOfCall([&] { ReadWideTextArgument(cut.data(), size); });
    EXPECT_EQ(code, size == request.size() ? 0u : kErrorCorruptedPacket) << size;
  }
  for (size_t bit = 0; bit < 8 * request.size(); bit++) {
    std::vector<uint8_t> flipped = request;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    try {
      const std::u16string read =
          ReadWideTextArgument(flipped.data(), static_cast<uint32_t>(flipped.size()));
      // Counted in bytes: at most the 8 behind the length field.
      EXPECT_LE(2 * read.size(), flipped.size() - kFastTextAt);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorCorruptedPacket);
    }
  }
  // Doubled in 32 bits, 0x80000000 becomes 0 and 0x80000002 becomes 4, both within the 8 bytes
  // left. 0xffffffff doubles to 0xfffffffe, and adding 36 to that wraps to 34, less than the
  // request's 44. Checks built on such sums would let them pass.
  for (const uint32_t wraps : {0x80000000u, 0x80000002u, 0xffffffffu}) {
    std::memcpy(request.data() + kFastArgumentsAt, &wraps, 4);
    EXPECT_EQ(testing::CodeOfCall([&] {
                ReadWideTextArgument(request.data(), static_cast<uint32_t>(request.size()));
              }),
              kErrorCorruptedPacket)
        << wraps;
  }
}

}  // namespace
}  // namespace Kestrum
