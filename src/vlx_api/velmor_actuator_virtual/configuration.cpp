// Virtual actuator: parameters and configuration.
//
// Every VLX_Parameters member is served in one of three ways: a float field of
// the twin named by its dotted path in `_PARAMETER_PATHS`, a rule on the
// actuator's own state (mode, setpoint, presets, address, feed-forward gain,
// filter cut-offs, CAN high speed), or the local store
// `_tracked_numeric_values` for what the twin does not model. Commands that
// only mean something on hardware store their argument or log one line.
// Nothing here waits, steps the model or touches a bus.
//
// Values of the local store are handed out as float() gives them, never
// through a C++ double: a float stored is handed out as that very object, so
// a caller gets back exactly what it wrote.
#include <cmath>
#include <optional>
#include <utility>

#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

namespace {

using pyglue::arg;
using pyglue::params;
using pyglue::with_context;
namespace conv = pyglue::conv;

// ---------------------------------------------------------------------------
// Tables

// Parameters held by a float field of the twin, in the class table's order.
constexpr std::pair<const char*, const char*> kParameterPaths[] = {
    {"K_DAMPING", "imp.K_damp"},
    {"K_STIFFNESS", "imp.K_stiff"},
    {"TORQUE_FF", "imp.T_FF"},
    {"LIM_TORQUE", "lim.lim_T"},
    {"LIM_POSITION_MAX", "lim.lim_pos_max"},
    {"LIM_POSITION_MIN", "lim.lim_pos_min"},
    {"LIM_SPEED_MAX", "lim.lim_spd_max"},
    {"LIM_SPEED_MIN", "lim.lim_spd_min"},
    {"PROFILE_POSITION_MAX", "lim.prof_pos_max"},
    {"PROFILE_POSITION_MIN", "lim.prof_pos_min"},
    {"PROFILE_SPEED_MAX", "lim.prof_spd_max"},
    {"PROFILE_SPEED_MIN", "lim.prof_spd_min"},
    {"KP_SPEED", "pid.spd_Kp"},
    {"KI_SPEED", "pid.spd_Ki"},
    {"KP_POSITION", "pid.pos_Kp"},
};

// Parameters served by a rule on the actuator's own state.
enum class Rule {
  feedforward_gain,
  speed_cutoff,
  current_cutoff,
  mode,
  setpoint,
  torque_performance,
  speed_performance,
  address,
  can_high_speed,
};

struct RuleFor {
  const char* member;
  Rule rule;
};

// A parameter is compared with these members by equality, in this order, and
// the first match applies. Reads and writes compare in their own orders
// (setpoint and mode swap places), which only an object equal to several
// members can tell apart.
constexpr RuleFor kReadRules[] = {
    {"FF_GAIN", Rule::feedforward_gain},
    {"SPEED_CUTOFF", Rule::speed_cutoff},
    {"CURRENT_CUTOFF", Rule::current_cutoff},
    {"MODE", Rule::mode},
    {"SETPOINT", Rule::setpoint},
    {"TORQUE_PERFORMANCE", Rule::torque_performance},
    {"SPEED_PERFORMANCE", Rule::speed_performance},
    {"VLX_ADDRESS", Rule::address},
};

// CAN high speed has a write rule only: its read is the local store entry
// that set_can_high_speed keeps.
constexpr RuleFor kWriteRules[] = {
    {"FF_GAIN", Rule::feedforward_gain},
    {"SPEED_CUTOFF", Rule::speed_cutoff},
    {"CURRENT_CUTOFF", Rule::current_cutoff},
    {"SETPOINT", Rule::setpoint},
    {"MODE", Rule::mode},
    {"TORQUE_PERFORMANCE", Rule::torque_performance},
    {"SPEED_PERFORMANCE", Rule::speed_performance},
    {"VLX_ADDRESS", Rule::address},
    {"CAN_HIGH_SPEED", Rule::can_high_speed},
};

constexpr const char* kSpeedCutoffKey = "speed_cutoff";
constexpr const char* kCurrentCutoffKey = "current_cutoff";

// ---------------------------------------------------------------------------
// Helpers

py::object nan_of(const Module& module) { return pyglue::global(module.globals, "nan"); }

// int(value): drops the fraction toward zero; NaN raises ValueError and an
// infinity OverflowError, before anything changes.
py::int_ truncated(const py::float_& value) { return py::int_(value); }

py::object parameter_member(py::handle self, const char* name) { return self.attr("VLX_Parameters").attr(name); }

bool equals(py::handle parameter, py::handle member) {
  int result = PyObject_RichCompareBool(parameter.ptr(), member.ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

template <size_t N>
std::optional<Rule> rule_of(py::handle self, py::handle parameter, const RuleFor (&rules)[N]) {
  py::object members = self.attr("VLX_Parameters");
  for (const RuleFor& entry : rules)
    if (equals(parameter, members.attr(entry.member))) return entry.rule;
  return std::nullopt;
}

// The twin path of a parameter, or a null object when the twin does not hold it.
py::object twin_path(py::handle self, py::handle parameter) {
  py::object paths = self.attr("_PARAMETER_PATHS");
  if (!paths.contains(parameter)) return py::object();
  return paths[parameter];
}

py::object tracked_values(py::handle self) { return self.attr("_tracked_numeric_values"); }

// ---------------------------------------------------------------------------
// One parameter

py::object read_rule(const Module& module, py::handle self, Rule rule) {
  switch (rule) {
    case Rule::feedforward_gain:
      return self.attr("_get_feedforward_gain")();
    case Rule::speed_cutoff:
      return self.attr("_get_filter_cutoff")(kSpeedCutoffKey);
    case Rule::current_cutoff:
      return self.attr("_get_filter_cutoff")(kCurrentCutoffKey);
    case Rule::mode:
      return pyglue::float_of(self.attr("_mode").attr("value"));
    case Rule::setpoint:
      return pyglue::float_of(self.attr("_setpoint"));
    case Rule::torque_performance:
      return pyglue::float_of(self.attr("_torque_performance").attr("value"));
    case Rule::speed_performance:
      return pyglue::float_of(self.attr("_speed_performance").attr("value"));
    case Rule::address: {
      py::object address = self.attr("_address");
      return address.is_none() ? nan_of(module) : pyglue::float_of(address);
    }
    case Rule::can_high_speed:
      break;
  }
  // CAN high speed: the local store entry that set_can_high_speed keeps.
  return pyglue::float_of(tracked_values(self)[parameter_member(self, "CAN_HIGH_SPEED")]);
}

py::object get_parameter_value(const Module& module, py::handle self, py::object parameter) {
  if (py::object path = twin_path(self, parameter)) return self.attr("_read_path")(path);
  if (std::optional<Rule> rule = rule_of(self, parameter, kReadRules)) return read_rule(module, self, *rule);
  py::object tracked = tracked_values(self);
  if (tracked.contains(parameter)) return pyglue::float_of(tracked[parameter]);
  return nan_of(module);
}

void write_rule(py::handle self, Rule rule, const py::float_& value) {
  switch (rule) {
    case Rule::feedforward_gain:
      self.attr("_set_feedforward_gain")(value);
      return;
    case Rule::speed_cutoff:
      self.attr("_set_filter_cutoff")(py::arg("speed_cutoff") = value);
      return;
    case Rule::current_cutoff:
      self.attr("_set_filter_cutoff")(py::arg("current_cutoff") = value);
      return;
    case Rule::setpoint:
      pyglue::set(self, "_setpoint", value);
      return;
    case Rule::mode:
      self.attr("change_mode")(self.attr("Mode")(truncated(value)));
      return;
    case Rule::torque_performance:
      pyglue::set(self, "_torque_performance", self.attr("TorquePerformance")(truncated(value)));
      return;
    case Rule::speed_performance:
      pyglue::set(self, "_speed_performance", self.attr("SpeedPerformance")(truncated(value)));
      return;
    case Rule::address:
      self.attr("change_address")(truncated(value));
      return;
    case Rule::can_high_speed:
      // Any value but zero switches it on; NaN too.
      self.attr("set_can_high_speed")(py::bool_(value.cast<double>() != 0.0));
      return;
  }
}

void set_parameter_value(py::handle self, py::object parameter, py::float_ value) {
  if (py::object path = twin_path(self, parameter)) {
    self.attr("_write_path")(path, value);
    return;
  }
  if (std::optional<Rule> rule = rule_of(self, parameter, kWriteRules)) {
    write_rule(self, *rule, value);
    return;
  }
  // Any other key, a member or not, is kept as given.
  tracked_values(self)[parameter] = value;
}

// ---------------------------------------------------------------------------
// Parameter surface

void set_parameters(py::handle self, py::dict parameters) {
  // Python's own dict iteration: a write that changed the dict's size would
  // raise RuntimeError instead of walking a dict that moved underneath.
  for (py::handle item : parameters.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    self.attr("_set_parameter_value")(entry[0], entry[1]);
  }
}

py::dict get_parameters(py::handle self, py::list parameters, double /*timeout: nothing waits here*/) {
  py::dict values;
  // Python's own list iteration, which follows a list changed on the way.
  for (py::handle parameter : py::object(parameters)) values[parameter] = self.attr("_get_parameter_value")(parameter);
  return values;
}

py::object get_parameters_all(py::handle self) {
  py::list members(self.attr("VLX_Parameters"));
  return self.attr("get_parameters")(members);
}

void set_can_high_speed(py::handle self, bool enabled) {
  pyglue::set(self, "_can_high_speed", py::bool_(enabled));
  tracked_values(self)[parameter_member(self, "CAN_HIGH_SPEED")] = py::float_(enabled ? 1.0 : 0.0);
}

void set_torque_performance(py::handle self, py::object performance) {
  pyglue::set(self, "_torque_performance", performance);
}

void set_speed_performance(py::handle self, py::object performance) {
  pyglue::set(self, "_speed_performance", performance);
}

void save_config(py::handle self) {
  pyglue::log(self.attr("logger"), "info", "Virtual actuators do not persist configuration.");
}

void blink(py::handle self, double /*timeout: nothing waits here*/) {
  pyglue::log(self.attr("logger"), "info", "Blink is a no-op for the virtual actuator.");
}

// ---------------------------------------------------------------------------
// Filter cut-offs: the local store always keeps the last value written; a
// twin that has the filter field answers reads with its own value.

void set_filter_cutoff(py::handle self, py::object speed_cutoff, py::object current_cutoff) {
  py::object tracked = tracked_values(self);
  if (!speed_cutoff.is_none()) tracked[parameter_member(self, "SPEED_CUTOFF")] = speed_cutoff;
  if (!current_cutoff.is_none()) tracked[parameter_member(self, "CURRENT_CUTOFF")] = current_cutoff;
  py::object wrapper = self.attr("actuator");
  if (wrapper.is_none()) return;
  if (py::object setter = pyglue::opt_attr(wrapper, "set_filter_cutoffs"))
    setter(py::arg("speed_cutoff") = speed_cutoff, py::arg("current_cutoff") = current_cutoff);
}

py::object get_filter_cutoff(const Module& module, py::handle self, py::str key) {
  py::object wrapper = self.attr("actuator");
  if (!wrapper.is_none()) {
    if (py::object getter = pyglue::opt_attr(wrapper, "get_filter_cutoffs")) {
      py::object cutoffs = getter();
      py::object value = cutoffs.contains(key) ? py::object(cutoffs[key]) : nan_of(module);
      if (!pyglue::as_flag(self.attr("_is_nan")(value))) return pyglue::float_of(value);
    }
  }
  const char* member = equals(key, py::str(kSpeedCutoffKey)) ? "SPEED_CUTOFF" : "CURRENT_CUTOFF";
  return pyglue::float_of(tracked_values(self)[parameter_member(self, member)]);
}

py::dict parameter_paths(py::handle parameters_enum) {
  py::dict paths;
  for (const auto& [member, path] : kParameterPaths) paths[parameters_enum.attr(member)] = py::str(path);
  return paths;
}

}  // namespace

void define_configuration(pyglue::ClassBuilder& c, const ModulePtr& module) {
  c.attr("_PARAMETER_PATHS", parameter_paths(c.cls().attr("VLX_Parameters")));

  c.method("set_parameters", params(arg<conv::Dict>("parameters", "dict[VLX_Parameters, float]")), "None",
           "Write virtual actuator parameters.", &set_parameters);
  c.method(
      "get_parameters",
      params(arg<conv::List>("parameters", "list[VLX_Parameters]"), arg<conv::Float>("timeout", "float").defaults(1.0)),
      "dict[VLX_Parameters, float]", "Read virtual actuator parameters.", &get_parameters);
  c.method("get_parameters_all", params(), "dict[VLX_Parameters, float]", "Read all known virtual actuator parameters.",
           &get_parameters_all);
  c.method("set_can_high_speed", params(arg<conv::Flag>("enabled", "bool")), "None",
           "Store CAN high-speed state for real API compatibility.", &set_can_high_speed);
  c.method("set_torque_performance", params(arg("performance", "TorquePerformance")), "None",
           "Set the virtual torque-control performance preset.", &set_torque_performance);
  c.method("set_speed_performance", params(arg("performance", "SpeedPerformance")), "None",
           "Set the virtual speed-control performance preset.", &set_speed_performance);
  c.method("save_config", params(), "None", "Log that virtual actuators do not persist configuration.", &save_config);
  c.method("blink", params(arg<conv::Float>("timeout", "float").defaults(1.0)), "None",
           "Log that physical LED blinking is unavailable for virtual actuators.", &blink);

  c.method("_set_parameter_value", params(arg("parameter", "VLX_Parameters"), arg<conv::FloatObject>("value", "float")),
           "None", nullptr, &set_parameter_value);
  c.method("_get_parameter_value", params(arg("parameter", "VLX_Parameters")), "float", nullptr,
           with_context(module, &get_parameter_value));
  c.method("_set_filter_cutoff",
           params(arg<conv::OptFloatObject>("speed_cutoff", "float | None").defaults(py::none()),
                  arg<conv::OptFloatObject>("current_cutoff", "float | None").defaults(py::none())),
           "None", nullptr, &set_filter_cutoff);
  c.method("_get_filter_cutoff", params(arg<conv::Str>("key", "str")), "float", nullptr,
           with_context(module, &get_filter_cutoff));
}

}  // namespace vlx_virtual
