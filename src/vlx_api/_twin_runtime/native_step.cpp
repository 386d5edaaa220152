// The twin runtime's native step path (see native_step.h).
#include "_twin_runtime/native_step.h"

#include <dlfcn.h>

#include <cstdint>
#include <unordered_map>
#include <vector>
#if defined(Py_GIL_DISABLED)
#include <mutex>
#endif

#include <pybind11/eval.h>

#include "optattr.h"

namespace twin_runtime {

using namespace pyglue;

namespace {

// Model steps between two looks at pending signals (Ctrl-C) in long loops.
constexpr long long kChunk = 4096;

#if defined(Py_GIL_DISABLED)
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
#define VLX_STATE_LOCK std::lock_guard<std::mutex> state_lock_(state_mutex())
#else
#define VLX_STATE_LOCK (void)0
#endif

// Wrapper address -> its state, and watched dictionary -> states watching it.
// Plain C++ pointers only; entries live as long as the capsules that own the
// states (the maps themselves are never destroyed: capsules may outlive static
// destructors at exit).
std::unordered_map<const void*, NativeStep*>& registry() {
  static auto* map = new std::unordered_map<const void*, NativeStep*>();
  return *map;
}

std::unordered_map<PyObject*, std::vector<NativeStep*>>& watched() {
  static auto* map = new std::unordered_map<PyObject*, std::vector<NativeStep*>>();
  return *map;
}

#if PY_VERSION_HEX >= 0x030C0000
#define VLX_DICT_WATCHERS 1

// Any change of a watched dictionary makes its states read their
// instance-level facts again before the next native step.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
  VLX_STATE_LOCK;
  auto it = watched().find(dict);
  if (it == watched().end()) return 0;
  for (NativeStep* state : it->second) {
    state->clean = false;
    ++state->events;
    if (event == PyDict_EVENT_DEALLOCATED) {
      if (state->dict == dict) state->dict = nullptr;
      if (state->lib_dict == dict) state->lib_dict = nullptr;
      if (state->inp_dict == dict) state->inp_dict = nullptr;
    }
  }
  if (event == PyDict_EVENT_DEALLOCATED) watched().erase(it);
  return 0;
}
#endif

// An instance dictionary that shares its values with the object's inline
// values is written by attribute stores without notifying watchers (CPython
// 3.13). A combined table is written through the dictionary itself: adding
// and removing a non-text key converts it.
void detach_inline_values(PyObject* dict) {
  py::int_ key(0);
  if (PyDict_SetItem(dict, key.ptr(), Py_None) < 0 || PyDict_DelItem(dict, key.ptr()) < 0)
    throw py::error_already_set();
}

void watch(NativeStep* state, PyObject* dict) {
#ifdef VLX_DICT_WATCHERS
  if (!dict || state->watcher < 0) return;
  auto& states = watched()[dict];
  if (states.empty() && PyDict_Watch(state->watcher, dict) < 0) {
    PyErr_Clear();
    watched().erase(dict);
    state->watcher = -1;
    return;
  }
  states.push_back(state);
#else
  (void)state;
  (void)dict;
#endif
}

void unwatch(NativeStep* state, PyObject* dict) {
#ifdef VLX_DICT_WATCHERS
  if (!dict) return;
  auto it = watched().find(dict);
  if (it == watched().end()) return;
  auto& states = it->second;
  for (auto s = states.begin(); s != states.end(); ++s) {
    if (*s == state) {
      states.erase(s);
      break;
    }
  }
  if (states.empty()) {
    watched().erase(it);
    if (state->watcher >= 0 && PyDict_Unwatch(state->watcher, dict) < 0) PyErr_Clear();
  }
#else
  (void)state;
  (void)dict;
#endif
}

struct StateOwner {
  const void* self;
  NativeStep* state;
};

void destroy_state(PyObject* capsule) {
  auto* owner = static_cast<StateOwner*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!owner) {
    PyErr_Clear();
    return;
  }
  NativeStep* state = owner->state;
  {
    VLX_STATE_LOCK;
    auto it = registry().find(owner->self);
    if (it != registry().end() && it->second == state) registry().erase(it);
    unwatch(state, state->dict);
    unwatch(state, state->lib_dict);
    unwatch(state, state->inp_dict);
  }
  delete state;
  delete owner;
}

}  // namespace

NativeStep* find_state(PyObject* self) {
  VLX_STATE_LOCK;
  auto it = registry().find(self);
  return it == registry().end() ? nullptr : it->second;
}

