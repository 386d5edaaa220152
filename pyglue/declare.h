// Functions declared once.
//
// A declaration names a function's parameters, each with its converter (the
// C++ type the body receives, see conv:: in convert.h), its annotation text
// and, for an optional parameter, its default with the text it is shown
// with. From that one place come the text signature inspect.signature()
// reads, the defaults, __annotations__ and the argument conversion; the body
// receives the converted values as named C++ parameters, after self for a
// method:
//
//   params(arg<conv::Float>("ref_value", "float"), arg<conv::Float>("load", "float").defaults(0.0))
//   [](py::handle self, double ref_value, double load) { ... }
//
// `params(...).positional()` takes every named parameter by position only.
// `arg_varargs("args")` and `arg_varkw("kwargs")`, last, take what the named
// parameters leave: `(self, *args, **kwargs)`, a py::tuple and a py::dict.
//
// Arguments are bound with Python's rules and error texts, then converted in
// parameter order (the first refused one raises), before the body runs.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.h"
#include "function.h"

namespace pyglue {

namespace py = pybind11;

// One parameter: name, converter, annotation text, and an optional default.
template <class Conv = conv::Object>
struct Arg {
  using converter = Conv;
  const char* name;
  const char* annotation = nullptr;  // text, as with postponed evaluation of annotations
  py::object default_value;          // empty: required
  std::string shown;                 // the default as the signature shows it

  // An optional parameter. It is shown as repr(value) unless `shown_as` says
  // otherwise (a value taken from a module constant is shown as its value).
  template <class T>
  Arg defaults(T&& value, const char* shown_as = nullptr) && {
    Arg result = std::move(*this);
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {  // that very object (None, a module's nan)
      result.default_value = py::reinterpret_borrow<py::object>(value);
    } else if constexpr (std::is_base_of_v<py::detail::pyobject_tag, std::decay_t<T>>) {  // an attribute or item
      result.default_value = py::object(std::forward<T>(value));
    } else {
      result.default_value = py::cast(std::forward<T>(value));
    }
    result.shown = shown_as ? std::string(shown_as) : py::repr(result.default_value).template cast<std::string>();
    return result;
  }
};

template <class Conv = conv::Object>
Arg<Conv> arg(const char* name, const char* annotation = nullptr) {
  return Arg<Conv>{name, annotation, py::object(), std::string()};
}

// The variadic parameters, last in a declaration: `*args` gives the body the
// further positional arguments as a py::tuple, `**kwargs` the further
// keywords as a py::dict (both empty when there are none).
namespace conv {
struct VarArgs {
  using type = py::tuple;
  static type convert(py::handle v, const char*) { return py::reinterpret_borrow<py::tuple>(v); }
};
struct VarKeywords {
  using type = py::dict;
  static type convert(py::handle v, const char*) { return py::reinterpret_borrow<py::dict>(v); }
};
}  // namespace conv

inline Arg<conv::VarArgs> arg_varargs(const char* name, const char* annotation = nullptr) {
  return Arg<conv::VarArgs>{name, annotation, py::object(), std::string()};
}

inline Arg<conv::VarKeywords> arg_varkw(const char* name, const char* annotation = nullptr) {
  return Arg<conv::VarKeywords>{name, annotation, py::object(), std::string()};
}

template <class... Convs>
struct Params {
  std::tuple<Arg<Convs>...> args;
  bool positional_only = false;

