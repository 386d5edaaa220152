// Virtual actuator: feedback item mapping, stepping and feedback emission.
//
// A tick is, in this order: one model step with the stored setpoint and
// load, one telemetry sample, the tick counter, the feedback snapshot of the
// configured items, its copy into `_feedback` and, every divider-th tick
// since construction, the feedback callback with another copy. Every method
// reaches the others through the instance, so subclasses and patches see
// each call. When a tick provably does exactly that without them, the native
// loop (tick_loop.cpp) runs it instead.
#include "velmor_actuator_virtual/stepping.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "vlx/commands.hpp"

namespace vlx_virtual {

namespace {

using pyglue::call;
using pyglue::call_method_fast;
using pyglue::get;
using pyglue::getattr_fast;
using pyglue::global;
using pyglue::set;
using pyglue::steal_or_throw;

// The type text shown for the callback argument; `_emit_callback` calls such a callback with the
// address and a payload dict.
constexpr const char* kFeedbackCallback = "Callable[[int | None, dict[Any, Any]], None]";
constexpr const char* kFeedbackDict = "dict[VLX_Items, float]";

// A real host bool is what `_bool_to_float` receives, so an override of it sees True or False,
// never a C++ value.
py::object truth(bool value) { return py::bool_(value); }

// ---- feedback item mapping ----------------------------------------------------

py::object bool_to_float(const StepContext& ctx, py::handle self, bool value) {
  // Conversion goes through the instance's `_bool_to_float`, so a subclass override changes every
  // flag item and the error summary.
  return call_method_fast(self, ctx.names.bool_to_float, truth(value));
}

// Every twin read of the item mapping goes through the instance's `_read_path`, using the dotted
// path string built once in the StepContext constructor.
py::object read_path(const StepContext& ctx, py::handle self, const py::object& path) {
  return call_method_fast(self, ctx.names.read_path, path);
}

// True as soon as any value of the instance's get_debug_flags dict is truthy; an empty dict gives
// false. Because the flags come through the instance, an override of get_debug_flags changes the
// DEBUG_SIGNAL_BOOL item.
bool has_errors(const StepContext& ctx, py::handle self) {
  py::object flags = call_method_fast(self, ctx.names.get_debug_flags);
  for (py::handle value : call_method_fast(flags, ctx.names.values)) {
    if (pyglue::as_flag(value)) return true;
  }
  return false;
}

// The bus voltage is the bus power over the bus current. Without current
// there is no voltage to report: NaN, not the power itself.
py::object bus_voltage(const StepContext& ctx, py::handle self) {
  // Power is read before current, so a model lacking the power field raises before the current is
  // looked at.
  py::object power = read_path(ctx, self, ctx.bus_power_path);
  py::object current = read_path(ctx, self, ctx.bus_current_path);
  py::object zero = py::int_(0);
  // The current is compared with the int 0 by host ==, so 0.0 and -0.0 both give the module's nan.
  // Example: power 48.0 and current 2.0 give 24.0; power 48.0 and current 0.0 give nan.
  if (pyglue::as_flag(steal_or_throw(PyObject_RichCompare(current.ptr(), zero.ptr(), Py_EQ))))
    return global(ctx.globals, ctx.names.nan);
  // The zero case has already returned, so this divisor is the current itself unless
  // `_safe_divisor` is overridden.
  py::object divisor = call_method_fast(self, ctx.names.safe_divisor, current);
  return steal_or_throw(PyNumber_TrueDivide(power.ptr(), divisor.ptr()));
}

py::object item_value(const StepContext& ctx, py::handle self, py::handle item) {
  // The result is discarded; this call is made only so that an instance without a selected model
  // raises before any item is compared.
  static_cast<void>(call_method_fast(self, ctx.names.require_actuator));
  // VLX_Items is fetched from the instance on each call and compared with the item by ==, in table
  // order; the first equal row answers, so a later row with an equal member is never reached.
  py::object members = getattr_fast(self, ctx.names.vlx_items);
  for (size_t row = 0; row < kItemRowCount; ++row) {
    py::object member = getattr_fast(members, ctx.item_members[row]);
    if (!pyglue::as_flag(steal_or_throw(PyObject_RichCompare(item.ptr(), member.ptr(), Py_EQ)))) continue;
    switch (kItemRows[row].kind) {
      case ItemKind::kRead:
        return read_path(ctx, self, ctx.item_paths[row]);
      case ItemKind::kFlag:
        // Only the field's truth counts: NaN is truthy, so a NaN field gives 1.0, while 0.0 gives
        // 0.0.
        return bool_to_float(ctx, self, pyglue::as_flag(read_path(ctx, self, ctx.item_paths[row])));
      case ItemKind::kZero:
        // An int rather than a float, so snapshots hold 0 for these items.
        return py::int_(0);
      case ItemKind::kBoardTemp:
        return py::float_(kBoardTemperature);
      case ItemKind::kBusVoltage:
        return bus_voltage(ctx, self);
      case ItemKind::kErrorSummary:
        return bool_to_float(ctx, self, pyglue::as_flag(call_method_fast(self, ctx.names.has_errors)));
    }
  }
  // For a member missing from the table, a name starting with DEBUG_SIGNAL answers the module's
  // nan without reading the twin; any other item raises KeyError with the item in its message.
  py::object name = getattr_fast(item, ctx.names.name);
  py::object prefix = py::str(kDebugSignalPrefix);
  if (pyglue::as_flag(call_method_fast(name, pyglue::interned("startswith"), prefix)))
    return global(ctx.globals, ctx.names.nan);
  PyErr_SetObject(PyExc_KeyError, pyglue::format("Unsupported feedback item: {}", item).ptr());
  throw py::error_already_set();
}

// ---- snapshots and emission ---------------------------------------------------

py::object build_snapshot(const StepContext& ctx, py::handle self) {
  // With no items configured (None or an empty list) the snapshot is an empty dict and
  // `_get_item_value` is never called.
  py::object items = get(self, ctx.names.items);
  py::dict snapshot;
  if (!pyglue::as_flag(items)) return std::move(snapshot);
  for (py::handle item : items) {
    // A failing item raises out of the whole snapshot, so nothing partial is stored; an item
    // listed twice is read twice and keeps one key.
    py::object value = call_method_fast(self, ctx.names.get_item_value, item);
    if (PyDict_SetItem(snapshot.ptr(), item.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return std::move(snapshot);
}

// Emission needs a callback, a non-empty item list and a positive divider, and happens when the
// tick count is a multiple of the divider. Example: divider 10 emits at counts 10, 20, 30; divider
// 0 never emits.
bool should_emit(const StepContext& ctx, py::handle self) {
  if (get(self, ctx.names.callback).is_none()) return false;
  if (!pyglue::as_flag(get(self, ctx.names.items))) return false;
  py::object divider = get(self, ctx.names.divider);
  py::object zero = py::int_(0);
  if (!pyglue::as_flag(steal_or_throw(PyObject_RichCompare(divider.ptr(), zero.ptr(), Py_GT)))) return false;
  py::object count = get(self, ctx.names.count);
  py::object rest = steal_or_throw(PyNumber_Remainder(count.ptr(), divider.ptr()));
  return pyglue::as_flag(steal_or_throw(PyObject_RichCompare(rest.ptr(), zero.ptr(), Py_EQ)));
}

// One tick through the instance, as the class documents it.
void plain_tick(const StepContext& ctx, py::handle self) {
  const StepNames& names = ctx.names;
  py::object actuator = get(self, names.actuator);
  // The model steps before the telemetry log appends the actuator, so each sample records the
  // state after that step.
  static_cast<void>(call_method_fast(actuator, names.step, get(self, names.setpoint), get(self, names.load_value)));
  static_cast<void>(call_method_fast(get(self, names.telemetry_log), names.append, actuator));
  // The count rises before the snapshot and the emit test, so the first tick tests count 1 and
  // divider 1 emits on every tick.
  py::object count = get(self, names.count);
  set(self, names.count, steal_or_throw(PyNumber_Add(count.ptr(), py::int_(1).ptr())));
  set(self, names.latest, call_method_fast(self, names.build_snapshot));
  set(self, names.feedback, dict_copy(get(self, names.latest)));
  if (pyglue::as_flag(call_method_fast(self, names.should_emit))) {
    py::object callback = get(self, names.callback);
    py::object address = get(self, names.address);
    static_cast<void>(
        call_method_fast(self, names.emit_callback, callback, address, dict_copy(get(self, names.latest))));
  }
}

// Every tick of a call holds what its first tick held: the actuator connected
// and its model initialised. Python code run inside the call (the callback, a
// signal handler, another thread) may have disconnected it, which ends the
// call with the ticks done so far kept, or selected another model, which is
// initialised before its first tick; both as the call's entry does.
void hold_precondition(const StepContext& ctx, py::handle self) {
  // When the actuator is still connected and its model initialised, nothing is done; otherwise
  // `_ensure_initialized` is called through the instance.
  if (pyglue::as_flag(get(self, ctx.names.connected)) && wrapper_initialized(get(self, ctx.names.actuator))) return;
  static_cast<void>(call_method_fast(self, ctx.names.ensure_initialized));
}

// ---- methods --------------------------------------------------------------------

py::object step(const StepContext& ctx, py::handle self, std::optional<double> load, py::int_ steps) {
  // The steps count becomes a C long long; a value below 1 raises ValueError before the model is
  // initialised or the load is stored.
  const long long count = pyglue::int_value(steps);
  if (count < 1) pyglue::raise(PyExc_ValueError, "steps must be >= 1");
  // Initialisation happens once at entry, and a given load is stored before any tick, so it
  // applies to every tick of this call; None keeps the stored load.
  static_cast<void>(call_method_fast(self, ctx.names.ensure_initialized));
  if (load) set(self, ctx.names.load_value, py::float_(*load));
  long long remaining = count;
  while (remaining > 0) {
    // The native loop reports how many ticks it ran; zero with ticks left means the next tick must
    // go through the instance.
    const long long done = run_native_ticks(ctx, self, remaining);
    remaining -= done;
    if (remaining == 0 || done > 0) continue;
    // The first tick skips this check because the entry just made the same guarantee; each later
    // plain tick rechecks it.
    if (remaining < count) hold_precondition(ctx, self);
    plain_tick(ctx, self);
    --remaining;
    // Other threads run and Ctrl-C ends a long call between ticks; the
    // finished ticks stay.
    ctx.switch_point();
  }
  // A copy of the last tick's snapshot: with steps=3 it is the third tick's feedback, and changing
  // it does not touch the instance.
  return dict_copy(get(self, ctx.names.latest));
}

// The instance's `step` is called as step(steps=step_number) through vectorcall with one keyword
// name; args[0] is the spare slot PY_VECTORCALL_ARGUMENTS_OFFSET allows. The load stays as stored
// and the returned snapshot is dropped.
void start_steps(const StepContext& ctx, py::handle self, py::int_ step_number) {
  py::object method = getattr_fast(self, ctx.names.step);
  PyObject* args[] = {nullptr, step_number.ptr()};
  py::object kwnames = py::make_tuple(py::str("steps"));
  static_cast<void>(
      steal_or_throw(PyObject_Vectorcall(method.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr())));
}

// The stored divider is the simulation rate over the requested rate, rounded and at least 1;
// DISABLED or 0 store 0, which `_should_emit_feedback` reads as never.
void set_feedback_rate(const StepContext& ctx, py::handle self, py::object rate) {
  py::object rates = getattr_fast(self, ctx.names.rates);
  const int is_member = PyObject_IsInstance(rate.ptr(), rates.ptr());
  if (is_member < 0) throw py::error_already_set();
  py::object target;
  if (is_member) {
    if (rate.is(getattr_fast(rates, pyglue::interned("DISABLED")))) {
      set(self, ctx.names.divider, py::int_(0));
      return;
    }
    // A member's frequency is RATE_1HZ's value over its own value, so a member whose value is a
    // tenth of RATE_1HZ's asks for 10.0 Hz.
    py::object one_hz = getattr_fast(getattr_fast(rates, pyglue::interned("RATE_1HZ")), ctx.names.value);
    py::object numerator = steal_or_throw(PyNumber_Float(one_hz.ptr()));
    target = steal_or_throw(PyNumber_TrueDivide(numerator.ptr(), getattr_fast(rate, ctx.names.value).ptr()));
  } else if (PyLong_Check(rate.ptr())) {
    // Zero disables before the sign test, and a negative int raises ValueError; bool passes
    // PyLong_Check, so True asks for 1.0 Hz.
    const int sign = PyObject_RichCompareBool(rate.ptr(), py::int_(0).ptr(), Py_EQ);
    if (sign < 0) throw py::error_already_set();
    if (sign) {
      set(self, ctx.names.divider, py::int_(0));
      return;
    }
    if (pyglue::int_value(rate) < 0)
      pyglue::raise_text(PyExc_ValueError, pyglue::format("Rate must be non-negative, got {}", rate));
    target = steal_or_throw(PyNumber_Float(rate.ptr()));
  } else {
    pyglue::raise(PyExc_TypeError, "rate must be a Rates enum or int, got " + pyglue::type_name(rate));
  }
  // A requested rate above the simulation rate raises ValueError; get_sim_rate_hz raises by itself
  // for a bad time step.
  py::object simulation_rate = call_method_fast(self, ctx.names.get_sim_rate_hz);
  if (pyglue::as_flag(steal_or_throw(PyObject_RichCompare(target.ptr(), simulation_rate.ptr(), Py_GT))))
    pyglue::raise_text(PyExc_ValueError,
                       pyglue::format("Rate cannot exceed DTwin simulation rate of {:g} Hz", simulation_rate));
  // Example: simulation 1000 Hz and target 300 Hz give 3.33, which round turns into 3, so the
  // callback fires every third tick.
  py::object ratio = steal_or_throw(PyNumber_TrueDivide(simulation_rate.ptr(), target.ptr()));
  py::object divider = call(global(ctx.globals, ctx.names.round), ratio);
  py::object every_tick = py::int_(1);
  if (!pyglue::as_flag(steal_or_throw(PyObject_RichCompare(divider.ptr(), every_tick.ptr(), Py_GT))))
    divider = every_tick;
  set(self, ctx.names.divider, divider);
}

// The timeout is accepted and not used, since the twin answers at once; the list is cut to the
// count limited_count returns for kFeedbackItemLimit.
py::object get_items_blocking(const StepContext& ctx, py::handle self, py::list items, double) {
  static_cast<void>(call_method_fast(self, ctx.names.require_actuator));
  const size_t count =
      pyglue::limited_count(ctx.globals, vlx::kFeedbackItemLimit, py::len(items), vlx::kFeedbackItemsLimitedWarning);
  py::object kept = steal_or_throw(PyList_GetSlice(items.ptr(), 0, static_cast<Py_ssize_t>(count)));
  py::dict values;
  for (py::handle item : kept) {
    py::object value = call_method_fast(self, ctx.names.get_item_value, item);
    if (PyDict_SetItem(values.ptr(), item.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return std::move(values);
}

// A model that reports a time step that is not a positive number (NaN and
// infinities included) has no simulation rate.
py::object get_sim_rate_hz(const StepContext& ctx, py::handle self) {
  // PyFloat_AsDouble signals failure by -1.0 with an error set, so -1.0 alone is a valid value
  // that reaches the check below.
  py::object step = call_method_fast(self, ctx.names.get_sim_time_step_s);
  const double seconds = PyFloat_AsDouble(step.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // The negated test catches zero, negatives and NaN; infinity needs its own test. Example: 0.001
  // s gives 1000.0 Hz.
  if (!(seconds > 0.0) || std::isinf(seconds))
    pyglue::raise_text(PyExc_RuntimeError, pyglue::format("Invalid DTwin simulation timestep: {!r}", step));
  return py::float_(1.0 / seconds);
}

py::object get_sim_time(const StepContext& ctx, py::handle self, py::int_ round_dec) {
  // The time of the newest telemetry sample, rounded by the module's round to round_dec decimals;
  // before any tick the time list is empty and 0.0 is returned.
  py::object times = getattr_fast(get(self, ctx.names.telemetry_log), ctx.names.time);
  if (!pyglue::as_flag(times)) return py::float_(0.0);
  py::object last = steal_or_throw(PySequence_GetItem(times.ptr(), -1));
  py::object seconds = steal_or_throw(PyNumber_Float(last.ptr()));
  return call(global(ctx.globals, ctx.names.round), seconds, round_dec);
}

}  // namespace

// Exact dicts are copied directly; a dict subclass or other mapping goes through dict(source), so
// the result is a plain dict either way.
py::object dict_copy(py::handle source) {
  if (PyDict_CheckExact(source.ptr())) return steal_or_throw(PyDict_Copy(source.ptr()));
  return steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), source.ptr()));
}

// Paths are built once as "view.field" for rows that name a field; rows without one (kZero,
// kBoardTemp, kBusVoltage, kErrorSummary) leave their path slot empty and never read it.
StepContext::StepContext(py::dict module_globals) : globals(std::move(module_globals)) {
  for (size_t row = 0; row < kItemRowCount; ++row) {
    item_members[row] = pyglue::interned(kItemRows[row].member);
    if (kItemRows[row].field) item_paths[row] = py::str(std::string(kItemRows[row].view) + "." + kItemRows[row].field);
  }
  bus_power_path = py::str(std::string("motor.") + kBusPowerField);
  bus_current_path = py::str(std::string("motor.") + kBusCurrentField);
}

void define_stepping(pyglue::ClassBuilder& c, const ModulePtr& module) {
  using namespace pyglue;
  // One context per class definition, held by every bound method through its capture.
  auto ctx = std::make_shared<StepContext>(module->globals);
  ctx->log_class = global(ctx->globals, "VirtualActuatorLog");
  ctx->log_append = getattr_fast(ctx->log_class, ctx->names.append);
  ctx->cache = make_tick_loop_cache();
  // Once the class is built, its own entries for the tick members are stored in ctx->originals;
  // `_PyType_Lookup` returns a borrowed reference, hence the borrow, and members the class lacks
  // are left out.
  c.on_finish([ctx](py::handle cls) {
    for (size_t i = 0; i < kTickMemberCount; ++i) {
      PyObject* member = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::str(kTickMembers[i]).ptr());
      if (member) ctx->originals[kTickMembers[i]] = py::reinterpret_borrow<py::object>(member);
    }
  });
  std::shared_ptr<const StepContext> shared = ctx;

  // feedback configuration
  c.method("set_feedback_callback", params(arg("callback", kFeedbackCallback)), "None",
           "Store the callback that receives the feedback of emitting ticks.",
           [shared](py::handle self, py::object callback) { set(self, shared->names.callback, callback); });
  // The error callback is only stored; nothing in this file calls it.
  c.method("set_error_callback", params(arg("callback", kFeedbackCallback)), "None",
           "Store the error callback (a virtual actuator reports no errors through it).",
           [shared](py::handle self, py::object callback) { set(self, shared->names.error_callback, callback); });
  // The items are copied into a new list, so later changes to the caller's list do not reach
  // snapshots; the previous snapshot is cleared to an empty dict.
  c.method("set_feedback_items", params(arg<conv::List>("items", "list[VLX_Items]")), "None",
           "Select the items of every feedback snapshot.", [shared](py::handle self, py::list items) {
             set(self, shared->names.items, steal_or_throw(PySequence_List(items.ptr())));
             set(self, shared->names.latest, py::dict());
           });
  c.method("set_feedback_rate", params(arg("rate", "Rates | int")), "None",
           "Set how often, in simulated time, the feedback callback fires.", with_context(shared, &set_feedback_rate));
  c.method("get_items_blocking",
           params(arg<conv::List>("items", "list[VLX_Items]"), arg<conv::Float>("timeout", "float").defaults(1.0)),
           kFeedbackDict, "Read the given items from the twin at once.", with_context(shared, &get_items_blocking));
  c.method("get_feedback", params(), kFeedbackDict, "Return a copy of the latest feedback snapshot.",
           [shared](py::handle self) { return dict_copy(get(self, shared->names.latest)); });

  // simulation
  c.method("step",
           params(arg<conv::OptFloat>("load", "float | None").defaults(py::none()),
                  arg<conv::Int>("steps", "int").defaults(1)),
           kFeedbackDict, "Advance the simulation by ``steps`` ticks and return the last feedback snapshot.",
           with_context(shared, &step));
  c.method("start_steps", params(arg<conv::Int>("step_number", "int")), "None",
           "Advance the simulation by ``step_number`` ticks.", with_context(shared, &start_steps));
  c.method("get_sim_time", params(arg<conv::Int>("round_dec", "int").defaults(3)), "float",
           "Return the simulated time of the newest telemetry sample, in seconds.",
           with_context(shared, &get_sim_time));
  c.method("get_sim_rate_hz", params(), "float", "Return the simulation rate: ticks per simulated second.",
           with_context(shared, &get_sim_rate_hz));
  c.method("has_errors", params(), "bool", "Return whether any DTwin debug error flag is set.",
           [shared](py::handle self) { return has_errors(*shared, self); });

  // internal
  c.method("_build_feedback_snapshot", params(), "dict", nullptr,
           [shared](py::handle self) { return build_snapshot(*shared, self); });
  c.method("_get_item_value", params(arg("item", "VLX_Items")), "float", nullptr,
           [shared](py::handle self, py::object item) { return item_value(*shared, self, item); });
  c.method("_should_emit_feedback", params(), "bool", nullptr,
           [shared](py::handle self) { return should_emit(*shared, self); });
  // A None callback is skipped; the callback's return value is dropped and its exception passes to
  // the caller of the tick.
  c.method("_emit_callback", params(arg("callback"), arg("address", "int | None"), arg<conv::Dict>("payload", "dict")),
           "None", nullptr, [](py::handle, py::object callback, py::object address, py::dict payload) {
             if (!callback.is_none()) static_cast<void>(call(callback, address, payload));
           });
}

}  // namespace vlx_virtual
