// The VLX protocol's vocabularies, each written once: actions, feedback items
// and parameters with the kind of their value, control modes, feedback rates,
// performance presets, the other message codes and the model names a beacon
// reports. Plain C++: no Python here.
//
// Each vocabulary is a list, one entry per line, expanded here into named
// constants (vlx::action::kStart) and a table of entries (vlx::kActions) in
// the list's order. The Python enumerations are made from those tables, so a
// member's name, its code and its place in the enumeration come from this
// file alone; adding an entry is one line.
//
// Entry columns: X(constant, NAME, code) or, for the lists whose codes carry a
// value, X(constant, NAME, code, kind). NAME is the member name the Python
// enumeration shows (the model list gives its names as text, one of them
// empty); the list order is the enumeration's order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vlx {

// How the four value bytes of a reply record are read.
enum class ValueKind : uint8_t {
  kNone,     // the code names nothing of this kind
  kFloat32,  // IEEE 754 single precision ("<f")
  kUint32,   // unsigned 32-bit ("<I")
  kInt32,    // signed 32-bit, two's complement ("<i")
  kMode,     // single-precision float naming a control mode (parameter MODE)
};

// ---- the lists -----------------------------------------------------------------

// Control modes (the operand of CHANGE_MODE and the value of parameter MODE).
#define VLX_MODES(X)         \
  X(kFvi, FVI, 2)            \
  X(kOpenLoop, OPEN_LOOP, 3) \
  X(kDvi, DVI, 4)            \
  X(kTorque, TORQUE, 5)      \
  X(kSpeed, SPEED, 6)        \
  X(kPosition, POSITION, 7)  \
  X(kImpedance, IMPEDANCE, 8)

// Feedback rates: the code is the divider of the 20 kHz base rate, 0 stops
// the stream.
#define VLX_RATES(X)         \
  X(kDisabled, DISABLED, 0)  \
  X(k2kHz, RATE_2KHZ, 10)    \
  X(k1kHz, RATE_1KHZ, 20)    \
  X(k500Hz, RATE_500HZ, 40)  \
  X(k200Hz, RATE_200HZ, 100) \
  X(k100Hz, RATE_100HZ, 200) \
  X(k50Hz, RATE_50HZ, 400)   \
  X(k20Hz, RATE_20HZ, 1000)  \
  X(k10Hz, RATE_10HZ, 2000)  \
  X(k5Hz, RATE_5HZ, 4000)    \
  X(k2Hz, RATE_2HZ, 10000)   \
  X(k1Hz, RATE_1HZ, 20000)

// Performance presets of torque control.
#define VLX_TORQUE_PERFORMANCE(X) \
  X(kAggressive, AGGRESSIVE, 1)   \
  X(kBalanced, BALANCED, 2)       \
  X(kSoft, SOFT, 3)

// Performance presets of speed control.
#define VLX_SPEED_PERFORMANCE(X) \
  X(kAggressive, AGGRESSIVE, 1)  \
  X(kBalanced, BALANCED, 2)      \
  X(kSoft, SOFT, 3)              \
  X(kCustom, CUSTOM, 4)

// Actions: the first byte of every command payload.
#define VLX_ACTIONS(X)                                                      \
  X(kStart, START, 1)                                                       \
  X(kStop, STOP, 2)                                                         \
  X(kChangeMode, CHANGE_MODE, 3)                                            \
  X(kChangeSetpoint, CHANGE_SETPOINT, 4)                                    \
  X(kChangeSetpointFf, CHANGE_SETPOINT_FF, 16)                              \
  X(kChangeSetpointTorque, CHANGE_SETPOINT_TORQUE, 17)                      \
  X(kChangeSetpointSpeed, CHANGE_SETPOINT_SPEED, 18)                        \
  X(kChangeSetpointPosition, CHANGE_SETPOINT_POSITION, 19)                  \
  X(kChangeSetpointImpedance, CHANGE_SETPOINT_IMPEDANCE, 20)                \
  X(kChangeSetpointSpeedInternal, CHANGE_SETPOINT_SPEED_INTERNAL, 21)       \
  X(kChangeSetpointPositionInternal, CHANGE_SETPOINT_POSITION_INTERNAL, 22) \
  X(kSetFeedbackHighRate, SET_FEEDBACK_HIGH_RATE, 6)                        \
  X(kSetFeedbackHighItems, SET_FEEDBACK_HIGH_ITEMS, 7)                      \
  X(kResetEncoderPosition, RESET_ENCODER_POSITION, 10)                      \
  X(kSetParameters, SET_PARAMETERS, 11)                                     \
  X(kGetParameters, GET_PARAMETERS, 12)                                     \
  X(kSetTorquePerformance, SET_TORQUE_PERFORMANCE, 13)                      \
  X(kSetSpeedPerformance, SET_SPEED_PERFORMANCE, 14)                        \
  X(kGetItems, GET_ITEMS, 15)                                               \
  X(kStartSineRef, START_SINE_REF, 56)                                      \
  X(kSave, SAVE, 57)                                                        \
  X(kPing, PING, 64)                                                        \
  X(kBlink, BLINK, 65)                                                      \
  X(kEnterBootloader, ENTER_BOOTLOADER, 193)                                \
  X(kDebugClearConfig, DEBUG_CLEAR_CONFIG, 194)                             \
  X(kDebugResetIntEnc, DEBUG_RESET_INT_ENC, 195)                            \
  X(kDebugResetExtEnc, DEBUG_RESET_EXT_ENC, 196)