  // Every parameter (self included) taken by position only, shown as
  // `(self, value, /)`, as for the methods of types written in C.
  Params positional() && {
    Params result = std::move(*this);
    result.positional_only = true;
    return result;
  }
};

template <class... Convs>
Params<Convs...> params(Arg<Convs>... args) {
  return Params<Convs...>{std::tuple<Arg<Convs>...>(std::move(args)...)};
}

namespace detail {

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

// Converts the bound arguments in parameter order (a braced list is
// evaluated left to right) and calls the body with them.
template <bool IsMethod, class... Convs, class F, size_t... I>
PyObject* call_declared(F& body, Args bound, const std::array<const char*, sizeof...(Convs)>& names,
                        std::index_sequence<I...>) {
  constexpr size_t first = IsMethod ? 1 : 0;
  std::tuple<typename Convs::type...> values{Convs::convert(bound[first + I], names[I])...};
  auto invoke = [&](auto&&... converted) -> decltype(auto) {
    if constexpr (IsMethod) {
      return body(py::handle(bound[0]), std::forward<decltype(converted)>(converted)...);
    } else {
      return body(std::forward<decltype(converted)>(converted)...);
    }
  };
  using R = decltype(std::apply(invoke, std::move(values)));
  if constexpr (std::is_void_v<R>) {
    std::apply(invoke, std::move(values));
    Py_RETURN_NONE;
  } else {
    return to_result(std::apply(invoke, std::move(values)));
  }
}

// A converted value as a Python object again (to pass it on).
template <typename T>
py::object as_object(T&& value) {
  return py::reinterpret_steal<py::object>(to_result(std::forward<T>(value)));
}

// Converts the bound arguments as call_declared does, and drops the values.
template <bool IsMethod, class... Convs, size_t... I>
void check_declared(Args bound, const std::array<const char*, sizeof...(Convs)>& names, std::index_sequence<I...>) {
  constexpr size_t first = IsMethod ? 1 : 0;
  (static_cast<void>(Convs::convert(bound[first + I], names[I])), ...);
}

inline void set_annotations(py::handle fn, const std::vector<std::pair<const char*, const char*>>& texts) {
  if (texts.empty()) return;
  py::dict annotations;
  for (const auto& [name, text] : texts) annotations[py::str(name)] = py::str(text);
  py::setattr(fn, "__annotations__", annotations);
}

}  // namespace detail

// What a declaration shows: the text signature, the parameters with their
// defaults, and the annotation texts (the return annotation last).
template <size_t N>
struct Described {
  std::string signature;
  std::vector<Param> params;
  std::vector<std::pair<const char*, const char*>> annotations;
  std::array<const char*, N> names{};
  bool slash_shown = false;  // the end of the positional-only parameters is marked
};

template <size_t N, class Conv>
void describe_param(Described<N>& out, size_t index, const Arg<Conv>& a, ParamKind plain) {
  constexpr bool var_positional = std::is_same_v<Conv, conv::VarArgs>;
  constexpr bool var_keyword = std::is_same_v<Conv, conv::VarKeywords>;
  if (out.signature.size() > 1) out.signature += ", ";
  if constexpr (var_positional || var_keyword) {
    if (plain == ParamKind::kPositionalOnly && !out.params.empty() && !out.slash_shown) {
      out.signature += "/, ";
      out.slash_shown = true;
    }
    out.signature += std::string(var_positional ? "*" : "**") + a.name;
    out.params.emplace_back(a.name, py::object(), var_positional ? ParamKind::kVarPositional : ParamKind::kVarKeyword);
  } else {
    out.signature += a.name;
    if (a.default_value) out.signature += "=" + a.shown;
    out.params.emplace_back(a.name, a.default_value, plain);
  }
  if (a.annotation) out.annotations.emplace_back(a.name, a.annotation);
  out.names[index] = a.name;
}

// `receiver` is the first parameter of a method: `self`, or `cls` for a
// class method.
template <bool IsMethod, class... Convs>
Described<sizeof...(Convs)> describe(const Params<Convs...>& declared, const char* returns,
                                     const char* receiver = "self") {
  Described<sizeof...(Convs)> out;
  const ParamKind plain = declared.positional_only ? ParamKind::kPositionalOnly : ParamKind::kPositionalOrKeyword;
  out.signature = "(";
  if (IsMethod) {
    out.params.emplace_back(receiver, py::object(), plain);
    out.signature += receiver;
  }
  size_t index = 0;
  std::apply([&](const auto&... args) { (describe_param(out, index++, args, plain), ...); }, declared.args);
  if (plain == ParamKind::kPositionalOnly && !out.params.empty() && !out.slash_shown) out.signature += ", /";
  out.signature += ")";
  if (returns) out.annotations.emplace_back("return", returns);
  return out;
}

// The function object for a declaration: `name` shown as `qualname` in
// `module_name`; a method binds its receiver first (`self`, or `cls` for a
// class method). `returns` is the return annotation text, or nullptr.
template <bool IsMethod, class... Convs, class F>
py::object make_declared(const char* name, const std::string& qualname, py::handle module_name,
                         Params<Convs...> declared, const char* returns, const char* doc, F&& body,
                         const char* receiver = "self") {
  auto described = describe<IsMethod>(declared, returns, receiver);
  py::object fn = make_bound_function(
      name, qualname, module_name, doc, described.signature.c_str(), std::move(described.params),
      [body = std::decay_t<F>(std::forward<F>(body)), names = described.names](Args bound) mutable -> PyObject* {
        return detail::call_declared<IsMethod, Convs...>(body, bound, names, std::index_sequence_for<Convs...>{});
      });
  reinterpret_cast<detail::FunctionObject*>(fn.ptr())->record->check = [names = described.names](Args bound) {
    detail::check_declared<IsMethod, Convs...>(bound, names, std::index_sequence_for<Convs...>{});
  };
  detail::set_annotations(fn, described.annotations);
  return fn;
}

// A body that needs its module's context (globals, interned names): the
// named function `fn(const Ctx& ctx, args...)` bound to ctx, which the
// function object keeps alive.
template <class Ctx, class R, class... A>
auto with_context(std::shared_ptr<const Ctx> ctx, R (*fn)(const Ctx&, A...)) {
  return [ctx = std::move(ctx), fn](A... args) -> R { return fn(*ctx, std::forward<A>(args)...); };
}

// A module-level function, added to the module under its name.
template <class... Convs, class F>
void function(py::module_& module, const char* name, Params<Convs...> declared, const char* returns, const char* doc,
              F&& body) {
  module.attr(name) = make_declared<false>(name, name, module.attr("__name__"), std::move(declared), returns, doc,
                                           std::forward<F>(body));
}

}  // namespace pyglue
