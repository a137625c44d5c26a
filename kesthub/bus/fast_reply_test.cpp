/*
 * Checks the bytes of the reply blocks that the fast-reply writers build for variants, strings and
 * object ids. Each case lets a writer fill an empty reply slot, copies the block into a vector
 * through Bytes, which also frees it, and compares it with an image assembled by hand. Golden
 * supplies the 36 bytes that variant replies start with, and a case appends its payload behind
 * them. An interface value needs a registrar to obtain its id, so that case installs a fake one
 * and takes it out again.
 */
#include "boundary/fast_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/binary_buffer.h"
#include "core/error_record.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"
#include "kesthub/kesthub.h"

namespace {

using Processor::String;
using Processor::Variant;

// Takes over the block: it is copied and then freed, so the pointer must not be used afterwards.
// The length comes from the size word at offset 4, so a wrong size in the head shows up as a
// vector of the wrong length.
std::vector<uint8_t> Bytes(KestrumTaggedBlock* block) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(block);
  uint32_t size;
  std::memcpy(&size, bytes + 4, 4);
  std::vector<uint8_t> copy(bytes, bytes + size);
  KestrumFree(block);
  return copy;
}

std::vector<uint8_t> VariantReply(const Variant& value) {
  KestrumTaggedBlock* reply = nullptr;
  WriteFastVariantReply(value, &reply);
  return Bytes(reply);
}

// The head {44011, size, 0} and the Variant form of a reply: fixed size 16,
// `ids` object ids, then the record's kind and value word.
std::vector<uint8_t> Golden(uint32_t size, uint8_t ids, uint32_t kind, uint32_t value) {
  // Bytes not set below are expected to be zero. The fixed part runs from 20 to 36, with the kind
  // at 20 and the value at 28; the size 16 and the id count sit in the first and last byte of the
  // word at 12.
  std::vector<uint8_t> golden(36, 0);
  const uint32_t head[] = {44011, size, 0};
  std::memcpy(golden.data(), head, sizeof head);
  golden[12] = 16;
  golden[15] = ids;
  std::memcpy(golden.data() + 20, &kind, 4);
  std::memcpy(golden.data() + 28, &value, 4);
  return golden;
}

// A registrar that writes a recognisable id, as the object table would.
void FakeRegistrar(const Processor::InterfaceRef& ref, uint8_t out[8]) {
  const uint32_t id[2] = {0x80000123u, ref.Id()};
  std::memcpy(out, id, 8);
}

class Probe final : public Processor::Interface {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return id == 0 ? Processor::MakeInterfaceRef<Processor::RefObject>(this)
                   : Processor::InterfaceRef();
  }
};

