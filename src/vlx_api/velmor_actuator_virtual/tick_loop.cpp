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
//    instance's `VLX_Items` whose hashing and equality are Enum's own;
//  - the actuator is connected and its model initialised, as at the call's
//    first tick, and the snapshot fields hold values whose replacement runs
//    no Python code.
// Everything is checked before the first native tick and again after any
// Python code may have run (the feedback callback, a switch point where
// other threads and signal handlers run): a callback may change the
// setpoint, load, items, divider, callbacks, the log or the wrapper, or
// disconnect the actuator, and the next tick sees the change. When a check
// fails the loop hands the rest of the call to the plain path, which ends the
// call or initialises a newly selected model as the call's entry does.
//
// Objects are made only where someone can see them: a telemetry value equal
// bit for bit to the column's previous sample reuses that object (nothing but
// `is` can tell), and the snapshot dicts are built for the ticks that emit,
// for the last tick of the call and whenever Python code is about to run, so
// the instance always looks as the plain ticks would have left it. Between
// two such points the ticks run back to back: step, sample, count.
//
// Where the time of a tick goes: the model step, and the memory of the
// sample. About 40 columns change every tick, so a tick keeps about 40 new
// floats and 65 list slots (some 1.5 kB): their allocation, and the kernel
// handing the process fresh pages for them, cost more than the loop itself.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "_twin_runtime/step_interface.h"
#include "fast.h"
#include "velmor_actuator_virtual/stepping.h"

#if PY_VERSION_HEX < 0x030C0000  // the member flags' names before Python 3.12
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

