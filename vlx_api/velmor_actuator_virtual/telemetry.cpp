// VirtualActuatorLog: the per-step telemetry of a virtual actuator.
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

void define_telemetry_log(py::module_& m, const ModulePtr&) {
  // Placeholder until the log is built: a plain class so construction works.
  pyglue::ClassBuilder c(m, "VirtualActuatorLog", py::tuple(), nullptr);
  c.finish("VirtualActuatorLog");
}

}  // namespace vlx_virtual
