// Python interop shared by every vlx_api extension module.
//
// The library's classes are ordinary Python classes made at import time with
// type(name, bases, namespace); their methods are C++ functions bound as
// methods. Instance state lives in the instance __dict__, and methods reach
// each other through the instance, so subclasses and monkeypatching behave as
// they would with a class written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include "function.h"

#include <unistd.h>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <climits>
#include <type_traits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace pyglue {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Errors

inline std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// The one TypeError text for refused arguments: "{name} must be {expected}, not {given}".
[[noreturn]] inline void refuse(const char* name, const char* expected, py::handle given) {
  throw py::type_error(std::string(name) + " must be " + expected + ", not " + type_name(given));
}

[[noreturn]] inline void raise(PyObject* exc_type, const std::string& message) {
  PyErr_SetString(exc_type, message.c_str());
  throw py::error_already_set();
}

[[noreturn]] inline void raise(py::handle exc_type, const std::string& message) {
  raise(exc_type.ptr(), message);
}

// ---------------------------------------------------------------------------
// Argument conversion

// An integer parameter takes an int as it is and converts any other number with
// int(): a float is cut toward zero, NaN and infinities raise what int()
// raises, a bool becomes 0 or 1. Text, None and containers are refused.
inline py::int_ as_int(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::int_>(obj);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (PyLong_Check(o) || (nb && (nb->nb_int || nb->nb_index))) {
    PyObject* r = PyNumber_Long(o);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
  }
  refuse(name, "int", obj);
}

