// Command payloads of a VLX actuator: the float32 operand block of the
// setpoint commands, the feedback-rate divider and the feedback item limit. The action codes that
// begin every payload are the vocabulary's (vlx::action in vlx/vocabulary.hpp).
// Plain C++.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vlx/link.hpp"
#include "vlx/vocabulary.hpp"

namespace vlx {

// Largest number of float operands of one command (the internal position
// setpoint: setpoint and eight controller values).
constexpr size_t kMaxFloatOperands = 9;

// Packs values as consecutive little-endian float32 into out (4 bytes each),
// rounding as struct's "<f" does. Returns the index of the first finite value
// beyond the float32 range, or -1 when all were packed. Nothing is written
// when a value does not fit, so a caller can refuse the whole command.
inline long pack_f32_block(const double* values, size_t n, uint8_t* out) {
  float f;
  for (size_t i = 0; i < n; ++i) {
    if (!f32_from_double(values[i], &f)) return static_cast<long>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    f32_from_double(values[i], &f);
    put_f32le(out + 4 * i, f);
  }
  return -1;
}

// Divider of the 20 kHz base rate for a feedback rate in Hz: max_hz / rate as
// a floating-point quotient, rounded to the nearest integer with ties to even
// (round(20000 / 64) is 312). Only for 1 <= rate <= max_hz.
inline int64_t feedback_divider(int64_t max_hz, int64_t rate) {
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(max_hz) / static_cast<double>(rate)));
}

// A feedback item request carries at most the module's
// VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST items; asking for more gives this
// warning ({} is the limit) and the items beyond the limit are left out.
constexpr const char* kFeedbackItemLimit = "VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST";
constexpr const char* kFeedbackItemsLimitedWarning =
    "Feedback item requests are limited to {}; the extra items will be ignored.";

}  // namespace vlx