// Parameters, with the kind of their value: MODE is a float naming a mode,
// the identity words are unsigned, every other parameter is a float.
#define VLX_PARAMETERS(X)                                        \
  X(kDamping, K_DAMPING, 1, kFloat32)                            \
  X(kStiffness, K_STIFFNESS, 2, kFloat32)                        \
  X(kTorqueFf, TORQUE_FF, 3, kFloat32)                           \
  X(kLimTorque, LIM_TORQUE, 4, kFloat32)                         \
  X(kLimPositionMax, LIM_POSITION_MAX, 5, kFloat32)              \
  X(kLimPositionMin, LIM_POSITION_MIN, 6, kFloat32)              \
  X(kLimSpeedMax, LIM_SPEED_MAX, 7, kFloat32)                    \
  X(kLimSpeedMin, LIM_SPEED_MIN, 8, kFloat32)                    \
  X(kProfilePositionMax, PROFILE_POSITION_MAX, 9, kFloat32)      \
  X(kProfilePositionMin, PROFILE_POSITION_MIN, 10, kFloat32)     \
  X(kProfileSpeedMax, PROFILE_SPEED_MAX, 11, kFloat32)           \
  X(kProfileSpeedMin, PROFILE_SPEED_MIN, 12, kFloat32)           \
  X(kKpSpeed, KP_SPEED, 13, kFloat32)                            \
  X(kKiSpeed, KI_SPEED, 14, kFloat32)                            \
  X(kKpPosition, KP_POSITION, 15, kFloat32)                      \
  X(kMode, MODE, 48, kMode)                                      \
  X(kSetpoint, SETPOINT, 49, kFloat32)                           \
  X(kTorquePerformance, TORQUE_PERFORMANCE, 64, kFloat32)        \
  X(kSpeedPerformance, SPEED_PERFORMANCE, 65, kFloat32)          \
  X(kProfileSpeedMaxRadS, PROFILE_SPEED_MAX_RAD_S, 66, kFloat32) \
  X(kProfileTorqueMaxNm, PROFILE_TORQUE_MAX_NM, 67, kFloat32)    \
  X(kInvertFlag, INVERT_FLAG, 68, kFloat32)                      \
  X(kFfGain, FF_GAIN, 69, kFloat32)                              \
  X(kSpeedCutoff, SPEED_CUTOFF, 70, kFloat32)                    \
  X(kCurrentCutoff, CURRENT_CUTOFF, 71, kFloat32)                \
  X(kFirmwareVersion, FIRMWARE_VERSION, 128, kUint32)            \
  X(kVlxAddress, VLX_ADDRESS, 129, kFloat32)                     \
  X(kSerialNumber, SERIAL_NUMBER, 130, kUint32)                  \
  X(kDeviceModel, DEVICE_MODEL, 131, kUint32)                    \
  X(kControlVersion, CONTROL_VERSION, 132, kUint32)              \
  X(kCanHighSpeed, CAN_HIGH_SPEED, 133, kFloat32)