namespace {

// The instance dictionary of obj, made if it has none yet; nullptr when the
// object has no instance dictionary at all.
PyObject* instance_dict(PyObject* obj) {
  PyObject** dict_slot = _PyObject_GetDictPtr(obj);
  if (!dict_slot) return nullptr;
  if (!*dict_slot) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) {
      PyErr_Clear();
      return nullptr;
    }
    Py_DECREF(dict);  // the object holds it
  }
  return *dict_slot;
}

}  // namespace

// Records, at the end of construction, the objects the native path may use.
void attach_state(py::handle self, const py::dict& globals, int watcher, const PyMethodDef* apply_def) {
  auto* state = new NativeStep();
  auto* owner = new StateOwner{self.ptr(), state};
  PyObject* cap = PyCapsule_New(owner, kCapsuleName, destroy_state);
  if (!cap) {
    delete state;
    delete owner;
    throw py::error_already_set();
  }
  py::object capsule = py::reinterpret_steal<py::object>(cap);
  state->names = Names::make();
  state->globals = globals;
  state->watcher = watcher;
  state->apply_def = apply_def;
  state->inp = opt_attr(self, state->names.inp);
  state->model = opt_attr(self, state->names.model);
  state->lib = opt_attr(self, state->names.lib);
  if (state->model) state->model_type = Py_TYPE(state->model.ptr());
  if (state->lib && Py_TYPE(state->lib.ptr()) == &PyModule_Type) {
    state->lib_dict = PyModule_GetDict(state->lib.ptr());
    state->fn = opt_attr(state->lib, state->names.dt_step);
  }
  py::setattr(self, kStateAttr, capsule);
  state->dict = instance_dict(self.ptr());
  if (state->inp) state->inp_dict = instance_dict(state->inp.ptr());
  if (watcher >= 0) {
    if (state->dict) detach_inline_values(state->dict);
    if (state->inp_dict) detach_inline_values(state->inp_dict);
  }
  VLX_STATE_LOCK;
  registry()[self.ptr()] = state;
  watch(state, state->dict);
  watch(state, state->lib_dict);
  watch(state, state->inp_dict);
}

// One dictionary watcher per interpreter, shared by every import of this
// module, used only once a self-test has shown that the interpreter notifies
// it of every attribute store on a prepared instance (generic and specialised
// stores alike). Otherwise -1: the facts are read at every step.
int dict_watcher() {
#ifdef VLX_DICT_WATCHERS
  PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!interp) {
    PyErr_Clear();
    return -1;
  }
  const char* key = "vlx_api._twin_runtime.dict_watcher";
  PyObject* known = PyDict_GetItemString(interp, key);
  if (known) return static_cast<int>(PyLong_AsLong(known));
  int id = PyDict_AddWatcher(on_dict_event);
  if (id < 0) {
    PyErr_Clear();
    return -1;
  }
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  py::exec(
      "class Probe:\n    pass\n"
      "def store(o, n):\n    for i in range(n):\n        o.x = i\n",
      ns);
  py::object probe_obj = ns["Probe"]();
  probe_obj.attr("x") = -1;  // every store below changes a value (same-value stores are not events)
  probe_obj.attr("y") = 0;
  NativeStep probe;
  probe.watcher = id;
  PyObject* probe_dict = instance_dict(probe_obj.ptr());
  bool ok = probe_dict != nullptr;
  if (ok) {
    detach_inline_values(probe_dict);
    watch(&probe, probe_dict);
    ns["store"](probe_obj, 400);
    py::setattr(probe_obj, "y", py::int_(1));
    py::delattr(probe_obj, "y");
    ok = probe.events == 402 && probe.watcher >= 0;
    unwatch(&probe, probe_dict);
  }
  if (!ok) {
    PyDict_ClearWatcher(id);
    id = -1;
  }
  py::int_ value(id);
  if (PyDict_SetItemString(interp, key, value.ptr()) < 0) throw py::error_already_set();
  return id;
#else
  return -1;
#endif
}

