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
//   pyglue::def_method(builder, "get", "(self, key, default=None)", "Doc.",
//                      {"key", {"default", py::none()}},
//                      [](py::handle self, pyglue::Args a) { ... a[0], a[1] ...; return py::none(); });
#pragma once

#include "pyglue.h"

#include <functional>
#include <string>
#include <vector>

namespace pyglue {

using MethodImpl = std::function<py::object(py::handle self, Args args)>;

// Adds a method `name` that binds its own arguments to the class being built.
// `sig` is the text signature with self first ("(self, a, b=1)"); `params`
// lists the parameters after self; impl receives self and the bound rest.
inline void def_method(ClassBuilder& c, const char* name, const char* sig, const char* doc,
                       std::vector<Param> params, MethodImpl impl) {
  params.insert(params.begin(), Param("self"));
  py::object cls = c.cls();
  std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
  c.attr(name, make_bound_function(name, qualname, cls.attr("__module__"), doc, sig, std::move(params),
                                   [impl = std::move(impl)](Args bound) -> PyObject* {
                                     return impl(py::handle(bound[0]), bound + 1).release().ptr();
                                   }));
}

}  // namespace pyglue
