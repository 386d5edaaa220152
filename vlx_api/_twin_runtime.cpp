// Module _twin_runtime: one isolated, steppable instance of a digital-twin
// library (ActuatorWrapper): private bindings module and library copy, model
// lifecycle and time step, gain/impedance/filter accessors and build texts.
//
// Stepping. The virtual actuator steps a model 20000 times per simulated
// second. Going through ctypes costs microseconds per step (attribute writes,
// a pointer object, a foreign call), so `step` and the warm-up of `initialize`
// write the inputs at their offsets and call DT_step through its address
// whenever that is provably what the ctypes calls would do (see _twin_runtime/native_step.h).
// Everything else goes through the bindings' ctypes objects, as written.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>
#include <new>

#include "_twin_runtime/native_step.h"
#include "_twin_runtime/step_interface.h"
#include "optattr.h"
#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;
using namespace twin_runtime;

namespace {

// Text returned by the decoding paths whenever a build text is absent, empty, not valid UTF-8 or
// holds a non-printable character.
constexpr const char* kUnknown = "unknown";

// After the first import, py::module_::import returns the module cached in sys.modules.
py::object ctypes_module() { return py::module_::import("ctypes"); }

// Declared ahead because the PyMethodDef tables below take their addresses before the bodies
// appear.
PyObject* apply_optional_inports(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* initialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Default control type of initialize, read once from _DTWIN_CONTROL_POSITION
// when the class is made.
long long g_default_mode = 7;

// Method definitions live as long as the process; the native path recognises
// this module's own _apply_optional_inports by its definition.
#define VLX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
// All three use METH_FASTCALL | METH_KEYWORDS: they receive a C array of positional arguments plus
// a tuple of keyword names, which bind_args maps onto the parameter names.
PyMethodDef kApplyDef = {"_apply_optional_inports", VLX_FASTCALL(apply_optional_inports),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kStepDef = {"step", VLX_FASTCALL(step), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kInitDef = {"initialize", VLX_FASTCALL(initialize), METH_FASTCALL | METH_KEYWORDS, nullptr};
#undef VLX_FASTCALL

// The namespace of the module that made the wrapper's class (borrowed): the
// one recorded in the wrapper's state, else that of the class holding this
// module's `step`.
PyObject* module_globals(PyObject* self) {
  // find_state yields null when no native state is attached to the wrapper; only then is the class
  // hierarchy searched.
  NativeStep* st = find_state(self);
  if (st && st->globals) return st->globals.ptr();
  py::object step_name = Names::interned("step");
  py::object module;
  // Walks the MRO from the most derived class and stops at the first class whose own __dict__
  // holds this module's fastcall `step`; a class that overrides `step` with something else is
  // skipped, so its base's module is used.
  for (py::handle t : py::reinterpret_borrow<py::tuple>(Py_TYPE(self)->tp_mro)) {
    py::object ns = t.attr("__dict__");
    if (!ns.contains(step_name) || !is_fastcall_method(py::object(ns[step_name]).ptr(), &kStepDef)) continue;
    module = py::module_::import("sys").attr("modules")[t.attr("__module__")];
    break;
  }
  // Fallback when no class in the MRO holds this module's `step`.
  if (!module) module = py::module_::import("vlx_api._twin_runtime");
  return PyModule_GetDict(module.ptr());  // kept alive by sys.modules
}

// What one method needs for its model calls, all borrowed: the module's
// `ctypes` and the wrapper state's names (null without a state).
struct CallContext {
  // Points into the wrapper state; stays null for a wrapper without native state, and call_step
  // then builds the names for each call.
  const Names* names = nullptr;
  PyObject* ctypes = nullptr;
  explicit CallContext(PyObject* self) {
    NativeStep* st = find_state(self);
    if (st) names = &st->names;
    // ctypes is read from the module namespace on each construction, so a module-level `ctypes`
    // rebound at run time is used. The result is borrowed; null means either a missing key (no
    // error set) or a failed lookup (error set).
    ctypes = PyDict_GetItemWithError(module_globals(self), py::str("ctypes").ptr());
    if (!ctypes) {
      // A missing name raises NameError as plain Python code naming `ctypes` would; a lookup error
      // that is already set is kept.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'ctypes' is not defined");
      throw py::error_already_set();
    }
  }
};

// self._lib.<name>(ctypes.pointer(self.model)), as written. ctypes releases
// the GIL for the foreign call, and a daemon thread that is there when the
// interpreter exits is ended by unwinding its stack without the GIL: every
// object of this call is held by a plain pointer (it leaks then), so that no
// destructor releases it on that road. False with the Python error set.
bool call_model_raw(PyObject* self, PyObject* ctypes, PyObject* lib_name, PyObject* fn_name, PyObject* pointer_name,
                    PyObject* model_name) {
  PyObject* fn = nullptr;
  PyObject* ptr = nullptr;
  // Each lookup runs only if the one before it succeeded. At the first failure the Python error
  // stays set and the later steps are skipped, so `ptr` stays null and no foreign call is made.
  if (PyObject* lib = PyObject_GetAttr(self, lib_name)) {
    fn = PyObject_GetAttr(lib, fn_name);
    Py_DECREF(lib);
  }
  if (fn) {
    PyObject* pointer = PyObject_GetAttr(ctypes, pointer_name);
    PyObject* model = pointer ? PyObject_GetAttr(self, model_name) : nullptr;
    // Builds ctypes.pointer(self.model), the single argument of every model entry point.
    if (model) ptr = PyObject_CallOneArg(pointer, model);
    Py_XDECREF(pointer);
    Py_XDECREF(model);
  }
  // The foreign call's return value is discarded; only success or failure is reported.
  PyObject* result = ptr ? PyObject_CallOneArg(fn, ptr) : nullptr;
  Py_XDECREF(fn);
  Py_XDECREF(ptr);
  Py_XDECREF(result);
  // Only the nullness of `result` is tested here; it is never dereferenced after the decref.
  return result != nullptr;
}

// Uses the names interned in the wrapper state and turns a failed call into a C++ exception
// carrying the Python error.
void call_model(PyObject* self, PyObject* ctypes, const Names& n, const py::object& name) {
  if (!call_model_raw(self, ctypes, n.lib.ptr(), name.ptr(), n.pointer.ptr(), n.model.ptr()))
    throw py::error_already_set();
}

// The same with names made for the call (a wrapper without native state, and
// the rare calls of terminate and set_home_position).
void call_model(PyObject* self, PyObject* ctypes, const char* name) {
  // Interning can fail and return null; `ok` checks all four before any call, and the loop below
  // tolerates null entries.
  PyObject* names[4] = {PyUnicode_InternFromString("_lib"), PyUnicode_InternFromString(name),
                        PyUnicode_InternFromString("pointer"), PyUnicode_InternFromString("model")};
  bool ok = names[0] && names[1] && names[2] && names[3] &&
            call_model_raw(self, ctypes, names[0], names[1], names[2], names[3]);
  for (PyObject* n : names) Py_XDECREF(n);
  if (!ok) throw py::error_already_set();
}

// Chooses between the state's cached DT_step name and names built for this one call.
void call_step(const CallContext& ctx, PyObject* self) {
  if (ctx.names) {
    call_model(self, ctx.ctypes, *ctx.names, ctx.names->dt_step);
  } else {
    call_model(self, ctx.ctypes, "DT_step");
  }
}

// One CallContext serves all `count` steps; a count of zero or less runs no step. run_steps is
// given this loop as its ctypes road.
void ctypes_steps(PyObject* self, long long count) {
  CallContext ctx(self);
  for (long long i = 0; i < count; ++i) call_step(ctx, self);
}


// ---------------------------------------------------------------------------
// Raw methods: step and _apply_optional_inports

template <typename F>
PyObject* guarded(F&& f) {
  // Converts every C++ exception into a set Python error and returns null, as a C-API method must;
  // the lambdas return new references on success.
  try {
    return f();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Any other standard exception becomes a RuntimeError carrying its what() text.
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// For each of the three optional inports, the cached Python value is copied into the inport
// structure only when that structure has the field; opt_attr yields an empty object when it does
// not, and the field is skipped.
void apply_inports(py::handle self, const Names& n) {
  for (int i = 0; i < 3; ++i) {
    if (opt_attr(get(self, n.inp), n.opt[i])) {
      py::object value = get(self, n.cache[i]);
      set(get(self, n.inp), n.opt[i], value);
    }
  }
}

// The two counts passed to bind_args are the number of parameters and how many of them are
// required; here `self` is the only parameter and it is required.
PyObject* apply_optional_inports(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"self"};
  PyObject* a[1];
  if (!bind_args("ActuatorWrapper._apply_optional_inports", names, 1, 1, args, nargs, kwnames, a))
    return nullptr;
  PyObject* self = a[0];
  return guarded([&]() -> PyObject* {
    NativeStep* st = find_state(self);
    if (st) {
      apply_inports(self, st->names);
    } else {
      // Without native state, the attribute names are built for this call only.
      apply_inports(self, Names::make());
    }
    Py_RETURN_NONE;
  });
}

// The native path is tried first. When it declines, the same work is done through ctypes in the
// same order: write Reference and Load, apply the optional inports, then run one DT_step. The
// order makes the step see the new inputs.
PyObject* step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"self", "ref_value", "load"};
  PyObject* a[3];
  if (!bind_args("ActuatorWrapper.step", names, 3, 2, args, nargs, kwnames, a)) return nullptr;
  PyObject* self = a[0];
  return guarded([&]() -> PyObject* {
    double ref = as_float(a[1], "ref_value");
    // `load` is optional: bind_args leaves a[2] null when it is omitted, and the load is then 0.0.
    double load = a[2] ? as_float(a[2], "load") : 0.0;
    // native_step returns true only when it has performed the whole step itself.
    if (native_step(self, ref, load)) Py_RETURN_NONE;
    CallContext ctx(self);
    if (const Names* n = ctx.names) {
      set(get(self, n->inp), n->reference, py::float_(ref));
      set(get(self, n->inp), n->load, py::float_(load));
      // Called through attribute lookup on self, so a subclass override of _apply_optional_inports
      // is honoured.
      PyObject* r = PyObject_CallMethodNoArgs(self, n->apply.ptr());
      if (!r) throw py::error_already_set();
      Py_DECREF(r);
    } else {
      // The same sequence, with attribute names spelled out, for a wrapper without native state.
      py::handle h(self);
      py::setattr(h.attr("inp"), "Reference", py::float_(ref));
      py::setattr(h.attr("inp"), "Load", py::float_(load));
      h.attr("_apply_optional_inports")();
    }
    call_step(ctx, self);
    Py_RETURN_NONE;
  });
}

// Runs in three guarded phases: set-up and the warm-up count, the warm-up steps, then two settling
// steps and the final mode. Each phase runs only if the one before it succeeded. control_type is
// held across all three and released on every path.
PyObject* initialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"self", "mode"};
  PyObject* a[2];
  if (!bind_args("ActuatorWrapper.initialize", names, 2, 1, args, nargs, kwnames, a)) return nullptr;
  PyObject* self = a[0];
  // Plain references only: a daemon thread ended inside a foreign call must
  // find no destructor to run in this frame (see call_model_raw, run_steps).
  PyObject* control_type = nullptr;
  long long warmup = 0;
  PyObject* r = guarded([&]() -> PyObject* {
    // The mode is converted before the _initialized check, so an invalid mode is reported even on
    // an already initialized wrapper; without a mode, the value read from _DTWIN_CONTROL_POSITION
    // is used.
    control_type = (a[1] ? as_int(a[1], "mode") : py::int_(g_default_mode)).release().ptr();
    if (as_flag(py::handle(self).attr("_initialized"))) {
      raise(PyExc_RuntimeError, "Simulator already initialized. Call terminate() first.");
    }
    CallContext ctx(self);
    // DT_initialize always goes through names built for the call, with or without native state.
    call_model(self, ctx.ctypes, "DT_initialize");
    py::handle h(self);
    py::dict g = py::reinterpret_borrow<py::dict>(module_globals(self));
    // Warm-up inputs: motor on, calibration control type, no position reset, and zero load and
    // reference.
    py::setattr(h.attr("inp"), "Enable", h.attr("MOTOR_ON"));
    py::setattr(h.attr("inp"), "ResetPos", py::bool_(false));
    py::setattr(h.attr("inp"), "ControlType", global(g, "_DTWIN_CONTROL_CALIBRATION"));
    py::setattr(h.attr("inp"), "Load", py::float_(0.0));
    py::setattr(h.attr("inp"), "Reference", py::float_(0.0));
    h.attr("_apply_optional_inports")();
    // Called as a method, so an override of get_sim_time_step_s sets the warm-up length.
    PyObject* method = PyUnicode_InternFromString("get_sim_time_step_s");
    PyObject* time_step = method ? PyObject_CallMethodNoArgs(self, method) : nullptr;
    Py_XDECREF(method);
    if (!time_step) throw py::error_already_set();
    // Example: with a warm-up of 1.0 s and the default step of 1/20000 s, 1.0 / 0.00005 = 20000
    // steps.
    py::object steps = global(g, "_steps_for_duration")(global(g, "_DTWIN_INITIALIZATION_WARMUP_S"),
                                                        py::reinterpret_steal<py::object>(time_step));
    // PyNumber_Index accepts any integer-like result, such as one from a replaced
    // _steps_for_duration, and raises TypeError for anything else.
    PyObject* index = PyNumber_Index(steps.ptr());
    if (!index) throw py::error_already_set();
    warmup = int_value(py::reinterpret_steal<py::object>(index));
    Py_RETURN_NONE;
  });
  if (r) {
    // Py_RETURN_NONE handed back a new reference to None; it is dropped before the next phase
    // reuses `r`.
    Py_DECREF(r);
    r = guarded([&]() -> PyObject* {
      // The warm-up runs with the calibration inputs written in the first phase.
      run_steps(self, warmup, ctypes_steps);
      Py_RETURN_NONE;
    });
  }
  if (r) {
    Py_DECREF(r);
    r = guarded([&]() -> PyObject* {
      py::handle h(self);
      CallContext ctx(self);
      // After the warm-up, one step with the motor off, then one step with ResetPos set, and only
      // then the requested control type is written and the wrapper is marked initialized.
      py::setattr(h.attr("inp"), "Enable", h.attr("MOTOR_OFF"));
      call_step(ctx, self);
      py::setattr(h.attr("inp"), "ResetPos", py::bool_(true));
      call_step(ctx, self);
      // The reference converted at the start of initialize.
      py::setattr(h.attr("inp"), "ControlType", py::handle(control_type));
      py::setattr(h, "_initialized", py::bool_(true));
      Py_RETURN_NONE;
    });
  }
  // If a phase failed, `r` is null and the Python error from that phase stays set.
  Py_XDECREF(control_type);
  return r;
}

// ---------------------------------------------------------------------------
// Build-metadata texts

py::str unknown() { return py::str(kUnknown); }

// A ctypes array seen only up to and including its first NUL byte, so that
// decoding never reads past the end of the text (a text near the end of a
// mapping would otherwise be read to the end of its window).
py::object nul_bounded(py::handle array, const py::module_& ctypes) {
  // sizeof gives the array's byte length; addressof gives the start of its buffer.
  Py_ssize_t size = ctypes.attr("sizeof")(array).cast<Py_ssize_t>();
  auto addr = reinterpret_cast<const char*>(ctypes.attr("addressof")(array).cast<std::uintptr_t>());
  // strnlen never looks past `size` bytes, so an array without a NUL is measured only up to its
  // end.
  Py_ssize_t n = static_cast<Py_ssize_t>(strnlen(addr, static_cast<size_t>(size)));
  // No NUL, or a NUL only in the last byte: the array is already bounded and is returned
  // unchanged. Example: a 16-byte array holding "abc\0" gives n = 3, so a 4-byte c_char view is
  // returned.
  if (n + 1 >= size) return py::reinterpret_borrow<py::object>(array);
  // from_buffer builds a view over the same memory, without copying it.
  return (py::object(ctypes.attr("c_char")) * py::int_(n + 1)).attr("from_buffer")(array);
}

bool is_type_or_value_error() {
  return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

py::object decode_c_string_bytes(py::handle raw) {
  PyObject* o = raw.ptr();
  // bytes(n) would build n zero bytes, which decode to "unknown" anyway.
  if (PyLong_Check(o)) return unknown();
  // Any other index-like object lacking __bytes__ would also be read by bytes() as a length, so it
  // gives "unknown" too. str is excluded here because bytes(str) without an encoding raises
  // TypeError, which is handled below.
  if (PyIndex_Check(o) && !PyUnicode_Check(o) && !_PyType_Lookup(Py_TYPE(o), Names::interned("__bytes__").ptr()))
    return unknown();
  PyObject* b = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), o);
  if (!b) {
    // Only TypeError and ValueError mean the object cannot be turned into bytes; any other error
    // propagates.
    if (!is_type_or_value_error()) throw py::error_already_set();
    PyErr_Clear();
    return unknown();
  }
  py::object bytes = py::reinterpret_steal<py::object>(b);
  const char* data = PyBytes_AS_STRING(b);
  Py_ssize_t len = PyBytes_GET_SIZE(b);
  // The text ends at its first NUL byte. Example: b"v1\0junk" decodes as "v1".
  const void* nul = std::memchr(data, 0, static_cast<size_t>(len));
  if (nul) len = static_cast<const char*>(nul) - data;
  // An empty text, or one that begins with NUL, counts as absent.
  if (len == 0) return unknown();
  // Strict decoding: any invalid UTF-8 sequence makes the whole text "unknown" instead of being
  // replaced.
  PyObject* text = PyUnicode_DecodeUTF8(data, len, "strict");
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    return unknown();
  }
  py::object t = py::reinterpret_steal<py::object>(text);
  int kind = PyUnicode_KIND(text);
  const void* chars = PyUnicode_DATA(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // Tab, newline and carriage return are allowed. Any other non-printable character rejects the
  // whole text.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, chars, i);
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (!Py_UNICODE_ISPRINTABLE(ch)) return unknown();
  }
  return t;
}

}  // namespace

