// Classes made at import time: type(name, bases, namespace), then declared
// C++ functions added as methods, static and class methods and properties, plus
// deprecated-name forwarders, plain enums and super().
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "declare.h"
#include "diagnostics.h"
#include "function.h"

namespace pyglue {

namespace py = pybind11;

// super(cls, self): how a method of `cls` reaches the next class's members,
// as `super()` does in a method written in Python.
inline py::object super(py::handle cls, py::handle self) {
  return py::module_::import("builtins").attr("super")(cls, self);
}

class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc, const char* qualname = nullptr,
               const char* module_name = nullptr)
      : module_(module) {
    py::dict ns;
    ns["__module__"] = module_name ? py::str(module_name) : py::str(module.attr("__name__"));
    ns["__qualname__"] = py::str(qualname ? qualname : name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    cls_ = py::module_::import("builtins").attr("type")(name, bases, ns);
  }

  // A method: body(py::handle self, <converted parameters>...).
  template <class... Convs, class F>
  ClassBuilder& method(const char* name, Params<Convs...> declared, const char* returns, const char* doc, F&& body) {
    return place(name, make_declared<true>(name, qualname_of(name), module_name(), std::move(declared), returns, doc,
                                           std::forward<F>(body)));
  }

  // A static method: body(<converted parameters>...).
  template <class... Convs, class F>
  ClassBuilder& static_method(const char* name, Params<Convs...> declared, const char* returns, const char* doc,
                              F&& body) {
    py::object fn = make_declared<false>(name, qualname_of(name), module_name(), std::move(declared), returns, doc,
                                         std::forward<F>(body));
    // staticmethod(fn), not PyStaticMethod_New: the call copies __doc__,
    // __name__ and __qualname__ onto the descriptor, as for Python code.
    return place(name, py::module_::import("builtins").attr("staticmethod")(fn));
  }

  // A class method: body(py::handle cls, <converted parameters>...).
  template <class... Convs, class F>
  ClassBuilder& class_method(const char* name, Params<Convs...> declared, const char* returns, const char* doc,
                             F&& body) {
    py::object fn = make_declared<true>(name, qualname_of(name), module_name(), std::move(declared), returns, doc,
                                        std::forward<F>(body), "cls");
    return place(name, py::module_::import("builtins").attr("classmethod")(fn));
  }

  // A read-only property: getter(py::handle self).
  template <class F>
  ClassBuilder& property(const char* name, const char* returns, const char* doc, F&& getter) {
    py::object fget =
        make_declared<true>(name, qualname_of(name), module_name(), params(), returns, doc, std::forward<F>(getter));
    py::object prop =
        py::module_::import("builtins")
            .attr("property")(fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    return place(name, prop);
  }

  // An old method name: checks its arguments with the converters of
  // `replacement` as declared on this class (a refused argument raises before
  // any warning), warns `message` in `category` at the caller's line, then
  // calls `replacement` through the instance with the same arguments, so an
  // override or a patch of it is what runs. Its parameters, defaults and
  // annotations are the replacement's.
  ClassBuilder& deprecated_alias(const char* old_name, const char* replacement, const std::string& message,
                                 PyObject* category = PyExc_DeprecationWarning) {
    py::object target = member(replacement);
    auto* declared = reinterpret_cast<detail::FunctionObject*>(target.ptr());
    if (Py_TYPE(target.ptr()) != reinterpret_cast<PyTypeObject*>(detail::function_type()) || !declared->record)
      throw std::invalid_argument(std::string(old_name) + ": the replacement must be a declared method");
    const detail::BoundRecord& record = *declared->record;
    if (record.varargs || record.varkw)
      throw std::invalid_argument(std::string(old_name) + ": the replacement must have named parameters only");
    std::vector<Param> params;
    for (size_t i = 0; i < record.names.size(); ++i)
      params.emplace_back(
          record.names[i].c_str(), record.defaults[i],
          static_cast<int>(i) < record.positional_only ? ParamKind::kPositionalOnly : ParamKind::kPositionalOrKeyword);
    py::object name = interned(replacement);
    const size_t count = record.names.size();
    py::object sig = py::reinterpret_borrow<py::object>(declared->text_signature);
    py::object fn = make_bound_function(old_name, qualname_of(old_name), module_name(), nullptr,
                                        sig.is_none() ? nullptr : sig.cast<std::string>().c_str(), std::move(params),
                                        [name, message, category, count, target](Args bound) -> PyObject* {
                                          const BoundCheck& check =
                                              reinterpret_cast<detail::FunctionObject*>(target.ptr())->record->check;
                                          if (check) check(bound);
                                          warn(category, message);
                                          py::object method = getattr_fast(bound[0], name);
                                          return vectorcall_or_park(method.ptr(), bound + 1, count - 1, nullptr);
                                        });
    if (declared->annotations)
      py::setattr(fn, "__annotations__", py::dict(py::reinterpret_borrow<py::dict>(declared->annotations)));
    return place(old_name, fn);
  }

  // The same forwarder for an old name whose own conversions the forwarded
  // call shows: the arguments are converted as `declared` says (a refused
  // one raises before any warning), then it warns `message` at the caller's
  // line and calls `replacement` through the instance with the converted
  // values, by position.
  template <class... Convs>
  ClassBuilder& deprecated_alias(const char* old_name, const char* replacement, const std::string& message,
                                 Params<Convs...> declared, PyObject* category = PyExc_DeprecationWarning) {
    py::object name = interned(replacement);
    return method(old_name, std::move(declared), nullptr, nullptr,
                  [name, message, category](py::handle self, typename Convs::type... values) -> py::object {
                    warn(category, message);
                    return call(getattr_fast(self, name), detail::as_object(std::move(values))...);
                  });
  }

  ClassBuilder& attr(const char* name, py::handle value) { return place(name, value); }

  // A class whose members are added by several files: members are kept
  // aside until finish_in_order() puts them on the class in its documented
  // order. Call before adding any member.
  ClassBuilder& defer_members() {
    deferred_ = true;
    return *this;
  }

  // Puts the deferred members on the class in `order`, adds the class to the
  // module and returns it. The order and the members defined must name the
  // same members: a member missing from the order would silently vanish from
  // the class, and a name in the order that no file defines (a renamed
  // method) would silently drop out of the documented order. Either is a
  // programming error, raised before the class is added (an ImportError when
  // a module body builds the class).
  py::object finish_in_order(const char* name, const std::vector<const char*>& order) {
    for (const char* member : order) {
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == member; });
      if (it == pending_.end())
        throw std::logic_error(std::string(name) + "." + member + " is in the class order but no member defines it");
      py::setattr(cls_, member, it->second);
      pending_.erase(it);
    }
    if (!pending_.empty())
      throw std::logic_error(std::string(name) + "." + pending_.front().first + " is missing from the class order");
    deferred_ = false;
    return finish(name);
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
  std::string qualname_of(const char* name) const {
    return py::str(cls_.attr("__qualname__")).cast<std::string>() + "." + name;
  }
  py::object module_name() const { return cls_.attr("__module__"); }

  // Runs hook(cls) once the class is complete and in its module, for code
  // that must know the members as the module made them (before any user code
  // can replace one).
  ClassBuilder& on_finish(std::function<void(py::handle)> hook) {
    finish_hooks_.push_back(std::move(hook));
    return *this;
  }

  // Adds the class to the module under its name and returns it.
  py::object finish(const char* name) {
    module_.attr(name) = cls_;
    for (auto& hook : finish_hooks_) hook(cls_);
    finish_hooks_.clear();
    return cls_;
  }

 private:
  // A member added so far (deferred or on the class).
  py::object member(const char* name) const {
    for (const auto& [key, value] : pending_)
      if (key == name) return value;
    return cls_.attr(name);
  }

  ClassBuilder& place(const char* name, py::handle value) {
    if (deferred_) {
      pending_.emplace_back(name, py::reinterpret_borrow<py::object>(value));
    } else {
      py::setattr(cls_, name, value);
    }
    return *this;
  }

  py::module_ module_;
  py::object cls_;
  bool deferred_ = false;
  std::vector<std::pair<std::string, py::object>> pending_;
  std::vector<std::function<void(py::handle)>> finish_hooks_;
};

