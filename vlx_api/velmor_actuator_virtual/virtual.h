// The virtual actuator's module, split by concern. Each file defines its
// members on the class being built; the module body
// (velmor_actuator_virtual.cpp) imports the siblings and lists the class's
// members in their documented order.
//
//   actuator.cpp       construction, identity, model selection, connection,
//                      modes, setpoints and gains, twin paths and value tests
//   telemetry.cpp      VirtualActuatorLog
//   stepping.cpp       feedback item mapping, step(), feedback emission
//   configuration.cpp  parameters and configuration, state readers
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

// VirtualActuatorLog, added to the module.
void define_telemetry_log(py::module_& m, const ModulePtr& module);

// Members of VelmorActuatorVirtual, by concern.
void define_actuator_core(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_stepping(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_configuration(pyglue::ClassBuilder& c, const ModulePtr& module);

}  // namespace vlx_virtual
