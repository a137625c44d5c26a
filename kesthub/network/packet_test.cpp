/*
 * Pins down the packet's wire form and its size check. With no header given, Bytes must build a
 * little-endian {code, size, payload} block; with one given, it must hand back the caller's own
 * block. Both ways of building a packet from a size must throw for 1, 5 and 7.
 */
#include "network/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/error.h"

namespace Processor::Network {
namespace {

TEST(PacketTest, BytesOfViews) {
  const uint8_t payload[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    uint32_t size;
    const uint8_t* payload;
    std::vector<uint8_t> expected;  // empty: Bytes answers null
  };
  const Case cases[] = {
      {"head only, no header", 8, nullptr, {0x11, 0, 0, 0, 8, 0, 0, 0}},
      {"with payload", 12, payload, {0x11, 0, 0, 0, 12, 0, 0, 0, 1, 2, 3, 4}},
      {"empty", 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    TolvendPacket packet(0x11, c.size, nullptr, c.payload);
    const uint8_t* bytes = packet.Bytes();
    if (c.expected.empty()) {
      EXPECT_EQ(bytes, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(bytes, nullptr) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.size), c.expected) << c.name;
    EXPECT_EQ(packet.Bytes(), bytes) << c.name << ": made once, then kept";
  }
}

TEST(PacketTest, SizesThatCannotHoldTheHeadAreRefused) {
  for (uint32_t size : {1u, 5u, 7u}) {
    EXPECT_THROW(TolvendPacket(1, size, nullptr, nullptr), Common::Error) << size;
    // Eight real bytes stand behind the block, so the refusal can only come from the size passed
    // in, not from a short buffer.
    const uint8_t block[8] = {};
    EXPECT_THROW(TolvendPacket::Over(block, size), Common::Error) << size;
  }
}

TEST(PacketTest, ViewOverABlockUsesItAsTheWireForm) {
  // The first word, f9 a7 00 00, reads little-endian as 0xa7f9 = 43001; size 12 less the 8-byte
  // head leaves 4 payload bytes.
  const uint8_t block[12] = {0xf9, 0xa7, 0, 0, 12, 0, 0, 0, 9, 8, 7, 6};
  TolvendPacket packet = TolvendPacket::Over(block, sizeof block);
  EXPECT_EQ(packet.code(), 43001u);
  EXPECT_EQ(packet.payload(), block + 8);
  EXPECT_EQ(packet.Bytes(), block);
  TolvendPacket view = packet.View();
  EXPECT_EQ(view.header(), block);
  EXPECT_EQ(view.PayloadSize(), 4u);
}

}  // namespace
}  // namespace Processor::Network
