// Optional model inputs: a field that not every model's input structure has,
// and the wrapper attribute caching the value written into it before every
// model step (0.0 after construction). One line per input; construction,
// `_apply_optional_inports`, the native step path and the step interface for
// other modules all follow this table. Plain C++: the step interface's
// header, which other modules include, uses it too.
#pragma once

#include <cstddef>

namespace twin_runtime {

struct OptionalInput {
  const char* field;
  const char* cache;
};

constexpr OptionalInput kOptionalInputs[] = {
    {"ref_ff_torque", "_reference_feedforward_torque"},
    {"ref_impedance_spd", "_impedance_speed_reference"},
    {"ref_impedance_acel", "_impedance_acceleration_reference"},
};

constexpr std::size_t kOptionalInputCount = sizeof kOptionalInputs / sizeof kOptionalInputs[0];

}  // namespace twin_runtime
