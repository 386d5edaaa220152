// The function object of every C++ function and method of the library.
//
// One type, shared by all modules, that looks like a plain Python function:
// __name__, __qualname__, __module__, __doc__, a __text_signature__ that
// inspect.signature() reads, repr "<built-in function Class.name>", and
// binding to instances as a method (with the method-descriptor flag, so
// `obj.m(...)` makes no bound-method object). Calls use vectorcall.
//
// A function object runs one of two ways:
// - it forwards the call to `impl`, a raw METH_FASTCALL C function (the
//   special road of raw_fastcall_method in classes.h), or
// - it binds the arguments itself to named parameters, with Python's rules and
//   Python's TypeError texts, and calls a C++ callable with the bound array.
#pragma once

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include "calls.h"

namespace pyglue {

namespace py = pybind11;

// The bound arguments, one per parameter (self first for a method), borrowed.
using Args = PyObject* const*;
using BoundImpl = std::function<PyObject*(Args bound)>;  // new reference, or nullptr with an error set
// Converts bound arguments as the implementation would, without running it;
// raises what the conversion raises.
using BoundCheck = std::function<void(Args bound)>;

namespace detail {

// The parameter name closest to a mistyped keyword, as CPython 3.13 suggests
// it ("Did you mean ...?"): a Levenshtein distance where a case change costs
// half a move, at most a third of the characters changed.
inline Py_ssize_t suggestion_distance(const char* a, size_t a_size, const char* b, size_t b_size, size_t max_cost) {
  constexpr size_t kMove = 2, kCase = 1, kMaxString = 40;
  auto cost = [](char x, char y) -> size_t {
    if ((x & 31) != (y & 31)) return kMove;
    if (x == y) return 0;
    if ('A' <= x && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if ('A' <= y && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    return x == y ? kCase : kMove;
  };
  while (a_size && b_size && a[0] == b[0]) ++a, ++b, --a_size, --b_size;
  while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) --a_size, --b_size;
  if (a_size == 0 || b_size == 0) return static_cast<Py_ssize_t>((a_size + b_size) * kMove);
  if (a_size > kMaxString || b_size > kMaxString) return static_cast<Py_ssize_t>(max_cost + 1);
  if (b_size < a_size) std::swap(a, b), std::swap(a_size, b_size);
  if ((b_size - a_size) * kMove > max_cost) return static_cast<Py_ssize_t>(max_cost + 1);
  size_t row[kMaxString];
  for (size_t i = 0, t = kMove; i < a_size; ++i, t += kMove) row[i] = t;
  size_t result = 0;
  for (size_t bi = 0; bi < b_size; ++bi) {
    size_t distance = result = bi * kMove;
    size_t minimum = SIZE_MAX;
    for (size_t i = 0; i < a_size; ++i) {
      size_t substitute = distance + cost(b[bi], a[i]);
      distance = row[i];
      size_t insert_delete = std::min(result, distance) + kMove;
      result = std::min(insert_delete, substitute);
      row[i] = result;
      minimum = std::min(minimum, result);
    }
    if (minimum > max_cost) return static_cast<Py_ssize_t>(max_cost + 1);
  }
  return static_cast<Py_ssize_t>(result);
}

inline const char* suggest_keyword(const char* const* names, int param_count, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  Py_ssize_t key_size;
  const char* key_str = PyUnicode_AsUTF8AndSize(key, &key_size);
  if (!key_str) {
    PyErr_Clear();
    return nullptr;
  }
  const char* best = nullptr;
  Py_ssize_t best_distance = PY_SSIZE_T_MAX;
  for (int i = 0; i < param_count; ++i) {
    Py_ssize_t size = static_cast<Py_ssize_t>(std::strlen(names[i]));
    if (size == key_size && std::memcmp(names[i], key_str, static_cast<size_t>(size)) == 0) continue;
    Py_ssize_t max_distance = std::min((key_size + size + 3) * 2 / 6, best_distance - 1);
    if (max_distance < 0) continue;
    Py_ssize_t d = suggestion_distance(key_str, static_cast<size_t>(key_size), names[i], static_cast<size_t>(size),
                                       static_cast<size_t>(max_distance));
    if (d > max_distance) continue;
    if (!best || d < best_distance) best = names[i], best_distance = d;
  }
  return best;
#else
  (void)names, (void)param_count, (void)key;
  return nullptr;
#endif
}

}  // namespace detail

namespace detail {

// "'a, b'": the positional-only parameters among the keywords, in parameter
// order, as CPython lists them; empty when there is none.
inline std::string positional_only_keywords(const char* const* names, int positional_only, PyObject* kwnames) {
  std::string list;
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (int i = 0; i < positional_only; ++i) {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), names[i]) != 0) continue;
      if (!list.empty()) list += ", ";
      list += names[i];
    }
  }
  return list;
}

}  // namespace detail

