// Module _twin_runtime: one isolated, steppable instance of a digital-twin
// library (ActuatorWrapper): private bindings module and library copy, model
// lifecycle and time step, gain/impedance/filter accessors and build texts.
//
// Stepping. The virtual actuator steps a model 20000 times per simulated
// second. Going through ctypes costs microseconds per step (attribute writes,
// a pointer object, a foreign call), so `step` and the warm-up of `initialize`
// write the inputs at their offsets and call DT_step through its address
// whenever that is provably what the ctypes calls would do
// (_twin_runtime/native_step.h). Everything else goes through the bindings'
// ctypes objects, as written.
//
// Temporary copies. Each wrapper owns a temporary directory holding its
// library copy. `terminate()` removes it; a wrapper collected without it
// removes it through a finaliser (as tempfile.TemporaryDirectory does), and a
// construction that fails after making it removes it before the error passes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "_twin_runtime/native_step.h"
#include "_twin_runtime/step_interface.h"
#include "optattr.h"
#include "pyglue.h"
#include "vlx/vocabulary.hpp"

namespace py = pybind11;
using namespace pyglue;
using namespace twin_runtime;

namespace {

// What the module's functions need: its namespace, read at call time (tests
// and users patch `ctypes`, `shutil`, `Path`, the constants), and the
// dictionary watcher of this interpreter (native_step.h).
struct Runtime {
  py::dict globals;
  int watcher = -1;
};
using RuntimePtr = std::shared_ptr<const Runtime>;

constexpr const char* kUnknown = "unknown";

// The controller's gain pairs (proportional, integral) with their accessors:
// set_<name>(kp, ki) writes both fields in this order, get_<name>() reads them
// as a tuple of floats. One line per pair, in the class's documented order.
struct GainPair {
  const char* setter;
  const char* getter;
  const char* kp_field;
  const char* ki_field;
};
constexpr GainPair kGainPairs[] = {
    {"set_speed_gains", "get_speed_gains", "spd_Kp", "spd_Ki"},
    {"set_current_gains", "get_current_gains", "id_Kp", "id_Ki"},
};

// ---------------------------------------------------------------------------
// Module functions

py::object default_time_step(const Runtime& ctx) { return global(ctx.globals, "_DTWIN_DEFAULT_TIME_STEP_S"); }

py::object steps_for_duration(double duration_s, double time_step_s) {
  if (time_step_s <= 0) {
    raise(PyExc_RuntimeError,
          format("Invalid DTwin simulation timestep: {}", py::float_(time_step_s)).cast<std::string>());
  }
  double steps = std::nearbyint(duration_s / time_step_s);  // ties to even, as round()
  if (steps < 1.0) return py::int_(1);
  return steal_or_throw(PyLong_FromDouble(steps));  // ValueError for NaN, as round()
}

// ---------------------------------------------------------------------------
// Model calls through ctypes

// What one method needs for its model calls: the module's `ctypes` and the
// attribute names (the wrapper state's, or made for the call when the wrapper
// has no state).
class ModelCalls {
 public:
  ModelCalls(py::handle self, const Runtime& ctx) : ctypes_(global(ctx.globals, "ctypes")) {
    if (NativeStep* state = find_state(self.ptr())) {
      names_ = &state->names;
    } else {
      own_names_ = Names::make();
      names_ = &*own_names_;
    }
  }

  const Names& names() const { return *names_; }

  // self._lib.<function>(ctypes.pointer(self.model)), as written; the result
  // is ignored. ctypes releases the GIL for the foreign call: a daemon thread
  // there at interpreter exit is parked (pyglue::call), never unwound.
  void call(py::handle self, const py::object& function) const {
    py::object target = getattr_fast(getattr_fast(self, names_->lib), function);
    py::object pointer = getattr_fast(ctypes_, names_->pointer);
    py::object model_pointer = pyglue::call(pointer, getattr_fast(self, names_->model));
    pyglue::call(target, model_pointer);
  }

  void step(py::handle self) const { call(self, names_->dt_step); }

