// Virtual actuator: the state readers, which hand the twin's structures to
// the caller as new dictionaries of host values with text keys in a fixed
// order. A reader only reads: it never steps or initialises the model and
// changes neither the twin nor the actuator.
#include <initializer_list>

#include "velmor_actuator_virtual/items.h"
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

namespace {

using pyglue::params;
using pyglue::with_context;

// How a twin field becomes a host value: float(), int() or its truth value,
// always of the exact type (a bool field reads as 1, not True).
enum class Convert { to_float, to_int, to_bool };

// One entry of a reader's result: the key, the structure view of the wrapper
// and its field. An optional field is read only when the view has it; a view
// without it gives the module's `nan`. Every other field must exist: its
// AttributeError passes to the caller and no partial result is returned.
struct Field {
  const char* key;
  const char* view;
  const char* field;
  Convert convert = Convert::to_float;
  bool optional = false;
};

py::object converted(const py::object& value, Convert convert) {
  switch (convert) {
    case Convert::to_int:
      return pyglue::int_of(value);
    case Convert::to_bool:
      return py::bool_(pyglue::as_flag(value));
    case Convert::to_float:
      break;
  }
  return pyglue::float_of(value);
}

// Adds `fields` to `into`, in their order. The view is fetched from the
// wrapper for every entry, so a reader sees the wrapper as it is at that
// moment.
void read_fields(const Module& module, py::dict& into, py::handle wrapper, std::initializer_list<Field> fields) {
  for (const Field& entry : fields) {
    py::object view = wrapper.attr(entry.view);
    py::object value;
    if (entry.optional) {
      value = pyglue::opt_attr(view, entry.field);
      if (!value) {
        into[entry.key] = pyglue::global(module.globals, "nan");
        continue;
      }
    } else {
      value = view.attr(entry.field);
    }
    into[entry.key] = converted(value, entry.convert);
  }
}

// The local store's entry for a VLX_Parameters member, the stored object itself.
py::object tracked_value(py::handle self, const char* member) {
  return self.attr("_tracked_numeric_values")[self.attr("VLX_Parameters").attr(member)];
}

// ---------------------------------------------------------------------------
// Readers

constexpr Convert as_int = Convert::to_int;
constexpr Convert as_bool = Convert::to_bool;
constexpr Convert as_float = Convert::to_float;
constexpr bool optional = true;

py::dict get_all_parameters(const Module& module, py::handle self) {
  py::object wrapper = required_actuator(self);
  py::dict pid, impedance, limits, profile;
  read_fields(module, pid, wrapper,
              {
                  {"pos_kp", "pid", "pos_Kp"},
                  {"pos_ki", "pid", "pos_Ki", as_float, optional},
                  {"pos_kd", "pid", "pos_Kd", as_float, optional},
                  {"spd_kp", "pid", "spd_Kp"},
                  {"spd_ki", "pid", "spd_Ki"},
                  {"id_kp", "pid", "id_Kp"},
                  {"id_ki", "pid", "id_Ki"},
              });
  // A twin without the gain field: the gain last written through the
  // actuator, the stored object itself.
  if (py::object gain = pyglue::opt_attr(wrapper.attr("pid"), "FF_gain")) {
    pid["ff_gain"] = converted(gain, as_float);
  } else {
    pid["ff_gain"] = tracked_value(self, "FF_GAIN");
  }
  read_fields(module, impedance, wrapper,
              {
                  {"k_stiff", "imp", "K_stiff"},
                  {"k_damp", "imp", "K_damp"},
                  {"t_ff", "imp", "T_FF"},
                  {"j_imp", "imp", "J_imp", as_float, optional},
              });
  read_fields(module, limits, wrapper,
              {
                  {"lim_T", "lim", "lim_T"},
                  {"lim_pos_max", "lim", "lim_pos_max"},
                  {"lim_pos_min", "lim", "lim_pos_min"},
                  {"lim_spd_max", "lim", "lim_spd_max"},
                  {"lim_spd_min", "lim", "lim_spd_min"},
              });
  read_fields(module, profile, wrapper,
              {
                  {"prof_pos_max", "lim", "prof_pos_max"},
                  {"prof_pos_min", "lim", "prof_pos_min"},
                  {"prof_spd_max", "lim", "prof_spd_max"},
                  {"prof_spd_min", "lim", "prof_spd_min"},
              });
  // The wrapper's own answer, as it gives it (its NaN for a cut-off the
  // library lacks); the local store only for a wrapper without the method.
  py::object filter;
  if (py::object cutoffs = pyglue::opt_attr(wrapper, "get_filter_cutoffs")) {
    filter = cutoffs();
  } else {
    py::dict stored;
    stored["speed_cutoff"] = tracked_value(self, "SPEED_CUTOFF");
    stored["current_cutoff"] = tracked_value(self, "CURRENT_CUTOFF");
    filter = stored;
  }
  py::dict groups;
  groups["pid"] = pid;
  groups["impedance"] = impedance;
  groups["limits"] = limits;
  groups["profile"] = profile;
  groups["filter"] = filter;
  return groups;
}

py::dict get_info(const Module& module, py::handle self) {
  py::object wrapper = required_actuator(self);
  py::dict info;
  read_fields(module, info, wrapper,
              {
                  {"enable", "info", "enable"},
                  {"temp_winding", "info", "temp_winding"},
                  {"T_fb", "info", "T_fb"},
                  {"T_ref", "info", "T_ref"},
                  {"id_fb", "info", "id_fb"},
                  {"id_ref", "info", "id_ref"},
                  {"iq_fb", "info", "iq_fb"},
                  {"iq_ref", "info", "iq_ref"},
                  {"pos_fb", "info", "pos_fb"},
                  {"pos_ref", "info", "pos_ref"},
                  {"spd_fb", "info", "spd_fb"},
                  {"spd_ref", "info", "spd_ref"},
                  {"vd_ref", "info", "vd_ref"},
                  {"vq_ref", "info", "vq_ref"},
              });
  return info;
}

py::dict get_motor_state(const Module& module, py::handle self) {
  py::object wrapper = required_actuator(self);
  py::dict motor;
  read_fields(module, motor, wrapper,
              {
                  {"m_Te", "motor", "m_Te"},
                  {"m_Tl", "motor", "m_Tl"},
                  {"m_acc", "motor", "m_acc"},
                  {"m_eff_elec", "motor", "m_eff_elec"},
                  {"m_eff_mec", "motor", "m_eff_mec"},
                  {"m_i_dc", "motor", "m_i_dc"},
                  {"m_ia", "motor", "m_ia"},
                  {"m_ib", "motor", "m_ib"},
                  {"m_ic", "motor", "m_ic"},
                  {"m_id", "motor", "m_id"},
                  {"m_iq", "motor", "m_iq"},
                  {"m_pos1", "motor", "m_pos1"},
                  {"m_pos2", "motor", "m_pos2"},
                  {"m_pwr_dc", "motor", "m_pwr_dc"},
                  {"m_pwr_elec", "motor", "m_pwr_elec"},
                  {"m_pwr_mec", "motor", "m_pwr_mec"},
                  {"m_spd1", "motor", "m_spd1"},
                  {"m_spd2", "motor", "m_spd2"},
                  {"m_va", "motor", "m_va"},
                  {"m_vb", "motor", "m_vb"},
                  {"m_vc", "motor", "m_vc"},
                  {"m_vd", "motor", "m_vd"},
                  {"m_vq", "motor", "m_vq"},
              });
  return motor;
}

py::dict get_measurements(const Module& module, py::handle self) {
  py::object wrapper = required_actuator(self);
  py::dict measurements;
  read_fields(module, measurements, wrapper,
              {
                  {"turn", "meas", "turn", as_int},
                  {"turn2", "meas", "turn2", as_int},
                  {"T", "meas", "T"},
                  {"e_pos", "meas", "e_pos"},
                  {"pos", "meas", "pos"},
                  {"pos2", "meas", "pos2"},
                  {"spd", "meas", "spd"},
                  {"spd2", "meas", "spd2"},
              });
  return measurements;
}

// The flags of kDebugFlags, the list the native loop's error summary reads too.
py::dict get_debug_flags(py::handle self) {
  py::object wrapper = required_actuator(self);
  py::dict flags;
  for (const char* flag : kDebugFlags) flags[flag] = converted(wrapper.attr("debug").attr(flag), as_bool);
  return flags;
}

}  // namespace

void define_state_readers(pyglue::ClassBuilder& c, const ModulePtr& module) {
  c.method("get_all_parameters", params(), "dict[str, dict]",
           "Return grouped DTwin controller, impedance, limit, and profile values.",
           with_context(module, &get_all_parameters));
  c.method("get_info", params(), "dict[str, float]", "Return the DTwin ``info`` state as plain Python values.",
           with_context(module, &get_info));
  c.method("get_motor_state", params(), "dict[str, float]", "Return the DTwin motor state as plain Python values.",
           with_context(module, &get_motor_state));
  c.method("get_measurements", params(), "dict[str, float]",
           "Return the DTwin measurement state as plain Python values.", with_context(module, &get_measurements));
  c.method("get_debug_flags", params(), "dict[str, bool]", "Return DTwin debug flags as booleans.", &get_debug_flags);
}

}  // namespace vlx_virtual
