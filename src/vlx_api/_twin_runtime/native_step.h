// The twin runtime's native step path: when a wrapper's `step` and the
// warm-up of `initialize` may write the inputs at their offsets and call
// DT_step through its address instead of going through ctypes, and the state
// (owned by a capsule in the wrapper's `_native_step` attribute) that keeps
// that answer true: type version tags for class-level facts, dictionary
// watchers for instance-level facts.
#pragma once

#include <cstring>
#include <functional>

#include "_twin_runtime/optional_inputs.h"
#include "pyglue.h"

namespace twin_runtime {

namespace py = pybind11;

constexpr const char* kCapsuleName = "vlx_api._twin_runtime.NativeStep";
constexpr const char* kStateAttr = "_native_step";

// ---------------------------------------------------------------------------
// Interned names

// Attribute names as interned strings, so that lookups hit the type caches
// the way they do for code written in Python. Each native state owns a set;
// code without a state makes one for the call.
struct Names {
  py::object inp, model, lib, apply, dt_initialize, dt_step, dt_terminate, errcheck, argtypes, restype, reference, load,
      pointer;
  py::object optional_field[kOptionalInputCount], optional_cache[kOptionalInputCount];

  static Names make() {
    using pyglue::interned;
    Names names;
    names.inp = interned("inp");
    names.model = interned("model");
    names.lib = interned("_lib");
    names.apply = interned("_apply_optional_inports");
    names.dt_initialize = interned("DT_initialize");
    names.dt_step = interned("DT_step");
    names.dt_terminate = interned("DT_terminate");
    names.errcheck = interned("errcheck");
    names.argtypes = interned("argtypes");
    names.restype = interned("restype");
    names.reference = interned("Reference");
    names.load = interned("Load");
    names.pointer = interned("pointer");
    for (size_t i = 0; i < kOptionalInputCount; ++i) {
      names.optional_field[i] = interned(kOptionalInputs[i].field);
      names.optional_cache[i] = interned(kOptionalInputs[i].cache);
    }
    return names;
  }
};

// ---------------------------------------------------------------------------
// Native step path

// One input field that can be written without ctypes: a plain c_double,
// c_float or c_bool member at a fixed offset of the input structure.
struct Field {
  Py_ssize_t offset = 0;
  char kind = 'd';  // 'd' double, 'f' float, '?' bool

  void write(char* base, double value) const {
    char* target = base + offset;
    if (kind == 'd') {
      std::memcpy(target, &value, sizeof value);
    } else if (kind == 'f') {
      float narrowed = static_cast<float>(value);  // what ctypes' c_float setter does
      std::memcpy(target, &narrowed, sizeof narrowed);
    } else {
      *reinterpret_cast<unsigned char*>(target) = (value != 0.0) ? 1 : 0;  // truth value of a float; NaN is true
    }
  }
};

// A member of a ctypes structure class that ctypes reads and writes whole at
// a fixed offset of the instance's memory: `name` finds ctypes' own field on
// the class (nothing else shadows it), the class that defines the field
// declares it in its `_fields_`, and `type` is the ctypes type declared there.
struct StructMember {
  py::object type;   // null when `name` is no such member
  py::handle field;  // ctypes' field descriptor (borrowed from the class)
  PyTypeObject* owner = nullptr;