namespace vlx_virtual {

const char* const kTickMembers[] = {
    "_get_item_value", "_build_feedback_snapshot", "_should_emit_feedback", "_emit_callback",
    "_read_path",      "_bool_to_float",           "_safe_divisor",         "has_errors",
    "get_debug_flags", "_require_actuator"};
const size_t kTickMemberCount = sizeof(kTickMembers) / sizeof(kTickMembers[0]);

namespace {

// Ticks between two switch points (pyglue::SwitchPoint), where other threads
// run and pending signals are handled: at most kSwitchTicks, and as many as
// take about kSwitchBudget, so a thread waiting for the GIL gets it about as
// soon as it would from a loop written in Python, and Ctrl-C ends a long call
// within a millisecond, with a slow model too.
constexpr long long kSwitchTicks = 256;
constexpr std::chrono::microseconds kSwitchBudget{1000};

// Room ahead (telemetry.h) comes at a call's start and after each switch
// point, so at most kSwitchTicks apart. A column is given room while its
// reserve is left; by then every column must be able to have its turn, or
// columns would fill and be copied together.
constexpr bool room_comes_in_time(Py_ssize_t length) {
  const size_t column_bytes = static_cast<size_t>(length) * sizeof(PyObject*);
  const size_t per_turn = column_bytes >= kRoomBudget ? 1 : (kRoomBudget + column_bytes - 1) / column_bytes;
  const size_t turns = (kColumnCount + per_turn - 1) / per_turn;
  const Py_ssize_t reserve = std::max(length / kRoomReserveDivisor, kRoomLeast);
  return static_cast<long long>(turns) * kSwitchTicks < reserve;
}
constexpr bool room_always_comes_in_time() {
  for (Py_ssize_t length = kRoomFrom; length <= (Py_ssize_t{1} << 34); length += length / 64)
    if (!room_comes_in_time(length)) return false;
  return true;
}
static_assert(room_always_comes_in_time(), "every column gets room before it fills");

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
  bool unsupported = false;    // some column of this view cannot be read natively
  std::vector<size_t> absent;  // its optional columns the class lacks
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
  long long switch_interval = kSwitchTicks;  // see Run::next_switch_interval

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

// How a sampled field is read: ctypes' simple type of the field, decided once
// per view class. A read is kept as 64 bits: a float's bits (a C float
// widened to double, as ctypes gives it), a bool as 0 or 1, an integer in two's
// complement. Two reads are the same value when their bits are equal.
enum class Reader : unsigned char {
  kAbsent,  // an optional input the model lacks: sampled as the module's nan
  kDouble,
  kFloat,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
};

Reader reader_of(char code) {
  switch (code) {
    case 'd':
      return Reader::kDouble;
    case 'f':
      return Reader::kFloat;
    case '?':
      return Reader::kBool;
    case 'b':
      return Reader::kInt8;
    case 'h':
      return Reader::kInt16;
    case 'i':
      return Reader::kInt32;
    case 'l':
      return sizeof(long) == 8 ? Reader::kInt64 : Reader::kInt32;
    case 'q':
      return Reader::kInt64;
    case 'B':
      return Reader::kUInt8;
    case 'H':
      return Reader::kUInt16;
    case 'I':
      return Reader::kUInt32;
    case 'L':
      return sizeof(unsigned long) == 8 ? Reader::kUInt64 : Reader::kUInt32;
    default:
      return Reader::kUInt64;
  }
}

bool is_real(Reader reader) { return reader == Reader::kDouble || reader == Reader::kFloat; }
bool is_signed(Reader reader) { return reader >= Reader::kInt8 && reader <= Reader::kInt64; }
bool is_unsigned(Reader reader) { return reader >= Reader::kUInt8; }

template <typename T>
T load_as(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double double_of(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

template <typename T>
uint64_t signed_bits(const char* p) {
  return static_cast<uint64_t>(static_cast<int64_t>(load_as<T>(p)));
}

inline uint64_t read_bits(const char* p, Reader reader) {
  switch (reader) {
    case Reader::kDouble:
      return load_as<uint64_t>(p);
    case Reader::kFloat:
      return bits_of(static_cast<double>(load_as<float>(p)));
    case Reader::kBool:
      return *reinterpret_cast<const unsigned char*>(p) != 0;
    case Reader::kInt8:
      return signed_bits<int8_t>(p);
    case Reader::kInt16:
      return signed_bits<int16_t>(p);
    case Reader::kInt32:
      return signed_bits<int32_t>(p);
    case Reader::kInt64:
      return signed_bits<int64_t>(p);
    case Reader::kUInt8:
      return load_as<uint8_t>(p);
    case Reader::kUInt16:
      return load_as<uint16_t>(p);
    case Reader::kUInt32:
      return load_as<uint32_t>(p);
    case Reader::kUInt64:
      return load_as<uint64_t>(p);
    case Reader::kAbsent:
      break;
  }
  return 0;
}

// float() of a read.
double as_double(uint64_t bits, Reader reader) {
  if (is_real(reader)) return double_of(bits);
  if (reader == Reader::kBool) return bits ? 1.0 : 0.0;
  if (is_signed(reader)) return static_cast<double>(static_cast<int64_t>(bits));
  return static_cast<double>(bits);
}

// A new float for a sample. Samples are kept, so the float free list is
// empty while a long call runs: this takes the allocation path
// PyFloat_FromDouble takes then (the object allocator, then the object's
// header), without first looking the free list up through the thread state.
inline PyObject* sample_float(double value) {
  auto* object = static_cast<PyFloatObject*>(PyObject_Malloc(sizeof(PyFloatObject)));
  if (!object) return PyErr_NoMemory();
  PyObject_Init(reinterpret_cast<PyObject*>(object), &PyFloat_Type);
  object->ob_fval = value;
  return reinterpret_cast<PyObject*>(object);
}

// The object the ctypes read gives (a new reference). A bool is one of the
// two bool objects, whose reuse needs no test.
PyObject* new_object(uint64_t bits, Reader reader) {
  if (is_real(reader)) return sample_float(double_of(bits));
  if (reader == Reader::kBool) return Py_NewRef(bits ? Py_True : Py_False);
  if (is_signed(reader)) return PyLong_FromLongLong(static_cast<long long>(static_cast<int64_t>(bits)));
  return PyLong_FromUnsignedLongLong(bits);
}

// The column's last item when it is an object of the kind a read gives, with
// its bits: a run of equal samples may go on reusing it. nullptr otherwise.
PyObject* reusable_tail(PyObject* list, Reader reader, uint64_t* bits) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  if (size == 0) return nullptr;
  PyObject* last = PyList_GET_ITEM(list, size - 1);
  if (is_real(reader)) {
    if (!PyFloat_CheckExact(last)) return nullptr;
    *bits = bits_of(PyFloat_AS_DOUBLE(last));
    return last;
  }
  if (!(is_signed(reader) || is_unsigned(reader)) || !PyLong_CheckExact(last)) return nullptr;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(last, &overflow);
  if (overflow || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return nullptr;
  }
  if (is_unsigned(reader) && value < 0) return nullptr;
  *bits = static_cast<uint64_t>(value);
  return last;
}

// list.append(value) on a real list, taking over the reference to value; the
// common case (room left) inline, growth by the list's own rule.
inline void append_new(PyObject* list, PyObject* value) {
  auto* l = reinterpret_cast<PyListObject*>(list);
  const Py_ssize_t size = Py_SIZE(l);
  if (size < l->allocated) {
    l->ob_item[size] = value;
    Py_SET_SIZE(l, size + 1);
    return;
  }
  const int appended = PyList_Append(list, value);
  Py_DECREF(value);
  if (appended < 0) throw py::error_already_set();
}

inline void append(PyObject* list, PyObject* value) { append_new(list, Py_NewRef(value)); }

// One telemetry column as the ticks since the last sync sample it.
struct Sampler {
  PyObject* list = nullptr;     // the log's column (the log keeps it)
  const char* field = nullptr;  // the sampled field's memory
  Reader reader = Reader::kAbsent;
  // The list's last item while a run of equal samples may reuse it (the list
  // keeps it: no Python code runs between two syncs); nullptr when not. An
  // absent field reads as 0 bits and reuses the module's nan.
  PyObject* last = nullptr;
};

enum class Sync { kReady, kNeedsPython, kUnsupported };

py::object held(PyObject* borrowed) { return py::reinterpret_borrow<py::object>(borrowed); }

// One call's native run: the state read from the instance at the last sync,
// and what the ticks since then changed.
//
// Python code may run wherever the run calls Python (the feedback callback,
// the switch point, a check that asks Python) and wherever a reference it
// drops may be the last one (a finaliser). So the run holds what it uses
// across such a point, lets go of what it holds before it reads the instance
// again (a finaliser then runs before the reads, not after them), and reads
// everything again after the point. From a sync to the next such point no
// Python code runs, and the objects read there (the log's columns, the
// views, the items) are used borrowed.
class Run {
 public:
  Run(const StepContext& ctx, py::handle self)
      : ctx_(ctx), cache_(*ctx.cache), self_(self.ptr()), until_switch_(cache_.switch_interval) {}

  // The next ticks may run natively: every fact checked, and the state read
  // with no Python code run in between.
  bool sync() {
    release();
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
  //
  // Between two syncs nothing but the ticks changes the state, so the ticks
  // run in stretches up to the next one after which something else happens:
  // the next emitting tick, the last tick, or the next switch point.
  long long run(long long remaining) {
    long long done = 0;
    try {
      while (done < remaining) {
        long long stretch = std::min(remaining - done, until_switch_);
        if (emitting_) stretch = std::min(stretch, ticks_to_emit());
        if (room_due_) give_room();
        for (long long i = 0; i < stretch; ++i) tick();
        done += stretch;
        until_switch_ -= stretch;
        if (emitting_ && count_ % divider_ == 0) {
          emit();  // writes the state first; the callback may change anything
        } else {
          flush();
        }
        if (done == remaining) break;
        if (until_switch_ == 0) {
          // Other threads get their turn and pending signals are handled, as
          // between the bytecodes of a loop written in Python; whoever runs
          // sees, and Ctrl-C keeps, the ticks done.
          release();
          ctx_.switch_point();
          until_switch_ = next_switch_interval();
          room_due_ = true;
        }
        if (!sync()) break;
      }
    } catch (...) {
      salvage();
      throw;
    }
    return done;
  }

 private:
  // ---- checks -----------------------------------------------------------------

  // Whether the instance can let go of `value` without Python code running:
  // a value without a finaliser, or a plain dict of VLX_Items members (which
  // their class keeps) and such values, as a snapshot is. A tick replaces the
  // snapshot fields; the native ticks do that only at the end of a stretch,
  // so they run only while that makes no difference.
  static bool plain_value(PyObject* value) {
    return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || value == Py_None || PyBool_Check(value) ||
           PyUnicode_CheckExact(value);
  }

  bool drops_quietly(PyObject* value) const {
    if (!PyDict_CheckExact(value)) return plain_value(value);
    auto* members = reinterpret_cast<PyTypeObject*>(cache_.actuator.items_enum);
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *entry = nullptr;
    while (PyDict_Next(value, &position, &key, &entry))
      if ((Py_TYPE(key) != members && !plain_value(key)) || !plain_value(entry)) return false;
    return true;
  }

  // With `allow_python`, the checks that may run Python code fill the caches
  // and nothing is taken: the caller reads again without. Everything this
  // uses across such a check is held.
  Sync read_state(bool allow_python) {
    const StepNames& names = ctx_.names;
    if (!interface(allow_python)) return cache_.api_looked_up ? Sync::kUnsupported : Sync::kNeedsPython;
    // The wrapper first: asking the runtime about it may run Python code when
    // its guards changed, so it is asked before anything else is read.
    PyObject* instance = instance_dict(self_);
    if (!instance) return Sync::kUnsupported;
    PyObject* selected = item(instance, names.actuator.ptr());
    if (!selected) return Sync::kUnsupported;
    py::object wrapper = held(selected);
    twin_step::Stepper stepper;
    const int ready = cache_.api->prepare(cache_.api, wrapper.ptr(), &stepper);
    if (ready < 0) throw py::error_already_set();
    if (ready == 0) return Sync::kUnsupported;

    PyTypeObject* type = Py_TYPE(self_);
    if (!cache_.actuator.guard.holds(type)) {
      if (!allow_python) return Sync::kNeedsPython;
      check_actuator_class(type);
    }
    if (!cache_.actuator.ok) return Sync::kUnsupported;
    instance = instance_dict(self_);
    if (!instance) return Sync::kUnsupported;
    py::object dict = held(instance);
    if (item(instance, names.actuator.ptr()) != wrapper.ptr()) return Sync::kNeedsPython;
    for (const py::object& name : cache_.member_names)
      if (item(instance, name.ptr())) return Sync::kUnsupported;
    if (item(instance, names.vlx_items.ptr())) return Sync::kUnsupported;

    // The instance state a tick reads. Every tick holds what a call's first
    // tick holds: the actuator connected and its model initialised.
    PyObject* setpoint = item(instance, names.setpoint.ptr());
    PyObject* load = item(instance, names.load_value.ptr());
    PyObject* log = item(instance, names.telemetry_log.ptr());
    PyObject* items = item(instance, names.items.ptr());
    PyObject* divider = item(instance, names.divider.ptr());
    PyObject* callback = item(instance, names.callback.ptr());
    PyObject* address = item(instance, names.address.ptr());
    PyObject* count = item(instance, names.count.ptr());
    if (!setpoint || !load || !log || !items || !divider || !callback || !address || !count) return Sync::kUnsupported;
    if (!number(setpoint, &setpoint_) || !number(load, &load_)) return Sync::kUnsupported;
    if (!whole(count, &count_) || count_ > (LLONG_MAX >> 1) || !whole(divider, &divider_)) return Sync::kUnsupported;
    if (!PyList_CheckExact(items)) return Sync::kUnsupported;
    if (item(instance, names.connected.ptr()) != Py_True) return Sync::kUnsupported;
    for (const py::object* name : {&names.latest, &names.feedback}) {
      PyObject* shown = item(instance, name->ptr());
      if (shown && !drops_quietly(shown)) return Sync::kUnsupported;
    }
    py::object item_list = held(items), log_object = held(log);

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

    // the wrapper's model and views
    PyTypeObject* wrapper_type = Py_TYPE(wrapper.ptr());
    PyObject* wrapper_instance = instance_dict(wrapper.ptr());
    if (!wrapper_instance || wrapper_type->tp_getattro != PyObject_GenericGetAttr) return Sync::kUnsupported;
    py::object wrapper_dict = held(wrapper_instance);
    if (item(wrapper_instance, names.initialized.ptr()) != Py_True ||
        has_data_descriptor(wrapper_type, names.initialized.ptr()))
      return Sync::kUnsupported;
    for (size_t v = 0; v < kViewCount; ++v) {
      PyObject* found_view = item(wrapper_instance, cache_.view_names[v].ptr());
      if (!found_view || has_data_descriptor(wrapper_type, cache_.view_names[v].ptr())) return Sync::kUnsupported;
      py::object view = held(found_view);
      auto memory = cache_.view_memory.find(found_view);
      if (memory == cache_.view_memory.end()) {
        if (!allow_python) return Sync::kNeedsPython;
        py::object address_of = py::module_::import("ctypes").attr("addressof");
        char* base = nullptr;
        try {
          base = reinterpret_cast<char*>(address_of(view).cast<std::uintptr_t>());
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_TypeError)) throw;
          return Sync::kUnsupported;
        }
        if (cache_.view_memory.size() >= 64) cache_.view_memory.clear();
        memory = cache_.view_memory.emplace(view.ptr(), std::make_pair(view, base)).first;
      }
      views_[v] = view.ptr();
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
    // Checked: read again with no Python code in between.
    if (allow_python) return Sync::kNeedsPython;

    // Everything holds: take the references the ticks use. The run holds
    // nothing yet (see release()), so nothing is dropped here.
    nan_ = pyglue::global(ctx_.globals, ctx_.names.nan);
    dict_ = std::move(dict);
    wrapper_ = std::move(wrapper);  // keeps the views and the model alive
    log_ = std::move(log_object);
    items_ = std::move(item_list);
    callback_ = held(callback);
    address_ = held(address);
    stepper_ = stepper;
    time_step_ = PyFloat_AS_DOUBLE(slots_[kTimeStepSlot]);
    time_start_ = PyFloat_AS_DOUBLE(slots_[kTimeStartSlot]);
    emitting_ = !callback_.is_none() && PyList_GET_SIZE(items) > 0 && divider_ > 0;
    uint64_t* previous = bits_[phase_].data();
    for (size_t c = 0; c < kSignalCount; ++c) {
      const size_t v = layout_.column_view[c];
      const ViewFacts& facts = *view_facts_[v];
      Sampler& column = columns_[c];
      column.list = slots_[c];
      column.field = view_base_[v] + facts.field[c].offset;
      column.reader = facts.state[c] == FieldState::kAbsent ? Reader::kAbsent : reader_of(facts.field[c].code);
      if (column.reader == Reader::kAbsent) {
        column.last = nan_.ptr();  // every sample: reads as 0 bits, equal to the last
        previous[c] = 0;
      } else {
        column.last = reusable_tail(column.list, column.reader, &previous[c]);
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
    auto* api =
        static_cast<const twin_step::StepInterface*>(PyCapsule_GetPointer(capsule.ptr(), twin_step::kCapsuleName));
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
    const StepNames& names = ctx_.names;
    for (const py::object* name :
         {&names.actuator, &names.setpoint, &names.load_value, &names.telemetry_log, &names.count, &names.latest,
          &names.feedback, &names.callback, &names.address, &names.items, &names.divider, &names.connected})
      if (has_data_descriptor(type, name->ptr())) ok = false;
    PyObject* items_enum = _PyType_Lookup(type, names.vlx_items.ptr());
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
      PyObject* name = s < kSignalCount     ? cache_.column_names[s].ptr()
                       : s == kTimeSlot     ? ctx_.names.time.ptr()
                       : s == kTimeStepSlot ? cache_.time_step_name.ptr()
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
        if (layout_.column_view[c] != v) continue;
        char* base = nullptr;
        const int plain =
            cache_.api->view_field(cache_.api, view, cache_.column_attrs[c].ptr(), &facts.field[c], &base);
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
      for (size_t c = 0; c < kSignalCount; ++c) {
        if (layout_.column_view[c] != v) continue;
        if (facts.state[c] == FieldState::kUnsupported) facts.unsupported = true;
        if (facts.state[c] == FieldState::kAbsent) facts.absent.push_back(c);
      }
      facts.guard.take(type);
      found = cache_.views.insert_or_assign(type, facts).first;
    }
    const ViewFacts& facts = found->second;
    view_facts_[v] = &facts;  // values of the map stay where they are
    if (facts.unsupported) return Sync::kUnsupported;
    PyObject* own = facts.absent.empty() ? nullptr : instance_dict(view);
    if (own) {
      for (size_t c : facts.absent)
        if (item(own, cache_.column_attrs[c].ptr())) return Sync::kUnsupported;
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
    pending_ = true;
    phase_ ^= 1;  // this tick's reads are the ones the snapshot shows
  }

  // ticks until the next emitting one: count % divider == 0, as Python's
  // remainder (a negative counter included)
  long long ticks_to_emit() const {
    long long rest = count_ % divider_;
    if (rest < 0) rest += divider_;
    return divider_ - rest;
  }

  // The telemetry sample: the stamp, then the columns in the log's order. A
  // read equal bit for bit to the column's previous one appends the same
  // object.
  void sample() {
    const double time = stamp(time_step_, PyList_GET_SIZE(slots_[layout_.counted]), time_start_);
    PyObject* stamped = sample_float(time);
    if (!stamped) throw py::error_already_set();
    append_new(slots_[kTimeSlot], stamped);
    const uint64_t* previous = bits_[phase_].data();
    uint64_t* now = bits_[phase_ ^ 1].data();
    for (size_t c = 0; c < kSignalCount; ++c) {
      Sampler& column = columns_[c];
      const uint64_t bits =
          column.reader == Reader::kDouble ? load_as<uint64_t>(column.field) : read_bits(column.field, column.reader);
      now[c] = bits;
      if (bits == previous[c] && column.last) {
        append(column.list, column.last);
        continue;
      }
      PyObject* object = new_object(bits, column.reader);
      if (!object) throw py::error_already_set();
      column.last = nullptr;  // not in the list should the append fail
      append_new(column.list, object);
      column.last = object;
    }
  }

  // This turn's room ahead, offered in the order a tick fills the columns.
  void give_room() {
    RoomAhead room;
    room.offer(slots_[kTimeSlot]);
    for (const Sampler& column : columns_) room.offer(column.list);
    room_due_ = false;
  }

  // float() of column c as the last completed tick read it.
  double column_value(size_t c) const { return as_double(bits_[phase_][c], columns_[c].reader); }

  // The item's value after the last completed tick (a new reference).
  PyObject* item_object(size_t i) const {
    const int row = plans_[i].plan.row;
    if (row < 0) return Py_NewRef(nan_.ptr());
    switch (kItemRows[row].kind) {
      case ItemKind::kRead:
        return PyFloat_FromDouble(column_value(layout_.item_column[row]));
      case ItemKind::kFlag:
        return PyFloat_FromDouble(column_value(layout_.item_column[row]) == 0.0 ? 0.0 : 1.0);  // NaN counts as set
      case ItemKind::kZero:
        return PyLong_FromLong(0);
      case ItemKind::kBoardTemp:
        return PyFloat_FromDouble(kBoardTemperature);
      case ItemKind::kBusVoltage: {
        const double power = column_value(layout_.bus_power);
        const double current = column_value(layout_.bus_current);
        return current == 0.0 ? Py_NewRef(nan_.ptr()) : PyFloat_FromDouble(power / current);
      }
      case ItemKind::kErrorSummary: {
        bool any = false;
        for (size_t c : layout_.debug) any = any || column_value(c) != 0.0;
        return PyFloat_FromDouble(any ? 1.0 : 0.0);
      }
    }
    return Py_NewRef(nan_.ptr());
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
    if (PyDict_SetItem(dict_.ptr(), name.ptr(), value) < 0) throw py::error_already_set();
  }

  void write_count() {
    if (!count_dirty_) return;
    py::object count = pyglue::steal_or_throw(PyLong_FromLongLong(count_));
    set_state(ctx_.names.count, count.ptr());
    count_dirty_ = false;
  }

  // The counter and both snapshot fields as the last tick left them.
  void flush() {
    if (!dict_) return;  // nothing ran since the state was let go
    write_count();
    if (!pending_) return;
    py::object snapshot = build_snapshot();
    set_state(ctx_.names.latest, snapshot.ptr());
    set_state(ctx_.names.feedback, dict_copy(snapshot).ptr());
    pending_ = false;
  }

  // The callback with a copy of the snapshot. Across the call the run holds
  // what a plain tick holds there (the wrapper, the callback, the address and
  // the payload) and drops them afterwards in the same order; the rest, which
  // the instance still holds, it lets go of before.
  void emit() {
    flush();
    py::object wrapper = std::move(wrapper_), callback = std::move(callback_), address = std::move(address_);
    py::object payload = dict_copy(item(dict_.ptr(), ctx_.names.latest.ptr()));
    release();
    static_cast<void>(pyglue::call(callback, address, payload));
  }

  // Lets go of the instance's state. Until Python code runs, the instance
  // holds all of it too, so nothing is freed here. The borrowed pointers
  // (columns, views, items) are used again only after the next sync, which
  // reads them anew.
  void release() {
    for (py::object* held_object : {&address_, &callback_, &items_, &log_, &nan_, &wrapper_, &dict_})
      *held_object = py::object();
  }

  // Ticks until the next switch point: as many as run in about kSwitchBudget,
  // judged by the stretch before.
  long long next_switch_interval() {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - last_switch_;
    last_switch_ = now;
    long long& interval = cache_.switch_interval;
    if (elapsed > kSwitchBudget)
      interval = std::max(1LL, interval / 2);
    else if (elapsed < kSwitchBudget / 4)
      interval = std::min(kSwitchTicks, interval * 2);
    return interval;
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
  const Layout& layout_ = layout();
  PyObject* self_;
  py::object dict_;  // the instance's __dict__

  // read at sync
  double setpoint_ = 0.0, load_ = 0.0, time_step_ = 0.0, time_start_ = 0.0;
  long long count_ = 0, divider_ = 0;
  py::object wrapper_, log_, items_, callback_, address_, nan_;
  twin_step::Stepper stepper_;
  std::array<PyObject*, kViewCount> views_{};  // kept alive by the cache's view_memory
  std::array<char*, kViewCount> view_base_{};
  std::array<PyObject*, kLogSlots> slots_{};               // borrowed from log_
  std::array<const ViewFacts*, kViewCount> view_facts_{};  // values of the cache's map
  std::array<Sampler, kSignalCount> columns_{};
  bool emitting_ = false;  // a callback, items and a positive divider
  struct PlannedItem {
    PyObject* member;  // borrowed from items_
    ItemPlan plan;
  };
  std::vector<PlannedItem> plans_;

  // The reads of the last completed tick (bits_[phase_]) and of the tick
  // being sampled: the snapshot shows the former, also when sampling fails.
  std::array<std::array<uint64_t, kSignalCount>, 2> bits_{};
  int phase_ = 0;

  // since the last write to the instance
  bool count_dirty_ = false, pending_ = false;

  bool room_due_ = true;    // a turn of room ahead: the call's start, each switch point
  long long until_switch_;  // ticks to the next switch point
  std::chrono::steady_clock::time_point last_switch_ = std::chrono::steady_clock::now();
};

}  // namespace

long long run_native_ticks(const StepContext& ctx, py::handle self, long long remaining) {
  Run run(ctx, self);
  if (!run.sync()) return 0;
  return run.run(remaining);
}

}  // namespace vlx_virtual
