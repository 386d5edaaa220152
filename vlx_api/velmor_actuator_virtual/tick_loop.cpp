// The native tick loop of VelmorActuatorVirtual.step.
//
// A plain tick (stepping.cpp) makes about a hundred Python calls and objects.
// This loop does the same tick in C++: the model step through the twin
// runtime's step interface, the telemetry sample read at the fields' offsets
// and appended to the log's lists, the counter, and the snapshot. It runs only
// while that is provably what the plain tick would do:
//  - the instance's class resolves every member a tick calls to the one this
//    module made, has no attribute hooks, and no data descriptor over the
//    instance attributes the tick reads or writes; the instance shadows none
//    of those members, nor `VLX_Items`;
//  - the wrapper's `step` is the runtime's own on its native path, and its
//    structure views are ctypes structures whose sampled fields are plain
//    numeric members (an optional input is absent from the class and the
//    view alike);
//  - the log's class has this module's `_append` and its slots, the 65
//    columns are real lists, and TIME_STEP and time_start are floats;
//  - the setpoint and load are numbers the runtime's step takes as they are,
//    the counter and divider plain ints, and the items members of the
//    instance's `VLX_Items` whose hashing and equality are Enum's own.
// Everything is checked before the first native tick and again after any
// Python code may have run (the feedback callback, a signal handler): a
// callback may change the setpoint, load, items, divider, callbacks or the
// wrapper, and the next tick sees the change. When a check fails the loop
// hands the rest of the call to the plain path.
//
// Objects are made only where someone can see them: a telemetry value equal
// bit for bit to the column's previous sample reuses that object (nothing but
// `is` can tell), and the snapshot dicts are built for the ticks that emit,
// for the last tick of the call and whenever Python code is about to run, so
// the instance always looks as the plain ticks would have left it.
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "_twin_runtime/step_interface.h"
#include "fast.h"
#include "velmor_actuator_virtual/stepping.h"

