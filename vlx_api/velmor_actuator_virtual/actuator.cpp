// Virtual actuator: construction, identity, model selection, connection and
// lazy initialisation, modes, setpoints and gains, twin paths and value tests.
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

void define_actuator_core(pyglue::ClassBuilder&, const ModulePtr&) {}

}  // namespace vlx_virtual
