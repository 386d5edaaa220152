// Virtual actuator: the hardware actuator's public surface over a digital
// twin that the caller steps. The members live in velmor_actuator_virtual/,
// one file per concern; this body imports the siblings and puts the class
// together in its documented order.
#include <memory>

#include "pyglue.h"
#include "velmor_actuator_virtual/virtual.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

// Docstring of VelmorActuatorVirtual, handed to the ClassBuilder below. The adjacent string
// literals join into one text, with a summary line, a blank line and one dash line per difference,
// each ending in a newline.
constexpr const char* kClassDoc =
    "Virtual actuator backed by a digital twin, with the public surface of the hardware actuator.\n"
    "\n"
    "Differences from the hardware actuator:\n"
    "- the digital-twin library must be selected before connecting\n"
    "- the simulator must be stepped explicitly\n"
    "- the external load must be provided by software\n";

}  // namespace

// Module initialiser. Every name bound on m before the context is built lives in the module
// dictionary that context holds, so the imports and sibling names must come first.
PYGLUE_MODULE(velmor_actuator_virtual, m) {
  m.doc() = "Virtual actuator API aligned with the real Velmor actuator surface.";
  // The standard-library modules are bound as module attributes, the way top-level import
  // statements in a Python module would bind them.
  m.attr("logging") = py::module_::import("logging");
  m.attr("warnings") = py::module_::import("warnings");
  // dataclass and field are bound under their own names, as from dataclasses import dataclass,
  // field would bind them.
  py::module_ dataclasses = py::module_::import("dataclasses");
  m.attr("dataclass") = dataclasses.attr("dataclass");
  m.attr("field") = dataclasses.attr("field");
  // isnan and nan come from math and Path from pathlib, each bound under its plain name.
  py::module_ math = py::module_::import("math");
  m.attr("isnan") = math.attr("isnan");
  m.attr("nan") = math.attr("nan");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  // Any and Callable from typing complete the names the module dictionary carries.
  py::module_ typing = py::module_::import("typing");
  m.attr("Any") = typing.attr("Any");
  m.attr("Callable") = typing.attr("Callable");
  // Pulls the listed names from the sibling modules into this module. VelmorActuatorBase has to be
  // bound before the ClassBuilder below reads it for the base tuple.
  import_from_siblings(
      m, {
             {"_velmor_actuator_base", {"VelmorActuatorBase"}},
             {"_protocol", {"VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST"}},
             {"_twin_runtime", {"ActuatorWrapper", "get_default_dtwin_time_step_s"}},
             {"_twin_catalog", {"get_actuator_spec", "list_available_dtwin_artifacts", "resolve_dtwin_artifacts"}},
         });

  // One immutable context, shared through a shared_ptr by every concern's definitions. It wraps
  // the live module dictionary, not a copy of its entries.
  auto module = std::make_shared<const vlx_virtual::Module>(vlx_virtual::Module{m.attr("__dict__")});
  // The telemetry log is defined on the module itself, before the class is built.
  vlx_virtual::define_telemetry_log(m, module);

  // The class has VelmorActuatorBase as its single base, taken from the name bound above.
  ClassBuilder c(m, "VelmorActuatorVirtual", py::make_tuple(m.attr("VelmorActuatorBase")), kClassDoc);
  // From here the concern files add their members. finish_in_order then puts the class together in
  // the order of the name list, not in the order of the define_ calls.
  c.defer_members();
  // Each define_ call adds one concern's members, and all of them receive the same module context.
  vlx_virtual::define_actuator_core(c, module);
  vlx_virtual::define_control(c, module);
  vlx_virtual::define_paths(c, module);
  vlx_virtual::define_stepping(c, module);
  vlx_virtual::define_configuration(c, module);
  vlx_virtual::define_state_readers(c, module);
  // Order of the finished class: tables first, then the public methods grouped by concern, then
  // the internal helpers last. The list holds data attributes such as _PARAMETER_PATHS as well as
  // methods.
  c.finish_in_order("VelmorActuatorVirtual", {
                                                 // tables
                                                 "_PARAMETER_PATHS",
                                                 "_TRACKED_NUMERIC_DEFAULTS",
                                                 // construction, identity, model selection
                                                 "__init__",
                                                 "address",
                                                 "model",
                                                 "version",
                                                 "get_model_version",
                                                 "discover_available_actuators",
                                                 "set_actuator",
                                                 "set_actuator_from_paths",
                                                 // connection
                                                 "connect",
                                                 "disconnect",
                                                 "send_ping",
                                                 "change_address",
                                                 "start",
                                                 "stop",
                                                 // modes and setpoints
                                                 "change_mode",
                                                 "get_mode",
                                                 "change_setpoint",
                                                 "change_torque_setpoint",
                                                 "change_speed_setpoint",
                                                 "change_position_setpoint",
                                                 "change_impedance_setpoint",
                                                 "set_home_position",
                                                 // feedback
                                                 "set_feedback_callback",
                                                 "set_error_callback",
                                                 "set_feedback_items",
                                                 "set_feedback_rate",
                                                 "get_items_blocking",
                                                 "get_feedback",
                                                 // parameters and configuration
                                                 "set_parameters",
                                                 "get_parameters",
                                                 "get_parameters_all",
                                                 "set_can_high_speed",
                                                 "set_torque_performance",
                                                 "set_speed_performance",
                                                 "save_config",
                                                 "blink",
                                                 // simulation
                                                 "step",
                                                 "start_steps",
                                                 "change_load",
                                                 "get_sim_time",
                                                 "get_sim_time_step_s",
                                                 "get_sim_rate_hz",
                                                 // state readers
                                                 "get_all_parameters",
                                                 "get_info",
                                                 "get_motor_state",
                                                 "get_measurements",
                                                 "get_debug_flags",
                                                 "has_errors",
                                                 // internal
                                                 "_require_actuator",
                                                 "_ensure_initialized",
                                                 "_change_mode_if_needed",
                                                 "_apply_speed_setpoint_options",
                                                 "_build_feedback_snapshot",
                                                 "_get_item_value",
                                                 "_set_parameter_value",
                                                 "_get_parameter_value",
                                                 "_set_feedforward_gain",
                                                 "_get_feedforward_gain",
                                                 "_set_filter_cutoff",
                                                 "_get_filter_cutoff",
                                                 "_read_path",
                                                 "_write_path",
                                                 "_should_emit_feedback",
                                                 "_emit_callback",
                                                 "_bool_to_float",
                                                 "_safe_divisor",
                                                 "_is_nan",
                                             });
}
