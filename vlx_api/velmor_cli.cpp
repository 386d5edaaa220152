// Module velmor_cli: built as its own extension module; its classes and functions
// are added by their own change.
#include "pyglue.h"

namespace py = pybind11;

PYGLUE_MODULE(velmor_cli, m) {}
