/*
 * Checks both routes into the public context faces against fakes that note the ids reaching them.
 * Request builds a packet, Outcome sends it through the fake's own member dispatcher and reduces
 * the reply to an error code, and the tests then compare that code with what the fake saw. The
 * handlers are called directly through the records. A noted id of 0 means that no call came
 * through, so the requests carry ids other than 0.
 */
#include "contexts/public_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "boundary/error_block.h"
#include "core/variant.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

// A context that records what reaches it.
class FakeContext final : public InterfaceImpl<Kestrum::Context> {
 public:
  void RegisterChunk(uint32_t id, const InterfaceRef&) override { registered = id; }
  bool HoldChunk(uint32_t id) override {
    held = id;
    // True for 7 alone, so a true answer also proves that the id was read correctly.
    return id == 7;
  }
  ResultRef<RefObject> FindChunk(uint32_t id) override {
    found = id;
    // Finds nothing, which exercises the path for a null object in both the stub and the handler.
    return {};
  }
  uint32_t registered = 0;
  uint32_t held = 0;
  uint32_t found = 0;
};

class FakeChunk final : public InterfaceImpl<Kestrum::ContextChunk> {
 public:
  ResultRef<RefObject> ReviveChunk() override {
    ++revived;
    return {};
  }
  int revived = 0;
};

// N comes from the array itself. Strictly rising ids rule out duplicates, so an equal count with
// every id found means that table and record name the same members.
template <size_t N>
void ExpectTableMatchesRecord(const StubEntry (&table)[N], const InterfaceRecord& record) {
  ASSERT_EQ(N, record.methodCount);
  // Written as i + 1 < N so that a table of one row makes no comparison.
  for (size_t i = 0; i + 1 < N; ++i) EXPECT_LT(table[i].memberId, table[i + 1].memberId);
  for (size_t i = 0; i < N; ++i) {
    bool named = false;
    // Searched from end to end because the record's methods are sorted by name, not by id.
    for (uint32_t m = 0; m < record.methodCount; ++m) named |= record.methods[m].id == table[i].memberId;
    EXPECT_TRUE(named) << std::hex << table[i].memberId;
  }
}

TEST(PublicContext, StubTablesServeTheRecordsMembers) {
  ExpectTableMatchesRecord(Kestrum::Context::kStubTable, kContextRecord);
  ExpectTableMatchesRecord(Kestrum::ContextChunk::kStubTable, kContextChunkRecord);
  EXPECT_STREQ(kContextRecord.name, "Kestrum.Context");
  EXPECT_STREQ(kContextChunkRecord.name, "Kestrum.ContextChunk");
}

// `ids` is the number of 8-byte object ids at the end of `arguments`, which must be at least that
// long.
std::vector<uint8_t> Request(uint32_t member, uint32_t interfaceId, std::vector<uint8_t> arguments,
                             uint8_t ids = 0) {
  // Sized once, so that the optimiser sees no growth past the header (GCC 12
  // reports a false array bound on an insert after a 32-byte vector).
  std::vector<uint8_t> bytes(32 + arguments.size(), 0);
  // Six words fill bytes 0 to 23; the second is the size of the whole packet, and the last two
  // name the interface and the member.
  const uint32_t words[] = {43010, static_cast<uint32_t>(32 + arguments.size()), 0, 1, interfaceId,
                            member};
  std::memcpy(bytes.data(), words, sizeof words);
  // The size of the arguments without their object ids: the registration below has 13 bytes and
  // one id, so 13 - 8 = 5.
  const uint16_t fixed = static_cast<uint16_t>(arguments.size() - 8u * ids);
  std::memcpy(bytes.data() + 24, &fixed, 2);
  bytes[27] = ids;
  std::copy(arguments.begin(), arguments.end(), bytes.begin() + 32);
  return bytes;
}

// The code of an error reply, 0 for another reply, ~0 for none.
uint32_t Outcome(MemberDispatcher& dispatcher, uint32_t member, const std::vector<uint8_t>& bytes,
                 uint32_t size, std::vector<uint8_t>* reply = nullptr) {
  // Stays null when the stub writes nothing, which is told apart from a reply as ~0. `size` comes
  // separately from `bytes`, so a test can cut a packet short while its header still gives the
  // full length.
  KestrumTaggedBlock* out = nullptr;
  // True means that the member is served; a failure inside the stub comes back as an error reply,
  // not as false.
  EXPECT_TRUE(dispatcher.Dispatch(member, bytes.data(), size, &out));
  if (out == nullptr) return ~0u;
  uint32_t code = 0;
  if (out->code == kMemberCallErrorReply) {
    try {
      // Turns the block back into the error it carries, which is the way its code is read here.
      ThrowIfErrorReply(out);
    } catch (const Common::Error& error) {
      code = error.Code();
    }
  }
  if (reply != nullptr) {
    const auto* p = reinterpret_cast<const uint8_t*>(out);
    // Copied before the block is freed below; its own size field gives the length.
    reply->assign(p, p + out->size);
  }
  // The reply block belongs to the caller of Dispatch.
  KestrumFree(out);
  return code;
}