TEST(FastReply, VariantRepliesByTag) {
  {
    SCOPED_TRACE("TString: kind 3, length, the units at 36");
    // The value word counts units, not bytes: 2 units take 4 bytes, so the size is 36 + 4 = 40.
    std::vector<uint8_t> golden = Golden(40, 0, 3, 2);
    golden.insert(golden.end(), {'h', 0, 'i', 0});
    EXPECT_EQ(VariantReply(Variant(String(u"hi"))), golden);
  }
  {
    SCOPED_TRACE("TBinary: kind 10, byte count, the bytes");
    const uint8_t data[3] = {1, 2, 3};
    // 36 + 3 = 39: the byte payload is not padded to a word.
    std::vector<uint8_t> golden = Golden(39, 0, 10, 3);
    golden.insert(golden.end(), {1, 2, 3});
    EXPECT_EQ(VariantReply(Variant(Processor::BinaryBuffer::Copy(data, 3))), golden);
  }
  {
    SCOPED_TRACE("a scalar: the record alone");
    std::vector<uint8_t> golden = Golden(36, 0, 15, 77);
    EXPECT_EQ(VariantReply(Variant(uint32_t{77})), golden);
    EXPECT_EQ(VariantReply(Variant()), Golden(36, 0, 8, 0));
  }
  {
    SCOPED_TRACE("TError: kind 13 and its byte form");
    const ErrorRecordRef error = MakeErrorWithText(1, 2, 0x470001, u"bad");
    const std::vector<uint8_t> form = ErrorRecord::Serialize(error.get());
    std::vector<uint8_t> golden = Golden(static_cast<uint32_t>(36 + form.size()), 0, 13,
                                         static_cast<uint32_t>(form.size()));
    golden.insert(golden.end(), form.begin(), form.end());
    EXPECT_EQ(VariantReply(Variant(error)), golden);
  }
  {
    SCOPED_TRACE("TInterface: kind 5, one id at 36");
    Processor::SetObjectTableIdRegistrar(&FakeRegistrar);
    auto probe = Processor::ResultRef<Probe>::Adopt(new Probe());
    std::vector<uint8_t> golden = Golden(44, 1, 5, 0);
    // The second word is what the fake registrar copies from the reference's Id(), 0 for this
    // RefObject reference.
    const uint32_t id[2] = {0x80000123u, 0};
    golden.resize(44);
    std::memcpy(golden.data() + 36, id, 8);
    EXPECT_EQ(VariantReply(Processor::MakeInterfaceVariant(
                  Processor::MakeInterfaceRef<Processor::RefObject>(probe.get()))),
              golden);
    // The registrar outlives this scope, so it is reset or later tests would run with the fake.
    Processor::SetObjectTableIdRegistrar(nullptr);
  }
}

TEST(FastReply, TextAndObjectReplies) {
  KestrumTaggedBlock* reply = nullptr;
  WriteFastStringReply(String(), &reply);
  std::vector<uint8_t> golden(24, 0);
  const uint32_t head[] = {44011, 24, 0, 4};
  std::memcpy(golden.data(), head, sizeof head);
  EXPECT_EQ(Bytes(reply), golden);

  reply = nullptr;
  WriteFastObjectReply(KestrumObjectRef{0, 0}, &reply);
  std::vector<uint8_t> none(21, 0);
  // A null id leaves a fixed part of one byte, the flag 1 at offset 20, so the block ends at 21.
  const uint32_t noneHead[] = {44011, 21, 0, 1};
  std::memcpy(none.data(), noneHead, sizeof noneHead);
  none[20] = 1;
  EXPECT_EQ(Bytes(reply), none);

  reply = nullptr;
  WriteFastObjectReply(KestrumObjectRef{0x80000009u, 0x52b80710u}, &reply);
  const std::vector<uint8_t> some = Bytes(reply);
  // With an id the flag byte is 0 and the 8 id bytes follow at the unaligned offset 21: 20 + 1 + 8
  // = 29.
  ASSERT_EQ(some.size(), 29u);
  EXPECT_EQ(some[15], 1);
  EXPECT_EQ(some[20], 0);
  const uint8_t id[8] = {0x09, 0, 0, 0x80, 0x10, 0x07, 0xb8, 0x52};
  EXPECT_EQ(std::memcmp(some.data() + 21, id, 8), 0);

  // No slot: nothing is written anywhere.
  WriteFastStringReply(String(u"x"), nullptr);
  WriteFastObjectReply(KestrumObjectRef{1, 2}, nullptr);
  WriteFastVariantReply(Variant(int32_t{1}), nullptr);
}

Variant GetterOfProbe(Processor::RefObject*) { return Variant(String(u"v")); }

TEST(FastReply, TheGenericGetterWritesTheGettersVariant) {
  auto probe = Processor::ResultRef<Probe>::Adopt(new Probe());
  KestrumTaggedBlock* reply = nullptr;
  FastInvokeGetter(probe.get(), &GetterOfProbe, nullptr, 32, &reply);
  // One unit of text: 36 + 2 = 38 bytes, value word 1.
  std::vector<uint8_t> golden = Golden(38, 0, 3, 1);
  golden.insert(golden.end(), {'v', 0});
  EXPECT_EQ(Bytes(reply), golden);
}

}  // namespace
