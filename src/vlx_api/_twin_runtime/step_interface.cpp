// The runtime's step interface for other extension modules (see
// step_interface.h): the readiness of a wrapper's native step, the step
// itself, and where a structure view's plain numeric fields live.
#include "_twin_runtime/step_interface.h"

#include <stdexcept>

#include "_twin_runtime/native_step.h"
#include "pyglue.h"

namespace twin_runtime {

namespace {

using twin_step::StepInterface;
using twin_step::Stepper;
using twin_step::ViewField;

// 1 or 0 from body; -1 with the Python error set when it raised.
template <typename F>
int status_returning_minus_one_on_error(F&& body) {
  // The truth of body travels as Py_True or Py_False, and a null result stands for a raised body,
  // with the Python error set. Only the identity of the singletons is compared, so no reference to
  // them is taken.
  PyObject* result = pyglue::call_returning_null_on_error([&]() -> PyObject* { return body() ? Py_True : Py_False; });
  return result ? (result == Py_True ? 1 : 0) : -1;
}

// Three gates, in this order: the class's `step` must be the interface's own function, the native
// path must be ready with writable fields, and the instance must not shadow `step`. Only after all
// three does it copy addresses and offsets into *out, so a 0 or -1 leaves *out untouched.
int prepare(const StepInterface* api, PyObject* wrapper, Stepper* out) {
  return status_returning_minus_one_on_error([&] {
    // _PyType_Lookup searches the MRO and returns a borrowed pointer, or null without an error.
    // Because the test is identity, a subclass that redefines `step` gets 0.
    PyObject* step = _PyType_Lookup(Py_TYPE(wrapper), api->step_name);
    if (step != api->step_function) return 0;
    // `true` also requires the inputs to be writable at their offsets, because `step` below writes
    // them.
    NativeStep* state = native_ready(wrapper, true);
    if (!state) return 0;
    // The step the caller would make is `wrapper.step`: nothing on the
    // instance may stand in for the class's method.
    if (PyDict_GetItemWithError(state->dict, api->step_name)) return 0;
    // A null from PyDict_GetItemWithError means either an absent key or a failure; only the set
    // error tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    out->entry = state->entry;
    out->model = state->model_addr;
    out->inputs = state->inp_base;
    out->reference = {state->reference.offset, state->reference.kind};
    out->load = {state->load.offset, state->load.kind};
    for (size_t i = 0; i < kOptionalInputCount; ++i) {
      out->optional[i] = {state->optional[i].offset, state->optional[i].kind};
      out->optional_present[i] = state->optional_present[i];
      // The cached optional values are a snapshot taken now. The Stepper never sees a later change
      // to the wrapper's cache attributes, which is one reason it holds only until Python code
      // runs.
      out->optional_value[i] = state->cached[i];
    }
    return 1;
  });
}

// Exactly what native_step writes and calls.
void step(const Stepper* stepper, double reference, double load) {
  // The same Field::write as the native path, so 'f' narrows and '?' stores 0 or 1 the same way.
  // Every input is written before the entry runs.
  Field{stepper->reference.offset, stepper->reference.kind}.write(stepper->inputs, reference);
  Field{stepper->load.offset, stepper->load.kind}.write(stepper->inputs, load);
  for (size_t i = 0; i < kOptionalInputCount; ++i) {
    if (stepper->optional_present[i])
      Field{stepper->optional[i].offset, stepper->optional[i].kind}.write(stepper->inputs, stepper->optional_value[i]);
  }
  // DT_step is called through its address with the model structure's address, and its result is
  // ignored.
  stepper->entry(stepper->model);
}

// ctypes' simple types whose values a read returns as a plain number.
constexpr const char* kNumericTypes[] = {"c_double", "c_float",    "c_bool",     "c_byte", "c_ubyte",
                                         "c_short",  "c_ushort",   "c_int",      "c_uint", "c_long",
                                         "c_ulong",  "c_longlong", "c_ulonglong"};

// Returns 0 for a class with attribute hooks, a non-Structure instance, an unknown or shadowed
// name, a type not exactly in kNumericTypes, a format code longer than one character, or a bit
// field or out-of-range member.
int view_field(const StepInterface*, PyObject* view, PyObject* name, ViewField* field, char** base) {
  return status_returning_minus_one_on_error([&] {
    PyTypeObject* type = Py_TYPE(view);
    // A class whose attribute slot is not the generic one could return something other than the
    // stored member, so it is refused.
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
    py::module_ ctypes = py::module_::import("ctypes");
    const int is_structure = PyObject_IsInstance(view, ctypes.attr("Structure").ptr());
    if (is_structure < 0) throw py::error_already_set();
    if (!is_structure) return 0;
    const StructMember member = struct_member(type, name);
    if (!member.type) return 0;
    bool numeric = false;
    for (const char* type_name : kNumericTypes) {
      // The test is by identity: a subclass of a simple ctypes type reads back as an instance, not
      // as a plain number.
      if (member.type.is(ctypes.attr(type_name))) numeric = true;
    }
    if (!numeric) return 0;
    const std::string code = py::str(member.type.attr("_type_")).cast<std::string>();
    const Py_ssize_t size = ctypes.attr("sizeof")(member.type).cast<Py_ssize_t>();
    if (code.size() != 1) return 0;
    // Passing the type's size lets whole_offset refuse bit fields, whose descriptors report
    // another size.
    const Py_ssize_t offset = member.whole_offset(size, ctypes);
    if (offset < 0) return 0;
    field->offset = offset;
    field->size = size;
    field->code = code[0];
    *base = reinterpret_cast<char*>(ctypes.attr("addressof")(py::handle(view)).cast<std::uintptr_t>());
    return 1;
  });
}

// A capsule destructor cannot raise, so a name mismatch (which sets an error) is cleared and
// ignored. Otherwise it drops the two references the table holds and frees the table.
void release_interface(PyObject* capsule) {
  auto* api = static_cast<StepInterface*>(PyCapsule_GetPointer(capsule, twin_step::kCapsuleName));
  if (!api) {
    PyErr_Clear();
    return;
  }
  Py_XDECREF(api->step_name);
  Py_XDECREF(api->step_function);
  delete api;
}

}  // namespace

// The table holds its own reference to step_function. If interning or capsule creation fails, both
// references and the table are released before raising, because no destructor owns them yet.
void publish_step_interface(py::module_& m, PyObject* step_function) {
  if (!step_function) throw std::logic_error("the runtime's step must be on its class before the interface");
  auto* api = new StepInterface{twin_step::kVersion, &prepare, &step, &view_field, Py_NewRef(step_function), nullptr};
  api->step_name = PyUnicode_InternFromString("step");
  PyObject* capsule = api->step_name ? PyCapsule_New(api, twin_step::kCapsuleName, release_interface) : nullptr;
  if (!capsule) {
    Py_XDECREF(api->step_name);
    Py_DECREF(api->step_function);
    delete api;
    throw py::error_already_set();
  }
  // The steal hands the new capsule reference to the module attribute; from then on the capsule's
  // destructor owns the table.
  m.attr(twin_step::kModuleAttr) = py::reinterpret_steal<py::object>(capsule);
}

}  // namespace twin_runtime