// Feedback items, with the kind of their value: counters, raw encoder counts,
// error bits and loop times are unsigned, the raw torque sensor reading is
// signed, every other item is a float.
#define VLX_FEEDBACK_ITEMS(X)                                 \
  X(kEncoderInt, ENCODER_INT, 65, kFloat32)                   \
  X(kEncoderIntRaw, ENCODER_INT_RAW, 66, kUint32)             \
  X(kEncoderExt, ENCODER_EXT, 67, kFloat32)                   \
  X(kEncoderExtRaw, ENCODER_EXT_RAW, 68, kUint32)             \
  X(kSpeedFb, SPEED_FB, 69, kFloat32)                         \
  X(kIa, IA, 70, kFloat32)                                    \
  X(kIb, IB, 71, kFloat32)                                    \
  X(kIc, IC, 72, kFloat32)                                    \
  X(kTorqueSens, TORQUE_SENS, 73, kFloat32)                   \
  X(kTorqueSensRaw, TORQUE_SENS_RAW, 74, kInt32)              \
  X(kPositionRef, POSITION_REF, 75, kFloat32)                 \
  X(kPositionFb, POSITION_FB, 76, kFloat32)                   \
  X(kPositionFbInternal, POSITION_FB_INTERNAL, 115, kFloat32) \
  X(kSpeedRef, SPEED_REF, 77, kFloat32)                       \
  X(kIdRef, ID_REF, 79, kFloat32)                             \
  X(kIdFb, ID_FB, 80, kFloat32)                               \
  X(kIqRef, IQ_REF, 81, kFloat32)                             \
  X(kIqFb, IQ_FB, 82, kFloat32)                               \
  X(kVdRef, VD_REF, 83, kFloat32)                             \
  X(kVqRef, VQ_REF, 84, kFloat32)                             \
  X(kTorqueRef, TORQUE_REF, 85, kFloat32)                     \
  X(kTorqueFb, TORQUE_FB, 86, kFloat32)                       \
  X(kReferenceAVoltage, REFERENCE_A_VOLTAGE, 87, kFloat32)    \
  X(kReferenceBVoltage, REFERENCE_B_VOLTAGE, 88, kFloat32)    \
  X(kReferenceCVoltage, REFERENCE_C_VOLTAGE, 89, kFloat32)    \
  X(kBusPower, BUS_POWER, 90, kFloat32)                       \
  X(kBusCurrent, BUS_CURRENT, 91, kFloat32)                   \
  X(kThreePhasePower, THREE_PHASE_POWER, 92, kFloat32)        \
  X(kMechanicalPower, MECHANICAL_POWER, 93, kFloat32)         \
  X(kInverterEfficiency, INVERTER_EFFICIENCY, 94, kFloat32)   \
  X(kMotorEfficiency, MOTOR_EFFICIENCY, 95, kFloat32)         \
  X(kErrorsEncoderInt, ERRORS_ENCODER_INT, 96, kUint32)       \
  X(kErrorsEncoderExt, ERRORS_ENCODER_EXT, 97, kUint32)       \
  X(kErrorsOverrun, ERRORS_OVERRUN, 98, kUint32)              \
  X(kErrorBits, ERROR_BITS, 99, kUint32)                      \
  X(kControlLoopTimeMin, CONTROL_LOOP_TIME_MIN, 100, kUint32) \
  X(kControlLoopTimeMax, CONTROL_LOOP_TIME_MAX, 101, kUint32) \
  X(kControlLoopTimeAvg, CONTROL_LOOP_TIME_AVG, 102, kUint32) \
  X(kVbus, VBUS, 112, kFloat32)                               \
  X(kTempPcb, TEMP_PCB, 113, kFloat32)                        \
  X(kTempMotor, TEMP_MOTOR, 114, kFloat32)                    \
  X(kDebugSignalBool, DEBUG_SIGNAL_BOOL, 144, kUint32)        \
  X(kDebugSignal01, DEBUG_SIGNAL01, 145, kFloat32)            \
  X(kDebugSignal02, DEBUG_SIGNAL02, 146, kFloat32)            \
  X(kDebugSignal03, DEBUG_SIGNAL03, 147, kFloat32)            \
  X(kDebugSignal04, DEBUG_SIGNAL04, 148, kFloat32)            \
  X(kDebugSignal05, DEBUG_SIGNAL05, 149, kFloat32)            \
  X(kDebugSignal06, DEBUG_SIGNAL06, 150, kFloat32)            \
  X(kDebugSignal07, DEBUG_SIGNAL07, 151, kFloat32)            \
  X(kDebugSignal08, DEBUG_SIGNAL08, 152, kFloat32)            \
  X(kDebugSignal09, DEBUG_SIGNAL09, 153, kFloat32)            \
  X(kDebugSignal10, DEBUG_SIGNAL10, 154, kFloat32)

// Reply codes that are not feedback items: each ends a reply's record run.
#define VLX_OTHER_MESSAGES(X) \
  X(kBeacon, BEACON, 128)     \
  X(kErrors, ERRORS, 130)     \
  X(kParameters, PARAMETERS, 131)

