// Hot methods without pybind11's dispatcher.
//
// A method added with ClassBuilder::def goes through pybind11's dispatcher,
// which costs a few hundred nanoseconds per call. Methods that run tens of
// thousands of times per simulated second are instead written as
// METH_FASTCALL | METH_KEYWORDS C functions and wrapped in the same function
// object as every other method (make_function), so they look and bind alike.
// The C function receives no bound self: the instance is args[0], as for a
// function written in Python. Argument errors use CPython's texts for a
// function written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "function.h"

namespace pyglue {

namespace py = pybind11;

// Installs def (static storage: it must outlive the class) as the method
// def->ml_name of cls. sig is the text signature, e.g. "(self, a, b=0.0)".
inline void add_fastcall_method(py::handle cls, PyMethodDef* def, const char* sig, const char* doc) {
  PyObject* impl = PyCFunction_NewEx(def, nullptr, nullptr);
  if (!impl) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(impl);
  std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + def->ml_name;
  py::setattr(cls, def->ml_name, make_function(owned, def->ml_name, qualname, cls.attr("__module__"), doc, sig));
}

// True when obj, found on a class, is the method made from def by
// add_fastcall_method.
inline bool is_fastcall_method(PyObject* obj, const PyMethodDef* def) {
  if (!obj || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(detail::function_type())) return false;
  PyObject* impl = reinterpret_cast<detail::FunctionObject*>(obj)->impl;
  return impl && PyCFunction_Check(impl) && reinterpret_cast<PyCFunctionObject*>(impl)->m_ml == def;
}

}  // namespace pyglue