// The converted integer as a C++ value. Out-of-range values saturate at the
// int64 limits; callers only use this for range tests and masking, where a
// saturated value gives the same answer as the exact one.
inline long long int_value(py::handle int_obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(int_obj.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The low bits of an integer of any size (two's complement, as Python's &).
inline long long masked_int(py::handle int_obj, long long mask) {
  PyObject* m = PyLong_FromLongLong(mask);
  PyObject* r = m ? PyNumber_And(int_obj.ptr(), m) : nullptr;
  Py_XDECREF(m);
  if (!r) throw py::error_already_set();
  long long v = PyLong_AsLongLong(r);
  Py_DECREF(r);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

inline long long as_int_value(py::handle obj, const char* name) {
  return int_value(as_int(obj, name));
}

// A float parameter takes any number (int, float, bool, anything with
// __float__ or __index__) but refuses text, unlike float().
inline double as_float(py::handle obj, const char* name) {
  PyObject* o = obj.ptr();
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (PyFloat_Check(o) || PyLong_Check(o) || (nb && (nb->nb_float || nb->nb_index))) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  refuse(name, "float", obj);
}

// A flag is taken by its truth value.
inline bool as_flag(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

inline py::list as_list(py::handle obj, const char* name) {
  if (!PyList_CheckExact(obj.ptr())) refuse(name, "list", obj);
  return py::reinterpret_borrow<py::list>(obj);
}

inline py::dict as_dict(py::handle obj, const char* name) {
  if (!PyDict_CheckExact(obj.ptr())) refuse(name, "dict", obj);
  return py::reinterpret_borrow<py::dict>(obj);
}

inline py::str as_str(py::handle obj, const char* name) {
  if (!PyUnicode_CheckExact(obj.ptr())) refuse(name, "str", obj);
  return py::reinterpret_borrow<py::str>(obj);
}

// Optional text: None or exactly str.
inline py::object as_opt_str(py::handle obj, const char* name) {
  if (obj.is_none() || PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  refuse(name, "str or None", obj);
}

inline void require_callable(py::handle obj, const char* name) {
  if (!PyCallable_Check(obj.ptr())) refuse(name, "callable", obj);
}

// ---------------------------------------------------------------------------
// struct-compatible float32 packing

// struct.error from the struct module (looked up per call: no cached objects).
inline py::object struct_error() { return py::module_::import("struct").attr("error"); }

// Exactly what struct.pack('<f', value) accepts and raises: anything
// PyFloat_AsDouble takes, else struct.error("required argument is not a
// float"); a finite value beyond float32 raises OverflowError.
inline float pack_float32(py::handle value) {
  double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(struct_error(), "required argument is not a float");
  }
  float y = static_cast<float>(x);
  if (std::isinf(y) && !std::isinf(x)) raise(PyExc_OverflowError, "float too large to pack with f format");
  return y;
}

[[noreturn]] inline void raise_unpack_error(int size) {
  raise(struct_error(), "unpack requires a buffer of " + std::to_string(size) + " bytes");
}

// ---------------------------------------------------------------------------
// Calls that may outlive the interpreter

// A thread that must not run again: the interpreter is exiting.
[[noreturn]] inline void park_forever() {
  for (;;) pause();
}

// PyObject_Vectorcall for calls that may release the GIL (I/O, sleep, user
// code) on a daemon thread, such as the transport's reader thread. When the
// interpreter exits meanwhile, CPython 3.13 ends such a thread with
// pthread_exit as it tries to take the GIL back; the forced unwinding would
// run the destructors of the C++ frames above without the GIL and crash the
// exiting process. The thread is parked here instead, before any of them
// runs (what later CPython versions do themselves). The forced unwind is never
// swallowed: this handler does not return.
inline PyObject* vectorcall_or_park(PyObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
#if defined(__GLIBCXX__)
  try {
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
#else
  return PyObject_Vectorcall(f, args, nargsf, kwnames);
#endif
}

// PyEval_RestoreThread for a thread that may be a daemon thread: parks it
// instead of unwinding when the interpreter is exiting (see above).
inline void restore_thread_or_park(PyThreadState* ts) {
#if defined(__GLIBCXX__)
  try {
    PyEval_RestoreThread(ts);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
#else
  PyEval_RestoreThread(ts);
#endif
}

// f(*args) through vectorcall_or_park.
template <typename... Args>
py::object call(py::handle f, const Args&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  PyObject* r = vectorcall_or_park(f.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// obj.name(*args) through vectorcall_or_park.
template <typename... Args>
py::object call_method(py::handle obj, const char* name, const Args&... args) {
  py::object f = obj.attr(name);
  return call(f, args...);
}

// ---------------------------------------------------------------------------
// Warnings and logging

// Deprecation and future warnings point at the line that called the library
// method. A C++ function has no frame of its own, so level 1 is the caller.
inline void warn(PyObject* category, const std::string& message, int level = 1) {
  if (PyErr_WarnEx(category, message.c_str(), level) < 0) throw py::error_already_set();
}

inline void warn_deprecated(const std::string& message) { warn(PyExc_DeprecationWarning, message); }
inline void warn_future(const std::string& message) { warn(PyExc_FutureWarning, message); }

inline py::object get_logger(py::handle name) {
  return py::module_::import("logging").attr("getLogger")(name);
}

// logger.<level>(message)
// Handlers do I/O, so logging may release the GIL: see vectorcall_or_park.
inline void log(py::handle logger, const char* level, const py::handle& message) {
  call_method(logger, level, message);
}
inline void log(py::handle logger, const char* level, const std::string& message) {
  call_method(logger, level, py::str(message));
}

// Python's own str.format, so {address:03X}, repr of floats and str of lists
// come out exactly as a Python implementation would print them.
template <typename... Args>
py::str format(const char* fmt, Args&&... args) {
  return py::str(fmt).format(std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------
// Imports and module globals

// A sibling module by its bare name, or vlx_api.<name> when that import raises
// ImportError (ModuleNotFoundError included). Anything else fails the import.
inline py::module_ import_sibling(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return py::module_::import((std::string("vlx_api.") + name).c_str());
}

// An interned attribute name, made once and kept by whoever holds it.
inline py::object interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// getattr(obj, name) with an interned name.
// A module global read at call time, so tests and users can patch it. The
// overload taking an interned name (see interned()) skips making and hashing
// a string on every call.
inline py::object global(const py::dict& globals, const py::object& name) {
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

inline py::object global(const py::dict& globals, const char* name) {
  PyObject* v = PyDict_GetItemString(globals.ptr(), name);  // borrowed
  if (!v) {
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
  }
  if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
  return py::reinterpret_borrow<py::object>(v);
}

// ---------------------------------------------------------------------------
// Instance state

inline py::object getattr_fast(py::handle obj, const py::object& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline void setattr_fast(py::handle obj, const py::object& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}


inline py::object get(py::handle self, const char* name) { return self.attr(name); }
inline py::object get(py::handle self, const py::object& name) { return getattr_fast(self, name); }
inline void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }
inline void set(py::handle self, const py::object& name, py::handle value) { setattr_fast(self, name, value); }

// ---------------------------------------------------------------------------
// Python locks

// Runs body while holding a Python lock object (threading.Lock), waiting for
// it without the GIL. The lock is released when body returns or raises. A
// thread that is being unwound at interpreter exit (not a C++ exception) must
// not call Python any more, so that case passes through untouched.
template <typename Body>
void with_lock(py::handle lock, Body&& body) {
  lock.attr("acquire")();
  try {
    body();
  } catch (const std::exception&) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
      lock.attr("release")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(py::reinterpret_borrow<py::object>(lock));
    }
    PyErr_Restore(type, value, tb);
    throw;
  }
  lock.attr("release")();
}

// ---------------------------------------------------------------------------
// C++ lambdas as functions that bind their own arguments

namespace detail {

template <typename T>
struct is_object_param
    : std::bool_constant<std::is_same_v<T, py::object> || std::is_same_v<T, py::handle>> {};

template <typename F>
struct callable_traits : callable_traits<decltype(&std::decay_t<F>::operator())> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> {
  using result = R;
  static constexpr size_t arity = sizeof...(A);
  static constexpr bool objects_only = (is_object_param<std::decay_t<A>>::value && ...);
};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};

template <typename T>
struct is_arg_extra : std::bool_constant<std::is_same_v<T, py::arg> || std::is_same_v<T, py::arg_v>> {};

inline void add_param(std::vector<Param>& params, const py::arg& a) { params.emplace_back(a.name); }
inline void add_param(std::vector<Param>& params, const py::arg_v& a) { params.emplace_back(a.name, a.value); }

template <typename R>
PyObject* to_result(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_base_of_v<py::object, T>) {
    return r.release().ptr();
  } else if constexpr (std::is_same_v<T, py::handle>) {
    return Py_XNewRef(r.ptr());
  } else if constexpr (std::is_base_of_v<py::detail::pyobject_tag, T>) {  // accessors
    return py::object(r).release().ptr();
  } else {
    return py::cast(std::forward<R>(r)).release().ptr();
  }
}

template <typename F, size_t... I>
PyObject* call_bound(F& f, Args bound, std::index_sequence<I...>) {
  using R = typename callable_traits<F>::result;
  if constexpr (std::is_void_v<R>) {
    f(py::reinterpret_borrow<py::object>(bound[I])...);
    Py_RETURN_NONE;
  } else {
    return to_result(f(py::reinterpret_borrow<py::object>(bound[I])...));
  }
}

// Whether a lambda and its pybind11 extras fit the self-binding path: every
// parameter a py::object (or handle), every extra a py::arg naming one of them.
template <typename F, typename... Extra>
constexpr bool binds_itself(size_t leading) {
  using T = callable_traits<F>;
  if constexpr (!T::objects_only || !(is_arg_extra<Extra>::value && ...)) {
    return false;
  } else {
    return sizeof...(Extra) + leading == T::arity && T::arity <= static_cast<size_t>(kMaxParams);
  }
}

}  // namespace detail

// The function object for f, a lambda whose parameters are all py::object:
// `leading` unnamed parameters (self) come first, the py::arg extras name the
// rest. The function binds arguments as Python does (defaults, keywords,
// Python's TypeError texts) and calls f directly, without pybind11's
// dispatcher.
template <typename F, typename... Extra>
py::object make_lambda_function(const char* name, const std::string& qualname, py::handle module_name,
                                const char* doc, const char* sig, bool is_method, F&& f, const Extra&... extra) {
  std::vector<Param> params;
  if (is_method) params.emplace_back("self");
  (detail::add_param(params, extra), ...);
  using Fn = std::decay_t<F>;
  constexpr size_t arity = detail::callable_traits<Fn>::arity;
  return make_bound_function(name, qualname, module_name, doc, sig, std::move(params),
                             [fn = Fn(std::forward<F>(f))](Args bound) mutable -> PyObject* {
                               return detail::call_bound(fn, bound, std::make_index_sequence<arity>{});
                             });
}

// ---------------------------------------------------------------------------
// Classes made at import time

// Builds a plain Python class: type(name, bases, namespace), then adds C++
// functions as methods, properties and static methods.
class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc,
               const char* qualname = nullptr, const char* module_name = nullptr)
      : module_(module) {
    py::dict ns;
    ns["__module__"] = module_name ? py::str(module_name) : py::str(module.attr("__name__"));
    ns["__qualname__"] = py::str(qualname ? qualname : name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    cls_ = py::module_::import("builtins").attr("type")(name, bases, ns);
  }

  // A method: f receives self first. sig is the text signature, e.g.
  // "(self, address, callback)"; extra pybind11 attributes (py::arg with
  // defaults) follow the docstring.
  // A lambda whose parameters are all py::object binds its own arguments
  // (make_lambda_function); any other goes through pybind11's dispatcher.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const char* sig, const char* doc, const Extra&... extra) {
    py::setattr(cls_, name, build<true>(name, sig, doc, std::forward<F>(f), extra...));
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& def_static(const char* name, F&& f, const char* sig, const char* doc,
                           const Extra&... extra) {
    py::object fn = build<false>(name, sig, doc, std::forward<F>(f), extra...);
    // staticmethod(fn), not PyStaticMethod_New: the call copies __doc__,
    // __name__ and __qualname__ onto the descriptor, as for Python code.
    py::setattr(cls_, name, py::module_::import("builtins").attr("staticmethod")(fn));
    return *this;
  }

  // A read-only property whose getter is a C++ function of self.
  template <typename F>
  ClassBuilder& property(const char* name, F&& getter, const char* doc) {
    py::object fget = build<true>(name, "(self)", doc, std::forward<F>(getter));
    py::object prop = py::module_::import("builtins").attr("property")(
        fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    py::setattr(cls_, name, prop);
    return *this;
  }

  ClassBuilder& attr(const char* name, py::handle value) {
    py::setattr(cls_, name, value);
    return *this;
  }

  ClassBuilder& annotate(const char* name, py::handle annotation) {
    py::object ann = py::getattr(cls_, "__annotations__", py::none());
    if (ann.is_none() || !PyDict_Check(ann.ptr())) {
      ann = py::dict();
      py::setattr(cls_, "__annotations__", ann);
    }
    ann[py::str(name)] = annotation;
    return *this;
  }

  py::object cls() const { return cls_; }

  // Adds the class to the module under its name and returns it.
  py::object finish(const char* name) {
    module_.attr(name) = cls_;
    return cls_;
  }

 private:
  // pybind11 treats a function named __init__ as a constructor of one of its
  // own classes; the implementation gets another name (the wrapper has the real one).
  static std::string impl_name(const char* name) {
    return std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0
               ? std::string("_pyglue") + name
               : std::string(name);
  }

  template <bool IsMethod, typename F, typename... Extra>
  py::object build(const char* name, const char* sig, const char* doc, F&& f, const Extra&... extra) {
    std::string qualname = py::str(cls_.attr("__qualname__")).cast<std::string>() + "." + name;
    if constexpr (detail::binds_itself<F, Extra...>(IsMethod ? 1 : 0)) {
      return make_lambda_function(name, qualname, cls_.attr("__module__"), doc, sig, IsMethod,
                                  std::forward<F>(f), extra...);
    } else if constexpr (IsMethod) {
      py::cpp_function impl(std::forward<F>(f), py::name(impl_name(name).c_str()), py::is_method(cls_), extra...);
      return make_function(impl, name, qualname, cls_.attr("__module__"), doc, sig);
    } else {
      py::cpp_function impl(std::forward<F>(f), py::name(impl_name(name).c_str()), extra...);
      return make_function(impl, name, qualname, cls_.attr("__module__"), doc, sig);
    }
  }

  py::module_ module_;
  py::object cls_;
};

// A plain enum.Enum made with the functional API, with a fixed module and
// qualified name and its own docstring.
inline py::object make_enum(const char* name, const char* qualname, const char* module_name,
                            const char* doc,
                            std::initializer_list<std::pair<const char*, long long>> members) {
  py::list items;
  for (const auto& m : members) items.append(py::make_tuple(m.first, m.second));
  py::object enum_cls = py::module_::import("enum").attr("Enum");
  py::object e = enum_cls(name, items, py::arg("module") = module_name, py::arg("qualname") = qualname);
  py::setattr(e, "__doc__", py::str(doc));
  return e;
}

}  // namespace pyglue

namespace pyglue {

// A module-level function with its text signature and docstring.
template <typename F, typename... Extra>
void def(py::module_& m, const char* name, F&& f, const char* sig, const char* doc,
         const Extra&... extra) {
  if constexpr (detail::binds_itself<F, Extra...>(0)) {
    m.attr(name) = make_lambda_function(name, name, m.attr("__name__"), doc, sig, false, std::forward<F>(f), extra...);
  } else {
    py::cpp_function impl(std::forward<F>(f), py::name(name), extra...);
    m.attr(name) = make_function(impl, name, name, m.attr("__name__"), doc, sig);
  }
}

}  // namespace pyglue

// ---------------------------------------------------------------------------
// Module definition

namespace pyglue {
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
#define PYGLUE_MODULE(name, variable)                                                           \
  static void pyglue_body_##name(pybind11::module_&);                                           \
  static int pyglue_exec_##name(PyObject* pm) {                                                 \
    return ::pyglue::detail::run_module_body(pm, pyglue_body_##name);                           \
  }                                                                                             \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                       \
    static PyModuleDef_Slot slots[] = {                                                         \
        {Py_mod_exec, reinterpret_cast<void*>(pyglue_exec_##name)}, PYGLUE_GIL_SLOT{0, nullptr}}; \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,         \
                              nullptr, nullptr, nullptr};                                       \
    return PyModuleDef_Init(&def);                                                              \
  }                                                                                             \
  void pyglue_body_##name(pybind11::module_& variable)
