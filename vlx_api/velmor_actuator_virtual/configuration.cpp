// Virtual actuator: parameters and configuration, state readers.
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

void define_configuration(pyglue::ClassBuilder&, const ModulePtr&) {}

}  // namespace vlx_virtual