PYGLUE_MODULE(_twin_runtime, m) {
  py::dict g = m.attr("__dict__");
  // The dict watcher id is handed to attach_state for each wrapper.
  const int watcher = dict_watcher();

  // Importing the submodule makes importlib.util reachable as an attribute of importlib, which
  // _load_isolated relies on.
  py::module_::import("importlib.util");
  // The methods below look these names up in the module namespace at call time through global(g,
  // ...), so rebinding one at module level changes their behaviour.
  m.attr("ctypes") = ctypes_module();
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("tempfile") = py::module_::import("tempfile");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");

  m.attr("_DTWIN_CONTROL_CALIBRATION") = py::int_(1);
  m.attr("_DTWIN_CONTROL_POSITION") = py::int_(7);
  m.attr("_DTWIN_DEFAULT_SIM_RATE_HZ") = py::int_(20000);
  // One step at the default rate: 1 / 20000 = 0.00005 s.
  m.attr("_DTWIN_DEFAULT_TIME_STEP_S") = py::float_(1.0 / 20000);
  m.attr("_DTWIN_INITIALIZATION_WARMUP_S") = py::float_(1.0);

  // Reads the module constant at each call, so rebinding _DTWIN_DEFAULT_TIME_STEP_S changes the
  // result.
  pyglue::def(m, "get_default_dtwin_time_step_s",
              [g]() { return global(g, "_DTWIN_DEFAULT_TIME_STEP_S"); }, "()", nullptr);

  // Gives the step count for a duration, never less than 1. Examples: 0.001 s at 0.00005 s gives
  // 20; a duration of 0 or a negative duration gives 1; an infinite duration fails in
  // PyLong_FromDouble with OverflowError.
  pyglue::def(m, "_steps_for_duration",
              [](py::object duration_s, py::object time_step_s) -> py::object {
                double duration = as_float(duration_s, "duration_s");
                double step = as_float(time_step_s, "time_step_s");
                // A NaN step passes this test; duration / NaN is then NaN, which raises ValueError
                // below.
                if (step <= 0) {
                  raise(PyExc_RuntimeError,
                        format("Invalid DTwin simulation timestep: {}", py::float_(step)).cast<std::string>());
                }
                // Example of a tie: 2.5 rounds to 2, and 3.5 to 4.
                double n = std::nearbyint(duration / step);  // ties to even, as round()
                if (n < 1.0) return py::int_(1);
                PyObject* r = PyLong_FromDouble(n);  // ValueError for NaN, as round()
                if (!r) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(r);
              },
              "(duration_s, time_step_s)", nullptr, py::arg("duration_s"), py::arg("time_step_s"));

  // The class is built with an empty tuple of bases.
  ClassBuilder c(m, "ActuatorWrapper", py::tuple(), nullptr);
  c.attr("MOTOR_OFF", py::bool_(false));
  c.attr("MOTOR_ON", py::bool_(true));
  // A class-level counter, incremented by each __init__ that completes and decremented by
  // terminate.
  c.attr("instance_count", py::int_(0));
  py::handle cls = c.cls();

  // Order matters: the bindings and the library copy are loaded first, then the ctypes views are
  // bound, then the Python-side defaults are set, and attach_state runs only after all of these.
  c.def("__init__",
        [g, watcher](py::object self, py::object shared_lib_path, py::object ctypes_path) {
          // Only checks the argument types; the converted values are not kept.
          as_str(shared_lib_path, "shared_lib_path");
          as_str(ctypes_path, "ctypes_path");
          py::object Path = global(g, "Path");
          self.attr("_load_isolated")(Path(shared_lib_path), Path(ctypes_path));
          self.attr("_bind_ctypes")();
          set(self, "_initialized", py::bool_(false));
          set(self, "_feedforward_gain", py::float_(0.0));
          set(self, "_reference_feedforward_torque", py::float_(0.0));
          set(self, "_impedance_speed_reference", py::float_(0.0));
          set(self, "_impedance_acceleration_reference", py::float_(0.0));
          set(self, "id_tag", py::none());
          attach_state(self, g, watcher, &kApplyDef);
          py::object wrapper_cls = global(g, "ActuatorWrapper");
          // The counter goes up only after every earlier step has succeeded, so a failed
          // construction leaves it unchanged.
          wrapper_cls.attr("instance_count") = py::object(wrapper_cls.attr("instance_count")) + py::int_(1);
        },
        "(self, shared_lib_path, ctypes_path)", nullptr, py::arg("shared_lib_path"), py::arg("ctypes_path"));

  // Runs before initialize is added, so the default mode follows the module constant set above.
  g_default_mode = int_value(global(g, "_DTWIN_CONTROL_POSITION"));
  // The fastcall methods are added as raw method objects; module_globals and the native path
  // recognise them by their PyMethodDef.
  add_fastcall_method(cls, &kInitDef, "(self, mode=7)", nullptr);
  add_fastcall_method(cls, &kStepDef, "(self, ref_value, load=0.0)", nullptr);
  // Other modules step a wrapper's model through this interface.
  publish_step_interface(m, &kStepDef);

  // terminate requires a prior initialize.
  c.def("terminate",
        [g](py::object self) {
          if (!as_flag(self.attr("_initialized"))) {
            raise(PyExc_RuntimeError, "Simulator not initialized. Call initialize() first.");
          }
          // Uses the module's `ctypes` global and names built for this call.
          call_model(self.ptr(), global(g, "ctypes").ptr(), "DT_terminate");
          set(self, "_initialized", py::bool_(false));
          // The counter counts live wrappers: it goes down once, on the
          // terminate() that removes the wrapper's directory.
          py::object tmp_dir = self.attr("tmp_dir");
          // lexists is also true for a dangling symbolic link, so such a directory entry still
          // counts as present.
          bool present = as_flag(global(g, "os").attr("path").attr("lexists")(tmp_dir));
          if (!present) return;
          py::object wrapper_cls = global(g, "ActuatorWrapper");
          py::object count = py::object(wrapper_cls.attr("instance_count")) - py::int_(1);
          // The counter is clamped at zero.
          if (count < py::int_(0)) count = py::int_(0);
          wrapper_cls.attr("instance_count") = count;
          // The directory vanishing between the check and the removal is tolerated; any other
          // removal error propagates.
          try {
            global(g, "shutil").attr("rmtree")(tmp_dir);
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
          }
        },
        "(self)", nullptr);

  // Gives each wrapper its own bindings module, named "dtwin" and not entered in sys.modules, and
  // its own copy of the shared library in a fresh temporary directory, opened with RTLD_LOCAL.
  // Each wrapper's library globals are therefore separate from those of other wrappers.
  c.def("_load_isolated",
        [g](py::object self, py::object lib_path, py::object binding_path) {
          py::object util = global(g, "importlib").attr("util");
          py::object spec = util.attr("spec_from_file_location")(
              "dtwin", py::str(binding_path.attr("resolve")()));
          // A spec without a loader is rejected the same way as a missing spec.
          if (spec.is_none() || attr_or_none(spec, "loader").is_none()) {
            // The message stays Python text: a file name may hold undecodable bytes.
            PyErr_SetObject(PyExc_ImportError, format("Could not load digital-twin bindings from {}", binding_path).ptr());
            throw py::error_already_set();
          }
          py::object module = util.attr("module_from_spec")(spec);
          // Running the bindings binds their ctypes functions to whatever library they open
          // themselves; _rebind_ctypes_functions then points them at the copy.
          spec.attr("loader").attr("exec_module")(module);
          py::object resolved = lib_path.attr("resolve")();
          // tmp_dir is recorded before the copy, so terminate can find and remove the directory.
          py::object tmp_dir = global(g, "Path")(global(g, "tempfile").attr("mkdtemp")());
          set(self, "tmp_dir", tmp_dir);
          py::object copy = tmp_dir.attr("__truediv__")(resolved.attr("name"));
          // copy2 copies the file together with its metadata.
          global(g, "shutil").attr("copy2")(resolved, copy);
          py::object ctypes = global(g, "ctypes");
          py::object handle = ctypes.attr("CDLL")(py::str(copy), py::arg("mode") = ctypes.attr("RTLD_LOCAL"));
          // _dll is what _bind_optional_global, _decode_optional_c_string and get_sim_time_step_s
          // later read symbols from.
          py::setattr(module, "_dll", handle);
          self.attr("_rebind_ctypes_functions")(module, handle);
          set(self, "_lib", module);
        },
        "(self, lib_path, binding_path)", nullptr, py::arg("lib_path"), py::arg("binding_path"));

  c.def("_rebind_ctypes_functions",
        [g](py::object, py::object module, py::object new_handle) {
          py::object func_base = global(g, "ctypes").attr("_CFuncPtr");
          // The items are copied into a list first, because setattr below changes the module dict
          // while the loop runs.
          py::list items(py::module_::import("builtins").attr("vars")(module).attr("items")());
          for (py::handle pair : items) {
            py::object name = pair[py::int_(0)];
            py::object old = pair[py::int_(1)];
            // PyObject_IsInstance returns -1 on error, 0 for a module value that is not a ctypes
            // function, and 1 for one that is.
            int r = PyObject_IsInstance(old.ptr(), func_base.ptr());
            if (r < 0) throw py::error_already_set();
            if (!r) continue;
            // A function the copy does not export keeps its original binding.
            py::object fresh = opt_attr(new_handle, name);
            if (!fresh) continue;
            // The replacement keeps the original signature, so calls convert arguments and results
            // exactly as before.
            fresh.attr("restype") = old.attr("restype");
            fresh.attr("argtypes") = old.attr("argtypes");
            py::setattr(module, name, fresh);
          }
        },
        "(self, module, new_handle)", nullptr, py::arg("module"), py::arg("new_handle"));

  c.def("_bind_ctypes",
        [g](py::object self) {
          static constexpr const char* views[8][2] = {
              {"imp", "get_impedance_ptr"}, {"pid", "get_pid_ptr"},   {"debug", "get_debug_ptr"},
              {"info", "get_info_ptr"},     {"inp", "get_inports_ptr"}, {"lim", "get_lim_ptr"},
              {"meas", "get_meas_ptr"},     {"motor", "get_motor_ptr"}};
          // Each view is the `.contents` of the pointer returned by a getter function: a ctypes
          // structure over the library's own memory, so writes to these attributes go straight
          // into the model's data.
          for (const auto& v : views) set(self, v[0], self.attr("_lib").attr(v[1])().attr("contents"));
          set(self, "filter", self.attr("_bind_optional_global")("Filter_type", "Filter"));
          py::object ctypes = global(g, "ctypes");
          py::object lib = self.attr("_lib");
          // Fresh instances of the block I/O, work and zero-crossing structures, plus a 256-byte
          // error text buffer, wired into a new model structure below.
          py::object block_io = lib.attr("B_DT_T")();
          py::object dwork = lib.attr("DW_DT_T")();
          py::object prev_zc = lib.attr("PrevZCX_DT_T")();
          py::object error_buffer = ctypes.attr("create_string_buffer")(256);
          set(self, "model", self.attr("_lib").attr("RT_MODEL_DT_T")());
          py::object pointer = ctypes.attr("pointer");
          // Assigning ctypes pointers to the model's fields keeps their targets referenced by the
          // model after the locals go out of scope.
          self.attr("model").attr("blockIO") = pointer(block_io);
          self.attr("model").attr("dwork") = pointer(dwork);
          self.attr("model").attr("prevZCSigState") = pointer(prev_zc);
          self.attr("model").attr("errorStatus") =
              ctypes.attr("cast")(error_buffer, ctypes.attr("POINTER")(ctypes.attr("c_char")));
        },
        "(self)", nullptr);

  // Prefers a typed view of the exported global (type.in_dll). When the symbol is missing
  // (AttributeError or ValueError), it falls back to a plain attribute of the bindings module,
  // which is None when absent.
  c.def("_bind_optional_global",
        [](py::object self, py::object type_name, py::object symbol_name) -> py::object {
          as_str(type_name, "type_name");
          as_str(symbol_name, "symbol_name");
          py::object lib = self.attr("_lib");
          py::object struct_type = attr_or_none(lib, type_name);
          py::object raw_library = attr_or_none(lib, "_dll");
          if (!struct_type.is_none() && !raw_library.is_none()) {
            try {
              return struct_type.attr("in_dll")(raw_library, symbol_name);
            } catch (py::error_already_set& e) {
              if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError)) throw;
            }
          }
          return attr_or_none(lib, symbol_name);
        },
        "(self, type_name, symbol_name)", nullptr, py::arg("type_name"), py::arg("symbol_name"));

  add_fastcall_method(cls, &kApplyDef, "(self)", nullptr);

  // Controller gains and address.
  c.def("set_position_kp",
        [](py::object self, py::object kp) {
          // Each setter converts its argument before writing anything, so a rejected value leaves
          // the field unchanged.
          double v = as_float(kp, "kp");
          self.attr("pid").attr("pos_Kp") = py::float_(v);
        },
        "(self, kp)", nullptr, py::arg("kp"));
  c.def("get_position_kp",
        [](py::object self) { return py::float_(self.attr("pid").attr("pos_Kp")); }, "(self)", nullptr);
  c.def("set_feedforward_gain",
        [](py::object self, py::object gain) {
          // The gain is always kept in _feedforward_gain, and is mirrored into pid only when that
          // structure has FF_gain; the getter prefers the structure's field.
          py::float_ v(as_float(gain, "gain"));
          set(self, "_feedforward_gain", v);
          if (has_attr(self.attr("pid"), "FF_gain")) self.attr("pid").attr("FF_gain") = v;
        },
        "(self, gain)", nullptr, py::arg("gain"));
  c.def("get_feedforward_gain",
        [](py::object self) {
          if (has_attr(self.attr("pid"), "FF_gain")) return py::float_(self.attr("pid").attr("FF_gain"));
          return py::float_(self.attr("_feedforward_gain"));
        },
        "(self)", nullptr);
  c.def("set_speed_gains",
        [](py::object self, py::object kp, py::object ki) {
          // Both gains are converted before either is written, so a rejected ki leaves spd_Kp
          // untouched.
          double p = as_float(kp, "kp");
          double i = as_float(ki, "ki");
          self.attr("pid").attr("spd_Kp") = py::float_(p);
          self.attr("pid").attr("spd_Ki") = py::float_(i);
        },
        "(self, kp, ki)", nullptr, py::arg("kp"), py::arg("ki"));
  c.def("get_speed_gains",
        [](py::object self) {
          py::float_ kp(self.attr("pid").attr("spd_Kp"));
          py::float_ ki(self.attr("pid").attr("spd_Ki"));
          return py::make_tuple(kp, ki);
        },
        "(self)", nullptr);
  c.def("set_current_gains",
        [](py::object self, py::object kp, py::object ki) {
          // As in set_speed_gains, a rejected second gain leaves both fields unchanged.
          double p = as_float(kp, "kp");
          double i = as_float(ki, "ki");
          self.attr("pid").attr("id_Kp") = py::float_(p);
          self.attr("pid").attr("id_Ki") = py::float_(i);
        },
        "(self, kp, ki)", nullptr, py::arg("kp"), py::arg("ki"));
  c.def("get_current_gains",
        [](py::object self) {
          py::float_ kp(self.attr("pid").attr("id_Kp"));
          py::float_ ki(self.attr("pid").attr("id_Ki"));
          return py::make_tuple(kp, ki);
        },
        "(self)", nullptr);
  // Stores the converted integer; nothing is written into the model.
  c.def("set_address",
        [](py::object self, py::object address) { set(self, "_address", as_int(address, "address")); },
        "(self, address)", nullptr, py::arg("address"));
  c.def("get_address",
        [](py::object self) -> py::object {
          // An address that was never set reads as None.
          py::object v = opt_attr(self, "_address");
          if (!v) return py::none();
          return as_int(v, "address");
        },
        "(self)", nullptr);
  // A read-only property; it calls get_address through the instance, so an override of get_address
  // applies.
  c.property("address", [](py::object self) { return self.attr("get_address")(); }, nullptr);

  // Build-metadata texts.
  c.def("_decode_c_string_bytes", [](py::object, py::object raw_value) { return decode_c_string_bytes(raw_value); },
        "(self, raw_value)", nullptr, py::arg("raw_value"));
  // Dispatches on the type of the bindings' attribute. An exact str is returned as is, and a str
  // subclass is rejected with TypeError. bytes, bytearray, ctypes arrays and c_char_p values are
  // decoded. Anything else, including an absent attribute, is read as a 1024-byte window over the
  // library symbol itself.
  c.def("_decode_optional_c_string",
        [](py::object self, py::object symbol_name) -> py::object {
          as_str(symbol_name, "symbol_name");
          py::object lib = self.attr("_lib");
          py::object value = attr_or_none(lib, symbol_name);
          PyObject* v = value.ptr();
          py::module_ ctypes = ctypes_module();
          if (PyUnicode_Check(v)) {
            if (!PyUnicode_CheckExact(v)) {
              throw py::type_error(format("{} must be str, not {}", symbol_name, type_name(value)).cast<std::string>());
            }
            return value;
          }
          if (PyBytes_Check(v) || PyByteArray_Check(v)) return self.attr("_decode_c_string_bytes")(value);
          if (py::isinstance(value, ctypes.attr("Array"))) {
            return self.attr("_decode_c_string_bytes")(nul_bounded(value, ctypes));
          }
          if (py::isinstance(value, ctypes.attr("c_char_p"))) {
            py::object s = value.attr("value");
            // A None or empty c_char_p value becomes b"", which decodes to "unknown".
            if (s.is_none() || !as_flag(s)) s = py::bytes("");
            return self.attr("_decode_c_string_bytes")(s);
          }
          py::object handle = attr_or_none(lib, "_dll");
          if (handle.is_none()) return unknown();
          py::object window;
          try {
            // in_dll raises ValueError for a symbol the library does not export; that, or a
            // TypeError, gives "unknown".
            window = (py::object(ctypes.attr("c_char")) * py::int_(1024)).attr("in_dll")(handle, symbol_name);
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            return unknown();
          }
          // Bounded at the first NUL; a window with no NUL in its 1024 bytes is decoded whole.
          return self.attr("_decode_c_string_bytes")(nul_bounded(window, ctypes));
        },
        "(self, symbol_name)", nullptr, py::arg("symbol_name"));
  c.def("get_motor_model", [](py::object self) { return self.attr("_decode_optional_c_string")("MOTOR_MODEL"); },
        "(self)", nullptr);
  c.def("get_submodule_commits",
        [](py::object self) { return self.attr("_decode_optional_c_string")("SUBMODULE_COMMITS"); }, "(self)",
        nullptr);
  // Returns the same text as get_submodule_commits.
  c.def("get_dtwin_version", [](py::object self) { return self.attr("get_submodule_commits")(); }, "(self)",
        "Return DTwin build metadata exported by the generated library.");

  // The bindings module's function is tried first, then the raw library's symbol, then the module
  // default.
  c.def("get_sim_time_step_s",
        [g](py::object self) -> py::object {
          py::object lib = self.attr("_lib");
          py::object candidate = attr_or_none(lib, "get_sim_time_step_s");
          if (candidate.is_none()) {
            py::object dll = attr_or_none(lib, "_dll");
            if (!dll.is_none()) candidate = attr_or_none(dll, "get_sim_time_step_s");
          }
          if (candidate.is_none()) return global(g, "get_default_dtwin_time_step_s")();
          py::object ctypes = global(g, "ctypes");
          // A ctypes function pointer is given a double result and no arguments before the call;
          // this changes that shared function object for later callers as well.
          if (py::isinstance(candidate, ctypes.attr("_CFuncPtr"))) {
            candidate.attr("restype") = ctypes.attr("c_double");
            candidate.attr("argtypes") = py::list();
          }
          // float() of whatever the candidate returns, so any number-like result is accepted.
          PyObject* r = PyNumber_Float(candidate().ptr());
          if (!r) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(r);
        },
        "(self)", nullptr);

  // Mode, enable, impedance, references and filters.
  auto opt_float = [](py::handle v, const char* name) -> py::object {
    if (v.is_none()) return py::none();
    return py::float_(as_float(v, name));
  };
  c.def("set_control_type",
        [](py::object self, py::object control_type) {
          py::int_ v = as_int(control_type, "control_type");
          self.attr("inp").attr("ControlType") = v;
        },
        "(self, control_type)", nullptr, py::arg("control_type"));
  c.def("set_enable",
        [](py::object self, py::object enable) {
          bool on = as_flag(enable);
          // Any truthy value selects MOTOR_ON and any falsy value MOTOR_OFF.
          self.attr("inp").attr("Enable") = self.attr(on ? "MOTOR_ON" : "MOTOR_OFF");
        },
        "(self, enable)", nullptr, py::arg("enable"));
  c.def("set_impedance_gains",
        [](py::object self, py::object k_stiff, py::object k_damp, py::object t_ff) {
          // All three values are converted before any field is written.
          double s = as_float(k_stiff, "k_stiff");
          double d = as_float(k_damp, "k_damp");
          double t = as_float(t_ff, "t_ff");
          self.attr("imp").attr("K_stiff") = py::float_(s);
          self.attr("imp").attr("K_damp") = py::float_(d);
          self.attr("imp").attr("T_FF") = py::float_(t);
        },
        "(self, k_stiff, k_damp, t_ff=0.0)", nullptr, py::arg("k_stiff"), py::arg("k_damp"),
        py::arg("t_ff") = py::float_(0.0));
  c.def("get_impedance_gains",
        [](py::object self) {
          py::dict out;
          out["k_stiff"] = py::float_(self.attr("imp").attr("K_stiff"));
          out["k_damp"] = py::float_(self.attr("imp").attr("K_damp"));
          out["t_ff"] = py::float_(self.attr("imp").attr("T_FF"));
          // NaN marks an impedance structure without J_imp.
          out["j_imp"] = has_attr(self.attr("imp"), "J_imp") ? py::float_(self.attr("imp").attr("J_imp"))
                                                             : py::float_(std::nan(""));
          return out;
        },
        "(self)", nullptr);
  c.def("set_impedance_inertia",
        [](py::object self, py::object j_imp) {
          double v = as_float(j_imp, "j_imp");
          // The value is validated even when the structure has no J_imp field, in which case
          // nothing is written.
          if (has_attr(self.attr("imp"), "J_imp")) self.attr("imp").attr("J_imp") = py::float_(v);
        },
        "(self, j_imp)", nullptr, py::arg("j_imp"));
  c.def("set_damping",
        [](py::object self, py::object k_damp) {
          double v = as_float(k_damp, "k_damp");
          self.attr("imp").attr("K_damp") = py::float_(v);
        },
        "(self, k_damp)", nullptr, py::arg("k_damp"));
  c.def("set_stiffness",
        [](py::object self, py::object k_stiff) {
          double v = as_float(k_stiff, "k_stiff");
          self.attr("imp").attr("K_stiff") = py::float_(v);
        },
        "(self, k_stiff)", nullptr, py::arg("k_stiff"));
  c.def("set_torque_feedforward",
        [](py::object self, py::object t_ff) {
          // Written to three places: the Python attribute, imp.T_FF, and inp.ref_ff_torque when
          // that field exists.
          py::float_ v(as_float(t_ff, "t_ff"));
          set(self, "_reference_feedforward_torque", v);
          self.attr("imp").attr("T_FF") = v;
          if (has_attr(self.attr("inp"), "ref_ff_torque")) self.attr("inp").attr("ref_ff_torque") = v;
        },
        "(self, t_ff)", nullptr, py::arg("t_ff"));
  c.def("set_impedance_references",
        [opt_float](py::object self, py::object speed_reference, py::object acceleration_reference) {
          py::object spd = opt_float(speed_reference, "speed_reference");
          py::object acc = opt_float(acceleration_reference, "acceleration_reference");
          // None leaves that reference unchanged; a given value is stored on the wrapper and
          // mirrored into the inports only when the matching field exists.
          if (!spd.is_none()) {
            set(self, "_impedance_speed_reference", spd);
            if (has_attr(self.attr("inp"), "ref_impedance_spd")) self.attr("inp").attr("ref_impedance_spd") = spd;
          }
          if (!acc.is_none()) {
            set(self, "_impedance_acceleration_reference", acc);
            if (has_attr(self.attr("inp"), "ref_impedance_acel")) self.attr("inp").attr("ref_impedance_acel") = acc;
          }
        },
        "(self, speed_reference=None, acceleration_reference=None)", nullptr,
        py::arg("speed_reference") = py::none(), py::arg("acceleration_reference") = py::none());
  c.def("set_filter_cutoffs",
        [opt_float](py::object self, py::object speed_cutoff, py::object current_cutoff) {
          py::object spd = opt_float(speed_cutoff, "speed_cutoff");
          py::object cur = opt_float(current_cutoff, "current_cutoff");
          py::object filter = self.attr("filter");
          // Both arguments are validated before this point, even when no filter is bound.
          if (filter.is_none()) return;
          if (!spd.is_none() && has_attr(filter, "spd_cutoff")) filter.attr("spd_cutoff") = spd;
          if (!cur.is_none() && has_attr(filter, "current_cutoff")) filter.attr("current_cutoff") = cur;
        },
        "(self, speed_cutoff=None, current_cutoff=None)", nullptr, py::arg("speed_cutoff") = py::none(),
        py::arg("current_cutoff") = py::none());
  c.def("get_filter_cutoffs",
        [](py::object self) {
          py::dict out;
          // NaN stands for each cutoff the filter structure lacks, or for both when no filter is
          // bound.
          py::float_ nan(std::nan(""));
          py::object filter = self.attr("filter");
          if (filter.is_none()) {
            out["speed_cutoff"] = nan;
            out["current_cutoff"] = nan;
            return out;
          }
          out["speed_cutoff"] = has_attr(filter, "spd_cutoff") ? py::float_(filter.attr("spd_cutoff")) : nan;
          out["current_cutoff"] =
              has_attr(filter, "current_cutoff") ? py::float_(filter.attr("current_cutoff")) : nan;
          return out;
        },
        "(self)", nullptr);

  // Runs one DT_step with ResetPos set, then clears it. The step always goes through ctypes with
  // names built for the call, and the other inputs are used as they currently stand.
  c.def("set_home_position",
        [g](py::object self) {
          py::setattr(self.attr("inp"), "ResetPos", py::bool_(true));
          call_model(self.ptr(), global(g, "ctypes").ptr(), "DT_step");
          py::setattr(self.attr("inp"), "ResetPos", py::bool_(false));
        },
        "(self)", nullptr);

  c.finish("ActuatorWrapper");

  // Type hints, kept as texts (as a module with postponed evaluation keeps
  // them). Set on the functions already in place: the step path compares the
  // class's methods with the ones bound above, so nothing is replaced.
  using Hints = std::initializer_list<std::pair<const char*, const char*>>;
  // Replaces the function's __annotations__ with a dict of plain strings.
  auto hint = [](py::handle fn, Hints hints) {
    py::dict ann;
    for (const auto& [name, text] : hints) ann[name] = text;
    py::setattr(fn, "__annotations__", ann);
  };
  // Reading from the class __dict__ gives the stored function object instead of a bound method, so
  // the annotations land on the function itself.
  auto method = [&](const char* name, Hints hints) { hint(cls.attr("__dict__")[name], hints); };

  hint(m.attr("get_default_dtwin_time_step_s"), {{"return", "float"}});
  hint(m.attr("_steps_for_duration"), {{"duration_s", "float"}, {"time_step_s", "float"}, {"return", "int"}});

  method("__init__", {{"shared_lib_path", "str"}, {"ctypes_path", "str"}});
  method("initialize", {{"mode", "int"}});
  method("step", {{"ref_value", "float"}, {"load", "float"}});
  method("_load_isolated", {{"lib_path", "Path"}, {"binding_path", "Path"}, {"return", "None"}});
  method("_rebind_ctypes_functions", {{"return", "None"}});
  method("_bind_ctypes", {{"return", "None"}});
  method("_bind_optional_global", {{"type_name", "str"}, {"symbol_name", "str"}});
  method("get_sim_time_step_s", {{"return", "float"}});

  method("set_position_kp", {{"kp", "float"}, {"return", "None"}});
  method("get_position_kp", {{"return", "float"}});
  method("set_feedforward_gain", {{"gain", "float"}, {"return", "None"}});
  method("get_feedforward_gain", {{"return", "float"}});
  method("set_speed_gains", {{"kp", "float"}, {"ki", "float"}, {"return", "None"}});
  method("get_speed_gains", {{"return", "tuple[float, float]"}});
  method("set_current_gains", {{"kp", "float"}, {"ki", "float"}, {"return", "None"}});
  method("get_current_gains", {{"return", "tuple[float, float]"}});
  method("set_address", {{"address", "int"}, {"return", "None"}});
  method("get_address", {{"return", "int | None"}});
  // The property object holds its getter in fget; that getter is what receives the hints.
  hint(cls.attr("__dict__")["address"].attr("fget"), {{"return", "int | None"}});

  method("set_control_type", {{"control_type", "int"}});
  method("set_enable", {{"enable", "bool"}});
  method("set_impedance_gains", {{"k_stiff", "float"}, {"k_damp", "float"}, {"t_ff", "float"}});
  method("get_impedance_gains", {{"return", "dict[str, float]"}});
  method("set_impedance_inertia", {{"j_imp", "float"}});
  method("set_damping", {{"k_damp", "float"}});
  method("set_stiffness", {{"k_stiff", "float"}});
  method("set_torque_feedforward", {{"t_ff", "float"}});
  method("set_impedance_references", {{"speed_reference", "float | None"}, {"acceleration_reference", "float | None"}});
  method("set_filter_cutoffs", {{"speed_cutoff", "float | None"}, {"current_cutoff", "float | None"}});
  method("get_filter_cutoffs", {{"return", "dict[str, float]"}});

  method("_decode_c_string_bytes", {{"return", "str"}});
  method("_decode_optional_c_string", {{"symbol_name", "str"}, {"return", "str"}});
  method("get_motor_model", {{"return", "str"}});
  method("get_submodule_commits", {{"return", "str"}});
  method("get_dtwin_version", {{"return", "str"}});
}