 private:
  py::object ctypes_;
  std::optional<Names> own_names_;
  const Names* names_ = nullptr;
};

// self.inp.<field> = value
void write_input(py::handle self, const char* field, py::handle value) { py::setattr(get(self, "inp"), field, value); }

// ---------------------------------------------------------------------------
// Optional inputs

// Copies each cached reference into its optional input field, where the
// input structure has that field.
void apply_inports(py::handle self, const Names& names) {
  for (size_t i = 0; i < kOptionalInputCount; ++i) {
    if (opt_attr(get(self, names.inp), names.optional_field[i])) {
      py::object value = get(self, names.optional_cache[i]);
      set(get(self, names.inp), names.optional_field[i], value);
    }
  }
}

// A raw fast-call method, not a declared one: the native step path
// recognises the wrapper's own _apply_optional_inports by identity
// (check_self_type in native_step.cpp) to know that skipping the call writes
// exactly what the call would.
PyObject* apply_optional_inports(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kParameters[] = {"self"};
  PyObject* self = nullptr;
  if (!bind_args("ActuatorWrapper._apply_optional_inports", kParameters, 1, 1, args, nargs, kwnames, &self))
    return nullptr;
  return call_returning_null_on_error([&]() -> PyObject* {
    if (NativeStep* state = find_state(self)) {
      apply_inports(self, state->names);
    } else {
      apply_inports(self, Names::make());
    }
    Py_RETURN_NONE;
  });
}

#define VLX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
PyMethodDef apply_optional_inports_def = {"_apply_optional_inports", VLX_FASTCALL(apply_optional_inports),
                                          METH_FASTCALL | METH_KEYWORDS, nullptr};
#undef VLX_FASTCALL

// ---------------------------------------------------------------------------
// Construction and the temporary directory

// Removes `directory` with the module's shutil.rmtree, errors ignored, once
// the wrapper is collected or at interpreter exit, whichever comes first
// (weakref.finalize: the callback holds the path, not the wrapper).
void remove_directory_when_collected(const Runtime& ctx, py::handle self, py::handle directory) {
  py::object rmtree = global(ctx.globals, "shutil").attr("rmtree");
  py::module_::import("weakref").attr("finalize")(self, rmtree, directory, py::arg("ignore_errors") = true);
}

// The wrapper's temporary directory when this construction made it (it was
// not on the instance before), removed with errors ignored.
void remove_directory_made(const Runtime& ctx, py::handle self, bool had_directory) {
  if (had_directory) return;
  py::object directory = opt_attr(self, "tmp_dir");
  if (!directory) return;
  global(ctx.globals, "shutil").attr("rmtree")(directory, py::arg("ignore_errors") = true);
}

void construct(const Runtime& ctx, py::handle self, py::str shared_lib_path, py::str ctypes_path) {
  const bool had_directory = bool(opt_attr(self, "tmp_dir"));
  try {
    py::object path = global(ctx.globals, "Path");
    self.attr("_load_isolated")(path(shared_lib_path), path(ctypes_path));
    self.attr("_bind_ctypes")();
    set(self, "_initialized", py::bool_(false));
    set(self, "_feedforward_gain", py::float_(0.0));
    for (const OptionalInput& input : kOptionalInputs) set(self, input.cache, py::float_(0.0));
    set(self, "id_tag", py::none());
    attach_state(self, ctx.globals, ctx.watcher, &apply_optional_inports_def);
    remove_directory_when_collected(ctx, self, get(self, "tmp_dir"));
  } catch (py::error_already_set&) {
    remove_directory_made(ctx, self, had_directory);
    throw;
  } catch (const std::exception&) {
    remove_directory_made(ctx, self, had_directory);
    throw;
  }
  py::object wrapper_class = global(ctx.globals, "ActuatorWrapper");
  wrapper_class.attr("instance_count") = py::object(wrapper_class.attr("instance_count")) + py::int_(1);
}

void load_isolated(const Runtime& ctx, py::handle self, py::object lib_path, py::object binding_path) {
  py::object util = global(ctx.globals, "importlib").attr("util");
  py::object spec = util.attr("spec_from_file_location")("dtwin", py::str(binding_path.attr("resolve")()));
  if (spec.is_none() || attr_or_none(spec, "loader").is_none()) {
    // The message stays Python text: a file name may hold undecodable bytes.
    PyErr_SetObject(PyExc_ImportError, format("Could not load digital-twin bindings from {}", binding_path).ptr());
    throw py::error_already_set();
  }
  py::object module = util.attr("module_from_spec")(spec);
  spec.attr("loader").attr("exec_module")(module);
  py::object resolved = lib_path.attr("resolve")();
  py::object tmp_dir = global(ctx.globals, "Path")(global(ctx.globals, "tempfile").attr("mkdtemp")());
  set(self, "tmp_dir", tmp_dir);
  py::object copy = tmp_dir.attr("__truediv__")(resolved.attr("name"));
  global(ctx.globals, "shutil").attr("copy2")(resolved, copy);
  py::object ctypes = global(ctx.globals, "ctypes");
  py::object handle = ctypes.attr("CDLL")(py::str(copy), py::arg("mode") = ctypes.attr("RTLD_LOCAL"));
  py::setattr(module, "_dll", handle);
  self.attr("_rebind_ctypes_functions")(module, handle);
  set(self, "_lib", module);
}

void rebind_ctypes_functions(const Runtime& ctx, py::handle, py::object module, py::object new_handle) {
  py::object function_base = global(ctx.globals, "ctypes").attr("_CFuncPtr");
  py::list items(py::module_::import("builtins").attr("vars")(module).attr("items")());
  for (py::handle pair : items) {
    py::object name = pair[py::int_(0)];
    py::object old_function = pair[py::int_(1)];
    int is_function = PyObject_IsInstance(old_function.ptr(), function_base.ptr());
    if (is_function < 0) throw py::error_already_set();
    if (!is_function) continue;
    py::object fresh = opt_attr(new_handle, name);
    if (!fresh) continue;
    fresh.attr("restype") = old_function.attr("restype");
    fresh.attr("argtypes") = old_function.attr("argtypes");
    py::setattr(module, name, fresh);
  }
}

void bind_ctypes(const Runtime& ctx, py::handle self) {
  struct View {
    const char* attribute;
    const char* getter;
  };
  static constexpr View kViews[] = {
      {"imp", "get_impedance_ptr"}, {"pid", "get_pid_ptr"}, {"debug", "get_debug_ptr"}, {"info", "get_info_ptr"},
      {"inp", "get_inports_ptr"},   {"lim", "get_lim_ptr"}, {"meas", "get_meas_ptr"},   {"motor", "get_motor_ptr"}};
  for (const View& view : kViews) set(self, view.attribute, self.attr("_lib").attr(view.getter)().attr("contents"));
  set(self, "filter", self.attr("_bind_optional_global")("Filter_type", "Filter"));
  py::object ctypes = global(ctx.globals, "ctypes");
  py::object lib = self.attr("_lib");
  py::object block_io = lib.attr("B_DT_T")();
  py::object dwork = lib.attr("DW_DT_T")();
  py::object prev_zc = lib.attr("PrevZCX_DT_T")();
  py::object error_buffer = ctypes.attr("create_string_buffer")(256);
  set(self, "model", self.attr("_lib").attr("RT_MODEL_DT_T")());
  py::object pointer = ctypes.attr("pointer");
  self.attr("model").attr("blockIO") = pointer(block_io);
  self.attr("model").attr("dwork") = pointer(dwork);
  self.attr("model").attr("prevZCSigState") = pointer(prev_zc);
  self.attr("model").attr("errorStatus") =
      ctypes.attr("cast")(error_buffer, ctypes.attr("POINTER")(ctypes.attr("c_char")));
}

py::object bind_optional_global(py::handle self, py::str type_name, py::str symbol_name) {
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
}

// ---------------------------------------------------------------------------
// Lifecycle and stepping

void initialize(const Runtime& ctx, py::handle self, py::int_ mode) {
  if (as_flag(self.attr("_initialized"))) {
    raise(PyExc_RuntimeError, "Simulator already initialized. Call terminate() first.");
  }
  ModelCalls calls(self, ctx);
  calls.call(self, calls.names().dt_initialize);
  write_input(self, "Enable", self.attr("MOTOR_ON"));
  write_input(self, "ResetPos", py::bool_(false));
  write_input(self, "ControlType", global(ctx.globals, "_DTWIN_CONTROL_CALIBRATION"));
  write_input(self, "Load", py::float_(0.0));
  write_input(self, "Reference", py::float_(0.0));
  self.attr("_apply_optional_inports")();
  py::object time_step = self.attr("get_sim_time_step_s")();
  py::object steps =
      global(ctx.globals, "_steps_for_duration")(global(ctx.globals, "_DTWIN_INITIALIZATION_WARMUP_S"), time_step);
  const long long warmup_steps = int_value(steal_or_throw(PyNumber_Index(steps.ptr())));
  run_steps(self.ptr(), warmup_steps, [&](long long count) {
    for (long long i = 0; i < count; ++i) calls.step(self);
  });
  write_input(self, "Enable", self.attr("MOTOR_OFF"));
  calls.step(self);
  write_input(self, "ResetPos", py::bool_(true));
  calls.step(self);
  write_input(self, "ControlType", mode);
  set(self, "_initialized", py::bool_(true));
}

void step(const Runtime& ctx, py::handle self, double ref_value, double load) {
  if (native_step(self.ptr(), ref_value, load)) return;
  ModelCalls calls(self, ctx);
  const Names& names = calls.names();
  set(get(self, names.inp), names.reference, py::float_(ref_value));
  set(get(self, names.inp), names.load, py::float_(load));
  getattr_fast(self, names.apply)();
  calls.step(self);
}

void terminate(const Runtime& ctx, py::handle self) {
  if (!as_flag(self.attr("_initialized"))) {
    raise(PyExc_RuntimeError, "Simulator not initialized. Call initialize() first.");
  }
  ModelCalls calls(self, ctx);
  calls.call(self, calls.names().dt_terminate);
  set(self, "_initialized", py::bool_(false));
  // The counter counts live wrappers: it goes down once, on the terminate()
  // that removes the wrapper's directory. A later terminate() finds the
  // directory gone and returns normally.
  py::object tmp_dir = self.attr("tmp_dir");
  if (!as_flag(global(ctx.globals, "os").attr("path").attr("lexists")(tmp_dir))) return;
  py::object wrapper_class = global(ctx.globals, "ActuatorWrapper");
  py::object count = py::object(wrapper_class.attr("instance_count")) - py::int_(1);
  if (count < py::int_(0)) count = py::int_(0);
  wrapper_class.attr("instance_count") = count;
  try {
    global(ctx.globals, "shutil").attr("rmtree")(tmp_dir);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
}

void set_home_position(const Runtime& ctx, py::handle self) {
  write_input(self, "ResetPos", py::bool_(true));
  ModelCalls(self, ctx).step(self);
  write_input(self, "ResetPos", py::bool_(false));
}

py::object get_sim_time_step_s(const Runtime& ctx, py::handle self) {
  py::object lib = self.attr("_lib");
  py::object candidate = attr_or_none(lib, "get_sim_time_step_s");
  if (candidate.is_none()) {
    py::object dll = attr_or_none(lib, "_dll");
    if (!dll.is_none()) candidate = attr_or_none(dll, "get_sim_time_step_s");
  }
  if (candidate.is_none()) return global(ctx.globals, "get_default_dtwin_time_step_s")();
  py::object ctypes = global(ctx.globals, "ctypes");
  if (py::isinstance(candidate, ctypes.attr("_CFuncPtr"))) {
    candidate.attr("restype") = ctypes.attr("c_double");
    candidate.attr("argtypes") = py::list();
  }
  return float_of(candidate());
}

// ---------------------------------------------------------------------------
// Controller gains and address

py::float_ float_field(py::handle structure, const char* field) { return py::float_(structure.attr(field)); }

void set_position_kp(py::handle self, double kp) { self.attr("pid").attr("pos_Kp") = py::float_(kp); }

py::object get_position_kp(py::handle self) { return float_field(self.attr("pid"), "pos_Kp"); }

void set_feedforward_gain(py::handle self, double gain) {
  py::float_ value(gain);
  set(self, "_feedforward_gain", value);
  if (has_attr(self.attr("pid"), "FF_gain")) self.attr("pid").attr("FF_gain") = value;
}

py::object get_feedforward_gain(py::handle self) {
  if (has_attr(self.attr("pid"), "FF_gain")) return float_field(self.attr("pid"), "FF_gain");
  return py::float_(self.attr("_feedforward_gain"));
}

void set_gain_pair(const GainPair& pair, py::handle self, double kp, double ki) {
  self.attr("pid").attr(pair.kp_field) = py::float_(kp);
  self.attr("pid").attr(pair.ki_field) = py::float_(ki);
}

py::object get_gain_pair(const GainPair& pair, py::handle self) {
  py::float_ kp = float_field(self.attr("pid"), pair.kp_field);
  py::float_ ki = float_field(self.attr("pid"), pair.ki_field);
  return py::make_tuple(kp, ki);
}

void set_address(py::handle self, py::int_ address) { set(self, "_address", address); }

py::object get_address(py::handle self) {
  py::object address = opt_attr(self, "_address");
  if (!address) return py::none();
  return as_int(address, "address");
}

// ---------------------------------------------------------------------------
// Mode, enable, impedance, references and filters

void set_control_type(py::handle self, py::int_ control_type) { write_input(self, "ControlType", control_type); }

void set_enable(py::handle self, bool enable) {
  write_input(self, "Enable", self.attr(enable ? "MOTOR_ON" : "MOTOR_OFF"));
}

void set_impedance_gains(py::handle self, double k_stiff, double k_damp, double t_ff) {
  self.attr("imp").attr("K_stiff") = py::float_(k_stiff);
  self.attr("imp").attr("K_damp") = py::float_(k_damp);
  self.attr("imp").attr("T_FF") = py::float_(t_ff);
}

py::object get_impedance_gains(py::handle self) {
  py::dict gains;
  gains["k_stiff"] = float_field(self.attr("imp"), "K_stiff");
  gains["k_damp"] = float_field(self.attr("imp"), "K_damp");
  gains["t_ff"] = float_field(self.attr("imp"), "T_FF");
  gains["j_imp"] =
      has_attr(self.attr("imp"), "J_imp") ? float_field(self.attr("imp"), "J_imp") : py::float_(std::nan(""));
  return gains;
}

void set_impedance_inertia(py::handle self, double j_imp) {
  if (has_attr(self.attr("imp"), "J_imp")) self.attr("imp").attr("J_imp") = py::float_(j_imp);
}

void set_damping(py::handle self, double k_damp) { self.attr("imp").attr("K_damp") = py::float_(k_damp); }

void set_stiffness(py::handle self, double k_stiff) { self.attr("imp").attr("K_stiff") = py::float_(k_stiff); }

// Stores a reference in its cache and writes it to its optional input field
// where the input structure has that field (it is written again before every
// model step, see apply_inports).
void set_reference(py::handle self, const OptionalInput& input, py::handle value) {
  set(self, input.cache, value);
  if (has_attr(self.attr("inp"), input.field)) write_input(self, input.field, value);
}

// The optional input by its field name (a programming error when missing).
const OptionalInput& optional_input(const char* field) {
  for (const OptionalInput& input : kOptionalInputs)
    if (std::strcmp(input.field, field) == 0) return input;
  throw std::logic_error(std::string("no optional input ") + field);
}

void set_torque_feedforward(py::handle self, double t_ff) {
  py::float_ value(t_ff);
  set(self, optional_input("ref_ff_torque").cache, value);
  self.attr("imp").attr("T_FF") = value;
  if (has_attr(self.attr("inp"), "ref_ff_torque")) write_input(self, "ref_ff_torque", value);
}

void set_impedance_references(py::handle self, std::optional<double> speed_reference,
                              std::optional<double> acceleration_reference) {
  if (speed_reference) set_reference(self, optional_input("ref_impedance_spd"), py::float_(*speed_reference));
  if (acceleration_reference)
    set_reference(self, optional_input("ref_impedance_acel"), py::float_(*acceleration_reference));
}

void set_filter_cutoffs(py::handle self, std::optional<double> speed_cutoff, std::optional<double> current_cutoff) {
  py::object filter = self.attr("filter");
  if (filter.is_none()) return;
  if (speed_cutoff && has_attr(filter, "spd_cutoff")) filter.attr("spd_cutoff") = py::float_(*speed_cutoff);
  if (current_cutoff && has_attr(filter, "current_cutoff")) filter.attr("current_cutoff") = py::float_(*current_cutoff);
}

py::object get_filter_cutoffs(py::handle self) {
  py::dict cutoffs;
  py::float_ nan(std::nan(""));
  py::object filter = self.attr("filter");
  if (filter.is_none()) {
    cutoffs["speed_cutoff"] = nan;
    cutoffs["current_cutoff"] = nan;
    return cutoffs;
  }
  cutoffs["speed_cutoff"] = has_attr(filter, "spd_cutoff") ? float_field(filter, "spd_cutoff") : nan;
  cutoffs["current_cutoff"] = has_attr(filter, "current_cutoff") ? float_field(filter, "current_cutoff") : nan;
  return cutoffs;
}

// ---------------------------------------------------------------------------
// Build-metadata texts

py::str unknown() { return py::str(kUnknown); }

// A ctypes array seen only up to and including its first NUL byte, so that
// decoding never reads past the end of the text (a text near the end of a
// mapping would otherwise be read to the end of its window).
py::object nul_bounded(py::handle array, const py::module_& ctypes) {
  Py_ssize_t size = ctypes.attr("sizeof")(array).cast<Py_ssize_t>();
  auto start = reinterpret_cast<const char*>(ctypes.attr("addressof")(array).cast<std::uintptr_t>());
  Py_ssize_t length = static_cast<Py_ssize_t>(strnlen(start, static_cast<size_t>(size)));
  if (length + 1 >= size) return py::reinterpret_borrow<py::object>(array);
  return (py::object(ctypes.attr("c_char")) * py::int_(length + 1)).attr("from_buffer")(array);
}

bool is_type_or_value_error() {
  return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

py::object decode_c_string_bytes(py::handle raw_value) {
  PyObject* raw = raw_value.ptr();
  // bytes(n) would build n zero bytes, which decode to "unknown" anyway.
  if (PyLong_Check(raw)) return unknown();
  if (PyIndex_Check(raw) && !PyUnicode_Check(raw) && !_PyType_Lookup(Py_TYPE(raw), interned("__bytes__").ptr()))
    return unknown();
  PyObject* converted = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), raw);
  if (!converted) {
    if (!is_type_or_value_error()) throw py::error_already_set();
    PyErr_Clear();
    return unknown();
  }
  py::object bytes = py::reinterpret_steal<py::object>(converted);
  const char* data = PyBytes_AS_STRING(converted);
  Py_ssize_t len = PyBytes_GET_SIZE(converted);
  const void* nul = std::memchr(data, 0, static_cast<size_t>(len));
  if (nul) len = static_cast<const char*>(nul) - data;
  if (len == 0) return unknown();
  PyObject* text = PyUnicode_DecodeUTF8(data, len, "strict");
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    return unknown();
  }
  py::object result = py::reinterpret_steal<py::object>(text);
  int kind = PyUnicode_KIND(text);
  const void* chars = PyUnicode_DATA(text);
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, chars, i);
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (!Py_UNICODE_ISPRINTABLE(ch)) return unknown();
  }
  return result;
}

