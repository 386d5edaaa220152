// Attribute presence with Python's own rules: only AttributeError means
// "absent"; any other error raised by the lookup propagates (pybind11's
// hasattr/getattr-with-default swallow every error, which hides real faults).
#pragma once

#include <pybind11/pybind11.h>

namespace pyglue {

namespace py = pybind11;

// getattr(obj, name) or a null object when the lookup raises AttributeError.
inline py::object opt_attr(py::handle obj, py::handle name) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* r = nullptr;
  int rc = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &r);
  if (rc < 0) throw py::error_already_set();
  return rc ? py::reinterpret_steal<py::object>(r) : py::object();
#else
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(r);
#endif
}

inline py::object opt_attr(py::handle obj, const char* name) { return opt_attr(obj, py::str(name)); }

// getattr(obj, name, None): None for an absent attribute.
inline py::object attr_or_none(py::handle obj, py::handle name) {
  py::object v = opt_attr(obj, name);
  return v ? v : py::object(py::none());
}

inline py::object attr_or_none(py::handle obj, const char* name) {
  py::object v = opt_attr(obj, name);
  return v ? v : py::object(py::none());
}

// hasattr(obj, name).
inline bool has_attr(py::handle obj, const char* name) { return bool(opt_attr(obj, name)); }

}  // namespace pyglue
