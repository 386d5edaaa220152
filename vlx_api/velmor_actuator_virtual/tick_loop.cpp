// The native tick loop of VelmorActuatorVirtual.step.
#include "velmor_actuator_virtual/stepping.h"

namespace vlx_virtual {

struct TickLoopCache {};

const char* const kTickMembers[] = {"_get_item_value", "_build_feedback_snapshot", "_should_emit_feedback",
                                    "_emit_callback",  "_read_path",               "_bool_to_float",
                                    "_safe_divisor",   "has_errors",               "get_debug_flags",
                                    "_require_actuator"};
const size_t kTickMemberCount = sizeof(kTickMembers) / sizeof(kTickMembers[0]);

std::shared_ptr<TickLoopCache> make_tick_loop_cache() { return std::make_shared<TickLoopCache>(); }

long long run_native_ticks(const StepContext&, py::handle, long long) { return 0; }

}  // namespace vlx_virtual
