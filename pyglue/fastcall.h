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

// Binds vectorcall arguments to n named parameters, self included, of which
// the first `required` have no default. out[i] receives a borrowed reference,
// or nullptr for a parameter left at its default. Returns false with a
// TypeError set, worded as for a Python function named qualname.
inline bool bind_fastcall_args(const char* qualname, const char* const* names, int n, int required,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (int i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs > n) {
    std::string msg = std::string(qualname) + "() takes ";
    if (required == n) {
      msg += std::to_string(n) + " positional argument" + (n == 1 ? "" : "s");
    } else {
      msg += "from " + std::to_string(required) + " to " + std::to_string(n) + " positional arguments";
    }
    msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int slot = -1;
      for (int i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          slot = i;
          break;
        }
      }
      if (slot < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
        return false;
      }
      if (out[slot]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname, names[slot]);
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  int missing = 0;
  for (int i = 0; i < required; ++i) missing += out[i] ? 0 : 1;
  if (missing) {
    std::string list;
    int seen = 0;
    for (int i = 0; i < required; ++i) {
      if (out[i]) continue;
      ++seen;
      if (seen > 1) list += (seen == missing) ? (missing > 2 ? ", and " : " and ") : ", ";
      list += std::string("'") + names[i] + "'";
    }
    std::string msg = std::string(qualname) + "() missing " + std::to_string(missing) +
                      " required positional argument" + (missing == 1 ? "" : "s") + ": " + list;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

}  // namespace pyglue