namespace vlx_virtual {

const char* const kTickMembers[] = {"_get_item_value", "_build_feedback_snapshot", "_should_emit_feedback",
                                    "_emit_callback",  "_read_path",               "_bool_to_float",
                                    "_safe_divisor",   "has_errors",               "get_debug_flags",
                                    "_require_actuator"};
const size_t kTickMemberCount = sizeof(kTickMembers) / sizeof(kTickMembers[0]);

namespace {

// Ticks between two looks at pending signals and other threads, so Ctrl-C
// ends a long call within a fraction of a millisecond.
constexpr long long kSignalInterval = 256;

constexpr size_t kLogSlots = kSignalCount + 3;  // the signals, time, TIME_STEP, time_start
constexpr size_t kTimeSlot = kSignalCount;
constexpr size_t kTimeStepSlot = kSignalCount + 1;
constexpr size_t kTimeStartSlot = kSignalCount + 2;

// A type and its version tag when it was checked (see the twin runtime's
// TypeGuard: an equal non-zero tag means "unchanged since").
struct TypeGuard {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  void take(PyTypeObject* t) {
    type = t;
    tag = t->tp_version_tag;
  }
  bool holds(PyTypeObject* t) const { return t == type && tag != 0 && t->tp_version_tag == tag; }
};

// Facts of the actuator's class.
struct ActuatorClassFacts {
  TypeGuard guard;
  bool ok = false;
  PyObject* items_enum = nullptr;  // the class's VLX_Items (kept alive by the class)
};

// How one VLX_Items member is answered.
struct ItemPlan {
  int row = -1;         // row of the item table, or -1: NaN by its name
  Py_hash_t hash = -1;  // hash(member), computed once
};

// Facts of the VLX_Items enumeration in use.
struct ItemFacts {
  TypeGuard guard;
  bool ok = false;
  py::object enum_class;
  std::unordered_map<PyObject*, ItemPlan> plans;  // member -> plan (members kept alive by the class)
};

// Facts of the log's class: the member-descriptor offsets of its slots.
struct LogFacts {
  TypeGuard guard;
  bool ok = false;
  std::array<Py_ssize_t, kLogSlots> offsets{};
};

// Facts of one structure view class: where the sampled fields live.
enum class FieldState { kPlain, kAbsent, kUnsupported };
struct ViewFacts {
  TypeGuard guard;
  std::array<FieldState, kSignalCount> state{};  // for the columns of this view
  std::array<twin_step::ViewField, kSignalCount> field{};
};

// Where the item table's fields are among the telemetry columns: every field
// an item reads is also sampled, so a snapshot reads the same memory.
struct Layout {
  std::array<size_t, kSignalCount> column_view{};
  std::array<size_t, kItemRowCount> item_column{};
  size_t counted = 0, bus_power = 0, bus_current = 0;
  std::array<size_t, sizeof(kDebugFlags) / sizeof(kDebugFlags[0])> debug{};
};

size_t view_index(const char* view) {
  for (size_t i = 0; i < kViewCount; ++i)
    if (std::strcmp(kViews[i], view) == 0) return i;
  return kViewCount;
}

size_t column_of(const char* view, const char* attr) {
  for (size_t c = 0; c < kSignalCount; ++c)
    if (std::strcmp(kSignalColumns[c].view, view) == 0 && std::strcmp(kSignalColumns[c].attr, attr) == 0) return c;
  return kSignalCount;
}

const Layout& layout() {
  static const Layout table = [] {
    Layout l;
    for (size_t c = 0; c < kSignalCount; ++c) l.column_view[c] = view_index(kSignalColumns[c].view);
    for (size_t row = 0; row < kItemRowCount; ++row)
      if (kItemRows[row].field) l.item_column[row] = column_of(kItemRows[row].view, kItemRows[row].field);
    for (size_t c = 0; c < kSignalCount; ++c)
      if (std::strcmp(kSignalColumns[c].field, kCountedColumn) == 0) l.counted = c;
    l.bus_power = column_of("motor", kBusPowerField);
    l.bus_current = column_of("motor", kBusCurrentField);
    for (size_t f = 0; f < l.debug.size(); ++f) l.debug[f] = column_of("debug", kDebugFlags[f]);
    return l;
  }();
  return table;
}

}  // namespace

struct TickLoopCache {
  py::object interface_capsule;
  const twin_step::StepInterface* api = nullptr;
  bool api_looked_up = false;
  ActuatorClassFacts actuator;
  ItemFacts items;
  LogFacts log;
  std::unordered_map<PyTypeObject*, ViewFacts> views;
  // The memory of the views seen lately (kept alive here, so an address is
  // never that of another object).
  std::unordered_map<PyObject*, std::pair<py::object, char*>> view_memory;
  std::array<py::object, kSignalCount> column_names, column_attrs, column_views;
  std::array<py::object, kViewCount> view_names;
  std::array<py::object, kTickMemberCount> member_names;
  py::object time_step_name = pyglue::interned("TIME_STEP");
  py::object time_start_name = pyglue::interned("time_start");
  py::object members_name = pyglue::interned("__members__");

