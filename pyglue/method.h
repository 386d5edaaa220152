// Vectorcall methods: a C++ function bound as a method of a class made with
// ClassBuilder, called straight from the interpreter with the vectorcall
// protocol (no pybind11 dispatcher, no bound-method object on `obj.m(...)`).
//
// The method object behaves like a Python function where it matters:
// `__name__`, `__qualname__` ("Class.name"), `__module__`, `__doc__` and
// `__text_signature__`, so inspect.signature() gives "(self, a, b=1)" on the
// class and "(a, b=1)" on an instance; binding to an instance through the
// descriptor protocol; Python's own TypeError texts for wrong arguments.
//
// Usage:
//   py::object method_type = pyglue::make_method_type();   // once per module
//   pyglue::def_method(builder, method_type, "get", "(self, key, default=None)", "Doc.",
//                      {"key", {"default", py::none()}},
//                      [](py::handle self, pyglue::Args a) { ... a[0], a[1] ...; return py::none(); });
#pragma once

#include "pyglue.h"

#include <cstddef>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <structmember.h>

namespace pyglue {

// One parameter after self: a name and, for an optional one, its default.
struct Param {
  Param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  Param(const char* n, py::object d) : name(n), default_value(std::move(d)) {}
  const char* name;
  py::object default_value;
};

// The bound arguments after self, one per parameter, borrowed for the call.
using Args = PyObject* const*;
using MethodImpl = std::function<py::object(py::handle self, Args args)>;

namespace detail {

constexpr size_t kMaxMethodParams = 16;

struct MethodRecord {
  std::string name, qualname, module, doc, text_signature;
  std::vector<py::object> names;      // interned; names[0] is "self"
  std::vector<py::object> defaults;   // empty object: required
  size_t required = 0;                // leading parameters without a default, self included
  MethodImpl impl;
};

struct MethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  MethodRecord* record;
};

inline std::string quoted_list(const std::vector<std::string>& names) {
  // Python's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

inline PyObject* type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

// Binds positional and keyword arguments to the parameter slots, as Python
// does for a function whose parameters are all positional-or-keyword.
inline bool bind(const MethodRecord& r, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out) {
  const size_t n = r.names.size();
  if (static_cast<size_t>(nargs) > n) {
    const size_t given = static_cast<size_t>(nargs);
    std::string takes = r.required == n ? std::to_string(n) + " positional argument" + (n == 1 ? "" : "s")
                                        : "from " + std::to_string(r.required) + " to " + std::to_string(n) +
                                              " positional arguments";
    type_error(r.qualname + "() takes " + takes + " but " + std::to_string(given) +
               (given == 1 ? " was given" : " were given"));
    return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t j = 0;
    for (; j < n; ++j) {
      if (r.names[j].ptr() == key) break;
    }
    if (j == n) {
      for (j = 0; j < n; ++j) {
        int eq = PyObject_RichCompareBool(r.names[j].ptr(), key, Py_EQ);
        if (eq < 0) return false;
        if (eq) break;
      }
    }
    if (j == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", r.qualname.c_str(), key);
      return false;
    }
    if (out[j]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", r.qualname.c_str(), key);
      return false;
    }
    out[j] = args[nargs + k];
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i) {
    if (out[i]) continue;
    if (r.defaults[i]) {
      out[i] = r.defaults[i].ptr();
    } else {
      missing.push_back(py::str(r.names[i]).cast<std::string>());
    }
  }
  if (!missing.empty()) {
    type_error(r.qualname + "() missing " + std::to_string(missing.size()) + " required positional argument" +
               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    return false;
  }
  return true;
}

inline PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const MethodRecord& r = *reinterpret_cast<MethodObject*>(callable)->record;
  PyObject* bound[kMaxMethodParams];
  if (!bind(r, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return nullptr;
  try {
    py::object result = r.impl(py::handle(bound[0]), bound + 1);
    return result.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

inline void method_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<MethodObject*>(self)->record;
  tp->tp_free(self);
  Py_DECREF(tp);
}

inline PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

inline PyObject* method_repr(PyObject* self) {
  const MethodRecord& r = *reinterpret_cast<MethodObject*>(self)->record;
  return PyUnicode_FromFormat("<built-in function %s>", r.qualname.c_str());
}

inline PyObject* text_or_none(const std::string& s) {
  if (s.empty()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

#define PYGLUE_METHOD_FIELD(field)                                                   \
  [](PyObject* self, void*) -> PyObject* {                                           \
    return text_or_none(reinterpret_cast<MethodObject*>(self)->record->field);      \
  }

inline PyGetSetDef* method_getset() {
  static PyGetSetDef getset[] = {
      {"__name__", PYGLUE_METHOD_FIELD(name), nullptr, nullptr, nullptr},
      {"__qualname__", PYGLUE_METHOD_FIELD(qualname), nullptr, nullptr, nullptr},
      {"__module__", PYGLUE_METHOD_FIELD(module), nullptr, nullptr, nullptr},
      {"__doc__", PYGLUE_METHOD_FIELD(doc), nullptr, nullptr, nullptr},
      {"__text_signature__", PYGLUE_METHOD_FIELD(text_signature), nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return getset;
}

#undef PYGLUE_METHOD_FIELD

}  // namespace detail

// The type of vectorcall methods; make it once per module import and pass it
// to def_method (its instances keep it alive).
inline py::object make_method_type() {
  static PyMemberDef members[] = {
#if PY_VERSION_HEX >= 0x030C0000
      {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(detail::MethodObject, vectorcall), Py_READONLY, nullptr},
#else
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(detail::MethodObject, vectorcall), READONLY, nullptr},
#endif
      {nullptr, 0, 0, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(detail::method_dealloc)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(detail::method_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(detail::method_repr)},
      {Py_tp_members, members},
      {Py_tp_getset, nullptr},  // filled below
      {0, nullptr},
  };
  slots[5].pfunc = detail::method_getset();
  static PyType_Spec spec = {
      "vlx_api.cpp_method",
      static_cast<int>(sizeof(detail::MethodObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(t);
}

// "($self, a, b=1)" as a Python function shows it: "(self, a, b=1)". The
// method object has no __self__, so inspect keeps self on the class and drops
// it from bound methods, as for a function.
inline std::string python_signature(const char* sig) {
  if (!sig) return "";
  std::string s = sig;
  for (const char* from : {"($self, /)", "($self)"}) {
    if (s == from) return "(self)";
  }
  if (s.rfind("($self, /, ", 0) == 0) return "(self, " + s.substr(11);
  if (s.rfind("($self, ", 0) == 0) return "(self, " + s.substr(8);
  return s;
}

// Adds a vectorcall method `name` to the class being built. `sig` is the text
// signature with self first, as for ClassBuilder::def ("(self, a, b=1)";
// CPython's "($self, ...)" spelling is accepted too); `params` lists the
// parameters after self.
inline void def_method(ClassBuilder& c, py::handle method_type, const char* name, const char* sig, const char* doc,
                       std::vector<Param> params, MethodImpl impl) {
  if (params.size() + 1 > detail::kMaxMethodParams) throw std::length_error("too many parameters");
  auto* r = new detail::MethodRecord();
  r->name = name;
  py::object cls = c.cls();
  r->qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
  r->module = py::str(cls.attr("__module__")).cast<std::string>();
  r->doc = doc ? doc : "";
  r->text_signature = python_signature(sig);
  r->names.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString("self")));
  r->defaults.emplace_back();
  for (Param& p : params) {
    PyObject* s = PyUnicode_InternFromString(p.name);
    if (!s) {
      delete r;
      throw py::error_already_set();
    }
    r->names.push_back(py::reinterpret_steal<py::object>(s));
    r->defaults.push_back(std::move(p.default_value));
  }
  while (r->required < r->defaults.size() && !r->defaults[r->required]) ++r->required;
  r->impl = std::move(impl);

  auto* tp = reinterpret_cast<PyTypeObject*>(method_type.ptr());
  auto* obj = PyObject_New(detail::MethodObject, tp);
  if (!obj) {
    delete r;
    throw py::error_already_set();
  }
  obj->vectorcall = detail::method_vectorcall;
  obj->record = r;
  py::object method = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
  c.attr(name, method);
}

}  // namespace pyglue
