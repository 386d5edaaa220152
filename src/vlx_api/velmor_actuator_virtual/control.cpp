// Virtual actuator: control mode, setpoints, load, and the controller gains
// and feed-forward references that go straight into the model's structures.
//
// The setpoint and the load are only stored; the stepping hands them to the
// model at every tick. An optional gain left out is NaN and keeps the
// model's value; a pair of gains is read from the model and written back
// whole with the given member replaced. Every NaN test, mode change and
// wrapper lookup goes through the instance (`_is_nan`, `change_mode`,
// `_require_actuator`), so a subclass that overrides one changes every
// caller here.
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

namespace {

using pyglue::call_method;
using pyglue::opt_attr;

constexpr const char* kSharedCurrentGains =
    "Virtual actuator exposes shared current gains; q-axis gains cannot differ from d-axis gains.";

// A value the caller gave: not NaN by the instance's own test.
bool given(py::handle self, py::handle value) { return !pyglue::as_flag(call_method(self, "_is_nan", value)); }

py::object mode_named(py::handle self, const char* name) { return self.attr("Mode").attr(name); }

// The pair update: read the current pair only when one member is given,
// then write both, the missing member taken from the model.
void update_gain_pair(py::handle self, const char* getter, const char* setter, const py::float_& kp,
                      const py::float_& ki) {
  const bool kp_given = given(self, kp);
  const bool ki_given = given(self, ki);
  if (!kp_given && !ki_given) return;
  py::object wrapper = required_actuator(self);
  py::object current = call_method(wrapper, getter);
  py::object current_kp = current[py::int_(0)];
  py::object current_ki = current[py::int_(1)];
  call_method(wrapper, setter, kp_given ? py::object(kp) : current_kp, ki_given ? py::object(ki) : current_ki);
}

// ---- mode, setpoint and load -------------------------------------------------

void change_mode(py::handle self, py::object mode) {
  // As on the hardware actuator: only a member of the instance's `Mode` is
  // stored (start, step and the parameter store read its `value`).
  pyglue::require_instance(mode, self.attr("Mode"), "mode", "Mode");
  pyglue::set(self, "_mode", mode);
  pyglue::set(self, "_current_mode", mode);
  // An uninitialised model takes `_mode` as its control type when it is initialised.
  py::object wrapper = self.attr("actuator");
  if (!wrapper.is_none() && wrapper_initialized(wrapper)) call_method(wrapper, "set_control_type", mode.attr("value"));
}

py::object get_mode(py::handle self) { return self.attr("_mode"); }

void change_mode_if_needed(py::handle self, py::object mode) {
  py::object current = self.attr("_mode");
  if (current.not_equal(mode)) call_method(self, "change_mode", mode);
}

void change_setpoint(py::handle self, py::float_ setpoint) { pyglue::set(self, "_setpoint", setpoint); }

void change_load(py::handle self, py::float_ load) { pyglue::set(self, "_load_value", load); }

// ---- mode-specific setpoints -----------------------------------------------------
// Each switches the mode, stores the setpoint, then applies its options in
// order; the first failure stops the call without undoing what was done.

void change_torque_setpoint(py::handle self, py::float_ setpoint, py::float_ id_Kp, py::float_ id_Ki, py::float_ iq_Kp,
                            py::float_ iq_Ki) {
  call_method(self, "_change_mode_if_needed", mode_named(self, "TORQUE"));
  pyglue::set(self, "_setpoint", setpoint);
  update_gain_pair(self, "get_current_gains", "set_current_gains", id_Kp, id_Ki);
  // The model has one current-loop pair for both axes: q-axis gains are
  // never written, only reported when they disagree with the d-axis ones.
  auto disagrees = [&](const py::float_& q_axis, const py::float_& d_axis) {
    return given(self, q_axis) && given(self, d_axis) && q_axis.not_equal(d_axis);
  };
  if (disagrees(iq_Kp, id_Kp) || disagrees(iq_Ki, id_Ki))
    pyglue::log(self.attr("logger"), "warning", kSharedCurrentGains);
}

void apply_speed_setpoint_options(py::handle self, py::float_ FF_gain, py::float_ spd_Ki, py::float_ spd_Kp,
                                  py::float_ ref_ff_torque) {
  if (given(self, FF_gain)) call_method(self, "_set_feedforward_gain", FF_gain);
  update_gain_pair(self, "get_speed_gains", "set_speed_gains", spd_Kp, spd_Ki);
  if (given(self, ref_ff_torque)) call_method(required_actuator(self), "set_torque_feedforward", ref_ff_torque);
}

void apply_speed_options_of(py::handle self, const py::float_& FF_gain, const py::float_& spd_Ki,
                            const py::float_& spd_Kp, const py::float_& ref_ff_torque) {
  self.attr("_apply_speed_setpoint_options")(py::arg("FF_gain") = FF_gain, py::arg("spd_Ki") = spd_Ki,
                                             py::arg("spd_Kp") = spd_Kp, py::arg("ref_ff_torque") = ref_ff_torque);
}

void change_speed_setpoint(py::handle self, py::float_ setpoint, py::float_ FF_gain, py::float_ spd_Ki,
                           py::float_ spd_Kp, py::float_ ref_ff_torque) {
  call_method(self, "_change_mode_if_needed", mode_named(self, "SPEED"));
  pyglue::set(self, "_setpoint", setpoint);
  apply_speed_options_of(self, FF_gain, spd_Ki, spd_Kp, ref_ff_torque);
}

void change_position_setpoint(py::handle self, py::float_ setpoint, py::float_ FF_gain, py::float_ spd_Ki,
                              py::float_ spd_Kp, py::float_ pos_Kp, py::float_ ref_ff_torque) {
  call_method(self, "_change_mode_if_needed", mode_named(self, "POSITION"));
  pyglue::set(self, "_setpoint", setpoint);
  apply_speed_options_of(self, FF_gain, spd_Ki, spd_Kp, ref_ff_torque);
  if (given(self, pos_Kp)) call_method(required_actuator(self), "set_position_kp", pos_Kp);
}

void change_impedance_setpoint(py::handle self, py::float_ setpoint, py::float_ FF_gain, py::float_ K_stiff,
                               py::float_ K_damp, py::float_ J_imp, py::float_ ref_ff_torque,
                               py::float_ ref_impedance_spd, py::float_ ref_impedance_acel) {
  call_method(self, "_change_mode_if_needed", mode_named(self, "IMPEDANCE"));
  pyglue::set(self, "_setpoint", setpoint);
  if (given(self, FF_gain)) call_method(self, "_set_feedforward_gain", FF_gain);

  const bool stiffness_given = given(self, K_stiff);
  const bool damping_given = given(self, K_damp);
  if (stiffness_given || damping_given) {
    py::object wrapper = required_actuator(self);
    py::object current = call_method(wrapper, "get_impedance_gains");
    py::object stiffness = stiffness_given ? py::object(K_stiff) : py::object(current["k_stiff"]);
    py::object damping = damping_given ? py::object(K_damp) : py::object(current["k_damp"]);
    // The feed-forward torque is written back as it was.
    call_method(wrapper, "set_impedance_gains", stiffness, damping, py::object(current["t_ff"]));
  }

  if (given(self, J_imp)) {
    // A wrapper without an inertia setter (a model without inertia) drops it.
    if (py::object setter = opt_attr(required_actuator(self), "set_impedance_inertia")) pyglue::call(setter, J_imp);
  }

  // Also the impedance feed-forward torque: wins over the value written back above.
  if (given(self, ref_ff_torque)) call_method(required_actuator(self), "set_torque_feedforward", ref_ff_torque);

  const bool speed_given = given(self, ref_impedance_spd);
  const bool acceleration_given = given(self, ref_impedance_acel);
  if (speed_given || acceleration_given) {
    // None keeps that reference's previous value in the model.
    if (py::object setter = opt_attr(required_actuator(self), "set_impedance_references"))
      pyglue::call(setter, speed_given ? py::object(ref_impedance_spd) : py::object(py::none()),
                   acceleration_given ? py::object(ref_impedance_acel) : py::object(py::none()));
  }
}

// ---- feed-forward gain ---------------------------------------------------------
// Kept in the local store as well, so it reads back without a model.

void set_feedforward_gain(py::handle self, py::float_ value) {
  self.attr("_tracked_numeric_values")[self.attr("VLX_Parameters").attr("FF_GAIN")] = value;
  py::object wrapper = self.attr("actuator");
  if (wrapper.is_none()) return;
  if (py::object setter = opt_attr(wrapper, "set_feedforward_gain")) pyglue::call(setter, value);
}

py::object get_feedforward_gain(py::handle self) {
  py::object wrapper = self.attr("actuator");
  if (!wrapper.is_none()) {
    if (py::object getter = opt_attr(wrapper, "get_feedforward_gain")) return pyglue::float_of(pyglue::call(getter));
  }
  py::object tracked = self.attr("_tracked_numeric_values")[self.attr("VLX_Parameters").attr("FF_GAIN")];
  return pyglue::float_of(tracked);
}

}  // namespace