StructMember struct_member(PyTypeObject* struct_type, PyObject* name) {
  StructMember member;
  PyObject* descr = _PyType_Lookup(struct_type, name);
  if (!descr || std::strcmp(Py_TYPE(descr)->tp_name, "_ctypes.CField") != 0) return member;
  py::handle key(name);
  for (py::handle cls : py::reinterpret_borrow<py::tuple>(struct_type->tp_mro)) {
    py::object ns = cls.attr("__dict__");
    if (!ns.contains(key)) continue;
    if (py::object(ns[key]).ptr() != descr || !ns.contains("_fields_")) return member;
    for (py::handle entry : py::object(ns["_fields_"])) {
      if (!(PyTuple_Check(entry.ptr()) || PyList_Check(entry.ptr())) || py::len(entry) != 2) continue;
      if (py::object(entry[py::int_(0)]).equal(key)) member.type = entry[py::int_(1)];
    }
    break;
  }
  member.field = descr;
  member.owner = struct_type;
  return member;
}

Py_ssize_t StructMember::whole_offset(Py_ssize_t size, const py::module_& ctypes) const {
  const Py_ssize_t offset = field.attr("offset").cast<Py_ssize_t>();
  const Py_ssize_t field_size = field.attr("size").cast<Py_ssize_t>();
  const Py_ssize_t total = ctypes.attr("sizeof")(py::handle(reinterpret_cast<PyObject*>(owner))).cast<Py_ssize_t>();
  if (field_size != size || offset < 0 || offset + size > total) return -1;
  return offset;
}

