// Command payloads of a VLX actuator: action codes, the float32 operand block
// of the setpoint commands and the feedback-rate divider. Plain C++.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vlx/link.hpp"

namespace vlx {

// First byte of every command payload.
namespace action {
constexpr uint8_t kStart = 1;
constexpr uint8_t kStop = 2;
constexpr uint8_t kChangeMode = 3;
constexpr uint8_t kChangeSetpoint = 4;
constexpr uint8_t kSetFeedbackHighRate = 6;
constexpr uint8_t kSetFeedbackHighItems = 7;
constexpr uint8_t kResetEncoderPosition = 10;
constexpr uint8_t kSetParameters = 11;
constexpr uint8_t kGetParameters = 12;
constexpr uint8_t kSetTorquePerformance = 13;
constexpr uint8_t kSetSpeedPerformance = 14;
constexpr uint8_t kGetItems = 15;
constexpr uint8_t kChangeSetpointTorque = 17;
constexpr uint8_t kChangeSetpointSpeed = 18;
constexpr uint8_t kChangeSetpointPosition = 19;
constexpr uint8_t kChangeSetpointImpedance = 20;
constexpr uint8_t kChangeSetpointSpeedInternal = 21;
constexpr uint8_t kChangeSetpointPositionInternal = 22;
constexpr uint8_t kSave = 57;
constexpr uint8_t kPing = 64;
constexpr uint8_t kBlink = 65;
constexpr uint8_t kEnterBootloader = 193;
constexpr uint8_t kDebugClearConfig = 194;
}  // namespace action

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

}  // namespace vlx
