/*
 * Tests the code tables and the walkers over reply payloads made of five-byte records, each a code
 * byte and a little-endian 32-bit value. walk_frame reports items with their kinds from the item
 * table. It stops at code 0, a message code (beacon, errors, parameters), an unknown code or a
 * cut-off record, and says where it stopped. walk_parameters counts whole records up to code 0.
 * The mode, firmware and error-word decoders are tested too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vlx/records.hpp"

using namespace vlx;

namespace {

// One item as the walker reports it, compared field by field.
struct Item {
  int code;
  ValueKind kind;
  uint32_t raw;
  bool operator==(const Item& o) const { return code == o.code && kind == o.kind && raw == o.raw; }
};

struct Walk {
  FrameStop stop;
  std::vector<Item> items;
};

Walk walk(const std::vector<uint8_t>& payload) {
  // The table is built once and shared by every walk.
  static const CodeTable items = item_table();
  Walk w{};
  // The callback fires once per item, in payload order; the stop tells why and where the walk
  // ended.
  w.stop = walk_frame(payload.data(), payload.size(), items, [&](uint8_t code, ValueKind kind, uint32_t raw) {
    w.items.push_back({code, kind, raw});
  });
  return w;
}

std::vector<uint8_t> record(uint8_t code, uint32_t raw) {
  // record(65, 0x3F800000) gives 65, 00, 00, 80, 3F.
  return {code, uint8_t(raw), uint8_t(raw >> 8), uint8_t(raw >> 16), uint8_t(raw >> 24)};
}

// Appends b to a copy of a.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(ItemTable, CodesAndKinds) {
  const CodeTable t = item_table();
  int items = 0;
  for (int code = 0; code < 256; ++code) items += t[code] != ValueKind::kNone;
  // 41 floats plus the ten uint32 codes below and code 74 make all 52, so every other item is
  // float32.
  EXPECT_EQ(items, 52);
  for (int code : {0, 64, 78, 103, 111, 116, 128, 129, 130, 131, 143, 155, 255})
    EXPECT_EQ(t[code], ValueKind::kNone) << code;
  for (int code : {66, 68, 96, 97, 98, 99, 100, 101, 102, 144}) EXPECT_EQ(t[code], ValueKind::kUint32) << code;
  EXPECT_EQ(t[74], ValueKind::kInt32);
  int floats = 0;
  for (int code = 0; code < 256; ++code) floats += t[code] == ValueKind::kFloat32;
  EXPECT_EQ(floats, 41);
}

TEST(ParameterTable, CodesAndKinds) {
  const CodeTable t = parameter_table();
  int known = 0;
  for (int code = 0; code < 256; ++code) known += t[code] != ValueKind::kNone;
  EXPECT_EQ(known, 31);
  EXPECT_EQ(t[48], ValueKind::kMode);
  for (int code : {128, 130, 131, 132}) EXPECT_EQ(t[code], ValueKind::kUint32);
  for (int code : {1, 15, 49, 64, 71, 129, 133}) EXPECT_EQ(t[code], ValueKind::kFloat32);
  for (int code : {0, 16, 47, 50, 63, 72, 127, 134, 255}) EXPECT_EQ(t[code], ValueKind::kNone);
}

TEST(WalkFrame, ItemsUpToTheEndOfTheRun) {
  // Two items, code 0, then a record that must not be read.
  auto w = walk(record(65, 0x3F800000) + record(74, 0xFFFFFFFF) + std::vector<uint8_t>{0} + record(66, 7));
  EXPECT_EQ(w.stop.end, FrameEnd::kEndOfRun);
  ASSERT_EQ(w.items.size(), 2u);
  EXPECT_EQ(w.items[0], (Item{65, ValueKind::kFloat32, 0x3F800000}));
  EXPECT_EQ(w.items[1], (Item{74, ValueKind::kInt32, 0xFFFFFFFF}));
  // 0xFFFFFFFF read as a signed value is -1.
  EXPECT_EQ(i32_of_bits(w.items[1].raw), -1);
  EXPECT_EQ(f32_of_bits(w.items[0].raw), 1.0f);

  EXPECT_EQ(walk({}).stop.end, FrameEnd::kEndOfRun);
  EXPECT_TRUE(walk({}).items.empty());
  // A leading 0 ends the run before any record is read.
  EXPECT_TRUE(walk({0, 65, 1, 2, 3, 4}).items.empty());
}

TEST(WalkFrame, MessagesEndTheFrame) {
  auto beacon = walk(record(65, 1) + std::vector<uint8_t>{128, 5, 0, 0x41, 0x08});
  EXPECT_EQ(beacon.stop.end, FrameEnd::kBeacon);
  // The index is the offset of the message code, after one record. The value bytes 05 00 41 08
  // form 0x08410005: model code 5 sits below, and firmware word 0x0841 sits in the top 16 bits.
  EXPECT_EQ(beacon.stop.index, 5u);
  EXPECT_EQ(beacon_model_code(beacon.stop.value), 5u);
  EXPECT_EQ(beacon_firmware_word(beacon.stop.value), 0x0841u);

  // An errors record as the first code stops the frame at once, so the item after it is never
  // reported.
  auto errors = walk(record(130, 0x80000001u) + record(65, 1));
  EXPECT_EQ(errors.stop.end, FrameEnd::kErrors);
  EXPECT_EQ(errors.stop.value, 0x80000001u);
  EXPECT_TRUE(errors.items.empty());

  // A parameter reply takes every byte after its code, whole records or not.
  auto params = walk(record(69, 0) + std::vector<uint8_t>{131, 48});
  // Index 5 points at code 131, even though only one byte follows it.
  EXPECT_EQ(params.stop.end, FrameEnd::kParameters);
  EXPECT_EQ(params.stop.index, 5u);

  // Code 129 is no item in the item table, so the walk stops there and reports that code.
  auto unknown = walk(record(65, 0) + std::vector<uint8_t>{129, 1, 2, 3, 4});
  EXPECT_EQ(unknown.stop.end, FrameEnd::kUnknownCode);
  EXPECT_EQ(unknown.stop.code, 129);
}

TEST(WalkFrame, TruncatedRecordsAreNeverReadPastTheEnd) {
  // An item code, the beacon code and the errors code are each followed by zero to three bytes
  // instead of four.
  for (uint8_t code : {uint8_t(65), uint8_t(128), uint8_t(130)}) {
    for (size_t extra = 0; extra < 4; ++extra) {
      std::vector<uint8_t> payload = record(66, 9);
      payload.push_back(code);
      payload.insert(payload.end(), extra, 0xAA);
      // Exactly as long as the data: a read past it is a heap overflow that
      // sanitizer builds catch.
      std::vector<uint8_t> exact(payload.begin(), payload.end());
      // shrink_to_fit asks for capacity equal to the size, so one byte past the data lies outside
      // the allocation.
      exact.shrink_to_fit();
      auto w = walk(exact);
      EXPECT_EQ(w.stop.end, FrameEnd::kTruncated) << int(code) << " + " << extra;
      // Each stop points at the cut record's code, just after the first whole record.
      EXPECT_EQ(w.stop.index, 5u);
    }
  }
  // The unknown-code test comes first: an unknown code at the very end is unknown.
  EXPECT_EQ(walk({129}).stop.end, FrameEnd::kUnknownCode);
}

TEST(WalkParameters, WholeRecordsUpToCodeZero) {
  std::vector<std::pair<int, uint32_t>> seen;
  auto collect = [&](uint8_t code, uint32_t raw) { seen.push_back({code, raw}); };

  auto one = record(128, 513) + std::vector<uint8_t>{1, 2, 3};  // a partial record is ignored
  // The return value counts the records passed to the callback, 1 here.
  EXPECT_EQ(walk_parameters(one.data(), one.size(), collect), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<int, uint32_t>{128, 513}));

  seen.clear();
  // Code 0 ends the walk, and the record after it is not reported.
  auto stopped = record(1, 0) + record(0, 0) + record(2, 0);
  EXPECT_EQ(walk_parameters(stopped.data(), stopped.size(), collect), 1u);
  EXPECT_EQ(seen.size(), 1u);

  // A null pointer with length 0 yields 0.
  EXPECT_EQ(walk_parameters(nullptr, 0, collect), 0u);
  std::vector<uint8_t> leading_zero = {0, 48, 0, 0, 0};
  EXPECT_EQ(walk_parameters(leading_zero.data(), 5, collect), 0u);
}

TEST(ModeCode, CutTowardZero) {
  int code = -1;
  EXPECT_TRUE(mode_code_of(6.0f, &code));
  EXPECT_EQ(code, 6);
  EXPECT_TRUE(mode_code_of(7.9f, &code));
  EXPECT_EQ(code, 7);
  // -0.5 truncates to 0 and is accepted, while -1.0 is refused.
  EXPECT_TRUE(mode_code_of(-0.5f, &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(mode_code_of(-1.0f, &code));
  EXPECT_FALSE(mode_code_of(256.0f, &code));
  EXPECT_FALSE(mode_code_of(std::numeric_limits<float>::quiet_NaN(), &code));
  EXPECT_FALSE(mode_code_of(std::numeric_limits<float>::infinity(), &code));
  EXPECT_FALSE(mode_code_of(-std::numeric_limits<float>::infinity(), &code));
}

TEST(Beacon, FirmwareVersion) {
  // The last field takes the low six bits and the first two take five each: 0xFFFF gives 31, 31,
  // 63, and 0x0841 gives 1 in each.
  EXPECT_EQ(parse_firmware_version(0x0841), (FirmwareVersion{1, 1, 1}));
  EXPECT_EQ(parse_firmware_version(0xFFFF), (FirmwareVersion{31, 31, 63}));
  EXPECT_EQ(parse_firmware_version(0), (FirmwareVersion{0, 0, 0}));
}

TEST(ErrorWord, DescribedBitsAscending) {
  std::vector<int> bits;
  for_each_error(0xFFFFFFFFu, [&](int bit, const char*) { bits.push_back(bit); });
  // Only described bits are visited, in rising order, and an all-ones word reaches 16 of them.
  EXPECT_EQ(bits, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17, 29, 30, 31}));

  std::vector<std::string> texts;
  for_each_error(0x80000001u, [&](int, const char* d) { texts.push_back(d); });
  // Bits are visited from 0 upward, so these texts belong to bit 0 and then bit 31.
  EXPECT_EQ(texts, (std::vector<std::string>{"Overtemperature", "External encoder error"}));

  bits.clear();
  // Bits 1, 10, 11, 14, 15 and 18 through 28 have no description, so the callback never runs.
  for_each_error(1u << 1 | 1u << 10 | 1u << 11 | 1u << 14 | 1u << 15 | 0x1FFC0000u,
                 [&](int bit, const char*) { bits.push_back(bit); });
  EXPECT_TRUE(bits.empty());
}
