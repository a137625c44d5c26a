/*
 * Checks the element form of transport descriptors in both directions. Golden rows fix which
 * fields each form writes and in what order, and round trips show that reading restores them. The
 * remaining tests cover code addresses in blocks from outside, the mode words, and damaged input,
 * which must either be read or raise a proper error.
 */
#include "boundary/transport_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "boundary/block_test_util.h"
#include "boundary/error_block.h"

namespace {

Bytes Written(const TransportDescriptor& d) {
  TaggedBlockWriter writer(44014);
  AddTransportDescriptor(writer, d);
  return Bytes(writer.Data(), writer.Data() + writer.Size());
}

TransportDescriptor Make(uint32_t kind, const char* name, uint32_t v1, uint32_t v2 = 0,
                         uint32_t v3 = 0, uint32_t v4 = 0, uint32_t v5 = 0) {
  TransportDescriptor d;
  d.kind = kind;
  d.name = name;
  d.value1 = v1;
  d.value2 = v2;
  d.value3 = v3;
  d.value4 = v4;
  d.value5 = v5;
  return d;
}

// Answers 0 when nothing was thrown and 0xffffffff for an error that holds no record, so the two
// cannot be mistaken for each other.
uint32_t ThrownCode(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error.get() != nullptr ? error.Code() : 0xffffffffu;
  }
  return 0;
}

