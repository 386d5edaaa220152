// Virtual actuator: construction, identity, model selection, connection and
// the lazy initialisation of the selected model.
//
// The wrapper in `actuator` is duck-typed: any object with the calls used
// here serves, and optional abilities (get_motor_model, get_dtwin_version,
// get_sim_time_step_s, `_initialized`) are found by asking for the name.
// Methods reach each other through the instance, and the sibling names
// (ActuatorWrapper, the catalogue functions) are read from the module at
// call time, so subclasses and patches see every call.
#include "velmor_actuator_virtual/virtual.h"

#include <string>
#include <utility>

namespace vlx_virtual {

namespace {

using pyglue::call;
using pyglue::call_method;
using pyglue::global;
using pyglue::opt_attr;

constexpr const char* kNotConfigured = "Actuator not configured. Call set_actuator(...) first.";
constexpr const char* kNotConnected = "Actuator not connected. Call connect() first.";

// Gives back an empty object, which tests false, both when obj is None and when opt_attr finds no
// attribute of that name. A caller can therefore cover "no wrapper selected" and "wrapper lacks
// this ability" with a single if.
py::object method_or_null(py::handle obj, const char* name) {
  if (obj.is_none()) return py::object();
  return opt_attr(obj, name);
}

// ---- construction and identity ----------------------------------------------

// `cls` is the class this module made, not the module global of that name:
// like a Python class's own super(), construction keeps working when the
// module's VelmorActuatorVirtual is replaced (a test double, a patch).
void construct(const Module& ctx, py::handle cls, py::handle self, py::object adapter_handler, py::object address,
               py::object logger) {
  // super(VelmorActuatorVirtual, self).__init__: the base sets its fields first.
  pyglue::super(cls, self).attr("__init__")(py::arg("address") = address.is_none() ? py::object(py::int_(0)) : address,
                                            py::arg("logger") = logger);
  // These assignments run after the base __init__, so each overwrites any field of the same name
  // that the base set.
  pyglue::set(self, "actuator", adapter_handler);
  // Keeps the address exactly as given, None included. The base was handed 0 in place of None, but
  // `address` still reports None here.
  pyglue::set(self, "_address", address);
  pyglue::set(self, "_model", py::str("virtual"));
  pyglue::set(self, "_configured_model_name", py::none());
  pyglue::set(self, "_enabled", py::bool_(false));
  // Mode, Rates and the performance enums are read through self, so a subclass that overrides them
  // changes these defaults.
  pyglue::set(self, "_mode", self.attr("Mode").attr("POSITION"));
  pyglue::set(self, "_setpoint", py::float_(0.0));
  pyglue::set(self, "_load_value", py::float_(0.0));
  pyglue::set(self, "_feedback_items", py::list());
  // Stores the rate member's value, not the member itself.
  pyglue::set(self, "_feedback_rate_divider", self.attr("Rates").attr("RATE_1KHZ").attr("value"));
  pyglue::set(self, "_latest_feedback", py::dict());
  pyglue::set(self, "_simulation_step_count", py::int_(0));
  pyglue::set(self, "_torque_performance", self.attr("TorquePerformance").attr("BALANCED"));
  pyglue::set(self, "_speed_performance", self.attr("SpeedPerformance").attr("BALANCED"));
  // A copy of its own (py::dict(a_dict) would share the class table).
  pyglue::set(self, "_tracked_numeric_values",
              pyglue::steal_or_throw(PyDict_Copy(py::dict(self.attr("_TRACKED_NUMERIC_DEFAULTS")).ptr())));
  // Each instance gets its own log. VirtualActuatorLog is looked up in the module globals at
  // construction time.
  pyglue::set(self, "telemetry_log", call(global(ctx.globals, "VirtualActuatorLog")));
  // A ready wrapper learns the address only when both are given. With no address, the wrapper
  // keeps whatever address it already had.
  if (!adapter_handler.is_none() && !address.is_none()) call_method(adapter_handler, "set_address", address);
}

py::object address_property(py::handle self) { return self.attr("_address"); }

// Checks sources in order. First a non-empty configured name, then the wrapper's get_motor_model
// converted with str, then `_model`, then "virtual". For example, after set_actuator("x") succeeds
// the answer is "x", whatever the wrapper reports.
py::object model_property(py::handle self) {
  py::object configured = self.attr("_configured_model_name");
  // None or an empty string falls through to the wrapper.
  if (PyUnicode_Check(configured.ptr()) && PyUnicode_GET_LENGTH(configured.ptr()) > 0) return configured;
  if (py::object motor_model = method_or_null(self.attr("actuator"), "get_motor_model"))
    return py::str(call(motor_model));
  // `_model` is looked up optionally, so an instance that deleted it still gets "virtual".
  py::object fallback = opt_attr(self, "_model");
  return fallback ? fallback : py::str("virtual");
}

// Goes through the instance, so a subclass's get_model_version also serves `version`.
py::object version_property(py::handle self) { return call_method(self, "get_model_version"); }

py::object get_model_version(py::handle self) {
  py::object wrapper = self.attr("actuator");
  // get_dtwin_version wins over get_submodule_commits. Either result is passed through str, and
  // "virtual" is returned when the wrapper has neither method or no wrapper is selected.
  if (py::object getter = method_or_null(wrapper, "get_dtwin_version")) return py::str(call(getter));
  if (py::object getter = method_or_null(wrapper, "get_submodule_commits")) return py::str(call(getter));
  return py::str("virtual");
}

py::object discover_available_actuators(const Module& ctx, py::object bindings_path) {
  try {
    // bindings_path is passed on unchanged.
    return call(global(ctx.globals, "list_available_dtwin_artifacts"), bindings_path);
  } catch (py::error_already_set& e) {
    // Only FileNotFoundError becomes an empty list. Every other error reaches the caller.
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  return py::list();
}

py::object get_sim_time_step_s(py::handle self) {
  // The wrapper's own step time wins. Otherwise the log's TIME_STEP is returned, and both go
  // through float_of.
  if (py::object getter = method_or_null(self.attr("actuator"), "get_sim_time_step_s"))
    return pyglue::float_of(call(getter));
  return pyglue::float_of(self.attr("telemetry_log").attr("TIME_STEP"));
}

py::object require_actuator(py::handle self) {
  py::object wrapper = self.attr("actuator");
  // Every path that needs a model (connect, start, set_home_position, _ensure_initialized) gets it
  // through this check.
  if (wrapper.is_none()) pyglue::raise(PyExc_ValueError, kNotConfigured);
  return wrapper;
}

// ---- model selection --------------------------------------------------------

[[noreturn]] void raise_about_model(PyObject* type, const py::str& model_name, const char* what) {
  // The message reads "Actuator '<model_name>' <what>".
  pyglue::raise_text(type, pyglue::format("Actuator '{}' {}", model_name, what));
}

// The two paths of a selection, checked as the catalogue road checks them.
void require_both_paths(const py::object& paths, const py::str& model_name) {
  // Either path being None is enough to raise ValueError.
  if (paths.attr("library").is_none() || paths.attr("py_bindings").is_none())
    raise_about_model(PyExc_ValueError, model_name, "has incomplete digital-twin paths");
}

void require_on_disk(const py::object& path, const char* what) {
  // Calls exists() on the path object itself, so it must offer that method. The message is the
  // prefix followed by str(path).
  if (!pyglue::as_flag(call_method(path, "exists")))
    pyglue::raise_text(PyExc_FileNotFoundError, py::str(what) + py::str(path));
}

// Takes one of two roads. Without library_path, the found artifacts under bindings_root are
// resolved and only their completeness is checked. With library_path, the catalogue spec must
// carry digital-twin paths, both must be set, and both files must exist on disk.
py::object set_actuator(const Module& ctx, py::handle self, py::str model_name, py::object library_path,
                        py::object bindings_root) {
  py::object paths;
  if (library_path.is_none()) {
    paths = call(global(ctx.globals, "resolve_dtwin_artifacts"), model_name, bindings_root);
    require_both_paths(paths, model_name);
  } else {
    py::object spec = call(global(ctx.globals, "get_actuator_spec"), model_name, library_path);
    paths = spec.attr("dtwin_paths");
    if (paths.is_none()) raise_about_model(PyExc_ValueError, model_name, "has no digital-twin paths");
    require_both_paths(paths, model_name);
    require_on_disk(paths.attr("library"), "Library not found: ");
    require_on_disk(paths.attr("py_bindings"), "Bindings not found: ");
  }
  // The name is recorded once the new wrapper exists, so that a selection
  // that fails leaves `model` naming the model that is actually loaded.
  py::object previous = self.attr("actuator");
  py::object wrapper;
  try {
    wrapper = self.attr("set_actuator_from_paths")(py::arg("library_path") = paths.attr("library"),
                                                   py::arg("bindings_path") = paths.attr("py_bindings"));
  } catch (py::error_already_set&) {
    // Failed after the wrapper was installed (its address or step time):
    // the new model is the loaded one.
    py::object current = self.attr("actuator");
    // An error inside the ActuatorWrapper call leaves `actuator` as it was, so the name is left
    // alone too. A later error, from set_address or the step-time read, still records the new
    // name.
    if (!current.is(previous)) pyglue::set(self, "_configured_model_name", model_name);
    throw;
  }
  pyglue::set(self, "_configured_model_name", model_name);
  return wrapper;
}

py::object set_actuator_from_paths(const Module& ctx, py::handle self, py::object library_path,
                                   py::object bindings_path) {
  // Both paths are passed as str. ActuatorWrapper is read from the module globals when this runs.
  py::object wrapper = call(global(ctx.globals, "ActuatorWrapper"), py::str(library_path), py::str(bindings_path));
  pyglue::set(self, "actuator", wrapper);
  py::object address = self.attr("_address");
  // The stored address is pushed again so that the new wrapper matches the actuator.
  if (!address.is_none()) call_method(wrapper, "set_address", address);
  // If the new wrapper has no step time, the log's own TIME_STEP is written back as a float.
  pyglue::set(self.attr("telemetry_log"), "TIME_STEP", call_method(self, "get_sim_time_step_s"));
  return wrapper;
}

void change_address(py::handle self, py::int_ new_address) {
  // Uses Python equality. A current address of None never equals an int, so a first address always
  // goes through validation.
  if (new_address.equal(self.attr("_address"))) {
    // The %s follows logging's lazy formatting: the address is passed as a separate argument.
    call_method(self.attr("logger"), "warning", py::str("New address is the same as the current address %s"),
                new_address);
    return;
  }
  // The check is made through the instance, and a rejected address raises before anything changes.
  if (!pyglue::as_flag(call_method(self, "is_valid_actuator_address", new_address)))
    pyglue::raise_text(PyExc_ValueError,
                       pyglue::format("Invalid new address {}. Address must be between 0x10 and 0x3FFE.", new_address));
  // The field is updated before the wrapper, so the two agree even when no wrapper is selected.
  pyglue::set(self, "_address", new_address);
  py::object wrapper = self.attr("actuator");
  if (!wrapper.is_none()) call_method(wrapper, "set_address", new_address);
}

// ---- connection and lazy initialisation ---------------------------------------

bool connect(py::handle self, double /*timeout: kept from the hardware signature*/) {
  // Raises ValueError when no model is selected. The model itself is not initialised here; that
  // waits for _ensure_initialized.
  py::object wrapper = call_method(self, "_require_actuator");
  py::object address = self.attr("_address");
  if (!address.is_none()) call_method(wrapper, "set_address", address);
  // Always returns True once a wrapper exists.
  pyglue::set(self, "_connected", py::bool_(true));
  return true;
}

void disconnect(py::handle self) {
  py::object wrapper = self.attr("actuator");
  // A model that was never initialised is neither stopped nor terminated. `_connected` is cleared
  // in every case.
  if (!wrapper.is_none() && wrapper_initialized(wrapper)) {
    // Calls stop through the instance, so overrides also run during disconnect.
    call_method(self, "stop");
    call_method(wrapper, "terminate");
  }
  pyglue::set(self, "_connected", py::bool_(false));
}

bool send_ping(py::handle self, double /*timeout: kept from the hardware signature*/) {
  // Makes no call to the wrapper: the answer is truthy `_connected` and a selected model.
  return pyglue::as_flag(self.attr("_connected")) && !self.attr("actuator").is_none();
}

// Checks run in a fixed order. A missing model raises ValueError, then not being connected raises
// RuntimeError. Only after both does an uninitialised model get initialize with the mode's value,
// followed by the stored enable flag.
void ensure_initialized(py::handle self) {
  py::object wrapper = call_method(self, "_require_actuator");
  if (!pyglue::as_flag(self.attr("_connected"))) pyglue::raise(PyExc_RuntimeError, kNotConnected);
  if (wrapper_initialized(wrapper)) return;  // never twice; the enable request then waits for start()/stop()
  call_method(wrapper, "initialize", self.attr("_mode").attr("value"));
  call_method(wrapper, "set_enable", self.attr("_enabled"));
}

void start(py::handle self) {
  // Initialisation comes first, so a failure there leaves `_enabled` False.
  call_method(self, "_ensure_initialized");
  pyglue::set(self, "_enabled", py::bool_(true));
  call_method(call_method(self, "_require_actuator"), "set_enable", py::bool_(true));
}

// Needs no model. `_enabled` is cleared anyway, so a later initialisation pushes False to the
// wrapper.
void stop(py::handle self) {
  py::object wrapper = self.attr("actuator");
  if (!wrapper.is_none() && wrapper_initialized(wrapper)) call_method(wrapper, "set_enable", py::bool_(false));
  pyglue::set(self, "_enabled", py::bool_(false));
}

void set_home_position(py::handle self) {
  // Like start, this runs the initialisation and connection checks before touching the wrapper.
  call_method(self, "_ensure_initialized");
  call_method(call_method(self, "_require_actuator"), "set_home_position");
}

// The local store's initial values: the parameters the twin does not hold.
py::dict tracked_numeric_defaults(const Module& ctx, py::handle parameters) {
  py::object nan = global(ctx.globals, "nan");
  py::dict defaults;
  for (const char* name :
       {"FF_GAIN", "PROFILE_SPEED_MAX_RAD_S", "PROFILE_TORQUE_MAX_NM", "SPEED_CUTOFF", "CURRENT_CUTOFF", "INVERT_FLAG",
        "CAN_HIGH_SPEED", "SERIAL_NUMBER", "FIRMWARE_VERSION", "DEVICE_MODEL", "CONTROL_VERSION"}) {
    const bool zero = std::string(name) == "INVERT_FLAG" || std::string(name) == "CAN_HIGH_SPEED";
    defaults[parameters.attr(name)] = zero ? py::object(py::float_(0.0)) : nan;
  }
  return defaults;
}

}  // namespace

void define_actuator_core(pyglue::ClassBuilder& c, const ModulePtr& module) {
  using namespace pyglue;
  using pyglue::arg;

  c.annotate("actuator", py::str("Any | None"));
  c.annotate("telemetry_log", py::str("VirtualActuatorLog"));
  // Built once, when the class is defined. construct gives each instance its own copy.
  c.attr("_TRACKED_NUMERIC_DEFAULTS", tracked_numeric_defaults(*module, c.cls().attr("VLX_Parameters")));

  c.method("__init__",
           params(arg("adapter_handler", "Any | None").defaults(py::none()),
                  arg<conv::OptInt>("address", "int | None").defaults(py::none()),
                  arg("logger", "logging.Logger | None").defaults(py::none())),
           "None", "Create a virtual actuator, optionally on a ready digital-twin wrapper.",
           [module, cls = c.cls()](py::handle self, py::object adapter_handler, py::object address, py::object logger) {
             construct(*module, cls, self, std::move(adapter_handler), std::move(address), std::move(logger));
           });
  c.property("address", "int | None", "Return the virtual actuator address.", &address_property);
  c.property("model", "str", "Return the selected digital-twin model name.", &model_property);
  c.property("version", "str", "Return the digital-twin version metadata.", &version_property);
  c.method("get_model_version", params(), "str", "Return the digital-twin version metadata.", &get_model_version);
  // A static method has no self. with_context supplies the module, so the catalogue function is
  // found through its globals.
  c.static_method("discover_available_actuators", params(arg("bindings_path", "str | Path")), "list[str]",
                  "Return the model names of the digital-twin artifacts found, or [] when none are found.",
                  with_context(module, &discover_available_actuators));
  c.method("set_actuator",
           params(arg<conv::Str>("model_name", "str"), arg("library_path", "str | Path | None").defaults(py::none()),
                  arg("bindings_root", "str | Path | None").defaults(py::none())),
           "Any", "Select the digital-twin model by name, through the catalogue or the artifacts found.",
           with_context(module, &set_actuator));
  c.method("set_actuator_from_paths", params(arg("library_path", "str | Path"), arg("bindings_path", "str | Path")),
           "Any", "Select the digital-twin model from its shared-library and bindings-file paths.",
           with_context(module, &set_actuator_from_paths));

  c.method("connect", params(arg<conv::Float>("timeout", "float").defaults(1.0)), "bool",
           "Mark the virtual actuator connected; the model is initialised at the first step.", &connect);
  c.method("disconnect", params(), "None", "Stop and terminate the model, then mark the actuator disconnected.",
           &disconnect);
  c.method("send_ping", params(arg<conv::Float>("timeout", "float").defaults(1.0)), "bool",
           "Return whether the virtual actuator is connected to a selected model.", &send_ping);
  c.method("change_address", params(arg<conv::Int>("new_address", "int")), "None",
           "Change the virtual actuator address.", &change_address);
  c.method("start", params(), "None", "Enable the virtual actuator, initialising the model when needed.", &start);
  c.method("stop", params(), "None", "Disable the virtual actuator.", &stop);
  c.method("set_home_position", params(), "None",
           "Make the current position the zero reference, initialising the model when needed.", &set_home_position);

  c.method("get_sim_time_step_s", params(), "float", "Return the DTwin simulation step time in seconds.",
           &get_sim_time_step_s);
  // These are private helpers with no docstring. Public methods reach them through the instance,
  // so a subclass can replace them.
  c.method("_require_actuator", params(), "Any", nullptr, &require_actuator);
  c.method("_ensure_initialized", params(), "None", nullptr, &ensure_initialized);
}

}  // namespace vlx_virtual
