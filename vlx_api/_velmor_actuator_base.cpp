// Actuator vocabulary and the base class shared by every actuator.
#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

// The enumerations report this module name whatever name the module was
// imported under.
constexpr const char* kEnumModule = "vlx_api._velmor_actuator_base";

// None or exactly the given kind, as the property getters hand values back.
py::object checked(py::object value, bool ok, const char* name, const char* expected) {
  // Raises through refuse when the value is neither None nor of the expected kind, and otherwise
  // returns it unchanged; for example, a stored int 5 in _model makes the model getter refuse with
  // "model" and "str or None".
  if (!value.is_none() && !ok) refuse(name, expected, value);
  return value;
}

}  // namespace

PYGLUE_MODULE(_velmor_actuator_base, m) {
  // The module's own namespace, captured by the __init__ and is_valid_actuator_address lambdas so
  // that they look names up in it each time they are called.
  py::dict g = m.attr("__dict__");
  py::module_ typing = py::module_::import("typing");
  m.attr("Enum") = py::module_::import("enum").attr("Enum");
  m.attr("logging") = py::module_::import("logging");
  m.attr("warnings") = py::module_::import("warnings");
  for (const char* name : {"Any", "Callable", "Dict", "Optional"}) m.attr(name) = typing.attr(name);
  // The address check comes from the sibling _protocol module and is re-exported here, where the
  // static method below finds it.
  m.attr("is_valid_actuator_address") = import_sibling("_protocol").attr("is_valid_actuator_address");

  // No bases are given, so the class builds directly on the default base; subclasses supply the
  // concrete behaviour.
  ClassBuilder c(m, "VelmorActuatorBase", py::tuple(),
                 "Internal shared actuator vocabulary, state, and callbacks.");
  py::object str_type = py::module_::import("builtins").attr("str");
  c.annotate("_MODELS_NAMES", typing.attr("List")[str_type]);
  c.annotate("logger", py::module_::import("logging").attr("Logger"));
  c.annotate("_address", py::module_::import("builtins").attr("int"));
  c.annotate("_model", str_type);

  // Entry 0 is the empty string, which __init__ stores as the model until something else sets
  // _model; the other entries keep the order given here.
  py::list models;
  for (const char* name : {"", "TARN_L", "TARN_XL", "BRAE_4", "BRAE_5", "CAN_ADAPTER", "BRAE_2",
                           "BRAE_3", "BRAE_1", "TARN_S", "TARN_M"})
    models.append(name);
  c.attr("_MODELS_NAMES", models);

  c.attr("Mode", make_enum("Mode", "VelmorActuatorBase.Mode", kEnumModule,
                            "Control modes available for Velmor actuator implementations.",
                            {{"FVI", 2}, {"OPEN_LOOP", 3}, {"DVI", 4}, {"TORQUE", 5}, {"SPEED", 6}, {"POSITION", 7}, {"IMPEDANCE", 8}}));
  // For every named rate, the value times the frequency in hertz gives 20000; for example,
  // RATE_500HZ is 40 and RATE_2KHZ is 10. DISABLED is 0.
  c.attr("Rates", make_enum("Rates", "VelmorActuatorBase.Rates", kEnumModule,
                            "Feedback update rates for high/low frequency data streams.",
                            {{"DISABLED", 0}, {"RATE_2KHZ", 10}, {"RATE_1KHZ", 20}, {"RATE_500HZ", 40}, {"RATE_200HZ", 100}, {"RATE_100HZ", 200}, {"RATE_50HZ", 400}, {"RATE_20HZ", 1000}, {"RATE_10HZ", 2000}, {"RATE_5HZ", 4000}, {"RATE_2HZ", 10000}, {"RATE_1HZ", 20000}}));
  c.attr("TorquePerformance", make_enum("TorquePerformance", "VelmorActuatorBase.TorquePerformance", kEnumModule,
                            "Performance presets for torque control mode.",
                            {{"AGGRESSIVE", 1}, {"BALANCED", 2}, {"SOFT", 3}}));
  c.attr("SpeedPerformance", make_enum("SpeedPerformance", "VelmorActuatorBase.SpeedPerformance", kEnumModule,
                            "Performance presets for speed control mode.",
                            {{"AGGRESSIVE", 1}, {"BALANCED", 2}, {"SOFT", 3}, {"CUSTOM", 4}}));
  // Members are listed out of numeric order (SET_FEEDBACK_HIGH_RATE 6 follows
  // CHANGE_SETPOINT_POSITION_INTERNAL 22), and every value is distinct, so no member is an alias
  // of another.
  c.attr("_VLX_Actions", make_enum("_VLX_Actions", "VelmorActuatorBase._VLX_Actions", kEnumModule,
                            "Internal VLX action identifiers used in actuator command payloads.",
                            {{"START", 1}, {"STOP", 2}, {"CHANGE_MODE", 3}, {"CHANGE_SETPOINT", 4}, {"CHANGE_SETPOINT_FF", 16}, {"CHANGE_SETPOINT_TORQUE", 17}, {"CHANGE_SETPOINT_SPEED", 18}, {"CHANGE_SETPOINT_POSITION", 19}, {"CHANGE_SETPOINT_IMPEDANCE", 20}, {"CHANGE_SETPOINT_SPEED_INTERNAL", 21}, {"CHANGE_SETPOINT_POSITION_INTERNAL", 22}, {"SET_FEEDBACK_HIGH_RATE", 6}, {"SET_FEEDBACK_HIGH_ITEMS", 7}, {"RESET_ENCODER_POSITION", 10}, {"SET_PARAMETERS", 11}, {"GET_PARAMETERS", 12}, {"SET_TORQUE_PERFORMANCE", 13}, {"SET_SPEED_PERFORMANCE", 14}, {"GET_ITEMS", 15}, {"START_SINE_REF", 56}, {"SAVE", 57}, {"PING", 64}, {"BLINK", 65}, {"ENTER_BOOTLOADER", 193}, {"DEBUG_CLEAR_CONFIG", 194}, {"DEBUG_RESET_INT_ENC", 195}, {"DEBUG_RESET_EXT_ENC", 196}}));
  c.attr("VLX_Parameters", make_enum("VLX_Parameters", "VelmorActuatorBase.VLX_Parameters", kEnumModule,
                            "Parameters that can be read or written through the actuator API.",
                            {{"K_DAMPING", 1}, {"K_STIFFNESS", 2}, {"TORQUE_FF", 3}, {"LIM_TORQUE", 4}, {"LIM_POSITION_MAX", 5}, {"LIM_POSITION_MIN", 6}, {"LIM_SPEED_MAX", 7}, {"LIM_SPEED_MIN", 8}, {"PROFILE_POSITION_MAX", 9}, {"PROFILE_POSITION_MIN", 10}, {"PROFILE_SPEED_MAX", 11}, {"PROFILE_SPEED_MIN", 12}, {"KP_SPEED", 13}, {"KI_SPEED", 14}, {"KP_POSITION", 15}, {"MODE", 48}, {"SETPOINT", 49}, {"TORQUE_PERFORMANCE", 64}, {"SPEED_PERFORMANCE", 65}, {"PROFILE_SPEED_MAX_RAD_S", 66}, {"PROFILE_TORQUE_MAX_NM", 67}, {"INVERT_FLAG", 68}, {"FF_GAIN", 69}, {"SPEED_CUTOFF", 70}, {"CURRENT_CUTOFF", 71}, {"FIRMWARE_VERSION", 128}, {"VLX_ADDRESS", 129}, {"SERIAL_NUMBER", 130}, {"DEVICE_MODEL", 131}, {"CONTROL_VERSION", 132}, {"CAN_HIGH_SPEED", 133}}));
  // POSITION_FB_INTERNAL (115) sits between POSITION_FB and SPEED_REF in the listing, and 78 is
  // unused; all values are distinct.
  c.attr("VLX_Items", make_enum("VLX_Items", "VelmorActuatorBase.VLX_Items", kEnumModule,
                            "Feedback items available for monitoring actuator state.",
                            {{"ENCODER_INT", 65}, {"ENCODER_INT_RAW", 66}, {"ENCODER_EXT", 67}, {"ENCODER_EXT_RAW", 68}, {"SPEED_FB", 69}, {"IA", 70}, {"IB", 71}, {"IC", 72}, {"TORQUE_SENS", 73}, {"TORQUE_SENS_RAW", 74}, {"POSITION_REF", 75}, {"POSITION_FB", 76}, {"POSITION_FB_INTERNAL", 115}, {"SPEED_REF", 77}, {"ID_REF", 79}, {"ID_FB", 80}, {"IQ_REF", 81}, {"IQ_FB", 82}, {"VD_REF", 83}, {"VQ_REF", 84}, {"TORQUE_REF", 85}, {"TORQUE_FB", 86}, {"REFERENCE_A_VOLTAGE", 87}, {"REFERENCE_B_VOLTAGE", 88}, {"REFERENCE_C_VOLTAGE", 89}, {"BUS_POWER", 90}, {"BUS_CURRENT", 91}, {"THREE_PHASE_POWER", 92}, {"MECHANICAL_POWER", 93}, {"INVERTER_EFFICIENCY", 94}, {"MOTOR_EFFICIENCY", 95}, {"ERRORS_ENCODER_INT", 96}, {"ERRORS_ENCODER_EXT", 97}, {"ERRORS_OVERRUN", 98}, {"ERROR_BITS", 99}, {"CONTROL_LOOP_TIME_MIN", 100}, {"CONTROL_LOOP_TIME_MAX", 101}, {"CONTROL_LOOP_TIME_AVG", 102}, {"VBUS", 112}, {"TEMP_PCB", 113}, {"TEMP_MOTOR", 114}, {"DEBUG_SIGNAL_BOOL", 144}, {"DEBUG_SIGNAL01", 145}, {"DEBUG_SIGNAL02", 146}, {"DEBUG_SIGNAL03", 147}, {"DEBUG_SIGNAL04", 148}, {"DEBUG_SIGNAL05", 149}, {"DEBUG_SIGNAL06", 150}, {"DEBUG_SIGNAL07", 151}, {"DEBUG_SIGNAL08", 152}, {"DEBUG_SIGNAL09", 153}, {"DEBUG_SIGNAL10", 154}}));
  c.attr("_VLX_Other", make_enum("_VLX_Other", "VelmorActuatorBase._VLX_Other", kEnumModule,
                            "Internal VLX non-action message identifiers.",
                            {{"BEACON", 128}, {"ERRORS", 130}, {"PARAMETERS", 131}}));

  // The address passes through as_int before anything is stored. The error callback starts as the
  // bound _default_error_callback, so severe errors stop the actuator until set_error_callback
  // replaces it.
  c.def("__init__",
        [g](py::object self, py::object address, py::object logger) {
          py::int_ a = as_int(address, "address");
          // When as_flag finds the logger false, a logger named after the module's __name__ is
          // used instead.
          if (!as_flag(logger)) logger = get_logger(global(g, "__name__"));
          set(self, "logger", logger);
          set(self, "_address", a);
          set(self, "_feedback_callback", py::none());
          set(self, "_error_callback", self.attr("_default_error_callback"));
          set(self, "_feedback", py::dict());
          set(self, "_low_feedback", py::dict());
          set(self, "_connected", py::bool_(false));
          set(self, "_got_pong", py::bool_(false));
          set(self, "_got_parameters", py::bool_(false));
          set(self, "_model", self.attr("_MODELS_NAMES")[py::int_(0)]);
          set(self, "_parameters", py::dict());
          set(self, "_can_high_speed", py::bool_(false));
          set(self, "_current_mode", py::none());
        },
        "(self, address=0, logger=None)", nullptr, py::arg("address") = 0,
        py::arg("logger") = py::none());

  c.property("connected", [](py::object self) { return self.attr("_connected"); },
             "Return whether the actuator is connected.");
  // A stored None passes through. Any other value is turned into an exact int by PyNumber_Long, so
  // a bool True comes back as 1, and a value that cannot be converted raises.
  c.property("address",
             [](py::object self) -> py::object {
               py::object a = self.attr("_address");
               if (a.is_none()) return a;
               PyObject* r = PyNumber_Long(a.ptr());
               if (!r) throw py::error_already_set();
               return py::reinterpret_steal<py::object>(r);
             },
             "Return the VLX address configured at construction time.");
  c.property("model",
             [](py::object self) {
               py::object v = self.attr("_model");
               // PyUnicode_Check also accepts str subclasses, so those are returned as stored.
               return checked(v, PyUnicode_Check(v.ptr()), "model", "str or None");
             },
             "Return the actuator model reported by the connected device.");
  c.property("version",
             [](py::object) -> py::object {
               // The getter always raises, so every concrete actuator must override version.
               raise(PyExc_NotImplementedError, "version must be implemented by actuator subclasses");
             },
             "Return version metadata reported by the concrete actuator implementation.");

  // The callback is stored without any check, and None is accepted here, unlike
  // set_error_callback.
  c.def("set_feedback_callback",
        [](py::object self, py::object callback) { set(self, "_feedback_callback", callback); },
        "(self, callback)",
        "Set the callback invoked when feedback data is received.\n\n"
        "Args:\n    callback: Callable receiving the actuator address and feedback data.",
        py::arg("callback"));

  // An error callback must be callable: the receive path calls it unchecked on
  // the reader thread, and a stored None would silently disable the stop on
  // severe errors.
  c.def("set_error_callback",
        [](py::object self, py::object callback) {
          require_callable(callback, "callback");
          set(self, "_error_callback", callback);
        },
        "(self, callback)",
        "Set the callback invoked when actuator errors are received.\n\n"
        "Args:\n    callback: Callable receiving the actuator address and error data.",
        py::arg("callback"));

  c.def("set_low_freq_feedback_callback",
        [](py::object, py::object) {
          // Only warns: the callback is discarded and no stored state changes.
          warn_deprecated("set_low_freq_feedback_callback is deprecated, use get_items_blocking instead");
        },
        "(self, callback)", "Deprecated compatibility shim for the removed low-frequency callback.",
        py::arg("callback"));

  c.def("get_feedback",
        [](py::object self) {
          py::object v = self.attr("_feedback");
          // Returns the dictionary held in _feedback itself, so changes a caller makes to it reach
          // the actuator's stored feedback.
          return checked(v, PyDict_Check(v.ptr()), "feedback", "dict or None");
        },
        "(self)", "Return the latest feedback values.\n\nReturns:\n    The current feedback dictionary.");

  c.def_static("is_valid_actuator_address",
               [g](py::object address) { return global(g, "is_valid_actuator_address")(address); },
               "(address)", "Return whether ``address`` is a valid actuator network address.",
               py::arg("address"));

  c.def("_default_error_callback",
        [](py::object self, py::object address, py::object errors) {
          // Both arguments are converted first, so a bad address or a non-dict errors value raises
          // before anything is logged.
          py::int_ a = as_int(address, "address");
          py::dict report = as_dict(errors, "errors");
          py::object logger = self.attr("logger");
          py::int_ severe(15);
          for (py::handle item : report.attr("items")()) {
            py::object code = item[py::int_(0)];
            py::object description = item[py::int_(1)];
            // The address is printed as at least three uppercase hex digits; for example, address
            // 26 appears as 0x01A.
            log(logger, "error", format("Actuator 0x{:03X} Error code: {} - {}", a, code, description));
            // Uses Python's comparison against 15, so code 16 stops the actuator while 15 only
            // logs. Stop is called once for each severe code in the report, so two severe codes
            // mean two stop calls.
            if (code > severe) {
              call_method(self, "stop");  // sends: may release the GIL on the reader thread
              log(logger, "warning",
                  format("Actuator 0x{:03X} Stopping actuator (use set_error_callback to change this behavior)", a));
            }
          }
        },
        "(self, address, errors)", "Log actuator errors and stop on severe error codes.",
        py::arg("address"), py::arg("errors"));

  c.def("stop",
        [](py::object) {
          // The base stop always raises. Without a subclass override, the default error callback
          // raises NotImplementedError at the first severe code.
          raise(PyExc_NotImplementedError, "stop() must be implemented by actuator subclasses");
        },
        "(self)", nullptr);

  c.finish("VelmorActuatorBase");
  py::list all;
  all.append("VelmorActuatorBase");
  // Only the class is exported; the re-exported helpers stay out of __all__.
  m.attr("__all__") = all;
}