TEST(TransportDescriptor, GoldenElements) {
  struct Case {
    const char* name;
    TransportDescriptor descriptor;
    const char* hex;  // after the header
  };
  // The values that must not appear are set on purpose: the name "x" and the 9 in the first two
  // rows would show up if the writer ignored the kind.
  const Case cases[] = {
      {"kind 0: no element", Make(0, "x", 9), ""},
      {"no endpoint: the kind alone", Make(0x1, "x", 9), "0c000000 01000408 01000000"},
      {"in-process input: the entry even when 0", Make(0x102, "", 0),
       "0c000000 01000408 02010000  0c000000 0b001308 00000000"},
      {"in-process both entries", Make(0x302, "", 0x1111, 0),
       "0c000000 01000408 02030000  0c000000 0b001308 11110000  0c000000 0b001408 00000000"},
      {"host and port input: no zero values", Make(0x104, "h", 7, 5, 0),
       "0c000000 01000408 04010000  0a000000 07000208 6800  0c000000 01001908 07000000"
       "  0c000000 01001508 05000000"},
      {"host and port output group", Make(0x204, "", 0, 0, 0, 4, 6),
       "0c000000 01000408 04020000  0c000000 01001808 06000000  0c000000 01001608 04000000"},
      {"host and port without streams: the kind alone", Make(0x4, "h", 7),
       "0c000000 01000408 04000000"},
      {"named endpoint", Make(0x8, "ep", 3),
       "0c000000 01000408 08000000  0b000000 07000208 657000  0c000000 01002008 03000000"},
      {"second named form, no name, no value", Make(0x10, "", 0), "0c000000 01000408 10000000"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Written(c.descriptor);
    const std::string body = Unspaced(c.hex);
    // Two hex digits make one byte, and 12 is the header. The kind alone has 24 digits, so the
    // size is 12 + 12 = 24, printed low byte first as 1800.
    const unsigned size = 12 + static_cast<unsigned>(body.size() / 2);
    char header[32];
    std::snprintf(header, sizeof header, "eeab0000%02x%02x000000000000", size & 0xff, size >> 8);
    EXPECT_EQ(Hex(bytes), header + body) << c.name;
  }
}

TEST(TransportDescriptor, RoundTripInThisProcess) {
  // Each descriptor sets only fields that its form writes, as any other would come back as 0. Kind
  // 0x304 has both directions and therefore carries all five values.
  const TransportDescriptor cases[] = {
      Make(0x8, "endpoint-name", 0x1234), Make(0x10, "other", 1),
      Make(0x304, "host", 80, 2, 3, 4, 5), Make(0x302, "", 0x08041234, 0x08045678),
      Make(0x1, "", 0)};
  for (const TransportDescriptor& d : cases) {
    TaggedBlockWriter writer(43012);
    // The reference stands in front of the descriptor as it might in a real message, and reading
    // must pick up both in one walk.
    writer.AddObjectRef(0x80000005, 0x1234);
    AddTransportDescriptor(writer, d);
    TransportDescriptor back;
    KestrumObjectRef ref{};
    ASSERT_TRUE(ReadTransportDescriptor(TaggedBlockReader(writer.Data(), writer.Size()), back,
                                        &ref, DescriptorSource::kThisProcess));
    EXPECT_EQ(ref.id, 0x80000005u);
    EXPECT_EQ(ref.high, 0x1234u);
    EXPECT_EQ(back.kind, d.kind);
    // For kind 0x1 only the kind is written, so nothing else is compared.
    if ((d.kind & 0x1) == 0) {
      EXPECT_EQ(back, d) << d.name;
    }
  }
}

TEST(TransportDescriptor, CodeAddressesFromOutsideAreRefused) {
  struct Case {
    const char* name;
    std::string hex;
    uint32_t code;  // 0: accepted
  };
  // The second row hides a read entry under a named kind, and the third has no kind element at
  // all. Both would pass if only the kind were checked.
  const Case cases[] = {
      {"in-process kind", "0c000000 01000408 02010000", kErrorCorruptedPacket},
      {"read entry under another kind", "0c000000 01000408 08000000 0c000000 0b001308 00100008",
       kErrorCorruptedPacket},
      {"write entry alone", "0c000000 0b001408 00100008", kErrorCorruptedPacket},
      {"a named endpoint is fine", "0c000000 01000408 08000000 0c000000 01002008 03000000", 0},
  };
  for (const Case& c : cases) {
    const Bytes body = FromHex(c.hex);
    TaggedBlockWriter writer(44014);
    // The bytes are copied in as they are, since AddTransportDescriptor would not write such
    // combinations. Grow leaves the header's size alone, so SetSize must follow or the reader
    // would see an empty block.
    std::memcpy(writer.Grow(body.size()), body.data(), body.size());
    writer.SetSize(writer.Length());
    TransportDescriptor d;
    const uint32_t code = ThrownCode([&] {
      ReadTransportDescriptor(TaggedBlockReader(writer.Data(), writer.Size()), d, nullptr,
                              DescriptorSource::kOutside);
    });
    EXPECT_EQ(code, c.code) << c.name;
    // The same bytes made here are taken as they stand.
    EXPECT_EQ(ThrownCode([&] {
                ReadTransportDescriptor(TaggedBlockReader(writer.Data(), writer.Size()), d,
                                        nullptr, DescriptorSource::kThisProcess);
              }),
              0u)
        << c.name;
  }
}

TEST(TransportDescriptor, ModeWords) {
  // Modes 4 and 5 lie past the last known one and must both give 0x1, no endpoint.
  const uint32_t expected[] = {0x2, 0x4, 0x8, 0x10, 0x1, 0x1};
  for (uint32_t mode = 0; mode < 6; ++mode) {
    EXPECT_EQ(TransportKindForMode(mode), expected[mode]) << mode;
  }
}

// Every cut and every single-bit change of a received reply is either read
// or refused with an error that holds a record; never a read outside it.
TEST(TransportDescriptor, TruncationAndBitFlips) {
  TaggedBlockWriter writer(44014);
  writer.AddObjectRef(0x80000009, 7);
  // Together with the reference this makes a block of 12 + 16 + 12 + 17 + 12 = 69 bytes, with a
  // number, a text and a two-word element to damage.
  AddTransportDescriptor(writer, Make(0x308, "endpoint", 42));
  const Bytes sample(writer.Data(), writer.Data() + writer.Size());
  auto read = [](const Bytes& bytes, size_t n) {
    // Both sources are tried because a block from outside can be refused early, which would leave
    // the later elements unread.
    for (DescriptorSource source : {DescriptorSource::kOutside, DescriptorSource::kThisProcess}) {
      TransportDescriptor d;
      KestrumObjectRef ref{};
      try {
        ReadTransportDescriptor(TaggedBlockReader(bytes.data(), n), d, &ref, source);
      } catch (const Common::Error& error) {
        // An exception of another type is not caught here and fails the test.
        ASSERT_NE(error.get(), nullptr);
      }
      // A name longer than the input would mean that the copy ran past the end of the block.
      ASSERT_LE(d.name.size(), n);
    }
  };
  ForEachCutAndFlip(sample, read);
}

}  // namespace