// A special road: a METH_FASTCALL | METH_KEYWORDS C function installed as
// method def->ml_name of cls, in the same function object as every other
// method. Only for methods that a native path recognises by identity (see
// is_raw_fastcall_method); everything else is declared. `def` must outlive
// the class (static storage). The C function receives the instance as
// args[0], as a function written in Python does. The declaration gives the
// text signature, the defaults shown and the annotations; the C function
// binds and converts its arguments itself, by the same declaration.
template <class... Convs>
void raw_fastcall_method(py::handle cls, PyMethodDef* def, const Params<Convs...>& declared, const char* returns,
                         const char* doc) {
  auto described = describe<true>(declared, returns);
  py::object impl = steal_or_throw(PyCFunction_NewEx(def, nullptr, nullptr));
  std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + def->ml_name;
  py::object fn = make_function(impl, def->ml_name, qualname, cls.attr("__module__"), doc, described.signature.c_str());
  detail::set_annotations(fn, described.annotations);
  py::setattr(cls, def->ml_name, fn);
}

// True when obj, found on a class, is the method made from def by raw_fastcall_method.
inline bool is_raw_fastcall_method(PyObject* obj, const PyMethodDef* def) {
  if (!obj || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(detail::function_type())) return false;
  PyObject* impl = reinterpret_cast<detail::FunctionObject*>(obj)->impl;
  return impl && PyCFunction_Check(impl) && reinterpret_cast<PyCFunctionObject*>(impl)->m_ml == def;
}

// A plain enum.Enum made with the functional API, with a fixed module and
// qualified name and its own docstring.
inline py::object make_enum(const char* name, const char* qualname, const char* module_name, const char* doc,
                            const std::vector<std::pair<const char*, long long>>& members) {
  py::list items;
  for (const auto& m : members) items.append(py::make_tuple(m.first, m.second));
  py::object enum_cls = py::module_::import("enum").attr("Enum");
  py::object e = enum_cls(name, items, py::arg("module") = module_name, py::arg("qualname") = qualname);
  py::setattr(e, "__doc__", py::str(doc));
  return e;
}

}  // namespace pyglue