  TickLoopCache() {
    for (size_t i = 0; i < kSignalCount; ++i) {
      column_names[i] = pyglue::interned(kSignalColumns[i].field);
      column_attrs[i] = pyglue::interned(kSignalColumns[i].attr);
      column_views[i] = pyglue::interned(kSignalColumns[i].view);
    }
    for (size_t i = 0; i < kViewCount; ++i) view_names[i] = pyglue::interned(kViews[i]);
    for (size_t i = 0; i < kTickMemberCount; ++i) member_names[i] = pyglue::interned(kTickMembers[i]);
  }
};

std::shared_ptr<TickLoopCache> make_tick_loop_cache() { return std::make_shared<TickLoopCache>(); }

namespace {

// Borrowed dictionary item, nullptr when absent.
PyObject* item(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

PyObject* instance_dict(PyObject* obj) {
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot ? *slot : nullptr;
}

bool has_data_descriptor(PyTypeObject* type, PyObject* name) {
  PyObject* descr = _PyType_Lookup(type, name);
  return descr && Py_TYPE(descr)->tp_descr_set;
}

// Two roundings, as Python's two float operations make them; no fused
// multiply-add may merge them.
double stamp(double time_step, Py_ssize_t count, double time_start) {
  volatile double elapsed = time_step * static_cast<double>(count);
  return elapsed + time_start;
}

// A numeric field as the ctypes read gives it, and as float() of that.
struct RawValue {
  enum Kind { kFloat, kBool, kSigned, kUnsigned } kind = kFloat;
  double real = 0.0;
  long long whole = 0;
  unsigned long long natural = 0;

  double as_double() const {
    switch (kind) {
      case kFloat: return real;
      case kBool: return whole ? 1.0 : 0.0;
      case kSigned: return static_cast<double>(whole);
      case kUnsigned: return static_cast<double>(natural);
    }
    return real;
  }
};

template <typename T>
T load_as(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

RawValue read_field(const char* p, char code) {
  RawValue v;
  switch (code) {
    case 'd': v.real = load_as<double>(p); break;
    case 'f': v.real = load_as<float>(p); break;
    case '?': v.kind = RawValue::kBool; v.whole = *reinterpret_cast<const unsigned char*>(p) != 0; break;
    case 'b': v.kind = RawValue::kSigned; v.whole = load_as<signed char>(p); break;
    case 'h': v.kind = RawValue::kSigned; v.whole = load_as<short>(p); break;
    case 'i': v.kind = RawValue::kSigned; v.whole = load_as<int>(p); break;
    case 'l': v.kind = RawValue::kSigned; v.whole = load_as<long>(p); break;
    case 'q': v.kind = RawValue::kSigned; v.whole = load_as<long long>(p); break;
    case 'B': v.kind = RawValue::kUnsigned; v.natural = load_as<unsigned char>(p); break;
    case 'H': v.kind = RawValue::kUnsigned; v.natural = load_as<unsigned short>(p); break;
    case 'I': v.kind = RawValue::kUnsigned; v.natural = load_as<unsigned int>(p); break;
    case 'L': v.kind = RawValue::kUnsigned; v.natural = load_as<unsigned long>(p); break;
    default: v.kind = RawValue::kUnsigned; v.natural = load_as<unsigned long long>(p); break;
  }
  return v;
}

bool same_value(const RawValue& a, const RawValue& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == RawValue::kFloat) return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
  return a.whole == b.whole && a.natural == b.natural;
}

PyObject* new_value(const RawValue& v) {
  switch (v.kind) {
    case RawValue::kFloat: return PyFloat_FromDouble(v.real);
    case RawValue::kBool: return Py_NewRef(v.whole ? Py_True : Py_False);
    case RawValue::kSigned: return PyLong_FromLongLong(v.whole);
    case RawValue::kUnsigned: return PyLong_FromUnsignedLongLong(v.natural);
  }
  return nullptr;
}

// The column's last value, when the list ends with an object of the kind a
// read gives (the start of a reuse run).
bool last_value_of(PyObject* list, char code, RawValue* out, PyObject** object) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  if (size == 0) return false;
  PyObject* last = PyList_GET_ITEM(list, size - 1);
  if ((code == 'd' || code == 'f') && PyFloat_CheckExact(last)) {
    out->kind = RawValue::kFloat;
    out->real = PyFloat_AS_DOUBLE(last);
  } else if (code != '?' && code != 'd' && code != 'f' && PyLong_CheckExact(last)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(last, &overflow);
    if (overflow || (value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    const bool is_signed = !(code == 'B' || code == 'H' || code == 'I' || code == 'L' || code == 'Q');
    if (!is_signed && value < 0) return false;
    out->kind = is_signed ? RawValue::kSigned : RawValue::kUnsigned;
    out->whole = is_signed ? value : 0;
    out->natural = is_signed ? 0 : static_cast<unsigned long long>(value);
  } else {
    return false;
  }
  *object = last;
  return true;
}

enum class Sync { kReady, kNeedsPython, kUnsupported };

// One call's native run: the state read from the instance at the last sync,
// and what the ticks since then changed.
class Run {
 public:
  Run(const StepContext& ctx, py::handle self) : ctx_(ctx), cache_(*ctx.cache), self_(self.ptr()) {}

  // The next ticks may run natively: every fact checked, and the state read
  // with no Python code run in between.
  bool sync() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Sync result = read_state(false);
      if (result == Sync::kReady) return true;
      if (result == Sync::kUnsupported) return false;
      if (read_state(true) == Sync::kUnsupported) return false;
    }
    return false;
  }

  // Runs up to `remaining` ticks; returns how many ran. Stops early, with
  // the instance up to date, when a check after Python code fails.
  long long run(long long remaining) {
    long long done = 0;
    try {
      while (done < remaining) {
        tick();
        ++done;
        const bool last = done == remaining;
        if (emits()) {
          emit();  // writes the state first; the callback may change anything
          if (!last && !sync()) return done;
        } else if (last) {
          flush();
        } else if (done % kSignalInterval == 0) {
          // Other threads get their turn and pending signals are handled, as
          // between the bytecodes of a loop written in Python; whoever runs
          // sees, and Ctrl-C keeps, the ticks done.
          flush();
          pyglue::restore_thread_or_park(PyEval_SaveThread());
          if (PyErr_CheckSignals() < 0) throw py::error_already_set();
          if (!sync()) return done;
        }
      }
    } catch (...) {
      salvage();
      throw;
    }
    return done;
  }

 private:
  // ---- checks -----------------------------------------------------------------

  Sync read_state(bool allow_python) {
    const StepNames& n = ctx_.names;
    if (!interface(allow_python)) return cache_.api_looked_up ? Sync::kUnsupported : Sync::kNeedsPython;
    PyTypeObject* type = Py_TYPE(self_);
    if (!cache_.actuator.guard.holds(type)) {
      if (!allow_python) return Sync::kNeedsPython;
      check_actuator_class(type);
    }
    if (!cache_.actuator.ok) return Sync::kUnsupported;
    dict_ = instance_dict(self_);
    if (!dict_) return Sync::kUnsupported;
    for (const py::object& name : cache_.member_names)
      if (item(dict_, name.ptr())) return Sync::kUnsupported;
    if (item(dict_, n.vlx_items.ptr())) return Sync::kUnsupported;

    // the instance state a tick reads; the wrapper first, since asking the
    // runtime about it may run Python code when its guards changed
    PyObject* wrapper = item(dict_, n.actuator.ptr());
    if (!wrapper) return Sync::kUnsupported;
    twin_step::Stepper stepper;
    const int ready = cache_.api->prepare(cache_.api, wrapper, &stepper);
    if (ready < 0) throw py::error_already_set();
    if (ready == 0) return Sync::kUnsupported;
    PyObject* setpoint = item(dict_, n.setpoint.ptr());
    PyObject* load = item(dict_, n.load_value.ptr());
    PyObject* log = item(dict_, n.telemetry_log.ptr());
    PyObject* items = item(dict_, n.items.ptr());
    PyObject* divider = item(dict_, n.divider.ptr());
    PyObject* callback = item(dict_, n.callback.ptr());
    PyObject* address = item(dict_, n.address.ptr());
    PyObject* count = item(dict_, n.count.ptr());
    if (!setpoint || !load || !log || !items || !divider || !callback || !address || !count)
      return Sync::kUnsupported;
    if (!number(setpoint, &setpoint_) || !number(load, &load_)) return Sync::kUnsupported;
    if (!whole(count, &count_) || count_ > (LLONG_MAX >> 1) || !whole(divider, &divider_))
      return Sync::kUnsupported;
    if (!PyList_CheckExact(items)) return Sync::kUnsupported;

    // the items
    if (!cache_.items.guard.holds(reinterpret_cast<PyTypeObject*>(cache_.actuator.items_enum)) ||
        cache_.items.enum_class.ptr() != cache_.actuator.items_enum) {
      if (!allow_python) return Sync::kNeedsPython;
      check_items(cache_.actuator.items_enum);
    }
    if (!cache_.items.ok) return Sync::kUnsupported;
    plans_.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
      PyObject* member = PyList_GET_ITEM(items, i);
      if (Py_TYPE(member) != reinterpret_cast<PyTypeObject*>(cache_.actuator.items_enum)) return Sync::kUnsupported;
      auto found = cache_.items.plans.find(member);
      if (found == cache_.items.plans.end()) return Sync::kUnsupported;
      plans_.push_back({member, found->second});
    }

    // the wrapper's views
    PyTypeObject* wrapper_type = Py_TYPE(wrapper);
    PyObject* wrapper_dict = instance_dict(wrapper);
    if (!wrapper_dict) return Sync::kUnsupported;
    for (size_t v = 0; v < kViewCount; ++v) {
      PyObject* view = item(wrapper_dict, cache_.view_names[v].ptr());
      if (!view || has_data_descriptor(wrapper_type, cache_.view_names[v].ptr())) return Sync::kUnsupported;
      auto memory = cache_.view_memory.find(view);
      if (memory == cache_.view_memory.end()) {
        if (!allow_python) return Sync::kNeedsPython;
        py::object address_of = py::module_::import("ctypes").attr("addressof");
        char* base = nullptr;
        try {
          base = reinterpret_cast<char*>(address_of(py::handle(view)).cast<std::uintptr_t>());
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_TypeError)) throw;
          return Sync::kUnsupported;
        }
        if (cache_.view_memory.size() >= 64) cache_.view_memory.clear();
        memory = cache_.view_memory.emplace(view, std::make_pair(py::reinterpret_borrow<py::object>(view), base)).first;
      }
      views_[v] = view;
      view_base_[v] = memory->second.second;
      Sync facts = view_facts(v, allow_python);
      if (facts != Sync::kReady) return facts;
    }