py::object decode_optional_c_string(py::handle self, py::str symbol_name) {
  py::object lib = self.attr("_lib");
  py::object value = attr_or_none(lib, symbol_name);
  PyObject* raw = value.ptr();
  py::module_ ctypes = py::module_::import("ctypes");
  if (PyUnicode_Check(raw)) {
    if (!PyUnicode_CheckExact(raw)) {
      throw py::type_error(format("{} must be str, not {}", symbol_name, type_name(value)).cast<std::string>());
    }
    return value;
  }
  if (PyBytes_Check(raw) || PyByteArray_Check(raw)) return self.attr("_decode_c_string_bytes")(value);
  if (py::isinstance(value, ctypes.attr("Array"))) {
    return self.attr("_decode_c_string_bytes")(nul_bounded(value, ctypes));
  }
  if (py::isinstance(value, ctypes.attr("c_char_p"))) {
    py::object text = value.attr("value");
    if (text.is_none() || !as_flag(text)) text = py::bytes("");
    return self.attr("_decode_c_string_bytes")(text);
  }
  py::object handle = attr_or_none(lib, "_dll");
  if (handle.is_none()) return unknown();
  py::object window;
  try {
    window = (py::object(ctypes.attr("c_char")) * py::int_(1024)).attr("in_dll")(handle, symbol_name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return unknown();
  }
  return self.attr("_decode_c_string_bytes")(nul_bounded(window, ctypes));
}

}  // namespace

