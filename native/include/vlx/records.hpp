// Reply records of a VLX actuator: the 5-byte record walk of a reply payload,
// the value type of every feedback item and parameter, the beacon's firmware
// word and the error word's bit table. Plain C++: no Python here.
//
// A reply payload is a run of records, one code byte and four little-endian
// value bytes each, read from the first byte. Code 0 ends the run; the
// message codes (beacon, error word, parameter reply) end the frame; every
// other code must name a feedback item.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vlx/link.hpp"

namespace vlx {

constexpr size_t kRecordSize = 5;
constexpr uint8_t kCodeEndOfRun = 0;
constexpr uint8_t kCodeBeacon = 128;
constexpr uint8_t kCodeErrors = 130;
constexpr uint8_t kCodeParameters = 131;

// How the four value bytes of a record are read.
enum class ValueKind : uint8_t {
  kNone,     // the code names nothing of this kind
  kFloat32,  // IEEE 754 single precision ("<f")
  kUint32,   // unsigned 32-bit ("<I")
  kInt32,    // signed 32-bit, two's complement ("<i")
  kMode,     // single-precision float naming a control mode (parameter MODE)
};

// ---- feedback items ---------------------------------------------------------

// Codes of the feedback items, in the order the vocabulary declares them.
constexpr uint8_t kItemCodes[] = {
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  115, 77,  79,  80,  81,  82,
    83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100,
    101, 102, 112, 113, 114, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154};

// Value type of a feedback item code: counters, raw encoder counts, error bits
// and loop times are unsigned, the raw torque sensor reading is signed, every
// other item is a float.
constexpr ValueKind item_value_kind(uint8_t code) {
  switch (code) {
    case 66: case 68:
    case 96: case 97: case 98: case 99: case 100: case 101: case 102:
    case 144:
      return ValueKind::kUint32;
    case 74:
      return ValueKind::kInt32;
    default:
      return ValueKind::kFloat32;
  }
}

// Code to value kind, kNone for codes that name no item.
using CodeTable = std::array<ValueKind, 256>;

constexpr CodeTable item_table() {
  CodeTable t{};
  for (auto& k : t) k = ValueKind::kNone;
  for (uint8_t code : kItemCodes) t[code] = item_value_kind(code);
  return t;
}

// ---- parameters -------------------------------------------------------------

constexpr uint8_t kParameterMode = 48;

constexpr uint8_t kParameterCodes[] = {1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  11,
                                       12, 13, 14, 15, 48, 49,  64,  65,  66,  67,  68,
                                       69, 70, 71, 128, 129, 130, 131, 132, 133};

// Value type of a parameter code: MODE is a float naming a mode, the identity
// words (firmware version, serial number, device model, control version) are
// unsigned, every other parameter is a float.
constexpr ValueKind parameter_value_kind(uint8_t code) {
  switch (code) {
    case kParameterMode:
      return ValueKind::kMode;
    case 128: case 130: case 131: case 132:
      return ValueKind::kUint32;
    default:
      return ValueKind::kFloat32;
  }
}

constexpr CodeTable parameter_table() {
  CodeTable t{};
  for (auto& k : t) k = ValueKind::kNone;
  for (uint8_t code : kParameterCodes) t[code] = parameter_value_kind(code);
  return t;
}

// The code a MODE value names: the float cut toward zero, as int() does.
// NaN, infinities and values outside 0..255 name no code (returns false).
inline bool mode_code_of(float value, int* code) {
  if (!std::isfinite(value)) return false;
  const float t = std::trunc(value);
  if (t < 0.0f || t > 255.0f) return false;
  *code = static_cast<int>(t);
  return true;
}

// ---- the record walk ----------------------------------------------------------

enum class FrameEnd : uint8_t {
  kEndOfRun,     // code 0 or the end of the payload: the items are the frame
  kBeacon,       // value: model code (low 16 bits), firmware word (high 16 bits)
  kErrors,       // value: the error word
  kParameters,   // index + 1 is where the parameter records start
  kUnknownCode,  // code names nothing
  kTruncated,    // a record that needs four value bytes has fewer after it
};

struct FrameStop {
  FrameEnd end;
  size_t index;    // position of the record that ended the walk
  uint8_t code;    // its code
  uint32_t value;  // its value (beacon and error word)
};

// Walks the records of a reply payload. on_item(code, kind, raw) is called for
// every feedback item before the record that ends the walk; the caller drops
// those items unless the walk ends with kEndOfRun. Never reads past p + n.
template <class OnItem>
FrameStop walk_frame(const uint8_t* p, size_t n, const CodeTable& items, OnItem&& on_item) {
  size_t i = 0;
  while (i < n) {
    const uint8_t code = p[i];
    if (code == kCodeEndOfRun) break;
    if (code == kCodeParameters) return {FrameEnd::kParameters, i, code, 0};
    const bool message = code == kCodeBeacon || code == kCodeErrors;
    const ValueKind kind = items[code];
    if (!message && kind == ValueKind::kNone) return {FrameEnd::kUnknownCode, i, code, 0};
    if (n - i < kRecordSize) return {FrameEnd::kTruncated, i, code, 0};
    const uint32_t raw = get_u32le(p + i + 1);
    if (code == kCodeBeacon) return {FrameEnd::kBeacon, i, code, raw};
    if (code == kCodeErrors) return {FrameEnd::kErrors, i, code, raw};
    on_item(code, kind, raw);
    i += kRecordSize;
  }
  return {FrameEnd::kEndOfRun, i, kCodeEndOfRun, 0};
}

// Walks the parameter records that follow a PARAMETERS code: whole 5-byte
// records only (a trailing partial record is ignored), up to a code 0.
// on_record(code, raw) is called for each; returns how many were walked.
template <class OnRecord>
size_t walk_parameters(const uint8_t* p, size_t n, OnRecord&& on_record) {
  const size_t count = n / kRecordSize;
  size_t k = 0;
  for (; k < count; ++k) {
    const uint8_t* r = p + k * kRecordSize;
    if (r[0] == kCodeEndOfRun) break;
    on_record(r[0], get_u32le(r + 1));
  }
  return k;
}

inline float f32_of_bits(uint32_t raw) {
  float f;
  std::memcpy(&f, &raw, sizeof f);
  return f;
}

inline int32_t i32_of_bits(uint32_t raw) {
  int32_t v;
  std::memcpy(&v, &raw, sizeof v);
  return v;
}

// ---- beacon -------------------------------------------------------------------

struct FirmwareVersion {
  unsigned major, minor, patch;
  bool operator==(const FirmwareVersion& o) const {
    return major == o.major && minor == o.minor && patch == o.patch;
  }
};

// Firmware word: bits 15..11 major, 10..6 minor, 5..0 patch.
constexpr FirmwareVersion parse_firmware_version(uint32_t word) {
  return FirmwareVersion{(word >> 11) & 0x1F, (word >> 6) & 0x1F, word & 0x3F};
}

constexpr unsigned beacon_model_code(uint32_t raw) { return raw & 0xFFFF; }
constexpr unsigned beacon_firmware_word(uint32_t raw) { return raw >> 16; }

// ---- error word -----------------------------------------------------------------

struct ErrorBit {
  int bit;
  const char* description;
};

// The described bits of the error word, ascending; other bits are ignored.
constexpr ErrorBit kErrorBits[] = {
    {0, "Overtemperature"},
    {2, "Position reference maximum"},
    {3, "Position reference minimum"},
    {4, "Speed feedback maximum"},
    {5, "VBUS out of range"},
    {6, "Torque reference maximum"},
    {7, "Torque feedback maximum"},
    {8, "Position feedback maximum"},
    {9, "Position feedback minimum"},
    {12, "Control overrun"},
    {13, "Communication overrun"},
    {16, "Current maximum"},
    {17, "Invalid limits"},
    {29, "VBUS critical range"},
    {30, "Internal encoder error"},
    {31, "External encoder error"},
};

// Calls on_error(bit, description) for every described bit set in word, in
// ascending bit order.
template <class OnError>
void for_each_error(uint32_t word, OnError&& on_error) {
  for (const ErrorBit& e : kErrorBits) {
    if (word & (uint32_t{1} << e.bit)) on_error(e.bit, e.description);
  }
}

}  // namespace vlx
