// Virtual actuator: feedback item mapping, stepping and feedback emission.
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

void define_stepping(pyglue::ClassBuilder&, const ModulePtr&) {}

}  // namespace vlx_virtual
