// Module _twin_catalog: filled in by its own change.
#include "pyglue.h"

namespace py = pybind11;

PYBIND11_MODULE(_twin_catalog, m, py::mod_gil_not_used()) {
  PYGLUE_NO_SIGNATURES();
}