// Binds vectorcall arguments to `param_count` named parameters, of which the first
// `required` have no default and the first `positional_only` take no keyword.
// out[i] receives a borrowed reference, or nullptr for a parameter left at its
// default. A function with `*args` passes `varargs`, which receives a new
// tuple of the positional arguments beyond the named ones; one with `**kwargs` passes
// `varkw`, which receives a new dict of the keywords that name none of the named
// (or a positional-only one). Returns false with a TypeError set, worded as
// CPython words it for a Python function named qualname, and found in
// CPython's order: the keywords first, in call order, then the count of
// positional arguments, then the missing ones.
inline bool bind_args(const char* qualname, const char* const* names, int param_count, int required,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                      int positional_only = 0, py::object* varargs = nullptr, py::object* varkw = nullptr) {
  for (int i = 0; i < param_count; ++i) out[i] = nullptr;
  const Py_ssize_t filled = std::min<Py_ssize_t>(nargs, param_count);  // positional arguments bound to named parameters
  for (Py_ssize_t i = 0; i < filled; ++i) out[i] = args[i];
  if (varargs) {
    PyObject* rest = PyTuple_New(nargs - filled);
    if (!rest) return false;
    for (Py_ssize_t i = filled; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - filled, Py_NewRef(args[i]));
    *varargs = py::reinterpret_steal<py::object>(rest);
  }
  if (varkw) {
    PyObject* extra = PyDict_New();
    if (!extra) return false;
    *varkw = py::reinterpret_steal<py::object>(extra);
  }
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];  // keyword values follow every positional argument
      // A keyword names a parameter that is not positional-only.
      int slot = -1;
      for (int i = positional_only; i < param_count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          slot = i;
          break;
        }
      }
      if (slot < 0 && varkw) {
        if (PyDict_SetItem(varkw->ptr(), key, value) < 0) return false;
        continue;
      }
      if (slot < 0) {
        // Any positional-only parameter given by keyword is named before
        // the keyword that names nothing.
        std::string conflicts =
            positional_only ? detail::positional_only_keywords(names, positional_only, kwnames) : std::string();
        if (!conflicts.empty()) {
          PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                       qualname, conflicts.c_str());
        } else if (const char* hint =
                       detail::suggest_keyword(names + positional_only, param_count - positional_only, key)) {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'. Did you mean '%s'?", qualname,
                       key, hint);
        } else {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
        }
        return false;
      }
      if (out[slot]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname, names[slot]);
        return false;
      }
      out[slot] = value;
    }
  }
  if (nargs > param_count && !varargs) {
    std::string msg = std::string(qualname) + "() takes ";
    if (required == param_count) {
      msg += std::to_string(param_count) + " positional argument" + (param_count == 1 ? "" : "s");
    } else {
      msg += "from " + std::to_string(required) + " to " + std::to_string(param_count) + " positional arguments";
    }
    msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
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

// How a parameter takes its argument, as inspect.Parameter kinds do.
// Positional-only parameters lead; *args and **kwargs come last, in that order.
enum class ParamKind : uint8_t {
  kPositionalOrKeyword,
  kPositionalOnly,  // `(self, value, /)`
  kVarPositional,   // `*args`: a tuple of the further positional arguments
  kVarKeyword,      // `**kwargs`: a dict of the further keywords
};

// One parameter: a name and, for an optional one, its default.
struct Param {
  Param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  Param(const char* n, py::object d) : name(n), default_value(std::move(d)) {}
  Param(const char* n, py::object d, ParamKind k) : name(n), default_value(std::move(d)), kind(k) {}
  std::string name;
  py::object default_value;
  ParamKind kind = ParamKind::kPositionalOrKeyword;
};

// Runs body, which returns a new reference, for a C function called from
// Python, and follows the C API's convention: a C++ exception becomes the
// pending Python error and the result is nullptr (pybind11's translation:
// builtin exceptions, registered translators, std exceptions). A forced
// unwind (pthread_exit, thread cancellation) is no error to translate: it is
// rethrown, as pybind11's own dispatcher does, since a handler that swallows
// it aborts the process. Its counterpart for C++ code is
// call_throwing_error_already_set (convert.h).
template <typename Body>
PYGLUE_FORCED_UNWIND_HANDLER PyObject* call_returning_null_on_error(Body&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

namespace detail {

constexpr int kMaxParams = 16;

// Parameters and implementation of a function that binds its own arguments.
struct BoundRecord {
  std::string qualname;
  std::vector<std::string> names;
  std::vector<const char*> name_ptrs;
  std::vector<py::object> defaults;  // empty object: required
  int required = 0;                  // leading parameters without a default
  int positional_only = 0;           // leading parameters that take no keyword
  bool varargs = false;              // *args follows the named parameters
  bool varkw = false;                // **kwargs comes last
  BoundImpl impl;
  BoundCheck check;  // set for a declared function (declare.h)

  // The parameters bound by name or position (the variadic ones are not in `names`).
  int named() const { return static_cast<int>(names.size()); }
};

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* impl;       // the callable forwarded to, or nullptr
  BoundRecord* record;  // set when the function binds its own arguments
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* text_signature;
  PyObject* annotations;  // dict made on first use, as for a Python function
};

inline PyObject* forward_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<FunctionObject*>(self)->impl, args, nargsf, kwnames);
}