  // The member's offset when the field spans `size` bytes (a bit field
  // reports another size) and lies inside the structure; -1 otherwise.
  Py_ssize_t whole_offset(Py_ssize_t size, const py::module_& ctypes) const;
};

// The member `name` of the structure class `struct_type` (see StructMember).
StructMember struct_member(PyTypeObject* struct_type, PyObject* name);

// The type of an object and its version tag when it was checked. CPython
// gives a type a new tag whenever the type or one of its bases changes, and
// never reuses a tag, so an equal non-zero tag means "unchanged since".
struct TypeGuard {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  void take(PyObject* o) {
    type = Py_TYPE(o);
    tag = type->tp_version_tag;
  }
  bool holds(PyObject* o) const { return Py_TYPE(o) == type && tag != 0 && type->tp_version_tag == tag; }
};

// A getset attribute of a foreign function (errcheck, argtypes, restype), read
// through its getter while the function's class is unchanged.
struct Getter {
  getter get = nullptr;
  void* closure = nullptr;
  bool take(PyTypeObject* t, PyObject* name) {
    PyObject* d = _PyType_Lookup(t, name);
    if (!d || Py_TYPE(d) != &PyGetSetDescr_Type) return false;
    PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset;
    get = def->get;
    closure = def->closure;
    return get != nullptr;
  }
  py::object operator()(PyObject* o) const {
    PyObject* r = get(o, closure);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
};

// Native stepping state of one wrapper, owned by a capsule in the wrapper's
// `_native_step` attribute and found from the wrapper by its address.
//
// The ctypes path of `step` is: self.inp.Reference = r; self.inp.Load = l;
// self._apply_optional_inports(); self._lib.DT_step(ctypes.pointer(self.model)).
// Writing at offsets and calling the address does exactly the same when
//  - self.inp, self.model, self._lib and _lib.DT_step are still the objects
//    bound at construction, none hidden by a data descriptor of the class, and
//    _lib is a plain module;
//  - _apply_optional_inports is this module's own, neither overridden by the
//    class nor shadowed on the instance;
//  - DT_step is a plain cdecl foreign function in a loaded library, without
//    errcheck, with no argtypes or one plain pointer argument, and a restype
//    that only converts the (ignored) result;
//  - the input fields are plain c_double/c_float/c_bool members of a structure
//    class without attribute hooks, and absent optional fields are not
//    provided by the view instance either;
//  - the cached references are floats on the instance.
// Class-level facts are checked once and then guarded by type version tags.
// Instance-level facts are read from the instance dictionaries again only
// after one of them changed: the dictionaries are watched (dict watchers).
// The function's settings are read at every step.
struct NativeStep {
  Names names;
  py::object globals;              // module namespace, for the ctypes path
  py::object inp, model, lib, fn;  // bound at construction (any may be null)
  PyTypeObject* model_type = nullptr;
  PyObject* dict = nullptr;                // the wrapper's __dict__     (borrowed, watched)
  PyObject* lib_dict = nullptr;            // the bindings module's dict (borrowed, watched)
  PyObject* inp_dict = nullptr;            // the input view's __dict__  (borrowed, watched)
  const PyMethodDef* apply_def = nullptr;  // our _apply_optional_inports
  int watcher = -1;                        // -1: no notifications, facts are read at every step
  unsigned long events = 0;                // notifications seen (used by the watcher self-test)

  // Instance-level facts, valid while `clean`.
  bool clean = false;
  bool bound_ok = false;          // inp, model, _lib, DT_step are the construction objects
  bool apply_unshadowed = false;  // no _apply_optional_inports on the instance
  bool caches_ok = false;         // cached references are floats, absent fields absent
  double cached[kOptionalInputCount] = {};

  // Class-level facts, valid while the guards hold.
  bool checked = false;
  bool call_ok = false;    // DT_step may be called through its address
  bool fields_ok = false;  // inputs may be written at their offsets
  TypeGuard self_guard, inp_guard, fn_guard;
  Getter errcheck, argtypes_get, restype_get;
  py::object argtypes, restype;  // the settings the check saw
  Py_ssize_t argtypes_len = -1;
  PyObject* argtype0 = nullptr;  // borrowed from argtypes
  void (*entry)(void*) = nullptr;
  void* model_addr = nullptr;
  char* inp_base = nullptr;
  Field reference, load, optional[kOptionalInputCount];
  bool optional_present[kOptionalInputCount] = {};
};

// The dictionary watcher this interpreter's wrappers use, or -1 when the
// interpreter does not notify every attribute store (facts are then read at
// every step).
int dict_watcher();

// Records, at the end of construction, the objects the native path may use.
// `apply_def` is the module's own _apply_optional_inports, recognised by
// identity on the wrapper's class.
void attach_state(py::handle self, const py::dict& globals, int watcher, const PyMethodDef* apply_def);

// The wrapper's state, or nullptr.
NativeStep* find_state(PyObject* self);

// Returns the wrapper's state when DT_step may be called through its address
// (and, with `fields`, the inputs written at their offsets), else nullptr.
NativeStep* native_ready(PyObject* self, bool fields);

// One native step with these inputs; false when the ctypes path must run.
bool native_step(PyObject* self, double ref, double load);

// `count` model steps with unchanged inputs; `ctypes_steps` runs a chunk the
// native path may not take.
void run_steps(PyObject* self, long long count, const std::function<void(long long count)>& ctypes_steps);

}  // namespace twin_runtime
