// Module vlx_over_usb: filled in by its own change.
#include "pyglue.h"

namespace py = pybind11;

PYBIND11_MODULE(vlx_over_usb, m, py::mod_gil_not_used()) {
  PYGLUE_NO_SIGNATURES();
}