namespace {

bool same_sequence(const NativeStep& state, PyObject* argtypes) {
  if (argtypes == Py_None) return state.argtypes_len == -1;
  if (PyTuple_Check(argtypes)) {
    Py_ssize_t size = PyTuple_GET_SIZE(argtypes);
    return size == state.argtypes_len && (size == 0 || PyTuple_GET_ITEM(argtypes, 0) == state.argtype0);
  }
  if (PyList_Check(argtypes)) {
    Py_ssize_t size = PyList_GET_SIZE(argtypes);
    return size == state.argtypes_len && (size == 0 || PyList_GET_ITEM(argtypes, 0) == state.argtype0);
  }
  return false;
}

// A member of the input structure that ctypes writes as a plain c_double,
// c_float or c_bool, at a fixed offset.
bool plain_field(PyTypeObject* struct_type, PyObject* key, const py::module_& ctypes, Field* out) {
  const StructMember member = struct_member(struct_type, key);
  if (!member.type) return false;
  Py_ssize_t size = 0;
  if (member.type.is(ctypes.attr("c_double"))) {
    out->kind = 'd';
    size = sizeof(double);
  } else if (member.type.is(ctypes.attr("c_float"))) {
    out->kind = 'f';
    size = sizeof(float);
  } else if (member.type.is(ctypes.attr("c_bool"))) {
    out->kind = '?';
    size = 1;
  } else {
    return false;
  }
  out->offset = member.whole_offset(size, ctypes);
  return out->offset >= 0;
}

// The wrapper's class: plain attribute lookup and no data descriptor over the
// instance attributes used; apply_ok when _apply_optional_inports is ours.
bool check_self_type(const NativeStep& state, PyTypeObject* wrapper_type, bool* apply_ok) {
  const Names& names = state.names;
  bool ok = wrapper_type->tp_getattro == PyObject_GenericGetAttr;
  auto data_descriptor = [wrapper_type](const py::object& name) {
    PyObject* descr = _PyType_Lookup(wrapper_type, name.ptr());
    return descr && Py_TYPE(descr)->tp_descr_set;
  };
  for (const py::object* name : {&names.inp, &names.model, &names.lib})
    if (data_descriptor(*name)) ok = false;
  for (const py::object& name : names.optional_cache)
    if (data_descriptor(name)) ok = false;
  *apply_ok = is_raw_fastcall_method(_PyType_Lookup(wrapper_type, names.apply.ptr()), state.apply_def);
  return ok;
}

// DT_step: a plain cdecl function of a loaded library, called with one plain
// pointer argument, whose result conversion has no effect.
bool check_call(NativeStep& state, const py::module_& ctypes) {
  PyObject* fn = state.fn.ptr();
  int is_function = PyObject_IsInstance(fn, ctypes.attr("_CFuncPtr").ptr());
  if (is_function < 0) throw py::error_already_set();
  if (is_function != 1) return false;
  PyTypeObject* function_type = Py_TYPE(fn);
  if (!state.errcheck.take(function_type, state.names.errcheck.ptr()) ||
      !state.argtypes_get.take(function_type, state.names.argtypes.ptr()) ||
      !state.restype_get.take(function_type, state.names.restype.ptr()))
    return false;
  py::object flags = opt_attr(py::handle(reinterpret_cast<PyObject*>(function_type)), "_flags_");
  if (!flags || !flags.equal(ctypes.attr("_FUNCFLAG_CDECL"))) return false;
  if (!state.errcheck(fn).is_none()) return false;
  state.argtypes = state.argtypes_get(fn);
  state.restype = state.restype_get(fn);
  PyObject* argtypes = state.argtypes.ptr();
  if (PyTuple_Check(argtypes) || PyList_Check(argtypes)) {
    state.argtypes_len = PySequence_Fast_GET_SIZE(argtypes);
    state.argtype0 = state.argtypes_len ? PySequence_Fast_GET_ITEM(argtypes, 0) : nullptr;
  } else if (argtypes != Py_None) {
    return false;
  }
  if (state.argtypes_len > 1) return false;
  if (state.argtypes_len == 1) {
    py::object model_ptr = ctypes.attr("POINTER")(py::handle(reinterpret_cast<PyObject*>(state.model_type)));
    if (state.argtype0 != model_ptr.ptr() && state.argtype0 != ctypes.attr("c_void_p").ptr()) return false;
  }
  if (!state.restype.is_none()) {
    bool known = false;
    for (const char* name :
         {"c_int", "c_uint", "c_long", "c_ulong", "c_longlong", "c_ulonglong", "c_short", "c_ushort", "c_byte",
          "c_ubyte", "c_char", "c_bool", "c_void_p", "c_double", "c_float", "c_size_t", "c_ssize_t"}) {
      py::object candidate = opt_attr(ctypes, name);
      if (candidate && candidate.is(state.restype)) known = true;
    }
    if (!known) return false;
  }
  py::object address_value = ctypes.attr("cast")(state.fn, ctypes.attr("c_void_p")).attr("value");
  void* address = address_value.is_none() ? nullptr : reinterpret_cast<void*>(address_value.cast<std::uintptr_t>());
  Dl_info info;
  if (!address || dladdr(address, &info) == 0)
    return false;  // compiled code of a loaded library, not a Python callback
  state.entry = reinterpret_cast<void (*)(void*)>(address);
  state.model_addr = reinterpret_cast<void*>(ctypes.attr("addressof")(state.model).cast<std::uintptr_t>());
  return true;
}

// The input structure: plain members, no attribute hooks on its class.
bool check_fields(NativeStep& state, const py::module_& ctypes) {
  PyObject* inp = state.inp.ptr();
  PyTypeObject* input_type = Py_TYPE(inp);
  if (input_type->tp_getattro != PyObject_GenericGetAttr || input_type->tp_setattro != PyObject_GenericSetAttr)
    return false;
  if (!plain_field(input_type, state.names.reference.ptr(), ctypes, &state.reference) ||
      !plain_field(input_type, state.names.load.ptr(), ctypes, &state.load))
    return false;
  for (size_t i = 0; i < kOptionalInputCount; ++i) {
    state.optional_present[i] = _PyType_Lookup(input_type, state.names.optional_field[i].ptr()) != nullptr;
    if (state.optional_present[i] &&
        !plain_field(input_type, state.names.optional_field[i].ptr(), ctypes, &state.optional[i]))
      return false;
  }
  state.inp_base = reinterpret_cast<char*>(ctypes.attr("addressof")(state.inp).cast<std::uintptr_t>());
  return true;
}

// Decides call_ok and fields_ok for the current classes and function
// settings, and records the guards under which the answer stays true.
void check_state(NativeStep& state, PyObject* self) {
  state.checked = state.call_ok = state.fields_ok = state.clean = false;
  state.argtypes = py::object();
  state.restype = py::object();
  state.argtypes_len = -1;
  state.argtype0 = nullptr;
  py::module_ ctypes = py::module_::import("ctypes");
  bool apply_ok = false;
  bool call_ok = check_self_type(state, Py_TYPE(self), &apply_ok) && check_call(state, ctypes);
  bool fields_ok = call_ok && apply_ok && check_fields(state, ctypes);
  // Taken last: the lookups above give a type a version tag when it had none.
  state.self_guard.take(self);
  state.inp_guard.take(state.inp.ptr());
  state.fn_guard.take(state.fn.ptr());
  state.call_ok = call_ok;
  state.fields_ok = fields_ok;
  state.checked = true;
}

// Borrowed dictionary item or nullptr.
inline PyObject* item(PyObject* dict, const py::object& key) {
  PyObject* value = PyDict_GetItemWithError(dict, key.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// Reads the instance-level facts: the objects bound at construction are still
// in place, nothing on the instance shadows _apply_optional_inports, and the
// cached references are floats (kept in `cached`) while absent optional fields
// are absent from the view too.
void refresh(NativeStep& state) {
  const Names& names = state.names;
  PyObject* dict = state.dict;
  state.bound_ok = item(dict, names.inp) == state.inp.ptr() && item(dict, names.model) == state.model.ptr() &&
                   item(dict, names.lib) == state.lib.ptr() && item(state.lib_dict, names.dt_step) == state.fn.ptr();
  state.apply_unshadowed = item(dict, names.apply) == nullptr;
  state.caches_ok = true;
  for (size_t i = 0; i < kOptionalInputCount && state.fields_ok; ++i) {
    if (state.optional_present[i]) {
      PyObject* value = item(dict, names.optional_cache[i]);
      if (value && PyFloat_CheckExact(value)) {
        state.cached[i] = PyFloat_AS_DOUBLE(value);
      } else {
        state.caches_ok = false;
      }
    } else if (item(state.inp_dict, names.optional_field[i])) {
      state.caches_ok = false;  // hasattr(inp, name) would be true
    }
  }
  state.clean = state.watcher >= 0;  // without notifications, read again next time
}

}  // namespace

// Returns the wrapper's state when DT_step may be called through its address
// (and, with `fields`, the inputs written at their offsets), else nullptr.
NativeStep* native_ready(PyObject* self, bool fields) {
  NativeStep* state = find_state(self);
  if (!state || !state->fn || !state->inp || !state->model || !state->dict || !state->lib_dict || !state->inp_dict)
    return nullptr;
  PyObject** dp = _PyObject_GetDictPtr(self);
  PyObject** ip = _PyObject_GetDictPtr(state->inp.ptr());
  if (!dp || *dp != state->dict || !ip || *ip != state->inp_dict) return nullptr;
  if (Py_TYPE(state->lib.ptr()) != &PyModule_Type || Py_TYPE(state->model.ptr()) != state->model_type) return nullptr;
  PyObject* fn = state->fn.ptr();
  for (int pass = 0; pass < 2; ++pass) {
    if (!state->checked || !state->self_guard.holds(self) || !state->fn_guard.holds(fn) ||
        !state->inp_guard.holds(state->inp.ptr()))
      check_state(*state, self);
    if (!state->call_ok || (fields && !state->fields_ok)) return nullptr;
    if (!state->clean) refresh(*state);
    if (!state->bound_ok || (fields && !(state->apply_unshadowed && state->caches_ok))) return nullptr;
    if (!state->errcheck(fn).is_none()) return nullptr;
    py::object argtypes = state->argtypes_get(fn);
    py::object restype = state->restype_get(fn);
    if (argtypes.is(state->argtypes) && restype.is(state->restype) && same_sequence(*state, argtypes.ptr()))
      return state;
    state->checked = false;  // new settings: check them once
  }
  return nullptr;
}

// One native step with these inputs; false when the ctypes path must run.
bool native_step(PyObject* self, double ref, double load) {
  NativeStep* state = native_ready(self, true);
  if (!state) return false;
  state->reference.write(state->inp_base, ref);
  state->load.write(state->inp_base, load);
  for (size_t i = 0; i < kOptionalInputCount; ++i) {
    if (state->optional_present[i]) state->optional[i].write(state->inp_base, state->cached[i]);
  }
  state->entry(state->model_addr);
  return true;
}

// `count` model steps with unchanged inputs (the warm-up of initialize).
// Chunks run natively with the GIL released when allowed; pending signals are
// looked at between chunks so that Ctrl-C ends a long warm-up. A daemon thread
// that is here when the interpreter exits is parked as it takes the GIL back
// (pyglue/calls.h), so no frame above is unwound without the GIL.
void run_steps(PyObject* self, long long count, const std::function<void(long long count)>& ctypes_steps) {
  while (count > 0) {
    long long chunk = count < kChunk ? count : kChunk;
    NativeStep* state = native_ready(self, false);
    if (state) {
      py::object model = state->model;  // the record must outlive the chunk
      void (*entry)(void*) = state->entry;
      void* model_addr = state->model_addr;
      PyThreadState* thread = PyEval_SaveThread();
      for (long long i = 0; i < chunk; ++i) entry(model_addr);
      restore_thread_or_park(thread);
    } else {
      ctypes_steps(chunk);
    }
    count -= chunk;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

}  // namespace twin_runtime
