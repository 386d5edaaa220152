// A function object for C++ methods of the library's Python classes.
//
// pybind11's own function objects are builtins whose __self__ is an internal
// record, so they print as "built-in method x of pybind11_detail_... object"
// and have no useful __qualname__. This thin type forwards calls to the
// pybind11 function (vectorcall) and looks like a plain Python function:
// __name__, __qualname__, __module__, __doc__, a __text_signature__ that
// inspect.signature() reads, and binding to instances as a method.
#pragma once

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstring>
#include <string>

namespace pyglue {
namespace detail {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* impl;  // the pybind11 function that does the work
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* text_signature;
};

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<FunctionObject*>(self)->impl, args, nargsf, kwnames);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<built-in function %U>", reinterpret_cast<FunctionObject*>(self)->qualname);
}

inline void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  Py_CLEAR(f->impl);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->text_signature);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// One type per interpreter, shared by every module of the package; kept in
// the interpreter's dict for extensions rather than in a C++ static.
inline PyObject* function_type() {
  static const char* kKey = "vlx_api.pyglue.function";
  PyObject* interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!interp_dict) throw pybind11::error_already_set();
  PyObject* tp = PyDict_GetItemString(interp_dict, kKey);  // borrowed
  if (tp) return tp;

  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
      {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
      {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
      {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
      {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
      {"__text_signature__", T_OBJECT, offsetof(FunctionObject, text_signature), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_members, members},
      {0, nullptr}};
  static PyType_Spec spec = {
      "vlx_api.cpp_function", sizeof(FunctionObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
  PyObject* created = PyType_FromSpec(&spec);
  if (!created) throw pybind11::error_already_set();
  int rc = PyDict_SetItemString(interp_dict, kKey, created);
  Py_DECREF(created);  // the interpreter dict keeps it
  if (rc < 0) throw pybind11::error_already_set();
  return created;
}

}  // namespace detail

// Wraps a pybind11 function (an instancemethod wrapper is unwrapped) as a
// function with the given identity. text_signature is the parameter list in
// parentheses, or nullptr.
inline pybind11::object make_function(pybind11::handle impl, const char* name, const std::string& qualname,
                                      pybind11::handle module_name, const char* doc,
                                      const char* text_signature) {
  PyObject* target = impl.ptr();
  if (PyInstanceMethod_Check(target)) target = PyInstanceMethod_GET_FUNCTION(target);
  auto* tp = reinterpret_cast<PyTypeObject*>(detail::function_type());
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (!obj) throw pybind11::error_already_set();
  auto* f = reinterpret_cast<detail::FunctionObject*>(obj);
  f->vectorcall = detail::function_vectorcall;
  Py_INCREF(target);
  f->impl = target;
  f->name = PyUnicode_FromString(name);
  f->qualname = PyUnicode_FromString(qualname.c_str());
  Py_INCREF(module_name.ptr());
  f->module = module_name.ptr();
  if (doc && *doc) {
    f->doc = PyUnicode_FromString(doc);
  } else {
    Py_INCREF(Py_None);
    f->doc = Py_None;
  }
  if (text_signature) {
    // Accept CPython's "($self, /, ...)" spelling too; a plain "self" first
    // parameter is what inspect shows for methods written in Python.
    std::string sig(text_signature);
    for (const char* prefix : {"($self, /, ", "($self, /)", "($self, ", "($self)"}) {
      if (sig.rfind(prefix, 0) == 0) {
        std::string rest = sig.substr(std::strlen(prefix));
        sig = std::string(prefix[std::strlen(prefix) - 1] == ')' ? "(self)" : "(self, ") + rest;
        break;
      }
    }
    f->text_signature = PyUnicode_FromString(sig.c_str());
  } else {
    Py_INCREF(Py_None);
    f->text_signature = Py_None;
  }
  pybind11::object result = pybind11::reinterpret_steal<pybind11::object>(obj);
  if (!f->name || !f->qualname || !f->doc || !f->text_signature) throw pybind11::error_already_set();
  return result;
}

}  // namespace pyglue