    // the log
    PyTypeObject* log_type = Py_TYPE(log);
    if (!cache_.log.guard.holds(log_type)) {
      if (!allow_python) return Sync::kNeedsPython;
      check_log_class(log_type);
    }
    if (!cache_.log.ok) return Sync::kUnsupported;
    for (size_t s = 0; s < kLogSlots; ++s) {
      PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(log) + cache_.log.offsets[s]);
      if (!value) return Sync::kUnsupported;
      if (s < kTimeStepSlot && !PyList_CheckExact(value)) return Sync::kUnsupported;
      if (s >= kTimeStepSlot && !PyFloat_CheckExact(value)) return Sync::kUnsupported;
      slots_[s] = value;
    }

    // Everything holds: take the references the ticks use.
    nan_ = pyglue::global(ctx_.globals, ctx_.names.nan);
    wrapper_ = py::reinterpret_borrow<py::object>(wrapper);  // keeps the views and the model alive
    log_ = py::reinterpret_borrow<py::object>(log);
    items_ = py::reinterpret_borrow<py::object>(items);
    callback_ = py::reinterpret_borrow<py::object>(callback);
    address_ = py::reinterpret_borrow<py::object>(address);
    stepper_ = stepper;
    time_step_ = PyFloat_AS_DOUBLE(slots_[kTimeStepSlot]);
    time_start_ = PyFloat_AS_DOUBLE(slots_[kTimeStartSlot]);
    for (size_t c = 0; c < kSignalCount; ++c) {
      const ViewFacts& facts = cache_.views[Py_TYPE(views_[layout().column_view[c]])];
      absent_[c] = facts.state[c] == FieldState::kAbsent;
      code_[c] = facts.field[c].code;
      address_of_[c] = view_base_[layout().column_view[c]] + facts.field[c].offset;
      RawValue value;
      PyObject* object = nullptr;
      has_last_[c] = !absent_[c] && last_value_of(slots_[c], code_[c], &value, &object);
      if (has_last_[c]) {
        last_[c] = value;
        last_object_[c] = py::reinterpret_borrow<py::object>(object);
      }
    }
    return Sync::kReady;
  }

  bool interface(bool allow_python) {
    if (cache_.api) return true;
    if (!allow_python || cache_.api_looked_up) return false;
    cache_.api_looked_up = true;
    py::module_ runtime = pyglue::import_sibling("_twin_runtime");
    py::object capsule = pyglue::opt_attr(runtime, twin_step::kModuleAttr);
    if (!capsule || !PyCapsule_IsValid(capsule.ptr(), twin_step::kCapsuleName)) return false;
    auto* api = static_cast<const twin_step::StepInterface*>(PyCapsule_GetPointer(capsule.ptr(), twin_step::kCapsuleName));
    if (!api || api->version != twin_step::kVersion) return false;
    cache_.interface_capsule = capsule;
    cache_.api = api;
    return true;
  }

  void check_actuator_class(PyTypeObject* type) {
    ActuatorClassFacts& facts = cache_.actuator;
    facts.ok = false;
    facts.items_enum = nullptr;
    bool ok = type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr;
    for (size_t i = 0; ok && i < kTickMemberCount; ++i) {
      auto original = ctx_.originals.find(kTickMembers[i]);
      ok = original != ctx_.originals.end() &&
           _PyType_Lookup(type, cache_.member_names[i].ptr()) == original->second.ptr();
    }
    const StepNames& n = ctx_.names;
    for (const py::object* name : {&n.actuator, &n.setpoint, &n.load_value, &n.telemetry_log, &n.count, &n.latest,
                                   &n.feedback, &n.callback, &n.address, &n.items, &n.divider})
      if (has_data_descriptor(type, name->ptr())) ok = false;
    PyObject* items_enum = _PyType_Lookup(type, n.vlx_items.ptr());
    if (!items_enum || !PyType_Check(items_enum) || Py_TYPE(items_enum)->tp_descr_get) ok = false;
    facts.guard.take(type);  // last: the lookups give the type a tag when it had none
    facts.items_enum = ok ? items_enum : nullptr;
    facts.ok = ok;
  }

  // Rows are found as the item method finds them: the first row whose member
  // is the item (equality of these members is identity).
  void check_items(PyObject* enum_object) {
    ItemFacts& facts = cache_.items;
    facts.ok = false;
    facts.plans.clear();
    facts.enum_class = py::reinterpret_borrow<py::object>(enum_object);
    auto* enum_type = reinterpret_cast<PyTypeObject*>(enum_object);
    bool ok = enum_type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
    for (size_t row = 0; ok && row < kItemRowCount; ++row) {
      py::object member = pyglue::opt_attr(enum_object, ctx_.item_members[row]);
      if (!member || Py_TYPE(member.ptr()) != enum_type) {
        ok = false;
        break;
      }
      facts.plans.emplace(member.ptr(), ItemPlan{static_cast<int>(row), -1});
    }
    if (ok) {
      py::object members = pyglue::getattr_fast(enum_object, cache_.members_name);
      for (py::handle member : members.attr("values")()) {
        if (Py_TYPE(member.ptr()) != enum_type) continue;
        if (!facts.plans.count(member.ptr())) {
          py::str name(pyglue::getattr_fast(member, ctx_.names.name));
          if (name.cast<std::string>().rfind(kDebugSignalPrefix, 0) != 0) continue;  // a KeyError: plain path
          facts.plans.emplace(member.ptr(), ItemPlan{-1, -1});
        }
      }
      for (auto& [member, plan] : facts.plans) {
        plan.hash = PyObject_Hash(member);
        if (plan.hash == -1) throw py::error_already_set();
      }
    }
    facts.guard.take(enum_type);
    facts.ok = ok;
  }

  void check_log_class(PyTypeObject* type) {
    LogFacts& facts = cache_.log;
    facts.ok = false;
    bool ok = type->tp_getattro == PyObject_GenericGetAttr &&
              _PyType_Lookup(type, ctx_.names.append.ptr()) == ctx_.log_append.ptr();
    for (size_t s = 0; ok && s < kLogSlots; ++s) {
      PyObject* name = s < kSignalCount      ? cache_.column_names[s].ptr()
                       : s == kTimeSlot      ? ctx_.names.time.ptr()
                       : s == kTimeStepSlot  ? cache_.time_step_name.ptr()
                                             : cache_.time_start_name.ptr();
      PyObject* descr = _PyType_Lookup(type, name);
      if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) {
        ok = false;
        break;
      }
      const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
      if (member->type != Py_T_OBJECT_EX || (member->flags & Py_READONLY)) ok = false;
      facts.offsets[s] = member->offset;
    }
    facts.guard.take(type);
    facts.ok = ok;
  }

  // The view's class facts, and no optional field the class lacks provided by
  // the view instance.
  Sync view_facts(size_t v, bool allow_python) {
    PyObject* view = views_[v];
    PyTypeObject* type = Py_TYPE(view);
    auto found = cache_.views.find(type);
    if (found == cache_.views.end() || !found->second.guard.holds(type)) {
      if (!allow_python) return Sync::kNeedsPython;
      ViewFacts facts;
      for (size_t c = 0; c < kSignalCount; ++c) {
        if (layout().column_view[c] != v) continue;
        char* base = nullptr;
        const int plain = cache_.api->view_field(cache_.api, view, cache_.column_attrs[c].ptr(), &facts.field[c], &base);
        if (plain < 0) throw py::error_already_set();
        if (plain) {
          facts.state[c] = FieldState::kPlain;
        } else if (kSignalColumns[c].optional && type->tp_getattro == PyObject_GenericGetAttr &&
                   !_PyType_Lookup(type, cache_.column_attrs[c].ptr())) {
          facts.state[c] = FieldState::kAbsent;
        } else {
          facts.state[c] = FieldState::kUnsupported;
        }
      }
      facts.guard.take(type);
      found = cache_.views.insert_or_assign(type, facts).first;
    }
    PyObject* own = instance_dict(view);
    for (size_t c = 0; c < kSignalCount; ++c) {
      if (layout().column_view[c] != v) continue;
      const FieldState state = found->second.state[c];
      if (state == FieldState::kUnsupported) return Sync::kUnsupported;
      if (state == FieldState::kAbsent && own && item(own, cache_.column_attrs[c].ptr())) return Sync::kUnsupported;
    }
    return Sync::kReady;
  }

  static bool number(PyObject* value, double* out) {
    if (PyFloat_CheckExact(value)) {
      *out = PyFloat_AS_DOUBLE(value);
      return true;
    }
    if (!PyLong_CheckExact(value)) return false;
    *out = PyLong_AsDouble(value);
    if (*out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }

  static bool whole(PyObject* value, long long* out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (*out == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    return true;
  }

  // ---- one tick -----------------------------------------------------------------

  void tick() {
    cache_.api->step(&stepper_, setpoint_, load_);
    sample();
    ++count_;
    count_dirty_ = true;
    snapshot_values();
    pending_ = true;
  }

  // list.append(value) on a real list; the common case (room left) inline.
  static void append(PyObject* list, PyObject* value) {
    auto* l = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t size = Py_SIZE(l);
    if (size < l->allocated) {
      l->ob_item[size] = Py_NewRef(value);
      Py_SET_SIZE(l, size + 1);
      return;
    }
    if (PyList_Append(list, value) < 0) throw py::error_already_set();
  }

  void sample() {
    const double time = stamp(time_step_, PyList_GET_SIZE(slots_[layout().counted]), time_start_);
    py::object stamped = pyglue::steal_or_throw(PyFloat_FromDouble(time));
    append(slots_[kTimeSlot], stamped.ptr());
    for (size_t c = 0; c < kSignalCount; ++c) {
      if (absent_[c]) {
        append(slots_[c], nan_.ptr());
        continue;
      }
      const RawValue value = read_field(address_of_[c], code_[c]);
      if (!has_last_[c] || !same_value(value, last_[c])) {
        last_object_[c] = pyglue::steal_or_throw(new_value(value));
        last_[c] = value;
        has_last_[c] = true;
      }
      append(slots_[c], last_object_[c].ptr());
    }
  }

  // The items' values after this tick, as numbers; objects are made only when
  // a snapshot is built from them.
  struct ItemValue {
    double number = 0.0;
    bool nan = false;  // the module's nan: a bus voltage without current
  };

  void snapshot_values() {
    const Layout& at = layout();
    values_.resize(plans_.size());
    for (size_t i = 0; i < plans_.size(); ++i) {
      const int row = plans_[i].plan.row;
      if (row < 0) continue;
      ItemValue& value = values_[i];
      switch (kItemRows[row].kind) {
        case ItemKind::kRead:
          value.number = read_column(at.item_column[row]);
          break;
        case ItemKind::kFlag:
          value.number = read_column(at.item_column[row]) == 0.0 ? 0.0 : 1.0;  // NaN counts as set
          break;
        case ItemKind::kBusVoltage: {
          const double power = read_column(at.bus_power);
          const double current = read_column(at.bus_current);
          value.nan = current == 0.0;
          value.number = value.nan ? 0.0 : power / current;
          break;
        }
        case ItemKind::kErrorSummary:
          value.number = 0.0;
          for (size_t c : at.debug)
            if (read_column(c) != 0.0) value.number = 1.0;
          break;
        case ItemKind::kZero:
        case ItemKind::kBoardTemp:
          break;
      }
    }
  }

  double read_column(size_t c) const {
    return read_field(address_of_[c], code_[c]).as_double();
  }

  PyObject* item_object(size_t i) const {
    const int row = plans_[i].plan.row;
    if (row < 0) return Py_NewRef(nan_.ptr());
    switch (kItemRows[row].kind) {
      case ItemKind::kZero:
        return PyLong_FromLong(0);
      case ItemKind::kBoardTemp:
        return PyFloat_FromDouble(kBoardTemperature);
      case ItemKind::kBusVoltage:
        return values_[i].nan ? Py_NewRef(nan_.ptr()) : PyFloat_FromDouble(values_[i].number);
      default:
        return PyFloat_FromDouble(values_[i].number);
    }
  }

  py::object build_snapshot() const {
    py::object snapshot = pyglue::presized_dict(static_cast<Py_ssize_t>(plans_.size()));
    for (size_t i = 0; i < plans_.size(); ++i) {
      py::object value = pyglue::steal_or_throw(item_object(i));
      pyglue::dict_set_known_hash(snapshot.ptr(), plans_[i].member, value.ptr(), plans_[i].plan.hash);
    }
    return snapshot;
  }

  // ---- what the instance shows ----------------------------------------------------

  void set_state(const py::object& name, PyObject* value) {
    if (PyDict_SetItem(dict_, name.ptr(), value) < 0) throw py::error_already_set();
  }

  void write_count() {
    if (!count_dirty_) return;
    py::object count = pyglue::steal_or_throw(PyLong_FromLongLong(count_));
    set_state(ctx_.names.count, count.ptr());
    count_dirty_ = false;
  }

  // The counter and both snapshot fields as the last tick left them.
  void flush() {
    write_count();
    if (!pending_) return;
    py::object snapshot = build_snapshot();
    set_state(ctx_.names.latest, snapshot.ptr());
    set_state(ctx_.names.feedback, dict_copy(snapshot).ptr());
    pending_ = false;
  }

  bool emits() const {
    return !callback_.is_none() && PyList_GET_SIZE(items_.ptr()) > 0 && divider_ > 0 && count_ % divider_ == 0;
  }

  void emit() {
    flush();
    PyObject* latest = item(dict_, ctx_.names.latest.ptr());
    py::object payload = dict_copy(latest);
    static_cast<void>(pyglue::call(callback_, address_, payload));
  }

  // An exception ends the call: the ticks completed so far stay. A tick that
  // failed while sampling has stepped the model and partly sampled, but its
  // counter and snapshot were not reached; the counter and the snapshot
  // fields then show the tick before it, whose values are still kept.
  void salvage() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      flush();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(py::reinterpret_borrow<py::object>(self_));
    }
    PyErr_Restore(type, value, traceback);
  }

  const StepContext& ctx_;
  TickLoopCache& cache_;
  PyObject* self_;
  PyObject* dict_ = nullptr;

  // read at sync
  double setpoint_ = 0.0, load_ = 0.0, time_step_ = 0.0, time_start_ = 0.0;
  long long count_ = 0, divider_ = 0;
  py::object wrapper_, log_, items_, callback_, address_, nan_;
  twin_step::Stepper stepper_;
  std::array<PyObject*, kViewCount> views_{};  // kept alive by the cache's view_memory
  std::array<char*, kViewCount> view_base_{};
  std::array<PyObject*, kLogSlots> slots_{};  // borrowed from log_
  std::array<bool, kSignalCount> absent_{};
  std::array<const char*, kSignalCount> address_of_{};  // each sampled field's memory
  std::array<char, kSignalCount> code_{};
  struct PlannedItem {
    PyObject* member;  // borrowed from items_
    ItemPlan plan;
  };
  std::vector<PlannedItem> plans_;

  // reuse of each column's last value
  std::array<bool, kSignalCount> has_last_{};
  std::array<RawValue, kSignalCount> last_{};
  std::array<py::object, kSignalCount> last_object_;

  // since the last write to the instance
  bool count_dirty_ = false, pending_ = false;
  std::vector<ItemValue> values_;
};

}  // namespace

long long run_native_ticks(const StepContext& ctx, py::handle self, long long remaining) {
  Run run(ctx, self);
  if (!run.sync()) return 0;
  return run.run(remaining);
}

}  // namespace vlx_virtual
