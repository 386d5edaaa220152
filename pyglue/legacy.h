// LEGACY: the ways of defining functions that came before declarations
// (declare.h). Removed once every module declares its functions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "classes.h"

namespace pyglue {

namespace py = pybind11;

namespace detail {

// True only for py::object and py::handle, the two parameter types the self-binding path can fill
// directly from a borrowed argument.
template <typename T>
struct is_object_param
    : std::bool_constant<std::is_same_v<T, py::object> || std::is_same_v<T, py::handle>> {};

// Reads a callable's signature through the call operator of its decayed type, so a lambda is
// described by its operator().
template <typename F>
struct callable_traits : callable_traits<decltype(&std::decay_t<F>::operator())> {};
// The const call operator of an ordinary lambda: result type, parameter count, and whether every
// parameter decays to py::object or py::handle.
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> {
  using result = R;
  static constexpr size_t arity = sizeof...(A);
  // The fold over an empty pack is true, so a lambda with no parameters counts as objects-only.
  static constexpr bool objects_only = (is_object_param<std::decay_t<A>>::value && ...);
};
// A mutable lambda has a non-const operator(); it gets the same traits as the const form.
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};

// Only py::arg and py::arg_v name a parameter; any other pybind11 extra sends the function down
// the cpp_function path instead.
template <typename T>
struct is_arg_extra : std::bool_constant<std::is_same_v<T, py::arg> || std::is_same_v<T, py::arg_v>> {};

// A plain py::arg becomes a parameter with no default; the py::arg_v overload below also carries
// the default value.
inline void add_param(std::vector<Param>& params, const py::arg& a) { params.emplace_back(a.name); }
inline void add_param(std::vector<Param>& params, const py::arg_v& a) { params.emplace_back(a.name, a.value); }


template <typename F, size_t... I>
PyObject* call_bound(F& f, Args bound, std::index_sequence<I...>) {
  using R = typename callable_traits<F>::result;
  // A void lambda still returns a new reference to None, as a Python function does.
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
  // The arity comparison below is reached only when every parameter and every extra has the right
  // type. Example: a method lambda (self, a, b) with py::arg("a"), py::arg("b") gives 2 extras + 1
  // leading = arity 3, so it binds itself.
  if constexpr (!T::objects_only || !(is_arg_extra<Extra>::value && ...)) {
    return false;
  } else {
    // The arity is also capped by kMaxParams; a lambda above the cap falls back to cpp_function.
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
  // Parameter order is self (for methods) and then the extras in the order given; this must match
  // the lambda's parameter order, since bound[i] is passed as parameter i.
  std::vector<Param> params;
  if (is_method) params.emplace_back("self");
  (detail::add_param(params, extra), ...);
  using Fn = std::decay_t<F>;
  // arity includes self for a method, so call_bound passes bound[0] as the lambda's first
  // parameter.
  constexpr size_t arity = detail::callable_traits<Fn>::arity;
  return make_bound_function(name, qualname, module_name, doc, sig, std::move(params),
                             [fn = Fn(std::forward<F>(f))](Args bound) mutable -> PyObject* {
                               return detail::call_bound(fn, bound, std::make_index_sequence<arity>{});
                             });
}


// Picks, at compile time, the self-binding path when the lambda and extras fit, and otherwise
// wraps f in a pybind11 cpp_function, which make_function then names.
template <bool IsMethod, typename F, typename... Extra>
py::object legacy_build(py::handle cls, const char* name, const char* sig, const char* doc, F&& f,
                        const Extra&... extra) {
  // The qualified name is read from the class, e.g. "Reader.get" for a class whose __qualname__ is
  // Reader.
  std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
  // Only the cpp_function's own name gets the "_pyglue" prefix for __init__ and __setstate__; the
  // visible name passed to make_function stays `name`.
  std::string impl_name = std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0
                              ? std::string("_pyglue") + name
                              : std::string(name);
  if constexpr (IsMethod) {
    if constexpr (detail::binds_itself<F, Extra...>(1)) {
      return make_lambda_function(name, qualname, cls.attr("__module__"), doc, sig, true, std::forward<F>(f),
                                  extra...);
    } else {
      py::cpp_function impl(std::forward<F>(f), py::name(impl_name.c_str()), py::is_method(cls), extra...);
      return make_function(impl, name, qualname, cls.attr("__module__"), doc, sig);
    }
  } else {
    if constexpr (detail::binds_itself<F, Extra...>(0)) {
      return make_lambda_function(name, qualname, cls.attr("__module__"), doc, sig, false, std::forward<F>(f),
                                  extra...);
    } else {
      py::cpp_function impl(std::forward<F>(f), py::name(impl_name.c_str()), extra...);
      return make_function(impl, name, qualname, cls.attr("__module__"), doc, sig);
    }
  }
}

// Stores the built function on the class under `name`, as a method that receives self as its first
// argument.
template <typename F, typename... Extra>
void legacy_def(ClassBuilder& c, const char* name, F&& f, const char* sig, const char* doc, const Extra&... extra) {
  py::setattr(c.cls(), name, legacy_build<true>(c.cls(), name, sig, doc, std::forward<F>(f), extra...));
}

// Built with no leading parameter and wrapped in builtins.staticmethod, so calls through the class
// or an instance pass no self.
template <typename F, typename... Extra>
void legacy_def_static(ClassBuilder& c, const char* name, F&& f, const char* sig, const char* doc,
                       const Extra&... extra) {
  py::object fn = legacy_build<false>(c.cls(), name, sig, doc, std::forward<F>(f), extra...);
  py::setattr(c.cls(), name, py::module_::import("builtins").attr("staticmethod")(fn));
}

// The getter is built as a method with the fixed text signature "(self)" and no extras, so only a
// lambda taking one py::object binds itself.
template <typename F>
void legacy_property(ClassBuilder& c, const char* name, F&& getter, const char* doc) {
  py::object fget = legacy_build<true>(c.cls(), name, "(self)", doc, std::forward<F>(getter));
  // Passing None for fset and fdel makes the property read-only; the property's doc is None when
  // doc is null.
  py::object prop = py::module_::import("builtins").attr("property")(
      fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
  py::setattr(c.cls(), name, prop);
}

// A module-level function with its text signature and docstring.
template <typename F, typename... Extra>
void def(py::module_& m, const char* name, F&& f, const char* sig, const char* doc,
         const Extra&... extra) {
  // At module level the qualname is the bare name and __module__ is the module's __name__.
  if constexpr (detail::binds_itself<F, Extra...>(0)) {
    m.attr(name) = make_lambda_function(name, name, m.attr("__name__"), doc, sig, false, std::forward<F>(f), extra...);
  } else {
    py::cpp_function impl(std::forward<F>(f), py::name(name), extra...);
    m.attr(name) = make_function(impl, name, name, m.attr("__name__"), doc, sig);
  }
}

using MethodImpl = std::function<py::object(py::handle self, Args args)>;

// impl receives self separately from the rest, which start at bound + 1 in the order of `params`.
inline void def_method(ClassBuilder& c, const char* name, const char* sig, const char* doc,
                       std::vector<Param> params, MethodImpl impl) {
  // self is prepended, so callers list only the parameters after self.
  params.insert(params.begin(), Param("self"));
  py::object cls = c.cls();
  std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
  c.attr(name, make_bound_function(name, qualname, cls.attr("__module__"), doc, sig, std::move(params),
                                   [impl = std::move(impl)](Args bound) -> PyObject* {
                                     // release() hands impl's new reference to the caller of the
                                     // bound function.
                                     return impl(py::handle(bound[0]), bound + 1).release().ptr();
                                   }));
}

// Forwards to raw_fastcall_method.
inline void add_fastcall_method(py::handle cls, PyMethodDef* def, const char* sig, const char* doc) {
  raw_fastcall_method(cls, def, sig, doc);
}
// Forwards to is_raw_fastcall_method.
inline bool is_fastcall_method(PyObject* obj, const PyMethodDef* def) { return is_raw_fastcall_method(obj, def); }

}  // namespace pyglue