// Model names by the model code a beacon reports; code 0 names no model.
#define VLX_MODELS(X)              \
  X(kUnknown, "", 0)               \
  X(kTarnL, "TARN_L", 1)           \
  X(kTarnXl, "TARN_XL", 2)         \
  X(kBrae4, "BRAE_4", 3)           \
  X(kBrae5, "BRAE_5", 4)           \
  X(kCanAdapter, "CAN_ADAPTER", 5) \
  X(kBrae2, "BRAE_2", 6)           \
  X(kBrae3, "BRAE_3", 7)           \
  X(kBrae1, "BRAE_1", 8)           \
  X(kTarnS, "TARN_S", 9)           \
  X(kTarnM, "TARN_M", 10)

// ---- expansions -----------------------------------------------------------------

// One entry of a vocabulary: the member name, its code and, for items and
// parameters, the kind of its value (kNone elsewhere).
struct Term {
  const char* name;
  int code;
  ValueKind kind;
};

#define VLX_CONSTANT_(constant, NAME, code) constexpr uint8_t constant = code;
#define VLX_TYPED_CONSTANT_(constant, NAME, code, kind) constexpr uint8_t constant = code;
#define VLX_WIDE_CONSTANT_(constant, NAME, code) constexpr uint16_t constant = code;
#define VLX_TERM_(constant, NAME, code) Term{#NAME, code, ValueKind::kNone},
#define VLX_TYPED_TERM_(constant, NAME, code, kind) Term{#NAME, code, ValueKind::kind},
#define VLX_MODEL_TERM_(constant, name, code) Term{name, code, ValueKind::kNone},

namespace mode {
VLX_MODES(VLX_CONSTANT_)
}
namespace rate {
VLX_RATES(VLX_WIDE_CONSTANT_)
}
namespace torque_performance {
VLX_TORQUE_PERFORMANCE(VLX_CONSTANT_)
}
namespace speed_performance {
VLX_SPEED_PERFORMANCE(VLX_CONSTANT_)
}
namespace action {
VLX_ACTIONS(VLX_CONSTANT_)
}
namespace parameter {
VLX_PARAMETERS(VLX_TYPED_CONSTANT_)
}
namespace item {
VLX_FEEDBACK_ITEMS(VLX_TYPED_CONSTANT_)
}
namespace message {
VLX_OTHER_MESSAGES(VLX_CONSTANT_)
}
namespace model {
VLX_MODELS(VLX_CONSTANT_)
}

constexpr Term kModes[] = {VLX_MODES(VLX_TERM_)};
constexpr Term kRates[] = {VLX_RATES(VLX_TERM_)};
constexpr Term kTorquePerformances[] = {VLX_TORQUE_PERFORMANCE(VLX_TERM_)};
constexpr Term kSpeedPerformances[] = {VLX_SPEED_PERFORMANCE(VLX_TERM_)};
constexpr Term kActions[] = {VLX_ACTIONS(VLX_TERM_)};
constexpr Term kParameters[] = {VLX_PARAMETERS(VLX_TYPED_TERM_)};
constexpr Term kFeedbackItems[] = {VLX_FEEDBACK_ITEMS(VLX_TYPED_TERM_)};
constexpr Term kOtherMessages[] = {VLX_OTHER_MESSAGES(VLX_TERM_)};
constexpr Term kModels[] = {VLX_MODELS(VLX_MODEL_TERM_)};

// The model name the CAN adapter reports. A device whose model name contains
// it, in any letter case, is the adapter itself rather than an actuator.
constexpr const char* kCanAdapterModel = kModels[model::kCanAdapter].name;
static_assert(kModels[model::kCanAdapter].code == model::kCanAdapter, "models are listed by their code");

#undef VLX_CONSTANT_
#undef VLX_TYPED_CONSTANT_
#undef VLX_WIDE_CONSTANT_
#undef VLX_TERM_
#undef VLX_TYPED_TERM_
#undef VLX_MODEL_TERM_

// ---- lookup by code -----------------------------------------------------------

// Code to value kind, kNone for codes that name nothing of the vocabulary.
using CodeTable = std::array<ValueKind, 256>;

template <size_t N>
constexpr CodeTable code_table(const Term (&terms)[N]) {
  CodeTable table{};
  for (auto& kind : table) kind = ValueKind::kNone;
  for (const Term& term : terms) table[static_cast<size_t>(term.code)] = term.kind;
  return table;
}

constexpr CodeTable item_table() { return code_table(kFeedbackItems); }
constexpr CodeTable parameter_table() { return code_table(kParameters); }

}  // namespace vlx
