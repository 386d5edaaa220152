// What the stepping methods (stepping.cpp) and the native tick loop
// (tick_loop.cpp) share: the module's globals, interned names and the
// library's own members, so the loop can tell when a tick is still exactly
// what the methods would do.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "velmor_actuator_virtual/items.h"
#include "velmor_actuator_virtual/telemetry.h"
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

struct StepNames {
  // instance state
  py::object actuator = pyglue::interned("actuator");
  py::object setpoint = pyglue::interned("_setpoint");
  py::object load_value = pyglue::interned("_load_value");
  py::object telemetry_log = pyglue::interned("telemetry_log");
  py::object count = pyglue::interned("_simulation_step_count");
  py::object latest = pyglue::interned("_latest_feedback");
  py::object feedback = pyglue::interned("_feedback");
  py::object callback = pyglue::interned("_feedback_callback");
  py::object error_callback = pyglue::interned("_error_callback");
  py::object address = pyglue::interned("_address");
  py::object items = pyglue::interned("_feedback_items");
  py::object divider = pyglue::interned("_feedback_rate_divider");
  py::object connected = pyglue::interned("_connected");
  py::object initialized = pyglue::interned("_initialized");  // the wrapper's
  // methods reached through the instance
  py::object step = pyglue::interned("step");
  py::object append = pyglue::interned("_append");
  py::object build_snapshot = pyglue::interned("_build_feedback_snapshot");
  py::object should_emit = pyglue::interned("_should_emit_feedback");
  py::object emit_callback = pyglue::interned("_emit_callback");
  py::object get_item_value = pyglue::interned("_get_item_value");
  py::object require_actuator = pyglue::interned("_require_actuator");
  py::object ensure_initialized = pyglue::interned("_ensure_initialized");
  py::object read_path = pyglue::interned("_read_path");
  py::object bool_to_float = pyglue::interned("_bool_to_float");
  py::object safe_divisor = pyglue::interned("_safe_divisor");
  py::object has_errors = pyglue::interned("has_errors");
  py::object get_debug_flags = pyglue::interned("get_debug_flags");
  py::object get_sim_time_step_s = pyglue::interned("get_sim_time_step_s");
  py::object get_sim_rate_hz = pyglue::interned("get_sim_rate_hz");
  // class attributes, log fields, module globals
  py::object vlx_items = pyglue::interned("VLX_Items");
  py::object rates = pyglue::interned("Rates");
  py::object name = pyglue::interned("name");
  py::object value = pyglue::interned("value");
  py::object values = pyglue::interned("values");
  py::object time = pyglue::interned(kTimeColumn);
  py::object nan = pyglue::interned("nan");
  py::object round = pyglue::interned("round");
};

struct TickLoopCache;  // tick_loop.cpp

struct StepContext {
  py::dict globals;
  StepNames names;
  std::array<py::object, kItemRowCount> item_members;  // VLX_Items member names of the table
  std::array<py::object, kItemRowCount> item_paths;    // "view.field" of the rows that read
  py::object bus_power_path, bus_current_path;
  // The log class and its `_append` as this module made them.
  py::object log_class, log_append;
  // The class's members as this module made them, taken once the class is
  // complete: a tick may skip calling one only while the instance still
  // resolves the name to it.
  std::unordered_map<std::string, py::object> originals;
  std::shared_ptr<TickLoopCache> cache;  // made by the first native run
  pyglue::SwitchPoint switch_point;      // where other threads run between ticks

  explicit StepContext(py::dict module_globals);
};

using StepContextPtr = std::shared_ptr<StepContext>;

// The native loop's per-module state (tick_loop.cpp).
std::shared_ptr<TickLoopCache> make_tick_loop_cache();

// dict(source): a new plain dict with the same items.
py::object dict_copy(py::handle source);

// Runs up to `remaining` ticks natively and returns how many it ran; 0 when
// the next tick must take the plain path. The instance is left exactly as
// the plain ticks would leave it, also when an exception passes out.
long long run_native_ticks(const StepContext& ctx, py::handle self, long long remaining);

// The members whose original the native loop checks, in tick_loop.cpp.
extern const char* const kTickMembers[];
extern const size_t kTickMemberCount;

}  // namespace vlx_virtual
