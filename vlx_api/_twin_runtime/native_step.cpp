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
  for (NativeStep* st : it->second) {
    st->clean = false;
    ++st->events;
    if (event == PyDict_EVENT_DEALLOCATED) {
      if (st->dict == dict) st->dict = nullptr;
      if (st->lib_dict == dict) st->lib_dict = nullptr;
      if (st->inp_dict == dict) st->inp_dict = nullptr;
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

void watch(NativeStep* st, PyObject* dict) {
#ifdef VLX_DICT_WATCHERS
  if (!dict || st->watcher < 0) return;
  auto& states = watched()[dict];
  if (states.empty() && PyDict_Watch(st->watcher, dict) < 0) {
    PyErr_Clear();
    watched().erase(dict);
    st->watcher = -1;
    return;
  }
  states.push_back(st);
#else
  (void)st;
  (void)dict;
#endif
}

void unwatch(NativeStep* st, PyObject* dict) {
#ifdef VLX_DICT_WATCHERS
  if (!dict) return;
  auto it = watched().find(dict);
  if (it == watched().end()) return;
  auto& states = it->second;
  for (auto s = states.begin(); s != states.end(); ++s) {
    if (*s == st) {
      states.erase(s);
      break;
    }
  }
  if (states.empty()) {
    watched().erase(it);
    if (st->watcher >= 0 && PyDict_Unwatch(st->watcher, dict) < 0) PyErr_Clear();
  }
#else
  (void)st;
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
  NativeStep* st = owner->state;
  {
    VLX_STATE_LOCK;
    auto it = registry().find(owner->self);
    if (it != registry().end() && it->second == st) registry().erase(it);
    unwatch(st, st->dict);
    unwatch(st, st->lib_dict);
    unwatch(st, st->inp_dict);
  }
  delete st;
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
  PyObject** dp = _PyObject_GetDictPtr(obj);
  if (!dp) return nullptr;
  if (!*dp) {
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) {
      PyErr_Clear();
      return nullptr;
    }
    Py_DECREF(d);  // the object holds it
  }
  return *dp;
}

}  // namespace

