// Reply records of a VLX actuator: the 5-byte record walk of a reply payload,
// the beacon's firmware word and the error word's bit table. The codes of
// items and parameters, with the kinds of their values, are the vocabulary's
// (vlx/vocabulary.hpp). Plain C++: no Python here.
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
#include "vlx/vocabulary.hpp"

namespace vlx {

constexpr size_t kRecordSize = 5;
constexpr uint8_t kCodeEndOfRun = 0;
constexpr uint8_t kCodeBeacon = message::kBeacon;
constexpr uint8_t kCodeErrors = message::kErrors;
constexpr uint8_t kCodeParameters = message::kParameters;
constexpr uint8_t kParameterMode = parameter::kMode;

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
  bool operator==(const FirmwareVersion& o) const { return major == o.major && minor == o.minor && patch == o.patch; }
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
    {0, "Overtemperature"},         {2, "Position reference maximum"}, {3, "Position reference minimum"},
    {4, "Speed feedback maximum"},  {5, "VBUS out of range"},          {6, "Torque reference maximum"},
    {7, "Torque feedback maximum"}, {8, "Position feedback maximum"},  {9, "Position feedback minimum"},
    {12, "Control overrun"},        {13, "Communication overrun"},     {16, "Current maximum"},
    {17, "Invalid limits"},         {29, "VBUS critical range"},       {30, "Internal encoder error"},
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
