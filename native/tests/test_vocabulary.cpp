/*
 * Tests the term tables: each vocabulary's size, its unique names and codes, which tables carry
 * value kinds, and that item codes clash with neither message codes nor 0. It also checks entry
 * order, the named constants and the code tables. Each table is copied into a Vocabulary with its
 * expected size and whether its entries carry kinds, so one loop checks them all.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vlx/vocabulary.hpp"

using namespace vlx;

namespace {

// A term table under test, with the size and typing it must have.
struct Vocabulary {
  const char* name;
  std::vector<Term> terms;
  size_t size;  // how many entries it has
  bool typed;   // whether its entries carry the kind of a value
};

// Copies a fixed-size array of terms, taking its length from the array type.
template <size_t N>
std::vector<Term> terms_of(const Term (&terms)[N]) {
  return std::vector<Term>(terms, terms + N);
}

const std::vector<Vocabulary>& vocabularies() {
  // Built once, on first use.
  static const std::vector<Vocabulary> all = {
      {"modes", terms_of(kModes), 7, false},
      {"rates", terms_of(kRates), 12, false},
      {"torque performance", terms_of(kTorquePerformances), 3, false},
      {"speed performance", terms_of(kSpeedPerformances), 4, false},
      {"actions", terms_of(kActions), 27, false},
      {"parameters", terms_of(kParameters), 31, true},
      {"feedback items", terms_of(kFeedbackItems), 52, true},
      {"other messages", terms_of(kOtherMessages), 3, false},
      {"models", terms_of(kModels), 11, false},
  };
  return all;
}

}  // namespace

TEST(Vocabulary, NamesAndCodesAreUnique) {
  for (const Vocabulary& vocabulary : vocabularies()) {
    // A mismatched size shows an entry added or lost.
    EXPECT_EQ(vocabulary.terms.size(), vocabulary.size) << vocabulary.name;
    std::set<std::string> names;
    std::set<int> codes;
    for (const Term& term : vocabulary.terms) {
      // insert returns false in second for a repeat, so every duplicate name or code fails.
      EXPECT_TRUE(names.insert(term.name).second) << vocabulary.name << ": " << term.name;
      EXPECT_TRUE(codes.insert(term.code).second) << vocabulary.name << ": " << term.code;
    }
  }
}

TEST(Vocabulary, ReplyCodesNeverCollide) {
  // A reply record's code is read as a message code first, then as an item:
  // an item sharing a message code, or code 0 (end of run), could never arrive.
  std::set<int> messages;
  for (const Term& term : kOtherMessages) messages.insert(term.code);
  for (const Term& term : kFeedbackItems) {
    EXPECT_NE(term.code, 0) << term.name;
    EXPECT_EQ(messages.count(term.code), 0u) << term.name;
  }
  for (const Term& term : kParameters) EXPECT_NE(term.code, 0) << term.name;
}

TEST(Vocabulary, OnlyItemsAndParametersCarryKinds) {
  for (const Vocabulary& vocabulary : vocabularies()) {
    // Typed vocabularies must give every entry a kind, and untyped ones none.
    for (const Term& term : vocabulary.terms)
      EXPECT_EQ(term.kind != ValueKind::kNone, vocabulary.typed) << vocabulary.name << ": " << term.name;
  }
  // Only the parameter with code parameter::kMode (48) has the mode kind.
  for (const Term& term : kParameters) EXPECT_EQ(term.kind == ValueKind::kMode, term.code == parameter::kMode);
  for (const Term& term : kFeedbackItems) EXPECT_NE(term.kind, ValueKind::kMode) << term.name;
}

TEST(Vocabulary, EntriesInListOrder) {
  // The tables keep the lists' order, which is the enumerations' order.
  EXPECT_STREQ(kFeedbackItems[12].name, "POSITION_FB_INTERNAL");
  // Position 12 holds code 115, so an item's index is not its code.
  EXPECT_EQ(kFeedbackItems[12].code, 115);
  EXPECT_STREQ(kFeedbackItems[13].name, "SPEED_REF");
  EXPECT_STREQ(kActions[4].name, "CHANGE_SETPOINT_FF");
  // kActions[11] has code 6, which again is not its index.
  EXPECT_EQ(kActions[11].code, 6);
  EXPECT_STREQ(kRates[11].name, "RATE_1HZ");
  EXPECT_EQ(kRates[11].code, 20000);
  // For models, the index equals the code for all 11 entries, and code 0 has an empty name.
  for (int code = 0; code < 11; ++code) EXPECT_EQ(kModels[code].code, code);
  EXPECT_STREQ(kModels[0].name, "");
  EXPECT_STREQ(kModels[5].name, "CAN_ADAPTER");
  EXPECT_STREQ(kCanAdapterModel, "CAN_ADAPTER");
}

TEST(Vocabulary, NamedConstants) {
  const std::pair<int, int> cases[] = {
      {action::kStart, 1},
      {action::kChangeSetpoint, 4},
      {action::kEnterBootloader, 0xC1},
      {action::kDebugResetExtEnc, 196},
      {mode::kOpenLoop, 3},
      {mode::kTorque, 5},
      {mode::kSpeed, 6},
      {mode::kPosition, 7},
      {mode::kImpedance, 8},
      {parameter::kMode, 48},
      {parameter::kCanHighSpeed, 133},
      {item::kTorqueSensRaw, 74},
      {message::kBeacon, 128},
      {message::kParameters, 131},
      {rate::k1Hz, 20000},
      {model::kCanAdapter, 5},
      {speed_performance::kCustom, 4},
  };
  // Each named constant must equal the code beside it.
  for (auto [constant, code] : cases) EXPECT_EQ(constant, code);
}

TEST(Vocabulary, CodeTables) {
  const CodeTable items = item_table();
  // Indexing a table with a named code gives the kind its term carries, and the beacon message
  // code has none in the item table.
  EXPECT_EQ(items[item::kEncoderIntRaw], ValueKind::kUint32);
  EXPECT_EQ(items[item::kTorqueSensRaw], ValueKind::kInt32);
  EXPECT_EQ(items[message::kBeacon], ValueKind::kNone);
  const CodeTable parameters = parameter_table();
  EXPECT_EQ(parameters[parameter::kMode], ValueKind::kMode);
  EXPECT_EQ(parameters[parameter::kSerialNumber], ValueKind::kUint32);
  EXPECT_EQ(parameters[parameter::kVlxAddress], ValueKind::kFloat32);
  EXPECT_EQ(parameters[0], ValueKind::kNone);
}
