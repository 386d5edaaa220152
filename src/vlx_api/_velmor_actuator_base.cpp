// Actuator vocabulary and the base class shared by every actuator: the
// protocol's enumerations and model names, made from the vocabulary tables of
// vlx/vocabulary.hpp, and the state, properties and callbacks every actuator
// has. Concrete actuators implement `stop` and `version`.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pyglue.h"
#include "vlx/vocabulary.hpp"

namespace py = pybind11;
using namespace pyglue;

namespace {

// The enumerations report this module name whatever name the module was
// imported under.
constexpr const char* kEnumModule = "vlx_api._velmor_actuator_base";

// Error codes above this one stop the actuator in the default error callback.
constexpr int kSevereErrorCode = 15;

// Every function bound with with_context shares this one through a shared_ptr to const. It holds
// the module's namespace dict itself, not copies of its entries, so later rebindings in the module
// are seen.
struct Module {
  py::dict globals;  // read at call time, so the sibling's check can be patched
};
using ModulePtr = std::shared_ptr<const Module>;

// ---- vocabulary ------------------------------------------------------------------

// A plain enumeration of the class, `VelmorActuatorBase.<name>`, with the
// members of one vocabulary table in its order.
template <size_t N>
void add_enumeration(ClassBuilder& c, const char* name, const char* doc, const vlx::Term (&terms)[N]) {
  // Members keep the table's order as (name, code) pairs. For "Mode", the enumeration gets
  // qualname "VelmorActuatorBase.Mode" and reports kEnumModule as its module.
  std::vector<std::pair<const char*, long long>> members;
  for (const vlx::Term& term : terms) members.emplace_back(term.name, term.code);
  const std::string qualname = std::string("VelmorActuatorBase.") + name;
  c.attr(name, make_enum(name, qualname.c_str(), kEnumModule, doc, members));
}

// Model names by the model code a beacon reports.
py::list model_names() {
  py::list names;
  // A name's index in this list is its position in vlx::kModels; the terms' codes are not used
  // here.
  for (const vlx::Term& model : vlx::kModels) names.append(model.name);
  return names;
}

// ---- state and properties ----------------------------------------------------------

// None or exactly the given kind, as the getters hand values back.
py::object checked(py::object value, bool ok, const char* name, const char* expected) {
  // None always passes. Any other value must have `ok` true, otherwise refuse is called with the
  // property name, the expected kinds and the value.
  if (!value.is_none() && !ok) refuse(name, expected, value);
  return value;
}

void init(const Module& module, py::handle self, py::int_ address, py::object logger) {
  // Unless as_flag accepts the given logger, a logger named after the module's __name__ replaces
  // it. That name is read from the namespace at call time.
  if (!as_flag(logger)) logger = get_logger(global(module.globals, "__name__"));
  set(self, "logger", logger);
  set(self, "_address", address);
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
}

py::object connected(py::handle self) { return self.attr("_connected"); }

py::object address(py::handle self) {
  py::object value = self.attr("_address");
  if (value.is_none()) return value;
  // PyNumber_Long turns any stored number into a plain int (a stored True comes back as 1), and
  // steal_or_throw raises if the conversion fails.
  return steal_or_throw(PyNumber_Long(value.ptr()));
}

py::object model(py::handle self) {
  py::object value = self.attr("_model");
  return checked(value, PyUnicode_Check(value.ptr()), "model", "str or None");
}

py::object version(py::handle) {
  // Raises on every read; concrete actuators replace the property.
  raise(PyExc_NotImplementedError, "version must be implemented by actuator subclasses");
}

py::object get_feedback(py::handle self) {
  py::object value = self.attr("_feedback");
  return checked(value, PyDict_Check(value.ptr()), "feedback", "dict or None");
}

py::object is_valid_actuator_address(const Module& module, py::object address) {
  // The function is looked up in the module namespace at every call, so rebinding the module's
  // is_valid_actuator_address changes this static method too.
  return global(module.globals, "is_valid_actuator_address")(address);
}

// ---- callbacks ---------------------------------------------------------------------

void set_feedback_callback(py::handle self, py::object callback) { set(self, "_feedback_callback", callback); }

// An error callback must be callable: the receive path calls it unchecked on
// the reader thread, and a stored None would silently disable the stop on
// severe errors.
void set_error_callback(py::handle self, py::object callback) { set(self, "_error_callback", callback); }

// The callback is ignored; the call only warns.
void set_low_freq_feedback_callback(py::handle, py::object) {
  warn_deprecated("set_low_freq_feedback_callback is deprecated, use get_items_blocking instead");
}

// Every entry is logged first. An entry whose code is above 15 (16 and up) then triggers stop and
// a warning. The check runs per entry, so two severe codes call stop twice; {3: a, 20: b} logs
// both and stops once.
void default_error_callback(py::handle self, py::int_ address, py::dict errors) {
  py::object logger = self.attr("logger");
  const py::int_ severe(kSevereErrorCode);
  for (py::handle item : errors.attr("items")()) {
    py::object code = item[py::int_(0)];
    py::object description = item[py::int_(1)];
    log(logger, "error", format("Actuator 0x{:03X} Error code: {} - {}", address, code, description));
    // This is Python's rich comparison, so the outcome for a non-int code depends on that code's
    // type.
    if (code > severe) {
      call_method(self, "stop");  // sends: may release the GIL on the reader thread
      log(logger, "warning",
          format("Actuator 0x{:03X} Stopping actuator (use set_error_callback to change this behavior)", address));
    }
  }
}

// Called by name from the default error callback, so a concrete actuator without its own stop
// raises there.
void stop(py::handle) { raise(PyExc_NotImplementedError, "stop() must be implemented by actuator subclasses"); }

}  // namespace

