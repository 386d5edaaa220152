// Virtual actuator: dotted twin paths ("meas.pos", "lim.lim_T") read and
// written on the selected wrapper, and the value tests the feedback items,
// parameters and setpoints share. Callers reach all five through the
// instance, so an override changes every caller.
#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

namespace {

using pyglue::call_method;

// The object a path's names lead to from the selected wrapper, walking all
// names but the last `keep` ones.
py::object walk(py::handle self, const py::list& names, size_t keep) {
  py::object target = call_method(self, "_require_actuator");
  for (size_t index = 0; index + keep < names.size(); ++index)
    target = pyglue::getattr_fast(target, py::object(names[index]));
  return target;
}

// The field's current value as a float (integer and boolean fields too);
// a field the model lacks raises its AttributeError, no default is made up.
py::object read_path(py::handle self, py::str path) {
  return pyglue::float_of(walk(self, py::list(path.attr("split")(".")), 0));
}

// Writes straight into the twin's structure: needs a selected model only.
void write_path(py::handle self, py::str path, py::float_ value) {
  py::list names = path.attr("split")(".");
  py::object target = walk(self, names, 1);
  pyglue::setattr_fast(target, py::object(names[names.size() - 1]), value);
}

py::float_ bool_to_float(py::object value) { return py::float_(pyglue::as_flag(value) ? 1.0 : 0.0); }

py::float_ safe_divisor(py::float_ value) { return value.cast<double>() == 0.0 ? py::float_(1.0) : value; }

// The module's `isnan`, read at call time.
py::object is_nan(const Module& ctx, py::float_ value) {
  return pyglue::call(pyglue::global(ctx.globals, "isnan"), value);
}

}  // namespace

void define_paths(pyglue::ClassBuilder& c, const ModulePtr& module) {
  using namespace pyglue;
  using pyglue::arg;

  c.method("_read_path", params(arg<conv::Str>("path", "str")), "float", nullptr, &read_path);
  c.method("_write_path", params(arg<conv::Str>("path", "str"), arg<conv::FloatObject>("value", "float")), "None",
           nullptr, &write_path);
  c.static_method("_bool_to_float", params(arg("value", "bool")), "float", nullptr, &bool_to_float);
  c.static_method("_safe_divisor", params(arg<conv::FloatObject>("value", "float")), "float", nullptr, &safe_divisor);
  c.static_method("_is_nan", params(arg<conv::FloatObject>("value", "float")), "bool", nullptr,
                  with_context(module, &is_nan));
}

}  // namespace vlx_virtual