inline PyObject* bound_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const BoundRecord& record = *reinterpret_cast<FunctionObject*>(self)->record;
  const int named = record.named();
  PyObject* bound[kMaxParams];
  py::object varargs, varkw;  // the variadic parameters' tuple and dict, bound after the named ones
  if (!bind_args(record.qualname.c_str(), record.name_ptrs.data(), named, record.required, args,
                 PyVectorcall_NARGS(nargsf), kwnames, bound, record.positional_only,
                 record.varargs ? &varargs : nullptr, record.varkw ? &varkw : nullptr))
    return nullptr;
  for (int i = record.required; i < named; ++i) {
    if (!bound[i]) bound[i] = record.defaults[static_cast<size_t>(i)].ptr();
  }
  int next = named;
  if (record.varargs) bound[next++] = varargs.ptr();
  if (record.varkw) bound[next++] = varkw.ptr();
  return call_returning_null_on_error([&] { return record.impl(bound); });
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
  delete f->record;
  f->record = nullptr;
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->text_signature);
  Py_CLEAR(f->annotations);
  tp->tp_free(self);
}

inline PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  return Py_NewRef(f->annotations);
}

inline int set_annotations(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (value && value != Py_None && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(f->annotations, value && value != Py_None ? Py_NewRef(value) : nullptr);
  return 0;
}

// The namespace of the module the function belongs to, as a Python
// function's __globals__, so typing.get_type_hints() and
// inspect.get_annotations(eval_str=True) can resolve text annotations.
inline PyObject* get_globals(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* module = PyUnicode_Check(f->module) ? PyImport_GetModule(f->module) : nullptr;
  if (!module) {
    if (PyErr_Occurred()) return nullptr;
    return PyDict_New();
  }
  PyObject* dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;  // borrowed
  PyObject* result = dict ? Py_NewRef(dict) : PyDict_New();
  Py_DECREF(module);
  return result;
}

// inspect.signature() reads __text_signature__, which cannot carry
// annotations. When the function has annotations, __signature__ is that
// signature with them added; otherwise None, and inspect uses the text.
inline PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->annotations || PyDict_GET_SIZE(f->annotations) == 0 || f->text_signature == Py_None) Py_RETURN_NONE;
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object sig = inspect.attr("_signature_fromstr")(inspect.attr("Signature"), py::handle(self),
                                                        py::handle(f->text_signature), false);
    py::dict ann = py::reinterpret_borrow<py::dict>(f->annotations);
    py::list params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
      py::object name = p.attr("name");
      params.append(ann.contains(name) ? p.attr("replace")(py::arg("annotation") = ann[name])
                                       : py::reinterpret_borrow<py::object>(p));
    }
    py::object ret = ann.contains("return") ? py::object(ann["return"]) : inspect.attr("Signature").attr("empty");
    return sig.attr("replace")(py::arg("parameters") = params, py::arg("return_annotation") = ret).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// One type per interpreter, shared by every module of the package: the