// Records, at the end of construction, the objects the native path may use.
void attach_state(py::handle self, const py::dict& globals, int watcher, const PyMethodDef* apply_def) {
  auto* st = new NativeStep();
  auto* owner = new StateOwner{self.ptr(), st};
  PyObject* cap = PyCapsule_New(owner, kCapsuleName, destroy_state);
  if (!cap) {
    delete st;
    delete owner;
    throw py::error_already_set();
  }
  py::object capsule = py::reinterpret_steal<py::object>(cap);
  st->names = Names::make();
  st->globals = globals;
  st->watcher = watcher;
  st->apply_def = apply_def;
  st->inp = opt_attr(self, st->names.inp);
  st->model = opt_attr(self, st->names.model);
  st->lib = opt_attr(self, st->names.lib);
  if (st->model) st->model_type = Py_TYPE(st->model.ptr());
  if (st->lib && Py_TYPE(st->lib.ptr()) == &PyModule_Type) {
    st->lib_dict = PyModule_GetDict(st->lib.ptr());
    st->fn = opt_attr(st->lib, st->names.dt_step);
  }
  py::setattr(self, kStateAttr, capsule);
  st->dict = instance_dict(self.ptr());
  if (st->inp) st->inp_dict = instance_dict(st->inp.ptr());
  if (watcher >= 0) {
    if (st->dict) detach_inline_values(st->dict);
    if (st->inp_dict) detach_inline_values(st->inp_dict);
  }
  VLX_STATE_LOCK;
  registry()[self.ptr()] = st;
  watch(st, st->dict);
  watch(st, st->lib_dict);
  watch(st, st->inp_dict);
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
  PyObject* d = instance_dict(probe_obj.ptr());
  bool ok = d != nullptr;
  if (ok) {
    detach_inline_values(d);
    watch(&probe, d);
    ns["store"](probe_obj, 400);
    py::setattr(probe_obj, "y", py::int_(1));
    py::delattr(probe_obj, "y");
    ok = probe.events == 402 && probe.watcher >= 0;
    unwatch(&probe, d);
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

namespace {

bool same_sequence(const NativeStep& st, PyObject* argtypes) {
  if (argtypes == Py_None) return st.argtypes_len == -1;
  if (PyTuple_Check(argtypes)) {
    Py_ssize_t n = PyTuple_GET_SIZE(argtypes);
    return n == st.argtypes_len && (n == 0 || PyTuple_GET_ITEM(argtypes, 0) == st.argtype0);
  }
  if (PyList_Check(argtypes)) {
    Py_ssize_t n = PyList_GET_SIZE(argtypes);
    return n == st.argtypes_len && (n == 0 || PyList_GET_ITEM(argtypes, 0) == st.argtype0);
  }
  return false;
}

// A member of the input structure that ctypes writes as a plain c_double,
// c_float or c_bool, at a fixed offset.
bool plain_field(PyObject* struct_type, PyObject* key, const py::module_& ctypes, Field* out) {
  PyObject* descr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(struct_type), key);
  if (!descr || std::strcmp(Py_TYPE(descr)->tp_name, "_ctypes.CField") != 0) return false;
  py::handle d(descr), name(key);
  py::object field_type;
  for (py::handle cls : py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyTypeObject*>(struct_type)->tp_mro)) {
    py::object ns = cls.attr("__dict__");
    if (!ns.contains(name)) continue;
    if (py::object(ns[name]).ptr() != descr || !ns.contains("_fields_")) return false;
    for (py::handle entry : py::object(ns["_fields_"])) {
      if (!(PyTuple_Check(entry.ptr()) || PyList_Check(entry.ptr())) || py::len(entry) != 2) continue;
      if (py::object(entry[py::int_(0)]).equal(name)) field_type = entry[py::int_(1)];
    }
    break;
  }
  if (!field_type) return false;
  Py_ssize_t size = 0;
  if (field_type.is(ctypes.attr("c_double"))) {
    out->kind = 'd';
    size = sizeof(double);
  } else if (field_type.is(ctypes.attr("c_float"))) {
    out->kind = 'f';
    size = sizeof(float);
  } else if (field_type.is(ctypes.attr("c_bool"))) {
    out->kind = '?';
    size = 1;
  } else {
    return false;
  }
  Py_ssize_t offset = d.attr("offset").cast<Py_ssize_t>();
  Py_ssize_t fsize = d.attr("size").cast<Py_ssize_t>();
  Py_ssize_t total = ctypes.attr("sizeof")(py::handle(struct_type)).cast<Py_ssize_t>();
  if (fsize != size || offset < 0 || offset + size > total) return false;
  out->offset = offset;
  return true;
}

// The wrapper's class: plain attribute lookup and no data descriptor over the
// instance attributes used; apply_ok when _apply_optional_inports is ours.
bool check_self_type(const NativeStep& st, PyTypeObject* T, bool* apply_ok) {
  const Names& n = st.names;
  bool ok = T->tp_getattro == PyObject_GenericGetAttr;
  for (const py::object* k : {&n.inp, &n.model, &n.lib, &n.cache[0], &n.cache[1], &n.cache[2]}) {
    PyObject* d = _PyType_Lookup(T, k->ptr());
    if (d && Py_TYPE(d)->tp_descr_set) ok = false;
  }
  *apply_ok = is_raw_fastcall_method(_PyType_Lookup(T, n.apply.ptr()), st.apply_def);
  return ok;
}

// DT_step: a plain cdecl function of a loaded library, called with one plain
// pointer argument, whose result conversion has no effect.
bool check_call(NativeStep& st, const py::module_& ctypes) {
  PyObject* fn = st.fn.ptr();
  int r = PyObject_IsInstance(fn, ctypes.attr("_CFuncPtr").ptr());
  if (r < 0) throw py::error_already_set();
  if (r != 1) return false;
  PyTypeObject* FT = Py_TYPE(fn);
  if (!st.errcheck.take(FT, st.names.errcheck.ptr()) || !st.argtypes_get.take(FT, st.names.argtypes.ptr()) ||
      !st.restype_get.take(FT, st.names.restype.ptr()))
    return false;
  py::object flags = opt_attr(py::handle(reinterpret_cast<PyObject*>(FT)), "_flags_");
  if (!flags || !flags.equal(ctypes.attr("_FUNCFLAG_CDECL"))) return false;
  if (!st.errcheck(fn).is_none()) return false;
  st.argtypes = st.argtypes_get(fn);
  st.restype = st.restype_get(fn);
  PyObject* argtypes = st.argtypes.ptr();
  if (PyTuple_Check(argtypes) || PyList_Check(argtypes)) {
    st.argtypes_len = PySequence_Fast_GET_SIZE(argtypes);
    st.argtype0 = st.argtypes_len ? PySequence_Fast_GET_ITEM(argtypes, 0) : nullptr;
  } else if (argtypes != Py_None) {
    return false;
  }
  if (st.argtypes_len > 1) return false;
  if (st.argtypes_len == 1) {
    py::object model_ptr = ctypes.attr("POINTER")(py::handle(reinterpret_cast<PyObject*>(st.model_type)));
    if (st.argtype0 != model_ptr.ptr() && st.argtype0 != ctypes.attr("c_void_p").ptr()) return false;
  }
  if (!st.restype.is_none()) {
    bool known = false;
    for (const char* name : {"c_int", "c_uint", "c_long", "c_ulong", "c_longlong", "c_ulonglong", "c_short",
                             "c_ushort", "c_byte", "c_ubyte", "c_char", "c_bool", "c_void_p", "c_double",
                             "c_float", "c_size_t", "c_ssize_t"}) {
      py::object t = opt_attr(ctypes, name);
      if (t && t.is(st.restype)) known = true;
    }
    if (!known) return false;
  }
  py::object addr = ctypes.attr("cast")(st.fn, ctypes.attr("c_void_p")).attr("value");
  void* p = addr.is_none() ? nullptr : reinterpret_cast<void*>(addr.cast<std::uintptr_t>());
  Dl_info info;
  if (!p || dladdr(p, &info) == 0) return false;  // compiled code of a loaded library, not a Python callback
  st.entry = reinterpret_cast<void (*)(void*)>(p);
  st.model_addr = reinterpret_cast<void*>(ctypes.attr("addressof")(st.model).cast<std::uintptr_t>());
  return true;
}

// The input structure: plain members, no attribute hooks on its class.
bool check_fields(NativeStep& st, const py::module_& ctypes) {
  PyObject* inp = st.inp.ptr();
  PyTypeObject* T = Py_TYPE(inp);
  PyObject* IT = reinterpret_cast<PyObject*>(T);
  if (T->tp_getattro != PyObject_GenericGetAttr || T->tp_setattro != PyObject_GenericSetAttr) return false;
  if (!plain_field(IT, st.names.reference.ptr(), ctypes, &st.reference) ||
      !plain_field(IT, st.names.load.ptr(), ctypes, &st.load))
    return false;
  for (int i = 0; i < 3; ++i) {
    st.opt_present[i] = _PyType_Lookup(T, st.names.opt[i].ptr()) != nullptr;
    if (st.opt_present[i] && !plain_field(IT, st.names.opt[i].ptr(), ctypes, &st.opt[i])) return false;
  }
  st.inp_base = reinterpret_cast<char*>(ctypes.attr("addressof")(st.inp).cast<std::uintptr_t>());
  return true;
}

// Decides call_ok and fields_ok for the current classes and function
// settings, and records the guards under which the answer stays true.
void check_state(NativeStep& st, PyObject* self) {
  st.checked = st.call_ok = st.fields_ok = st.clean = false;
  st.argtypes = py::object();
  st.restype = py::object();
  st.argtypes_len = -1;
  st.argtype0 = nullptr;
  py::module_ ctypes = py::module_::import("ctypes");
  bool apply_ok = false;
  bool call_ok = check_self_type(st, Py_TYPE(self), &apply_ok) && check_call(st, ctypes);
  bool fields_ok = call_ok && apply_ok && check_fields(st, ctypes);
  // Taken last: the lookups above give a type a version tag when it had none.
  st.self_guard.take(self);
  st.inp_guard.take(st.inp.ptr());
  st.fn_guard.take(st.fn.ptr());
  st.call_ok = call_ok;
  st.fields_ok = fields_ok;
  st.checked = true;
}

// Borrowed dictionary item or nullptr.
inline PyObject* item(PyObject* d, const py::object& key) {
  PyObject* v = PyDict_GetItemWithError(d, key.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Reads the instance-level facts: the objects bound at construction are still
// in place, nothing on the instance shadows _apply_optional_inports, and the
// cached references are floats (kept in `cached`) while absent optional fields
// are absent from the view too.
void refresh(NativeStep& st) {
  const Names& n = st.names;
  PyObject* d = st.dict;
  st.bound_ok = item(d, n.inp) == st.inp.ptr() && item(d, n.model) == st.model.ptr() &&
                item(d, n.lib) == st.lib.ptr() && item(st.lib_dict, n.dt_step) == st.fn.ptr();
  st.apply_unshadowed = item(d, n.apply) == nullptr;
  st.caches_ok = true;
  for (int i = 0; i < 3 && st.fields_ok; ++i) {
    if (st.opt_present[i]) {
      PyObject* v = item(d, n.cache[i]);
      if (v && PyFloat_CheckExact(v)) {
        st.cached[i] = PyFloat_AS_DOUBLE(v);
      } else {
        st.caches_ok = false;
      }
    } else if (item(st.inp_dict, n.opt[i])) {
      st.caches_ok = false;  // hasattr(inp, name) would be true
    }
  }
  st.clean = st.watcher >= 0;  // without notifications, read again next time
}

}  // namespace

// Returns the wrapper's state when DT_step may be called through its address
// (and, with `fields`, the inputs written at their offsets), else nullptr.
NativeStep* native_ready(PyObject* self, bool fields) {
  NativeStep* st = find_state(self);
  if (!st || !st->fn || !st->inp || !st->model || !st->dict || !st->lib_dict || !st->inp_dict) return nullptr;
  PyObject** dp = _PyObject_GetDictPtr(self);
  PyObject** ip = _PyObject_GetDictPtr(st->inp.ptr());
  if (!dp || *dp != st->dict || !ip || *ip != st->inp_dict) return nullptr;
  if (Py_TYPE(st->lib.ptr()) != &PyModule_Type || Py_TYPE(st->model.ptr()) != st->model_type) return nullptr;
  PyObject* fn = st->fn.ptr();
  for (int pass = 0; pass < 2; ++pass) {
    if (!st->checked || !st->self_guard.holds(self) || !st->fn_guard.holds(fn) ||
        !st->inp_guard.holds(st->inp.ptr()))
      check_state(*st, self);
    if (!st->call_ok || (fields && !st->fields_ok)) return nullptr;
    if (!st->clean) refresh(*st);
    if (!st->bound_ok || (fields && !(st->apply_unshadowed && st->caches_ok))) return nullptr;
    if (!st->errcheck(fn).is_none()) return nullptr;
    py::object argtypes = st->argtypes_get(fn);
    py::object restype = st->restype_get(fn);
    if (argtypes.is(st->argtypes) && restype.is(st->restype) && same_sequence(*st, argtypes.ptr())) return st;
    st->checked = false;  // new settings: check them once
  }
  return nullptr;
}

// One native step with these inputs; false when the ctypes path must run.
bool native_step(PyObject* self, double ref, double load) {
  NativeStep* st = native_ready(self, true);
  if (!st) return false;
  st->reference.write(st->inp_base, ref);
  st->load.write(st->inp_base, load);
  for (int i = 0; i < 3; ++i) {
    if (st->opt_present[i]) st->opt[i].write(st->inp_base, st->cached[i]);
  }
  st->entry(st->model_addr);
  return true;
}

// `count` model steps with unchanged inputs (the warm-up of initialize).
// Chunks run natively with the GIL released when allowed; pending signals are
// looked at between chunks so that Ctrl-C ends a long warm-up.
//
// A daemon thread that is here when the interpreter exits is ended by
// CPython as it takes the GIL back, by unwinding its stack. No frame from the
// method's entry down to the released section may then own a Python object
// whose release could free it: this function, `initialize` and the chunk
// hold only raw pointers across the release.
void run_steps(PyObject* self, long long count, void (*ctypes_steps)(PyObject* self, long long count)) {
  while (count > 0) {
    long long chunk = count < kChunk ? count : kChunk;
    NativeStep* st = native_ready(self, false);
    if (st) {
      PyObject* model = st->model.ptr();  // the record must outlive the chunk
      Py_INCREF(model);
      void (*entry)(void*) = st->entry;
      void* arg = st->model_addr;
      PyThreadState* ts = PyEval_SaveThread();
      for (long long i = 0; i < chunk; ++i) entry(arg);
      PyEval_RestoreThread(ts);
      Py_DECREF(model);
    } else {
      ctypes_steps(self, chunk);
    }
    count -= chunk;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

}  // namespace twin_runtime
