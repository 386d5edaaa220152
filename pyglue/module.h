// Module definition, sibling imports, module globals read at call time (and
// the request limits they hold), and instance state by attribute name.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "convert.h"
#include "diagnostics.h"

namespace pyglue {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Sibling imports

// What a module takes from one sibling: `from <module> import <names>`, or,
// with no names, the module itself under its name (`import <module>`).
struct SiblingNames {
  const char* module;
  std::vector<const char*> names;
};

// The names a module takes from its siblings, as `from <sibling> import a, b`
// statements do, bound in `into` under the same names: first every sibling by
// its bare module name, then, when any of those imports raises ImportError,
// every one again as `vlx_api.<sibling>`. A bare module that lacks one of the
// names counts as an ImportError of the bare road (Python's from-import
// raises ImportError for a missing name). Any other exception, or an
// ImportError on the package road, fails the host's import.
inline void import_from_siblings(py::module_ into, const std::vector<SiblingNames>& siblings) {
  auto take = [&](const std::string& prefix) {
    std::vector<std::pair<const char*, py::object>> values;
    for (const SiblingNames& sibling : siblings) {
      const std::string module_name = prefix + sibling.module;
      py::module_ mod = py::module_::import(module_name.c_str());
      if (sibling.names.empty()) values.emplace_back(sibling.module, mod);
      for (const char* name : sibling.names) {
        PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
        if (!value) {
          if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
          PyErr_Clear();
          PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name.c_str());
          throw py::error_already_set();
        }
        values.emplace_back(name, py::reinterpret_steal<py::object>(value));
      }
    }
    return values;
  };
  std::vector<std::pair<const char*, py::object>> values;
  try {
    values = take("");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    values = take("vlx_api.");
  }
  for (const auto& [name, value] : values) into.attr(name) = value;
}

inline void import_from_sibling(py::module_ into, const char* sibling, std::vector<const char*> names) {
  import_from_siblings(into, {SiblingNames{sibling, std::move(names)}});
}

// A whole sibling module, for code that looks it up at run time rather than
// binding its names: the bare module name first, then vlx_api.<name> when
// that import raises ImportError (ModuleNotFoundError included).
inline py::module_ import_sibling(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return py::module_::import((std::string("vlx_api.") + name).c_str());
}

// ---------------------------------------------------------------------------
// Module globals

// A module global read at call time, so tests and users can patch it; falls
// back to the builtins and raises NameError like a Python global lookup. Pass
// an interned name (see interned()) on hot paths.
inline py::object global(const py::dict& globals, const py::handle name) {
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name.ptr());  // borrowed
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
    if (!v && PyErr_Occurred()) throw py::error_already_set();
  }
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

inline py::object global(const py::dict& globals, const char* name) { return global(globals, py::str(name)); }

// How many of `requested` entries one request carries when the module global
// `limit_name` limits a request: the global is read at call time (a patched
// limit holds) and taken as an int parameter is; a limit below zero carries
// none. When the request asks for more and `warning` is given, a UserWarning
// at the caller's line says so: `warning` with str.format's {} replaced by
// the limit.
inline size_t limited_count(const py::dict& globals, const char* limit_name, size_t requested,
                            const char* warning = nullptr) {
  const py::int_ limit = as_int(global(globals, limit_name), limit_name);
  const long long cap = int_value(limit);
  if (static_cast<long long>(requested) <= cap) return requested;
  if (warning) warn(PyExc_UserWarning, format(warning, limit).cast<std::string>());
  return static_cast<size_t>(cap < 0 ? 0 : cap);
}

// ---------------------------------------------------------------------------
// Instance state (the instance __dict__, through normal attribute access)

inline py::object get(py::handle self, const char* name) { return self.attr(name); }
inline py::object get(py::handle self, const py::object& name) { return getattr_fast(self, name); }
inline void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }
inline void set(py::handle self, const py::object& name, py::handle value) { setattr_fast(self, name, value); }

// ---------------------------------------------------------------------------
// Module definition

namespace detail {

template <typename Body>
int run_module_body(PyObject* pm, Body body) {
  try {
    pybind11::detail::ensure_internals();
    auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);
    pybind11::options options;
    options.disable_function_signatures();
    body(m);
    return 0;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (pybind11::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

}  // namespace detail
}  // namespace pyglue

#if PY_VERSION_HEX >= 0x030D0000
#define PYGLUE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define PYGLUE_GIL_SLOT
#endif

// Multi-phase module initialisation (PEP 489) without pybind11's module cache:
// every import that creates the module object runs the body again, so removing
// a module from sys.modules and importing it once more gives a fresh module
// with fresh classes, as it would for a module written in Python.
#define PYGLUE_MODULE(name, variable)                                                                               \
  static void pyglue_body_##name(pybind11::module_&);                                                               \
  static int pyglue_exec_##name(PyObject* pm) { return ::pyglue::detail::run_module_body(pm, pyglue_body_##name); } \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                                            \
    static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(pyglue_exec_##name)},                  \
                                       PYGLUE_GIL_SLOT{0, nullptr}};                                                \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr}; \
    return PyModuleDef_Init(&def);                                                                                  \
  }                                                                                                                 \
  void pyglue_body_##name(pybind11::module_& variable)