PYGLUE_MODULE(_twin_runtime, m) {
  auto ctx = std::make_shared<const Runtime>(Runtime{m.attr("__dict__"), dict_watcher()});

  py::module_::import("importlib.util");
  m.attr("ctypes") = py::module_::import("ctypes");
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("tempfile") = py::module_::import("tempfile");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");

  m.attr("_DTWIN_CONTROL_CALIBRATION") = py::int_(1);
  m.attr("_DTWIN_CONTROL_POSITION") = py::int_(vlx::mode::kPosition);
  constexpr int kDefaultSimRateHz = 20000;  // the feedback base rate of the hardware
  m.attr("_DTWIN_DEFAULT_SIM_RATE_HZ") = py::int_(kDefaultSimRateHz);
  m.attr("_DTWIN_DEFAULT_TIME_STEP_S") = py::float_(1.0 / kDefaultSimRateHz);
  m.attr("_DTWIN_INITIALIZATION_WARMUP_S") = py::float_(1.0);

  function(m, "get_default_dtwin_time_step_s", params(), "float", nullptr, with_context(ctx, &default_time_step));
  function(m, "_steps_for_duration",
           params(arg<conv::Float>("duration_s", "float"), arg<conv::Float>("time_step_s", "float")), "int", nullptr,
           &steps_for_duration);

  ClassBuilder c(m, "ActuatorWrapper", py::tuple(), nullptr);
  c.attr("MOTOR_OFF", py::bool_(false));
  c.attr("MOTOR_ON", py::bool_(true));
  c.attr("instance_count", py::int_(0));

  c.method("__init__", params(arg<conv::Str>("shared_lib_path", "str"), arg<conv::Str>("ctypes_path", "str")), nullptr,
           nullptr, with_context(ctx, &construct));
  // The default control type is taken once, from the module constant, when
  // the class is made.
  c.method("initialize", params(arg<conv::Int>("mode", "int").defaults(m.attr("_DTWIN_CONTROL_POSITION"))), nullptr,
           nullptr, with_context(ctx, &initialize));
  c.method("step", params(arg<conv::Float>("ref_value", "float"), arg<conv::Float>("load", "float").defaults(0.0)),
           nullptr, nullptr, with_context(ctx, &step));
  // Other modules step a wrapper's model through this interface; it knows
  // the runtime's own `step` by identity.
  twin_runtime::publish_step_interface(m, c.cls().attr("__dict__")["step"].ptr());
  c.method("terminate", params(), nullptr, nullptr, with_context(ctx, &terminate));
  c.method("_load_isolated", params(arg("lib_path", "Path"), arg("binding_path", "Path")), "None", nullptr,
           with_context(ctx, &load_isolated));
  c.method("_rebind_ctypes_functions", params(arg("module"), arg("new_handle")), "None", nullptr,
           with_context(ctx, &rebind_ctypes_functions));
  c.method("_bind_ctypes", params(), "None", nullptr, with_context(ctx, &bind_ctypes));
  c.method("_bind_optional_global", params(arg<conv::Str>("type_name", "str"), arg<conv::Str>("symbol_name", "str")),
           nullptr, nullptr, &bind_optional_global);
  raw_fastcall_method(c.cls(), &apply_optional_inports_def, params(), nullptr, nullptr);

  c.method("set_position_kp", params(arg<conv::Float>("kp", "float")), "None", nullptr, &set_position_kp);
  c.method("get_position_kp", params(), "float", nullptr, &get_position_kp);
  c.method("set_feedforward_gain", params(arg<conv::Float>("gain", "float")), "None", nullptr, &set_feedforward_gain);
  c.method("get_feedforward_gain", params(), "float", nullptr, &get_feedforward_gain);
  for (const GainPair& pair : kGainPairs) {
    c.method(pair.setter, params(arg<conv::Float>("kp", "float"), arg<conv::Float>("ki", "float")), "None", nullptr,
             [&pair](py::handle self, double kp, double ki) { set_gain_pair(pair, self, kp, ki); });
    c.method(pair.getter, params(), "tuple[float, float]", nullptr,
             [&pair](py::handle self) { return get_gain_pair(pair, self); });
  }
  c.method("set_address", params(arg<conv::Int>("address", "int")), "None", nullptr, &set_address);
  c.method("get_address", params(), "int | None", nullptr, &get_address);
  c.property("address", "int | None", nullptr, [](py::handle self) { return self.attr("get_address")(); });

  c.method("_decode_c_string_bytes", params(arg("raw_value")), "str", nullptr,
           [](py::handle, py::object raw_value) { return decode_c_string_bytes(raw_value); });
  c.method("_decode_optional_c_string", params(arg<conv::Str>("symbol_name", "str")), "str", nullptr,
           &decode_optional_c_string);
  c.method("get_motor_model", params(), "str", nullptr,
           [](py::handle self) { return self.attr("_decode_optional_c_string")("MOTOR_MODEL"); });
  c.method("get_submodule_commits", params(), "str", nullptr,
           [](py::handle self) { return self.attr("_decode_optional_c_string")("SUBMODULE_COMMITS"); });
  c.method("get_dtwin_version", params(), "str", "Return DTwin build metadata exported by the generated library.",
           [](py::handle self) { return self.attr("get_submodule_commits")(); });
  c.method("get_sim_time_step_s", params(), "float", nullptr, with_context(ctx, &get_sim_time_step_s));

  c.method("set_control_type", params(arg<conv::Int>("control_type", "int")), nullptr, nullptr, &set_control_type);
  c.method("set_enable", params(arg<conv::Flag>("enable", "bool")), nullptr, nullptr, &set_enable);
  c.method("set_impedance_gains",
           params(arg<conv::Float>("k_stiff", "float"), arg<conv::Float>("k_damp", "float"),
                  arg<conv::Float>("t_ff", "float").defaults(0.0)),
           nullptr, nullptr, &set_impedance_gains);
  c.method("get_impedance_gains", params(), "dict[str, float]", nullptr, &get_impedance_gains);
  c.method("set_impedance_inertia", params(arg<conv::Float>("j_imp", "float")), nullptr, nullptr,
           &set_impedance_inertia);
  c.method("set_damping", params(arg<conv::Float>("k_damp", "float")), nullptr, nullptr, &set_damping);
  c.method("set_stiffness", params(arg<conv::Float>("k_stiff", "float")), nullptr, nullptr, &set_stiffness);
  c.method("set_torque_feedforward", params(arg<conv::Float>("t_ff", "float")), nullptr, nullptr,
           &set_torque_feedforward);
  c.method("set_impedance_references",
           params(arg<conv::OptFloat>("speed_reference", "float | None").defaults(py::none()),
                  arg<conv::OptFloat>("acceleration_reference", "float | None").defaults(py::none())),
           nullptr, nullptr, &set_impedance_references);
  c.method("set_filter_cutoffs",
           params(arg<conv::OptFloat>("speed_cutoff", "float | None").defaults(py::none()),
                  arg<conv::OptFloat>("current_cutoff", "float | None").defaults(py::none())),
           nullptr, nullptr, &set_filter_cutoffs);
  c.method("get_filter_cutoffs", params(), "dict[str, float]", nullptr, &get_filter_cutoffs);
  c.method("set_home_position", params(), nullptr, nullptr, with_context(ctx, &set_home_position));

  c.finish("ActuatorWrapper");
}
