// Module _twin_runtime: filled in by its own change.
#include "pyglue.h"

namespace py = pybind11;

PYBIND11_MODULE(_twin_runtime, m, py::mod_gil_not_used()) {
  PYGLUE_NO_SIGNATURES();
}
