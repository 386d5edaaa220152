// Frame delivery: the callback registered for a frame's address, called on
// the reader thread while the callback table lock is held.
#include "fast.h"
#include "vlx_over_usb/reader.h"

namespace vlx_usb {

using namespace pyglue;

namespace {

// Calls the callback registered for `address` while holding the table lock.
void dispatch(const Module& ctx, py::handle self, py::handle address, py::handle payload_list, py::handle priority_bit,
              py::handle thread_ident) {
  const Names& names = ctx.names;
  py::object lock = get(self, names.lock);
  with_lock(lock, names.lock_methods, [&] {
    py::object table = get(self, names.callbacks);
    py::object callback;
    if (PyDict_CheckExact(table.ptr())) {
      PyObject* found = PyDict_GetItemWithError(table.ptr(), address.ptr());
      if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
      }
      callback = py::reinterpret_borrow<py::object>(found);
    } else {
      const int has = PySequence_Contains(table.ptr(), address.ptr());
      if (has < 0) throw py::error_already_set();
      if (!has) return;
      callback = table[address];
    }
    // Marks this thread as the one holding the table lock, so set_callback
    // and remove_callback called from the callback refuse instead of waiting
    // for themselves.
    set(self, names.dispatch_thread, thread_ident);
    PyObject* args[3] = {address.ptr(), payload_list.ptr(), priority_bit.ptr()};
    PyObject* result = PyObject_Vectorcall(callback.ptr(), args, 3, nullptr);
    if (!result) {
      py::error_already_set raised;  // kept while the mark is cleared
      if (PyObject_SetAttr(self.ptr(), names.dispatch_thread.ptr(), Py_None) < 0) PyErr_WriteUnraisable(self.ptr());
      throw raised;
    }
    Py_DECREF(result);
    set(self, names.dispatch_thread, py::none());
  });
}

// Whether `obj.name` is `func` bound to obj.
bool is_bound_to(py::handle obj, py::handle name, py::handle func) {
  if (func.is_none()) return false;
  py::object bound = opt_attr(obj, name);
  return bound && PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == obj.ptr() &&
         PyMethod_GET_FUNCTION(bound.ptr()) == func.ptr();
}

}  // namespace

py::int_ current_thread_ident() { return py::int_(PyThread_get_thread_ident()); }

void Shortcuts::refresh(const Module& ctx, py::handle self) {
  own_dispatch = is_bound_to(self, ctx.names.process_pkt, ctx.originals.process_pkt);
  own_is_connected =
      opt_attr(py::type::handle_of(self), ctx.names.is_connected).ptr() == ctx.originals.is_connected.ptr();
}

bool test_connected(const Module& ctx, py::handle self, const Shortcuts& shortcuts) {
  const Names& names = ctx.names;
  if (!shortcuts.own_is_connected) return as_flag(get(self, names.is_connected));
  if (!as_flag(call_method_fast(get(self, names.polling_thread_event), names.is_set))) return false;
  return as_flag(get(get(self, names.ser), names.is_open));
}

void deliver(const Module& ctx, py::handle self, const Shortcuts& shortcuts, py::handle thread_ident, int address,
             const std::string& payload, int priority_bit) {
  py::int_ address_obj(address), priority_obj(priority_bit);
  if (shortcuts.own_dispatch) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    dispatch(ctx, self, address_obj, bytes_list(bytes, payload.size()), priority_obj, thread_ident);
  } else {
    call(get(self, ctx.names.process_pkt), address_obj, py::bytes(payload), priority_obj);
  }
}

void process_pkt(const Module& ctx, py::handle self, py::object address, py::object pkt, py::object priority_bit) {
  py::object payload_list = steal_or_throw(PySequence_List(pkt.ptr()));
  dispatch(ctx, self, address, payload_list, priority_bit, current_thread_ident());
}

}  // namespace vlx_usb
