// What the twin runtime offers other extension modules for stepping a
// wrapper's model without Python calls: a table of C functions, published
// as a capsule in the runtime module's `_step_interface` attribute.
//
// A caller that runs many ticks (the virtual actuator's native tick loop)
// asks once whether `wrapper.step(ref, load)` is, right now, exactly one
// native model step, and gets a Stepper that does that step. The answer
// holds until Python code may have run: the caller asks again after calling
// back into Python. The runtime also tells where a structure view's plain
// numeric fields live, so their values can be read at their offsets exactly
// as ctypes reads them.
//
// This header has no Python-object members and depends on no runtime
// internals beyond the table of optional inputs; both modules include it, and `version` tells a caller whether
// the table it found has the layout it was built against.
#pragma once

#include <Python.h>

#include <cstddef>

#include "_twin_runtime/optional_inputs.h"

namespace twin_step {

constexpr const char* kCapsuleName = "vlx_api._twin_runtime.StepInterface";
constexpr const char* kModuleAttr = "_step_interface";
constexpr unsigned kVersion = 1;

// One input written before the model step, as the wrapper's `step` writes it.
struct InputField {
  Py_ssize_t offset = 0;
  char kind = 'd';  // 'd' double, 'f' float, '?' bool
};

// One model step of one wrapper, valid while no Python code has run since
// `prepare` filled it.
struct Stepper {
  void (*entry)(void*) = nullptr;
  void* model = nullptr;
  char* inputs = nullptr;
  InputField reference, load, optional[twin_runtime::kOptionalInputCount];
  bool optional_present[twin_runtime::kOptionalInputCount] = {};
  double optional_value[twin_runtime::kOptionalInputCount] = {};
};

// A plain numeric field of a structure view: ctypes reads it at `offset` of
// the view's memory with the simple type whose code is `code` ('d', 'f', '?',
// 'b', 'B', 'h', 'H', 'i', 'I', 'l', 'L', 'q', 'Q') and `size` bytes.
struct ViewField {
  Py_ssize_t offset = 0;
  Py_ssize_t size = 0;
  char code = 'd';
};

struct StepInterface {
  unsigned version;
  // 1 and *out filled when `wrapper.step(ref, load)` is exactly one native
  // model step now (the runtime's own `step`, not shadowed on the instance,
  // on its native path); 0 when the call must go through Python; -1 with an
  // exception set.
  int (*prepare)(const StepInterface* api, PyObject* wrapper, Stepper* out);
  // The model step `wrapper.step(reference, load)` makes.
  void (*step)(const Stepper* stepper, double reference, double load);
  // 1 and *field filled, *base set to the view's memory, when reading
  // `view.<name>` is reading a plain numeric member of a ctypes structure
  // whose class has no attribute hooks; 0 otherwise; -1 with an exception set.
  int (*view_field)(const StepInterface* api, PyObject* view, PyObject* name, ViewField* field, char** base);
  PyObject* step_function;  // the runtime's own `step` (a reference held by the interface)
  PyObject* step_name;      // "step", interned
};

}  // namespace twin_step

namespace pybind11 {
class module_;
}

namespace twin_runtime {

// Publishes the interface on the runtime module `m`; `step_function` is the
// module's own `step`, as put on its class.
void publish_step_interface(pybind11::module_& m, PyObject* step_function);

}  // namespace twin_runtime
