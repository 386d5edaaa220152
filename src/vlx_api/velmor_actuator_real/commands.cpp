// Hardware actuator: operating, setpoint, feedback and configuration
// commands, each encoded into one VLX payload (set_parameters may send
// several) and sent through the instance's send path.
#include <string>
#include <utility>
#include <vector>

#include "velmor_actuator_real/real.h"
#include "vlx/commands.hpp"

namespace vlx_real {

using namespace pyglue;

namespace {

// ---- operating commands ----------------------------------------------------------

// A command that is its action code alone.
template <uint8_t Action>
void send_action(const Module& ctx, py::handle self) {
  // The payload is a single byte, the action code, sent without high-speed.
  send(ctx, self, bytes_list({Action}));
}

void change_mode(py::handle self, py::object mode) {
  // Only a Mode member reaches the cache and the wire.
  require_instance(mode, self.attr("Mode"), "mode", "Mode");
  set(self, "_current_mode", mode);
  // The payload is two elements, the action code followed by the Mode member's value. The cache is
  // updated before sending, so the cache changes even if the send raises.
  py::list msg = bytes_list({vlx::action::kChangeMode});
  msg.append(mode.attr("value"));
  self.attr("_send_VLX_common")(msg);
}

// A truthy cached mode is returned without touching the bus.
py::object get_mode(py::handle self) {
  py::object mode = self.attr("_current_mode");
  if (as_flag(mode)) return mode;
  py::list request;
  request.append(self.attr("VLX_Parameters").attr("MODE"));
  // The MODE query waits at most 0.5 s, and `_current_mode` is read again afterwards.
  self.attr("get_parameters")(request, py::arg("timeout") = 0.5);
  mode = self.attr("_current_mode");
  if (as_flag(mode)) return mode;
  // If the cache is still falsy after the query, the method reports Mode.SPEED rather than None.
  return self.attr("Mode").attr("SPEED");
}

// ---- setpoints -------------------------------------------------------------------------

void change_setpoint(const Module& ctx, py::handle self, double setpoint) {
  // The buffer holds one action byte plus one float32. A non-negative result from pack_f32_block
  // triggers refuse_float32_overflow before anything is sent. This command never switches the
  // mode.
  uint8_t bytes[5] = {vlx::action::kChangeSetpoint};
  if (vlx::pack_f32_block(&setpoint, 1, bytes + 1) >= 0) refuse_float32_overflow();
  send(ctx, self, bytes_list(bytes, sizeof bytes), /*high_speed_candidate=*/true);
}

// One setpoint command of the table below: its action code, the mode it
// belongs to and its float operands in payload order, the setpoint first; a
// gain left out is sent as NaN.
struct SetpointCommand {
  const char* name;
  const char* doc;
  uint8_t action;
  uint8_t mode;
  // The first entry is always the required setpoint. A row with more than kMaxFloatOperands
  // operands matches no gain count in declare_setpoint_row and gets no method.
  std::vector<const char*> operands;
};

// Each row becomes one method whose keyword names and order are exactly its operand list.
const SetpointCommand kSetpointCommands[] = {
    {"change_torque_setpoint",
     "Switch to torque mode and send a torque setpoint.\n\n"
     "Args:\n"
     "    setpoint: Torque reference, in Nm.\n"
     "    id_Kp: Optional d-axis current proportional gain.\n"
     "    id_Ki: Optional d-axis current integral gain.\n"
     "    iq_Kp: Optional q-axis current proportional gain.\n"
     "    iq_Ki: Optional q-axis current integral gain.",
     vlx::action::kChangeSetpointTorque,
     vlx::mode::kTorque,
     {"setpoint", "id_Kp", "id_Ki", "iq_Kp", "iq_Ki"}},
    {"change_speed_setpoint",
     "Switch to speed mode and send a speed setpoint.\n\n"
     "Args:\n"
     "    setpoint: Speed reference, in rad/s.\n"
     "    FF_gain: Optional feed-forward gain.\n"
     "    spd_Ki: Optional speed-loop integral gain.\n"
     "    spd_Kp: Optional speed-loop proportional gain.\n"
     "    ref_ff_torque: Optional feed-forward torque reference, in Nm.",
     vlx::action::kChangeSetpointSpeed,
     vlx::mode::kSpeed,
     {"setpoint", "FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque"}},
    {"change_position_setpoint",
     "Switch to position mode and send a position setpoint.\n\n"
     "Args:\n"
     "    setpoint: Position reference, in radians.\n"
     "    FF_gain: Optional feed-forward gain.\n"
     "    spd_Ki: Optional speed-loop integral gain.\n"
     "    spd_Kp: Optional speed-loop proportional gain.\n"
     "    pos_Kp: Optional position-loop proportional gain.\n"
     "    ref_ff_torque: Optional feed-forward torque reference, in Nm.",
     vlx::action::kChangeSetpointPosition,
     vlx::mode::kPosition,
     {"setpoint", "FF_gain", "spd_Ki", "spd_Kp", "pos_Kp", "ref_ff_torque"}},
    {"change_impedance_setpoint",
     "Switch to impedance mode and send an impedance setpoint.\n\n"
     "Args:\n"
     "    setpoint: Position reference, in radians.\n"
     "    FF_gain: Optional feed-forward gain.\n"
     "    K_stiff: Optional impedance stiffness.\n"
     "    K_damp: Optional impedance damping.\n"
     "    J_imp: Optional impedance inertia.\n"
     "    ref_ff_torque: Optional feed-forward torque reference, in Nm.\n"
     "    ref_impedance_spd: Optional impedance speed reference, in rad/s.\n"
     "    ref_impedance_acel: Optional impedance acceleration reference.",
     vlx::action::kChangeSetpointImpedance,
     vlx::mode::kImpedance,
     {"setpoint", "FF_gain", "K_stiff", "K_damp", "J_imp", "ref_ff_torque", "ref_impedance_spd", "ref_impedance_acel"}},
    {"internal_change_speed_setpoint",
     "Send an internal speed-controller setpoint packet.",
     vlx::action::kChangeSetpointSpeedInternal,
     vlx::mode::kSpeed,
     {"setpoint", "spd_b0", "spd_wc", "spd_wo"}},
    {"internal_change_position_setpoint",
     "Send an internal position-controller setpoint packet.",
     vlx::action::kChangeSetpointPositionInternal,
     vlx::mode::kPosition,
     {"setpoint", "pos_Ki", "pos_Kd", "pos_b0", "pos_wc", "pos_wo", "spd_b0", "spd_wc", "spd_wo"}},
};

// A setpoint command as the methods send it: the table row with its mode
// resolved to the Mode member.
struct Setpoint {
  uint8_t action;
  // This is the Mode member taken from the vocabulary when the method is declared; it is compared
  // against `_current_mode` on each call.
  py::object mode;
};

// Packs every operand (struct's overflow error for a value beyond float32),
// then switches mode when the cached one differs, then sends: nothing goes
// out unless the whole command can.
void send_setpoint(const Module& ctx, py::handle self, const Setpoint& command, const double* operands, size_t count) {
  // The buffer is sized for the longest possible command, one action byte plus four bytes per
  // operand.
  uint8_t bytes[1 + 4 * vlx::kMaxFloatOperands];
  bytes[0] = command.action;
  // Packing comes first, so an out-of-range value raises before any mode change or send happens.
  if (vlx::pack_f32_block(operands, count, bytes + 1) >= 0) refuse_float32_overflow();
  py::object current = getattr_fast(self, ctx.names.current_mode);
  // A negative result means the comparison itself raised. A None cache differs from every member,
  // so the first setpoint after a reset always sends change_mode.
  const int differs = PyObject_RichCompareBool(current.ptr(), command.mode.ptr(), Py_NE);
  if (differs < 0) throw py::error_already_set();
  // change_mode also updates the cache, so the next setpoint for the same mode skips the switch.
  if (differs) self.attr("change_mode")(command.mode);
  // The payload length is 1 + 4 × count. For example, the torque row with 5 operands sends 21
  // bytes.
  send(ctx, self, bytes_list(bytes, 1 + 4 * count), /*high_speed_candidate=*/true);
}

// This alias maps every index to double, so the pack expansion `Operand<Gain>...` yields one
// double parameter per gain.
template <size_t>
using Operand = double;

// Declares one row of the table: the setpoint required, then `sizeof...(Gain)`
// gains defaulting to the module's nan, all converted as floats.
template <size_t... Gain>
void declare_setpoint(ClassBuilder& c, const ModulePtr& module, const SetpointCommand& row,
                      std::index_sequence<Gain...>) {
  // The nan object is fetched once here and shared as the default of every gain of this method.
  const py::object nan = module->globals["nan"];
  // The mode is resolved at declaration, using the vocabulary filled from the base class.
  Setpoint command{row.action, module->vocabulary.mode[row.mode]};
  c.method(row.name,
           params(arg<conv::Float>(row.operands[0]), arg<conv::Float>(row.operands[Gain + 1]).defaults(nan)...),
           nullptr, row.doc, [module, command](py::handle self, double setpoint, Operand<Gain>... gains) {
             // The operands follow the table order, with the setpoint first and then the gains as
             // listed.
             const double operands[] = {setpoint, gains...};
             send_setpoint(*module, self, command, operands, 1 + sizeof...(Gain));
           });
}

// declare_setpoint with the row's gain count as a compile-time constant.
template <size_t... GainCount>
void declare_setpoint_row(ClassBuilder& c, const ModulePtr& module, const SetpointCommand& row,
                          std::index_sequence<GainCount...>) {
  // In this fold exactly one GainCount can equal the row's gain count. For example, the torque row
  // has 4 gains and is declared with index_sequence<4>.
  const size_t gains = row.operands.size() - 1;
  ((gains == GainCount ? declare_setpoint(c, module, row, std::make_index_sequence<GainCount>{}) : void()), ...);
}

// ---- feedback configuration ---------------------------------------------------------

void set_feedback_items(const Module& ctx, py::handle self, py::list items) {
  // Only the first `count` items are appended to the payload, after the action code.
  const size_t count = capped_item_count(ctx, items);
  py::list msg = bytes_list({vlx::action::kSetFeedbackHighItems});
  append_values(msg, items, count);
  send(ctx, self, msg);
  // Feedback decoded from now on lands in the new dictionary; one handed
  // out before keeps what it had.
  setattr_fast(self, ctx.names.feedback, py::dict());
}

void set_feedback_rate(const Module& ctx, py::handle self, py::object rate) {
  py::object divider;
  // A Rates member's value is used as the divider directly, with no range check here.
  const int is_rate = PyObject_IsInstance(rate.ptr(), py::object(self.attr("Rates")).ptr());
  if (is_rate < 0) throw py::error_already_set();
  if (is_rate) {
    divider = rate.attr("value");
  } else if (PyLong_Check(rate.ptr())) {
    py::int_ hz = py::reinterpret_borrow<py::int_>(rate);
    py::object max_hz = global(ctx.globals, "MAX_FEEDBACK_RATE_ALLOWED_HZ");
    // A rate of 0 Hz maps to divider 0 and is sent as is.
    if (hz.equal(py::int_(0))) {
      divider = py::int_(0);
    } else if (hz < py::int_(0)) {
      raise(PyExc_ValueError, format("Rate must be non-negative, got {}", hz).cast<std::string>());
    } else if (hz > max_hz) {
      raise(PyExc_ValueError, format("Rate cannot exceed maximum feedback rate of {} Hz", max_hz).cast<std::string>());
    } else {
      // Only rates from 1 up to the maximum reach feedback_divider.
      divider = py::int_(vlx::feedback_divider(as_int_value(max_hz, "MAX_FEEDBACK_RATE_ALLOWED_HZ"), int_value(hz)));
    }
  } else {
    raise(PyExc_TypeError, "rate must be a Rates enum or int, got " + type_name(rate));
  }
  py::list msg = bytes_list({vlx::action::kSetFeedbackHighRate});
  // The divider is packed as a little-endian unsigned 32-bit value, so struct raises for a value
  // outside 0..2^32-1, including one taken from a Rates member.
  py::bytes packed = global(ctx.globals, "struct").attr("pack")("<I", divider);
  for (auto byte : packed) msg.append(byte);
  send(ctx, self, msg);
}

// ---- configuration and maintenance -----------------------------------------------------

void set_can_high_speed(py::handle self, bool high_speed) {
  set(self, "_can_high_speed", py::bool_(high_speed));
  py::dict entry;
  // The cached flag is set before the parameter is written, so `_send_VLX_common` already sees the
  // new value during this write.
  entry[self.attr("VLX_Parameters").attr("CAN_HIGH_SPEED")] = py::float_(high_speed ? 1.0 : 0.0);
  self.attr("set_parameters")(entry);
}

// A performance preset: the action code, then the member's value.
template <uint8_t Action>
void send_performance(const Module& ctx, py::handle self, py::object performance) {
  // The payload is the action code followed by the preset member's value.
  py::list msg = bytes_list({Action});
  msg.append(performance.attr("value"));
  send(ctx, self, msg);
}

void restore_factory_parameters(const Module& ctx, py::handle self, double settle_time) {
  // Control is stopped and feedback disabled before the clear command, so no feedback stream is
  // active while the configuration resets.
  self.attr("stop")();
  self.attr("set_feedback_rate")(self.attr("Rates").attr("DISABLED"));
  send(ctx, self, bytes_list({vlx::action::kDebugClearConfig}));
  set(self, "_can_high_speed", py::bool_(false));
  set(self, "_current_mode", py::none());
  set(self, "_feedback", py::dict());
  set(self, "_low_feedback", py::dict());
  set(self, "_parameters", py::dict());
  // The local caches are reset to match a factory state before waiting settle_time seconds, during
  // which the actuator may not answer.
  sleep_for(ctx, settle_time);
}

void enter_bootloader(const Module& ctx, py::handle self) {
  send(ctx, self, bytes_list({vlx::action::kEnterBootloader}));
  // After the request the method waits a fixed 0.1 s before returning.
  sleep_for(ctx, 0.1);
}

}  // namespace

void define_commands(ClassBuilder& c, const ModulePtr& module) {
  c.method("start", params(), nullptr, "Enable actuator control.",
           with_context(module, &send_action<vlx::action::kStart>));
  c.method("stop", params(), nullptr, "Disable actuator control.",
           with_context(module, &send_action<vlx::action::kStop>));
  c.method("change_mode", params(arg("mode")), nullptr, nullptr, &change_mode);
  c.method("get_mode", params(), nullptr, "Return the current actuator control mode.", &get_mode);
  c.method("change_setpoint", params(arg<conv::Float>("setpoint")), nullptr, nullptr,
           with_context(module, &change_setpoint));
  // Every table row is offered every gain count below kMaxFloatOperands, and the row's own count
  // selects which declaration runs.
  for (const SetpointCommand& row : kSetpointCommands)
    declare_setpoint_row(c, module, row, std::make_index_sequence<vlx::kMaxFloatOperands>{});
  c.method("set_home_position", params(), nullptr, "Set the current actuator position as the zero reference.",
           with_context(module, &send_action<vlx::action::kResetEncoderPosition>));
  c.method("set_feedback_items", params(arg<conv::List>("items")), nullptr,
           "Configure the high-frequency feedback item stream.", with_context(module, &set_feedback_items));
  c.method("set_feedback_rate", params(arg("rate")), nullptr, "Configure the high-frequency feedback rate.",
           with_context(module, &set_feedback_rate));
  c.method("set_can_high_speed", params(arg<conv::Flag>("high_speed")), nullptr,
           "Enable or disable CAN BRS/high-speed operation for this actuator.", &set_can_high_speed);
  c.method("set_torque_performance", params(arg("performance")), nullptr,
           "Set the actuator torque-control performance preset.",
           with_context(module, &send_performance<vlx::action::kSetTorquePerformance>));
  c.method("set_speed_performance", params(arg("performance")), nullptr,
           "Set the actuator speed-control performance preset.",
           with_context(module, &send_performance<vlx::action::kSetSpeedPerformance>));
  c.method("save_config", params(), nullptr, "Persist the current actuator configuration to non-volatile memory.",
           with_context(module, &send_action<vlx::action::kSave>));
  c.method("restore_factory_parameters", params(arg<conv::Float>("settle_time").defaults(1.0)), nullptr,
           "Restore user-writable actuator parameters to firmware factory defaults.\n\n"
           "This clears saved configuration values of parameters such as gains, limits,\n"
           "profile settings, CAN speed and direction inversion. It does not erase the\n"
           "factory calibration data of the electrical machine.\n\n"
           "Args:\n"
           "    settle_time: Seconds to wait after sending the restore command before\n"
           "        returning; the actuator may briefly stop answering pings while it\n"
           "        applies the restored configuration.",
           with_context(module, &restore_factory_parameters));
  c.method("blink", params(), nullptr, "Blink the actuator LED for physical identification.",
           with_context(module, &send_action<vlx::action::kBlink>));
  c.method("enter_bootloader", params(), nullptr, "Request that the actuator enters bootloader mode.",
           with_context(module, &enter_bootloader));
}

}  // namespace vlx_real
