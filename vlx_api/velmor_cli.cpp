// Module velmor_cli: filled in by its own change.
#include "pyglue.h"

namespace py = pybind11;

PYBIND11_MODULE(velmor_cli, m, py::mod_gil_not_used()) {
  PYGLUE_NO_SIGNATURES();
}
