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
// `params(...).positional()` takes every parameter by position only; a last
// parameter `arg<conv::Keywords>("kwargs")` collects the other keywords.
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
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {  // a Python object: kept as it is
      result.default_value = py::reinterpret_borrow<py::object>(value);
    } else if constexpr (std::is_base_of_v<py::detail::pyobject_tag, std::decay_t<T>>) {
      result.default_value = py::object(value);  // an item or attribute of one: globals["NAME"]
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

// A converter for a **kwargs parameter says so with `var_keyword = true`.
template <class Conv, class = void>
struct is_var_keyword : std::false_type {};
template <class Conv>
struct is_var_keyword<Conv, std::void_t<decltype(Conv::var_keyword)>> : std::bool_constant<Conv::var_keyword> {};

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

// The function object for a declaration: `name` shown as `qualname` in
// `module_name`; a method binds its receiver first (`self`, or `cls` for a
// class method). `returns` is the return annotation text, or nullptr.
template <bool IsMethod, class... Convs, class F>
py::object make_declared(const char* name, const std::string& qualname, py::handle module_name,
                         Params<Convs...> declared, const char* returns, const char* doc, F&& body,
                         const char* receiver = "self") {
  std::vector<Param> params;
  std::vector<std::pair<const char*, const char*>> annotations;
  std::array<const char*, sizeof...(Convs)> names{};
  const ParamKind plain = declared.positional_only ? ParamKind::kPositionalOnly : ParamKind::kPositionalOrKeyword;
  std::string sig = "(";
  if (IsMethod) {
    params.emplace_back(receiver, py::object(), plain);
    sig += receiver;
  }
  size_t index = 0;
  std::apply(
      [&](auto&... args) {
        auto add = [&](auto& a) {
          using Conv = typename std::decay_t<decltype(a)>::converter;
          if (sig.size() > 1) sig += ", ";
          if constexpr (detail::is_var_keyword<Conv>::value) {
            if (declared.positional_only && !params.empty()) sig += "/, ";
            sig += std::string("**") + a.name;
            params.emplace_back(a.name, py::object(), ParamKind::kVarKeyword);
          } else {
            sig += a.name;
            if (a.default_value) sig += "=" + a.shown;
            params.emplace_back(a.name, a.default_value, plain);
          }
          if (a.annotation) annotations.emplace_back(a.name, a.annotation);
          names[index++] = a.name;
        };
        (void)add;  // a declaration without parameters adds none
        (add(args), ...);
      },
      declared.args);
  const bool ends_with_keywords = !params.empty() && params.back().kind == ParamKind::kVarKeyword;
  if (declared.positional_only && !params.empty() && !ends_with_keywords) sig += ", /";
  sig += ")";
  if (returns) annotations.emplace_back("return", returns);
  py::object fn = make_bound_function(
      name, qualname, module_name, doc, sig.c_str(), std::move(params),
      [body = std::decay_t<F>(std::forward<F>(body)), names](Args bound) mutable -> PyObject* {
        return detail::call_declared<IsMethod, Convs...>(body, bound, names,
                                                         std::index_sequence_for<Convs...>{});
      });
  reinterpret_cast<detail::FunctionObject*>(fn.ptr())->record->check = [names](Args bound) {
    detail::check_declared<IsMethod, Convs...>(bound, names, std::index_sequence_for<Convs...>{});
  };
  detail::set_annotations(fn, annotations);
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
