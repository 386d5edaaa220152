// Hot methods as plain CPython method descriptors.
//
// A method added with ClassBuilder::def goes through pybind11's dispatcher,
// which costs on the order of a hundred nanoseconds per call. Methods that run
// tens of thousands of times per simulated second are instead written as
// METH_FASTCALL | METH_KEYWORDS functions and installed as method descriptors
// (the same kind of object as list.append): the interpreter calls them through
// vectorcall without building a bound method. Argument errors use the texts
// CPython gives for a function written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pyglue {

namespace py = pybind11;

// Installs def as a method of the class cls (made by ClassBuilder). def must
// outlive the class: use a static PyMethodDef. Its ml_doc should start with the
// text signature, "name($self, a, b=0.0)\n--\n\n".
inline void add_method_descriptor(py::handle cls, PyMethodDef* def) {
  PyObject* d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (!d) throw py::error_already_set();
  py::setattr(cls, def->ml_name, py::reinterpret_steal<py::object>(d));
}

// True when obj, found on a type, is the method descriptor made from def.
inline bool is_method_descriptor_of(PyObject* obj, const PyMethodDef* def) {
  return obj && Py_TYPE(obj) == &PyMethodDescr_Type &&
         reinterpret_cast<PyMethodDescrObject*>(obj)->d_method == def;
}

// Binds vectorcall arguments to n named parameters (self not included), of
// which the first `required` have no default. out[i] receives a borrowed
// reference or nullptr for a parameter left at its default. Returns false with
// a TypeError set, worded as for a Python function named qualname.
inline bool bind_fastcall_args(const char* qualname, const char* const* names, int n, int required,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               PyObject** out) {
  for (int i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs > n) {
    std::string msg = std::string(qualname) + "() takes ";
    if (required == n) {
      msg += std::to_string(n + 1) + " positional argument" + (n + 1 == 1 ? "" : "s");
    } else {
      msg += "from " + std::to_string(required + 1) + " to " + std::to_string(n + 1) + " positional arguments";
    }
    msg += " but " + std::to_string(nargs + 1) + (nargs + 1 == 1 ? " was" : " were") + " given";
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
    std::string msg = std::string(qualname) + "() missing " + std::to_string(missing) + " required positional argument" +
                      (missing == 1 ? "" : "s") + ": " + list;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

}  // namespace pyglue