void define_control(pyglue::ClassBuilder& c, const ModulePtr& module) {
  using namespace pyglue;
  using pyglue::arg;

  // Left-out gains default to the module's NaN, fixed when the class is made.
  const py::object nan = global(module->globals, "nan");
  auto optional = [&nan](const char* name) { return arg<conv::FloatObject>(name, "float").defaults(nan, "nan"); };
  auto required = [](const char* name) { return arg<conv::FloatObject>(name, "float"); };

  c.method("change_mode", params(arg("mode", "Mode")), "None", "Change the virtual actuator control mode.",
           &change_mode);
  c.method("get_mode", params(), "Mode", "Return the current virtual actuator control mode.", &get_mode);
  c.method("change_setpoint", params(required("setpoint")), "None", "Change the setpoint for the current control mode.",
           &change_setpoint);
  c.method("change_torque_setpoint",
           params(required("setpoint"), optional("id_Kp"), optional("id_Ki"), optional("iq_Kp"), optional("iq_Ki")),
           "None", "Switch to torque mode and apply a torque setpoint.", &change_torque_setpoint);
  c.method("change_speed_setpoint",
           params(required("setpoint"), optional("FF_gain"), optional("spd_Ki"), optional("spd_Kp"),
                  optional("ref_ff_torque")),
           "None", "Switch to speed mode and apply a speed setpoint.", &change_speed_setpoint);
  c.method("change_position_setpoint",
           params(required("setpoint"), optional("FF_gain"), optional("spd_Ki"), optional("spd_Kp"), optional("pos_Kp"),
                  optional("ref_ff_torque")),
           "None", "Switch to position mode and apply a position setpoint.", &change_position_setpoint);
  c.method("change_impedance_setpoint",
           params(required("setpoint"), optional("FF_gain"), optional("K_stiff"), optional("K_damp"), optional("J_imp"),
                  optional("ref_ff_torque"), optional("ref_impedance_spd"), optional("ref_impedance_acel")),
           "None", "Switch to impedance mode and apply an impedance setpoint.", &change_impedance_setpoint);
  c.method("change_load", params(required("load")), "None",
           "Change the load torque applied to future simulation steps.", &change_load);

  c.method("_change_mode_if_needed", params(arg("mode", "Mode")), "None", nullptr, &change_mode_if_needed);
  c.method("_apply_speed_setpoint_options",
           params(optional("FF_gain"), optional("spd_Ki"), optional("spd_Kp"), optional("ref_ff_torque")), "None",
           nullptr, &apply_speed_setpoint_options);
  c.method("_set_feedforward_gain", params(required("value")), "None", nullptr, &set_feedforward_gain);
  c.method("_get_feedforward_gain", params(), "float", nullptr, &get_feedforward_gain);
}

}  // namespace vlx_virtual