PYGLUE_MODULE(_velmor_actuator_base, m) {
  py::module_ typing = py::module_::import("typing");
  py::module_ builtins = py::module_::import("builtins");
  m.attr("Enum") = py::module_::import("enum").attr("Enum");
  m.attr("logging") = py::module_::import("logging");
  m.attr("warnings") = py::module_::import("warnings");
  for (const char* name : {"Any", "Callable", "Dict", "Optional"}) m.attr(name) = typing.attr(name);
  // This puts is_valid_actuator_address into the module namespace, where the static method finds
  // it at call time.
  import_from_sibling(m, "_protocol", {"is_valid_actuator_address"});
  // The namespace dict is captured after the module attributes above are set; it is the same dict
  // object either way.
  auto ctx = std::make_shared<const Module>(Module{m.attr("__dict__")});

  ClassBuilder c(m, "VelmorActuatorBase", py::tuple(), "Internal shared actuator vocabulary, state, and callbacks.");
  py::object str_type = builtins.attr("str");
  c.annotate("_MODELS_NAMES", typing.attr("List")[str_type]);
  c.annotate("logger", py::module_::import("logging").attr("Logger"));
  c.annotate("_address", builtins.attr("int"));
  c.annotate("_model", str_type);
  c.attr("_MODELS_NAMES", model_names());

  add_enumeration(c, "Mode", "Control modes available for Velmor actuator implementations.", vlx::kModes);
  add_enumeration(c, "Rates", "Feedback update rates for high/low frequency data streams.", vlx::kRates);
  add_enumeration(c, "TorquePerformance", "Performance presets for torque control mode.", vlx::kTorquePerformances);
  add_enumeration(c, "SpeedPerformance", "Performance presets for speed control mode.", vlx::kSpeedPerformances);
  add_enumeration(c, "_VLX_Actions", "Internal VLX action identifiers used in actuator command payloads.",
                  vlx::kActions);
  add_enumeration(c, "VLX_Parameters", "Parameters that can be read or written through the actuator API.",
                  vlx::kParameters);
  add_enumeration(c, "VLX_Items", "Feedback items available for monitoring actuator state.", vlx::kFeedbackItems);
  add_enumeration(c, "_VLX_Other", "Internal VLX non-action message identifiers.", vlx::kOtherMessages);

  // The address goes through conv::Int with a default of 0, and the logger defaults to None, which
  // init replaces.
  c.method("__init__", params(arg<conv::Int>("address").defaults(0), arg("logger").defaults(py::none())), nullptr,
           nullptr, with_context(ctx, &init));
  c.property("connected", nullptr, "Return whether the actuator is connected.", &connected);
  c.property("address", nullptr, "Return the VLX address configured at construction time.", &address);
  c.property("model", nullptr, "Return the actuator model reported by the connected device.", &model);
  c.property("version", nullptr, "Return version metadata reported by the concrete actuator implementation.", &version);
  c.method("set_feedback_callback", params(arg("callback")), nullptr,
           "Set the callback invoked when feedback data is received.\n\n"
           "Args:\n    callback: Callable receiving the actuator address and feedback data.",
           &set_feedback_callback);
  // conv::Callable refuses non-callables, so a stored error callback is always callable.
  c.method("set_error_callback", params(arg<conv::Callable>("callback")), nullptr,
           "Set the callback invoked when actuator errors are received.\n\n"
           "Args:\n    callback: Callable receiving the actuator address and error data.",
           &set_error_callback);
  c.method("set_low_freq_feedback_callback", params(arg("callback")), nullptr,
           "Deprecated compatibility shim for the removed low-frequency callback.", &set_low_freq_feedback_callback);
  c.method("get_feedback", params(), nullptr,
           "Return the latest feedback values.\n\nReturns:\n    The current feedback dictionary.", &get_feedback);
  c.static_method("is_valid_actuator_address", params(arg("address")), nullptr,
                  "Return whether ``address`` is a valid actuator network address.",
                  with_context(ctx, &is_valid_actuator_address));
  // The callback is called with an int address and a dict of code to description, the shapes these
  // converters enforce.
  c.method("_default_error_callback", params(arg<conv::Int>("address"), arg<conv::Dict>("errors")), nullptr,
           "Log actuator errors and stop on severe error codes.", &default_error_callback);
  c.method("stop", params(), nullptr, nullptr, &stop);
  c.finish("VelmorActuatorBase");

  // A star import yields only the class; the helper names imported above stay plain module
  // attributes.
  py::list all;
  all.append("VelmorActuatorBase");
  m.attr("__all__") = all;
}
