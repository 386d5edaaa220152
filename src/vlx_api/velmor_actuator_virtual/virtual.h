// The virtual actuator's module, split by concern. Each file defines its
// members on the class being built; the module body
// (velmor_actuator_virtual.cpp) imports the siblings, calls each concern's
// define_* below and lists the class's members in their documented order.
//
//   actuator.cpp       construction, identity, model selection, connection
//                      and lazy initialisation
//   control.cpp        modes, setpoints and gains
//   paths.cpp          twin paths and value tests
//   telemetry.cpp      VirtualActuatorLog (its columns: telemetry.h)
//   stepping.cpp       feedback item mapping (the items: items.h), step(),
//                      feedback emission (shared with the loop: stepping.h)
//   tick_loop.cpp      the native tick loop of step()
//   configuration.cpp  parameters and configuration
//   state_readers.cpp  the state readers (get_info, get_measurements, ...)
#pragma once

#include <memory>

#include "pyglue.h"

namespace vlx_virtual {

namespace py = pybind11;

// What every concern needs of the module: its globals, read at call time
// (the siblings' names, `nan`, `isnan`, ... can be replaced on the module).
struct Module {
  py::dict globals;
};

using ModulePtr = std::shared_ptr<const Module>;

// Whether a wrapper's model is initialised: its `_initialized`, False when it
// has none. The actuator never keeps its own copy of this flag.
inline bool wrapper_initialized(py::handle wrapper) {
  py::object flag = pyglue::opt_attr(wrapper, "_initialized");
  return flag && pyglue::as_flag(flag);
}

// The model wrapper as `self._require_actuator()` gives it: through the
// instance, so an override decides for every caller.
inline py::object required_actuator(py::handle self) { return pyglue::call_method(self, "_require_actuator"); }

// VirtualActuatorLog, added to the module.
void define_telemetry_log(py::module_& m, const ModulePtr& module);

// Members of VelmorActuatorVirtual, by concern.
void define_actuator_core(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_control(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_paths(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_stepping(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_configuration(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_state_readers(pyglue::ClassBuilder& c, const ModulePtr& module);

}  // namespace vlx_virtual
