// The former public class names of the hardware actuator and the bus scanner,
// kept for older programs. Each is a subclass of its replacement that only
// adds a constructor: it warns (FutureWarning, which end users see by
// default, at the line that constructed the object) and then runs the
// replacement's constructor with the same arguments, so an instance behaves
// as, and is, an instance of the replacement.
#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

constexpr const char* kModuleName = "vlx_api.velmor_actuator";

// super(cls, self).__init__(**keywords): the replacement's constructor, as a
// subclass written in Python reaches it.
template <typename... Keywords>
void init_replacement(py::handle cls, py::handle self, Keywords&&... keywords) {
  super(cls, self).attr("__init__")(std::forward<Keywords>(keywords)...);
}

void define_actuator(py::module_& m) {
  ClassBuilder c(m, "VelmorActuator", py::make_tuple(m.attr("VelmorActuatorReal")),
                 "Deprecated compatibility name for :class:`VelmorActuatorReal`.", nullptr, kModuleName);
  py::object cls = c.cls();
  // The address is converted before the warning, so a refused one warns nothing.
  c.method("__init__",
           params(arg("adapter_handler"), arg<conv::Int>("address", "int"), arg("logger").defaults(py::none())), "None",
           nullptr, [cls](py::handle self, py::object adapter_handler, py::int_ address, py::object logger) {
             warn_future("VelmorActuator is deprecated; use VelmorActuatorReal instead.");
             init_replacement(cls, self, py::arg("adapter_handler") = adapter_handler, py::arg("address") = address,
                              py::arg("logger") = logger);
           });
  c.finish("VelmorActuator");
}

void define_scanner(py::module_& m) {
  ClassBuilder c(m, "VelmorActuatorScanner", py::make_tuple(m.attr("VelmorActuatorScannerReal")),
                 "Deprecated compatibility name for :class:`VelmorActuatorScannerReal`.", nullptr, kModuleName);
  py::object cls = c.cls();
  c.method("__init__", params(arg("adapter_handler"), arg("logger").defaults(py::none())), "None", nullptr,
           [cls](py::handle self, py::object adapter_handler, py::object logger) {
             warn_future("VelmorActuatorScanner is deprecated; use VelmorActuatorScannerReal instead.");
             init_replacement(cls, self, py::arg("adapter_handler") = adapter_handler, py::arg("logger") = logger);
           });
  c.finish("VelmorActuatorScanner");
}

}  // namespace

PYGLUE_MODULE(velmor_actuator, m) {
  m.attr("warnings") = py::module_::import("warnings");
  import_from_sibling(m, "velmor_actuator_real", {"VelmorActuatorReal", "VelmorActuatorScannerReal"});
  define_actuator(m);
  define_scanner(m);
  py::list all;
  all.append("VelmorActuator");
  all.append("VelmorActuatorScanner");
  m.attr("__all__") = all;
}
