// Errors and argument conversion: Python errors from C++ and back, the one
// TypeError text for refused arguments, interned names with attribute access
// by them, and the conversions every parameter kind goes through.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <optional>
#include <string>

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

[[noreturn]] inline void raise(py::handle exc_type, const std::string& message) { raise(exc_type.ptr(), message); }

// A new reference from the C API, or the pending error thrown.
inline py::object steal_or_throw(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Raises type(message) where the message is already Python text (paths may
// hold surrogate escapes that a C++ string could not carry).
[[noreturn]] inline void raise_text(PyObject* exc_type, py::handle message) {
  py::object exc = steal_or_throw(PyObject_CallOneArg(exc_type, message.ptr()));
  PyErr_SetObject(exc_type, exc.ptr());
  throw py::error_already_set();
}

// Runs body for C++ code that handles Python errors as C++ exceptions: a C++
// exception it throws comes out as the py::error_already_set that pybind11
// would raise for it in Python (its builtin exceptions, registered
// translators, std exceptions), so code that decides by the Python type of an
// error (e.matches(...)) sees every failure one way. Anything that is no
// std::exception (a forced unwind) passes untouched. Its counterpart at the
// border to the C API is call_returning_null_on_error (function.h).
template <typename F>
decltype(auto) call_throwing_error_already_set(F&& body) {
  try {
    return body();
  } catch (py::error_already_set&) {
    throw;
  } catch (const std::exception&) {
    py::detail::try_translate_exceptions();
  }
  throw py::error_already_set();
}

// An interned attribute name, made once and kept by whoever holds it
// (a module's context, never a C++ static).
inline py::object interned(const char* name) { return steal_or_throw(PyUnicode_InternFromString(name)); }

// getattr(obj, name) with a name object (interned: no string made per call).
inline py::object getattr_fast(py::handle obj, py::handle name) {
  return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

inline void setattr_fast(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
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
  py::object m = steal_or_throw(PyLong_FromLongLong(mask));
  py::object r = steal_or_throw(PyNumber_And(int_obj.ptr(), m.ptr()));
  long long v = PyLong_AsLongLong(r.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

inline long long as_int_value(py::handle obj, const char* name) { return int_value(as_int(obj, name)); }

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

// The same rule, keeping a Python float: an exact float is passed on as the
// very object (as float() returns it), so a value that is stored and handed
// out again keeps its identity (a module's `nan` stays that object).
inline py::float_ as_float_object(py::handle obj, const char* name) {
  if (PyFloat_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::float_>(obj);
  return py::float_(as_float(obj, name));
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

// An argument that must be an instance of `cls`, a class the caller looks up
// at call time (through the instance, so a subclass may name another one).
// `expected` is the class as the refusal names it.
inline void require_instance(py::handle obj, py::handle cls, const char* name, const char* expected) {
  const int is_instance = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (is_instance < 0) throw py::error_already_set();
  if (!is_instance) refuse(name, expected, obj);
}

// float(value) and int(value) for values handed out: always an exact float or
// int, as Python's float() and int() give them. pybind11's py::float_(value)
// and py::int_(value) pass a subclass instance on as it is (True for int(True),
// an IntEnum member, a float subclass).
inline py::float_ float_of(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::float_>(value);
  return py::reinterpret_steal<py::float_>(steal_or_throw(PyNumber_Float(value.ptr())).release());
}

inline py::int_ int_of(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
  return py::reinterpret_steal<py::int_>(steal_or_throw(PyNumber_Long(value.ptr())).release());
}

// Parameter converters for declared functions (see declare.h). Each names the
// C++ type the body receives and how an argument becomes it; `name` is the
// parameter's name, used in the refusal text.
namespace conv {

struct Object {  // taken as it is
  using type = py::object;
  static type convert(py::handle v, const char*) { return py::reinterpret_borrow<py::object>(v); }
};
struct Float {
  using type = double;
  static type convert(py::handle v, const char* name) { return as_float(v, name); }
};
struct FloatObject {  // a float kept as a Python float (see as_float_object)
  using type = py::float_;
  static type convert(py::handle v, const char* name) { return as_float_object(v, name); }
};
struct OptFloat {  // None or a float
  using type = std::optional<double>;
  static type convert(py::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    return as_float(v, name);
  }
};
struct Int {
  using type = py::int_;
  static type convert(py::handle v, const char* name) { return as_int(v, name); }
};
// None, or what Conv makes of any other value, as a Python object.
template <class Conv>
struct OrNone {
  using type = py::object;
  static type convert(py::handle v, const char* name) {
    if (v.is_none()) return py::none();
    return Conv::convert(v, name);
  }
};
using OptInt = OrNone<Int>;                  // None or an int
using OptFloatObject = OrNone<FloatObject>;  // None or a float kept as a Python float
struct Flag {
  using type = bool;
  static type convert(py::handle v, const char*) { return as_flag(v); }
};
struct List {
  using type = py::list;
  static type convert(py::handle v, const char* name) { return as_list(v, name); }
};
struct Dict {
  using type = py::dict;
  static type convert(py::handle v, const char* name) { return as_dict(v, name); }
};
struct Str {
  using type = py::str;
  static type convert(py::handle v, const char* name) { return as_str(v, name); }
};
struct OptStr {
  using type = py::object;
  static type convert(py::handle v, const char* name) { return as_opt_str(v, name); }
};
struct Callable {
  using type = py::object;
  static type convert(py::handle v, const char* name) {
    require_callable(v, name);
    return py::reinterpret_borrow<py::object>(v);
  }
};

}  // namespace conv
}  // namespace pyglue