TEST(PublicContext, StubsReadTheirArgumentsAndRefuseShortRequests) {
  auto context = ResultRef<FakeContext>::Adopt(new FakeContext());
  const InterfaceRef served = context->GetInterface(kMemberDispatcherId);
  const ResultRef<MemberDispatcher> dispatcher = QueryInterface<MemberDispatcher>(served);
  ASSERT_TRUE(dispatcher);
  // Four argument bytes after the 32 of the header make the 36 that ReadId asks for.
  const std::vector<uint8_t> hold = Request(Kestrum::Context::kHoldChunkId, Kestrum::Context::kInterfaceId,
                                            {7, 0, 0, 0});
  std::vector<uint8_t> reply;
  EXPECT_EQ(Outcome(*dispatcher, Kestrum::Context::kHoldChunkId, hold, 36, &reply), 0u);
  EXPECT_EQ(context->held, 7u);
  // The bool is the last byte, after 20 bytes of reply header.
  ASSERT_EQ(reply.size(), 21u);
  EXPECT_EQ(reply[20], 1);

  // Every truncation is the corrupted-packet error; nothing reaches the
  // context.
  context->held = 0;
  for (uint32_t size = 0; size < 36; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Outcome(*dispatcher, Kestrum::Context::kHoldChunkId, hold, size), kErrorCorruptedPacket);
    EXPECT_EQ(Outcome(*dispatcher, Kestrum::Context::kFindChunkId, hold, size), kErrorCorruptedPacket);
  }
  // Set to 0 before the loop, so the 7 from the successful call cannot hide a stray one.
  EXPECT_EQ(context->held, 0u);
  // The id 9 in four bytes, a null flag of 0 and an object id of eight zeros: 13 bytes, 45 with
  // the header.
  const std::vector<uint8_t> registration =
      Request(Kestrum::Context::kRegisterChunkId, Kestrum::Context::kInterfaceId,
              {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1);
  // Up to 35 bytes ReadId refuses; from 36 to 44 the id is readable and the stub's own size check
  // refuses, before it looks at the object id.
  for (uint32_t size = 0; size < 45; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Outcome(*dispatcher, Kestrum::Context::kRegisterChunkId, registration, size),
              kErrorCorruptedPacket);
  }
  // A null chunk is the null-reference error.
  EXPECT_EQ(Outcome(*dispatcher, Kestrum::Context::kRegisterChunkId, registration, 45), 0x10001u);
  // No id area at all, though the bytes are there.
  std::vector<uint8_t> noIds = registration;
  // The size is still 45, so only the count of ids in the header can cause the refusal.
  noIds[27] = 0;
  EXPECT_EQ(Outcome(*dispatcher, Kestrum::Context::kRegisterChunkId, noIds, 45), kErrorCorruptedPacket);
  // Covers the null chunk and the missing id area too: neither got as far as the context.
  EXPECT_EQ(context->registered, 0u);

  // Bit flips of a whole request never crash; the context sees only ids.
  for (size_t bit = 0; bit < hold.size() * 8; ++bit) {
    // One flipped bit per request, 36 * 8 = 288 in all. The code is ignored because a flip in the
    // id merely asks for another chunk; Outcome still expects each one to be dispatched.
    std::vector<uint8_t> flipped = hold;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Outcome(*dispatcher, Kestrum::Context::kHoldChunkId, flipped, 36);
  }

  auto chunk = ResultRef<FakeChunk>::Adopt(new FakeChunk());
  const ResultRef<MemberDispatcher> chunkDispatcher =
      QueryInterface<MemberDispatcher>(chunk->GetInterface(kMemberDispatcherId));
  ASSERT_TRUE(chunkDispatcher);
  const std::vector<uint8_t> revive =
      Request(Kestrum::ContextChunk::kReviveChunkId, Kestrum::ContextChunk::kInterfaceId, {});
  // The header alone is enough, as this member has no arguments.
  EXPECT_EQ(Outcome(*chunkDispatcher, Kestrum::ContextChunk::kReviveChunkId, revive, 32, &reply), 0u);
  EXPECT_EQ(chunk->revived, 1);
  EXPECT_EQ(reply.size(), 21u) << "a null object";
  // HoldChunk belongs to the other interface, so the chunk's dispatcher answers false.
  EXPECT_FALSE(chunkDispatcher->Dispatch(Kestrum::Context::kHoldChunkId, hold.data(), 36, nullptr));
}

TEST(PublicContext, HandlersConvertTheirArguments) {
  auto context = ResultRef<FakeContext>::Adopt(new FakeContext());
  const MethodRecord* hold = FindMethodByName(kContextRecord, "HoldChunk", false);
  ASSERT_NE(hold, nullptr);
  // The empty second Variant serves as the null chunk for RegisterChunk; the other two handlers
  // read only the first.
  Variant arguments[2] = {Variant(uint32_t{7}), Variant()};
  Variant result;
  hold->handler(&result, static_cast<Kestrum::Context*>(context.get()), arguments);
  EXPECT_EQ(result.Tag(), TBool);
  EXPECT_TRUE(result.ToBool());
  const MethodRecord* registration = FindMethodByName(kContextRecord, "RegisterChunk", false);
  ASSERT_NE(registration, nullptr);
  try {
    registration->handler(&result, static_cast<Kestrum::Context*>(context.get()), arguments);
    // Reached only when the handler raised nothing.
    ADD_FAILURE() << "a null chunk was taken";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x10001u);
  }
  const MethodRecord* find = FindMethodByName(kContextRecord, "FindChunk", false);
  ASSERT_NE(find, nullptr);
  find->handler(&result, static_cast<Kestrum::Context*>(context.get()), arguments);
  EXPECT_EQ(result.Tag(), TEmpty);
  // The id reached the context, so the empty result is its answer and not a lost argument.
  EXPECT_EQ(context->found, 7u);
}

}  // namespace
}  // namespace Processor
