// A module whose body runs at every import.
//
// PYBIND11_MODULE (pybind11 3) keeps every completed module in a per-interpreter
// cache: importing the module again after removing it from sys.modules hands
// back the same module object and does not run the body again. A module that
// makes decisions at import time (optional libraries, for instance) must run
// its body again on a fresh import, so that a program or test that hides or
// installs a library and imports the module anew sees the new choice.
//
// PYGLUE_MODULE(name, m) is used like PYBIND11_MODULE(name, m,
// py::mod_gil_not_used()): multi-phase initialisation with an exec slot only,
// so the interpreter creates a new module object for every import and runs the
// body on it. An exception raised by the body fails the import with that very
// exception (PYBIND11_MODULE turns it into an ImportError "initialization
// failed" caused by it). A module that registers C++ types with py::class_ must guard the
// registration (see get_local_type_info), since the body may run more than once.
#pragma once

#include <pybind11/pybind11.h>

#if defined(Py_mod_gil)
#define PYGLUE_MODULE_GIL_SLOT_ {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define PYGLUE_MODULE_GIL_SLOT_
#endif

#if defined(Py_mod_multiple_interpreters)
#define PYGLUE_MODULE_INTERP_SLOT_ {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define PYGLUE_MODULE_INTERP_SLOT_
#endif

#define PYGLUE_MODULE(name, variable)                                                        \
  static void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_ &);                    \
  static int PYBIND11_CONCAT(pyglue_exec_, name)(PyObject * pm) {                            \
    try {                                                                                    \
      ::pybind11::detail::ensure_internals();                                                \
      auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                      \
      PYBIND11_CONCAT(pyglue_init_, name)(m);                                                \
      return 0;                                                                              \
    } catch (::pybind11::error_already_set & e) {                                            \
      e.restore();                                                                           \
    } catch (::pybind11::builtin_exception & e) {                                            \
      e.set_error();                                                                         \
    } catch (const std::exception &e) {                                                      \
      ::pybind11::set_error(PyExc_ImportError, e.what());                                    \
    }                                                                                        \
    return -1;                                                                               \
  }                                                                                          \
  PYBIND11_PLUGIN_IMPL(name) {                                                               \
    PYBIND11_CHECK_PYTHON_VERSION                                                            \
    try {                                                                                    \
      ::pybind11::detail::ensure_internals();                                                \
      static PyModuleDef_Slot slots[] = {                                                    \
          {Py_mod_exec, reinterpret_cast<void *>(&PYBIND11_CONCAT(pyglue_exec_, name))},     \
          PYGLUE_MODULE_GIL_SLOT_ PYGLUE_MODULE_INTERP_SLOT_{0, nullptr}};                   \
      static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0,     \
                             nullptr, slots, nullptr, nullptr, nullptr};                     \
      return PyModuleDef_Init(&def);                                                         \
    }                                                                                        \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                           \
    return nullptr;                                                                          \
  }                                                                                          \
  void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_ & (variable))
