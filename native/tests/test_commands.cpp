/*
 * Checks the float32 block packer and the feedback divider. pack_f32_block returns -1 when every
 * value fits float32, writing each as four little-endian bytes. feedback_divider(20000, rate) is
 * checked against 20000 divided by the rate, rounded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "vlx/commands.hpp"

using namespace vlx;

TEST(Commands, FloatBlock) {
  uint8_t out[12] = {};
  const double values[] = {2.0, 1.0, std::nan("")};
  EXPECT_EQ(pack_f32_block(values, 3, out), -1);
  // 2.0, 1.0 and NaN become 0x40000000, 0x3F800000 and 0x7FC00000, each written low byte first.
  const uint8_t expected[] = {0, 0, 0, 0x40, 0, 0, 0x80, 0x3F, 0, 0, 0xC0, 0x7F};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(expected, expected + 12));

  // A value beyond float32 refuses the block and writes nothing.
  uint8_t untouched[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const double too_big[] = {1.0, 1e39};
  EXPECT_EQ(pack_f32_block(too_big, 2, untouched), 1);
  for (uint8_t b : untouched) EXPECT_EQ(b, 9);

  const double inf[] = {std::numeric_limits<double>::infinity(), -3.4028235e38};
  // Infinity and the most negative float32 are accepted, unlike 1e39.
  EXPECT_EQ(pack_f32_block(inf, 2, out), -1);
}

TEST(Commands, FeedbackDivider) {
  // 20000/30 = 666.67 gives 667, while the exact halves 312.5, 62.5 and 12.5 give 312, 62 and 12.
  const std::pair<int64_t, int64_t> cases[] = {{1, 20000}, {30, 667},  {64, 312},  {320, 62},
                                               {1000, 20}, {1600, 12}, {20000, 1}, {3, 6667}};
  for (auto [rate, divider] : cases) EXPECT_EQ(feedback_divider(20000, rate), divider) << rate;
}
