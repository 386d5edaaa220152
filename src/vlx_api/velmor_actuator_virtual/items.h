// The feedback items a virtual actuator answers from its twin, written once:
// `_get_item_value` and the native tick loop both read this table.
#pragma once

#include <cstddef>

namespace vlx_virtual {

enum class ItemKind {
  kRead,          // the float of a twin field
  kFlag,          // 1.0 when a twin field is set (non-zero, NaN included), else 0.0
  kZero,          // the integer 0, whatever the model does
  kBoardTemp,     // 25.0, whatever the model does
  kBusVoltage,    // bus power over bus current; NaN without current
  kErrorSummary,  // 1.0 when any debug flag of the twin is set, else 0.0
};

struct ItemRow {
  const char* member;  // VLX_Items member name
  ItemKind kind;
  const char* view;  // structure view and field read (kRead, kFlag)
  const char* field;
};

// In the order the members are compared; the first equal member answers.
// Members not listed (DEBUG_SIGNAL01 to DEBUG_SIGNAL10) are NaN by their name.
inline constexpr ItemRow kItemRows[] = {
    {"ENCODER_INT", ItemKind::kRead, "meas", "pos"},
    {"ENCODER_INT_RAW", ItemKind::kRead, "meas", "turn"},
    {"ENCODER_EXT", ItemKind::kRead, "meas", "pos2"},
    {"ENCODER_EXT_RAW", ItemKind::kRead, "meas", "turn2"},
    {"SPEED_FB", ItemKind::kRead, "info", "spd_fb"},
    {"IA", ItemKind::kRead, "motor", "m_ia"},
    {"IB", ItemKind::kRead, "motor", "m_ib"},
    {"IC", ItemKind::kRead, "motor", "m_ic"},
    {"TORQUE_SENS", ItemKind::kRead, "meas", "T"},
    {"TORQUE_SENS_RAW", ItemKind::kRead, "meas", "T"},
    {"POSITION_REF", ItemKind::kRead, "info", "pos_ref"},
    {"POSITION_FB", ItemKind::kRead, "info", "pos_fb"},
    {"POSITION_FB_INTERNAL", ItemKind::kRead, "meas", "pos"},
    {"SPEED_REF", ItemKind::kRead, "info", "spd_ref"},
    {"ID_REF", ItemKind::kRead, "info", "id_ref"},
    {"ID_FB", ItemKind::kRead, "info", "id_fb"},
    {"IQ_REF", ItemKind::kRead, "info", "iq_ref"},
    {"IQ_FB", ItemKind::kRead, "info", "iq_fb"},
    {"VD_REF", ItemKind::kRead, "info", "vd_ref"},
    {"VQ_REF", ItemKind::kRead, "info", "vq_ref"},
    {"TORQUE_REF", ItemKind::kRead, "info", "T_ref"},
    {"TORQUE_FB", ItemKind::kRead, "info", "T_fb"},
    {"REFERENCE_A_VOLTAGE", ItemKind::kRead, "motor", "m_va"},
    {"REFERENCE_B_VOLTAGE", ItemKind::kRead, "motor", "m_vb"},
    {"REFERENCE_C_VOLTAGE", ItemKind::kRead, "motor", "m_vc"},
    {"BUS_POWER", ItemKind::kRead, "motor", "m_pwr_dc"},
    {"BUS_CURRENT", ItemKind::kRead, "motor", "m_i_dc"},
    {"THREE_PHASE_POWER", ItemKind::kRead, "motor", "m_pwr_elec"},
    {"MECHANICAL_POWER", ItemKind::kRead, "motor", "m_pwr_mec"},
    {"INVERTER_EFFICIENCY", ItemKind::kRead, "motor", "m_eff_elec"},
    {"MOTOR_EFFICIENCY", ItemKind::kRead, "motor", "m_eff_mec"},
    {"ERRORS_ENCODER_INT", ItemKind::kFlag, "debug", "pos_fb_max"},
    {"ERRORS_ENCODER_EXT", ItemKind::kFlag, "debug", "pos_fb_min"},
    {"ERRORS_OVERRUN", ItemKind::kFlag, "debug", "i_max"},
    {"ERROR_BITS", ItemKind::kZero, nullptr, nullptr},
    {"CONTROL_LOOP_TIME_MIN", ItemKind::kZero, nullptr, nullptr},
    {"CONTROL_LOOP_TIME_MAX", ItemKind::kZero, nullptr, nullptr},
    {"CONTROL_LOOP_TIME_AVG", ItemKind::kZero, nullptr, nullptr},
    {"VBUS", ItemKind::kBusVoltage, "motor", nullptr},
    {"TEMP_PCB", ItemKind::kBoardTemp, nullptr, nullptr},
    {"TEMP_MOTOR", ItemKind::kRead, "info", "temp_winding"},
    {"DEBUG_SIGNAL_BOOL", ItemKind::kErrorSummary, nullptr, nullptr},
};

inline constexpr size_t kItemRowCount = sizeof(kItemRows) / sizeof(kItemRows[0]);
static_assert(kItemRowCount == 42, "42 members are answered by the table");

// The two fields of the bus voltage, read in this order.
inline constexpr const char* kBusPowerField = "m_pwr_dc";
inline constexpr const char* kBusCurrentField = "m_i_dc";

// Members answered by name: NaN, the twin is not read.
inline constexpr const char* kDebugSignalPrefix = "DEBUG_SIGNAL";

// The twin's error flags (debug view), in the order get_debug_flags reports
// them: get_debug_flags reads this list, and so does the native tick loop's
// error summary (DEBUG_SIGNAL_BOOL).
inline constexpr const char* kDebugFlags[] = {"T_fb_max",    "T_ref_max",   "i_max",      "pos_fb_max",  "pos_fb_min",
                                              "pos_ref_max", "pos_ref_min", "spd_fb_max", "spd_ref_max", "spd_ref_min"};

inline constexpr double kBoardTemperature = 25.0;

}  // namespace vlx_virtual