// first module to ask registers its type object in the interpreter's dict
// for extensions, and every later one uses that. It is a static type, as
// CPython's own function types are, so `type(f).__module__` is the text
// "vlx_api" that tools reading an API (pydoc, inspect, stub generators)
// expect; a heap type would show its instances' `__module__` member there.
inline PyObject* function_type() {
  static const char* kKey = "vlx_api.pyglue.function.v4";
  PyObject* interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!interp_dict) throw py::error_already_set();
  PyObject* tp = PyDict_GetItemString(interp_dict, kKey);  // borrowed
  if (tp) return tp;

  static PyMemberDef members[] = {
      {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
      {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
      {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
      {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
      {"__text_signature__", T_OBJECT, offsetof(FunctionObject, text_signature), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyGetSetDef getset[] = {{"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
                                 {"__signature__", get_signature, nullptr, nullptr, nullptr},
                                 {"__globals__", get_globals, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyTypeObject type = [] {
    PyTypeObject t;
    std::memset(&t, 0, sizeof t);
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // static: never freed
    t.tp_name = "vlx_api.cpp_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = function_descr_get;
    t.tp_repr = function_repr;
    t.tp_dealloc = function_dealloc;
    t.tp_members = members;
    t.tp_getset = getset;
    t.tp_new = nullptr;  // made only by this layer
    return t;
  }();
  if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) throw py::error_already_set();
  PyObject* created = reinterpret_cast<PyObject*>(&type);
  if (PyDict_SetItemString(interp_dict, kKey, created) < 0) throw py::error_already_set();
  return created;
}

// "($self, /, a)" (CPython's spelling) as a Python function shows it:
// "(self, a)". The function has no __self__, so inspect keeps self on the
// class and drops it from bound methods, as for a function.
inline std::string python_signature(const char* sig) {
  std::string s(sig);
  for (const char* prefix : {"($self, /, ", "($self, /)", "($self, ", "($self)"}) {
    if (s.rfind(prefix, 0) == 0) {
      std::string rest = s.substr(std::strlen(prefix));
      return std::string(prefix[std::strlen(prefix) - 1] == ')' ? "(self)" : "(self, ") + rest;
    }
  }
  return s;
}

inline py::object new_function(const char* name, const std::string& qualname, py::handle module_name, const char* doc,
                               const char* text_signature) {
  auto* tp = reinterpret_cast<PyTypeObject*>(function_type());
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (!obj) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(obj);
  auto* f = reinterpret_cast<FunctionObject*>(obj);
  f->name = PyUnicode_FromString(name);
  f->qualname = PyUnicode_FromString(qualname.c_str());
  Py_INCREF(module_name.ptr());
  f->module = module_name.ptr();
  f->doc = (doc && *doc) ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
  f->text_signature =
      text_signature ? PyUnicode_FromString(python_signature(text_signature).c_str()) : Py_NewRef(Py_None);
  if (!f->name || !f->qualname || !f->doc || !f->text_signature) throw py::error_already_set();
  return result;
}

}  // namespace detail

// A function that forwards every call to impl, a C function object.
// text_signature is the parameter list in parentheses, or nullptr.
inline py::object make_function(py::handle impl, const char* name, const std::string& qualname, py::handle module_name,
                                const char* doc, const char* text_signature) {
  PyObject* target = impl.ptr();
  py::object fn = detail::new_function(name, qualname, module_name, doc, text_signature);
  auto* f = reinterpret_cast<detail::FunctionObject*>(fn.ptr());
  Py_INCREF(target);
  f->impl = target;
  f->vectorcall = detail::forward_vectorcall;
  return fn;
}

// A function that binds its arguments to `params` (for a method, "self"
// first) and calls impl with the bound array; parameters left out get their
// defaults. The array holds the named parameters, then the tuple of *args
// and the dict of **kwargs when the function has them.
inline py::object make_bound_function(const char* name, const std::string& qualname, py::handle module_name,
                                      const char* doc, const char* text_signature, std::vector<Param> params,
                                      BoundImpl impl) {
  if (params.size() > static_cast<size_t>(detail::kMaxParams)) {
    throw std::length_error(qualname + ": too many parameters");
  }
  auto record = std::make_unique<detail::BoundRecord>();
  record->qualname = qualname;
  for (size_t i = 0; i < params.size(); ++i) {
    Param& p = params[i];
    // After *args only **kwargs may follow; after **kwargs nothing.
    if (record->varkw || (record->varargs && p.kind != ParamKind::kVarKeyword)) {
      throw std::invalid_argument(qualname + ": *args and **kwargs come last, in that order");
    }
    if (p.kind == ParamKind::kVarPositional) {
      record->varargs = true;
      continue;
    }
    if (p.kind == ParamKind::kVarKeyword) {
      record->varkw = true;
      continue;
    }
    if (!p.default_value && !record->defaults.empty() && record->defaults.back()) {
      throw std::invalid_argument(qualname + ": a required parameter follows an optional one");
    }
    if (p.kind == ParamKind::kPositionalOnly) {
      if (record->positional_only != static_cast<int>(i))
        throw std::invalid_argument(qualname + ": a positional-only parameter follows another kind");
      ++record->positional_only;
    }
    record->names.push_back(p.name);
    record->defaults.push_back(std::move(p.default_value));
  }
  for (const std::string& s : record->names) record->name_ptrs.push_back(s.c_str());
  while (record->required < record->named() && !record->defaults[static_cast<size_t>(record->required)])
    ++record->required;
  record->impl = std::move(impl);
  py::object fn = detail::new_function(name, qualname, module_name, doc, text_signature);
  auto* f = reinterpret_cast<detail::FunctionObject*>(fn.ptr());
  f->record = record.release();
  f->vectorcall = detail::bound_vectorcall;
  return fn;
}

}  // namespace pyglue
