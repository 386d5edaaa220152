/*
 * Tests the address-and-flags word, the link identifier, the validity ranges, the USB frame layout
 * and the little-endian helpers. In the word, the low 14 bits carry the address, bit 14 is set for
 * high speed and bit 15 is set when priority is off. Parsing gives back the address with a
 * priority bit and a high-speed bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vlx/link.hpp"

using namespace vlx;

TEST(AddressFlags, WireWords) {
  struct Case {
    int address;
    bool priority;
    bool hs;
    uint32_t word;
  };
  // -1 and 16384 are cut to their low 14 bits, which gives 0x3FFF and 0.
  const Case cases[] = {
      {16, true, false, 0x0010}, {16, false, false, 0x8010}, {16, true, true, 0x4010},     {16, false, true, 0xC010},
      {0, true, false, 0x0000},  {-1, true, false, 0x3FFF},  {16384, true, false, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_address_flags(c.address, c.priority, c.hs), c.word) << c.address;
  }
}

TEST(AddressFlags, PackAndParseAreInverse) {
  // Every address up to kAddressMask is tried with all four flag pairs.
  for (int address = 0; address <= kAddressMask; ++address) {
    for (int flags = 0; flags < 4; ++flags) {
      bool priority = flags & 1, hs = flags & 2;
      AddressFlags p = parse_address_flags(build_address_flags(address, priority, hs));
      // The parsed priority bit is inverted, so priority true gives 0.
      ASSERT_EQ(p, (AddressFlags{address, priority ? 0 : 1, hs ? 1 : 0}));
    }
  }
  EXPECT_EQ(parse_address_flags(0x1C010), (AddressFlags{16, 1, 1}));  // bits above 15 ignored
}

TEST(Link, IdentifierAndRanges) {
  // The first address fills the upper 14 of 28 bits, so 16 and 17 give 262161.
  EXPECT_EQ(build_link_identifier(16, 17), 16 * (1 << 14) + 17);
  EXPECT_EQ(build_link_identifier(16383, 16383), (1LL << 28) - 1);
  EXPECT_EQ(kUsbMaxPayload, 59);
  EXPECT_TRUE(is_valid_address(0));
  EXPECT_TRUE(is_valid_address(16382));
  EXPECT_FALSE(is_valid_address(16383));
  EXPECT_FALSE(is_valid_actuator_address(15));
  EXPECT_TRUE(is_valid_actuator_address(16));
  // A payload must be 1 to 59 bytes long, so empty and 60 are refused.
  EXPECT_FALSE(is_valid_payload_length(0));
  EXPECT_TRUE(is_valid_payload_length(59));
  EXPECT_FALSE(is_valid_payload_length(60));
}

TEST(UsbFrame, Layout) {
  const uint8_t payload[] = {64};
  auto frame = build_usb_frame(build_address_flags(16, true, false), payload, 1);
  // The frame is start byte 0xFE, the word low byte first, the length, the payload, then 0xFD.
  EXPECT_EQ(frame, (std::vector<uint8_t>{0xFE, 0x10, 0x00, 0x01, 0x40, 0xFD}));
}

TEST(LittleEndian, Float32RoundTripAndOverflow) {
  uint8_t buf[4];
  put_f32le(buf, 1.0f);
  EXPECT_EQ(get_u32le(buf), 0x3F800000u);
  EXPECT_EQ(buf[3], 0x3F);
  EXPECT_EQ(get_f32le(buf), 1.0f);
  float f;
  // A finite double beyond float32 is refused, but infinity and NaN convert.
  EXPECT_FALSE(f32_from_double(1e39, &f));
  EXPECT_TRUE(f32_from_double(std::numeric_limits<double>::infinity(), &f));
  EXPECT_TRUE(f32_from_double(std::nan(""), &f));
  EXPECT_TRUE(std::isnan(f));
  put_u32le(buf, 0xFFFFFFFEu);
  EXPECT_EQ(get_i32le(buf), -2);
}
