// VirtualActuatorLog: the per-step telemetry of a virtual actuator.
//
// The class is made by the standard data-class generator with slots, so
// fields(), equality, the representation, unhashability and __slots__ are the
// standard ones. Its one method, `_append`, samples the wrapper's structure
// views into the 65 lists (the columns are listed once, in telemetry.h). The
// native tick loop of `step` fills the same lists itself when it may
// (tick_loop.cpp); this is the plain sample it must match.
#include "velmor_actuator_virtual/telemetry.h"

#include <algorithm>
#include <array>

#include "velmor_actuator_virtual/virtual.h"

namespace vlx_virtual {

namespace {

using pyglue::getattr_fast;
using pyglue::interned;

struct LogContext {
  py::dict globals;
  py::object time_step = interned("TIME_STEP");
  py::object time_start = interned("time_start");
  py::object time = interned(kTimeColumn);
  py::object counted = interned(kCountedColumn);
  py::object append = interned("append");
  py::object nan = interned("nan");
  std::array<py::object, kSignalCount> fields, views, attrs;

  explicit LogContext(py::dict module_globals) : globals(std::move(module_globals)) {
    for (size_t i = 0; i < kSignalCount; ++i) {
      fields[i] = interned(kSignalColumns[i].field);
      views[i] = interned(kSignalColumns[i].view);
      attrs[i] = interned(kSignalColumns[i].attr);
    }
  }
};

// column.append(value), as written; a real list appends directly, after
// this sample's turn of room ahead.
void append_to(const LogContext& ctx, RoomAhead& room, py::handle column, py::handle value) {
  if (PyList_CheckExact(column.ptr())) {
    room.offer(column.ptr());
    if (PyList_Append(column.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return;
  }
  static_cast<void>(pyglue::call(getattr_fast(column, ctx.append), value));
}

// The stamp is recomputed from the sample count every time (never
// accumulated), so a changed TIME_STEP applies from the next sample on.
void append_sample(const LogContext& ctx, py::handle self, py::handle act) {
  py::object time_step = getattr_fast(self, ctx.time_step);
  const Py_ssize_t count = PyObject_Size(getattr_fast(self, ctx.counted).ptr());
  if (count < 0) throw py::error_already_set();
  py::object elapsed = pyglue::steal_or_throw(PyNumber_Multiply(time_step.ptr(), py::int_(count).ptr()));
  py::object stamp = pyglue::steal_or_throw(PyNumber_Add(elapsed.ptr(), getattr_fast(self, ctx.time_start).ptr()));
  RoomAhead room;
  append_to(ctx, room, getattr_fast(self, ctx.time), stamp);
  // Values are stored exactly as read; only an absent optional input (and
  // nothing else going wrong) gives NaN. A failure leaves the columns filled
  // so far as they are.
  for (size_t i = 0; i < kSignalCount; ++i) {
    py::object view = getattr_fast(act, ctx.views[i]);
    py::object value;
    if (kSignalColumns[i].optional) {
      value = pyglue::opt_attr(view, ctx.attrs[i]);
      if (!value) value = pyglue::global(ctx.globals, ctx.nan);
    } else {
      value = getattr_fast(view, ctx.attrs[i]);
    }
    append_to(ctx, room, getattr_fast(self, ctx.fields[i]), value);
  }
}

}  // namespace

// The capacity is set as the list sets it itself: the items reallocated with
// PyMem_Realloc (the list frees them with PyMem_Free) and `allocated` raised.
// A failed reallocation leaves the list as it was; its own growth tries again
// when it is full.
void RoomAhead::offer(PyObject* column) {
#if !defined(Py_GIL_DISABLED)
  auto* list = reinterpret_cast<PyListObject*>(column);
  const Py_ssize_t size = Py_SIZE(list);
  if (size < kRoomFrom || copied_ >= kRoomBudget) return;
  if (list->allocated - size >= std::max(size / kRoomReserveDivisor, kRoomLeast)) return;
  const Py_ssize_t capacity = size + size / 2;
  if (capacity > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*))) return;
  auto** items = static_cast<PyObject**>(PyMem_Realloc(list->ob_item, capacity * sizeof(PyObject*)));
  if (!items) return;
  list->ob_item = items;
  list->allocated = capacity;
  copied_ += static_cast<size_t>(size) * sizeof(PyObject*);
#else
  static_cast<void>(column);  // the free-threaded list keeps its items elsewhere
#endif
}

void define_telemetry_log(py::module_& m, const ModulePtr& module) {
  using namespace pyglue;
  auto ctx = std::make_shared<const LogContext>(module->globals);
  ClassBuilder c(m, "VirtualActuatorLog", py::tuple(),
                 "Per-step simulator telemetry log owned by ``VelmorActuatorVirtual``.\n\n"
                 "``VelmorActuatorVirtual.step()`` populates it after every simulation tick. "
                 "The internal DTwin backend has no knowledge of this structure.");
  py::object field = global(module->globals, "field");
  py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
  for (const Column& column : kSignalColumns) {
    c.annotate(column.field, py::str(column.annotation));
    c.attr(column.field, field(py::arg("default_factory") = list_type));
  }
  c.annotate(kTimeColumn, py::str("list[float]"));
  c.attr(kTimeColumn, field(py::arg("default_factory") = list_type));
  // The runtime's default step, asked anew for every log.
  c.annotate("TIME_STEP", py::str("float"));
  c.attr("TIME_STEP", field(py::arg("default_factory") = global(module->globals, "get_default_dtwin_time_step_s")));
  c.annotate("time_start", py::str("float"));
  c.attr("time_start", py::float_(0.0));

  c.method("_append", params(arg("act", "ActuatorWrapper")), "None",
           "Append one sample from the structures of ``act`` to every list.",
           [ctx](py::handle self, py::object act) { append_sample(*ctx, self, act); });

  // The generator makes a new class with __slots__ from this one.
  py::object log_class = global(module->globals, "dataclass")(py::arg("slots") = true)(c.cls());
  m.attr("VirtualActuatorLog") = log_class;
}

}  // namespace vlx_virtual
