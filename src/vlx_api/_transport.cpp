// Transport base: the connection lifecycle every transport shares (context
// manager, close, destructor) and the per-address receive-callback table with
// its lock. Subclasses supply connect, disconnect and is_connected.
#include <memory>
#include <string>

#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

struct Transport {
  // The module's own dict; init reads __name__ and threading from it when it runs, so a patched
  // module attribute takes effect.
  py::dict globals;
};

// ---------------------------------------------------------------------------
// Construction and lifecycle

// Takes `logger` from the keywords and ignores every other argument, so
// subclasses may pass theirs on unchanged.
void init(const Transport& ctx, py::handle self, py::tuple /*args*/, py::dict kwargs) {
  py::object logger = kwargs.contains("logger") ? py::object(kwargs["logger"]) : py::none();
  // A missing, None or otherwise false logger falls back to the logger named after this module.
  if (!as_flag(logger)) logger = get_logger(global(ctx.globals, "__name__"));
  set(self, "logger", logger);
  set(self, "_callbacks", py::dict());
  set(self, "_lock", global(ctx.globals, "threading").attr("Lock")());
  set(self, "_dispatch_thread", py::none());
}

py::object enter_scope(py::handle self) {
  // Connects only when is_connected is false, then returns the instance itself, so `with
  // Transport(...) as t` binds the transport.
  if (!as_flag(self.attr("is_connected"))) self.attr("connect")();
  return py::reinterpret_borrow<py::object>(self);
}

// Disconnects on every exit, with or without an exception; the exception details are not looked
// at.
void exit_scope(py::handle self, py::object, py::object, py::object) { self.attr("disconnect")(); }

// Shared by __del__ and close; calling through the attribute runs the subclass's disconnect.
void disconnect_through_instance(py::handle self) { self.attr("disconnect")(); }

// Placeholder: each of these three raises NotImplementedError until a subclass overrides the name.
[[noreturn]] void connect_in_subclass(py::handle, py::object) {
  raise(PyExc_NotImplementedError, "connect() method must be implemented in subclasses");
}

[[noreturn]] void disconnect_in_subclass(py::handle) {
  raise(PyExc_NotImplementedError, "disconnect() method must be implemented in subclasses");
}

[[noreturn]] py::object is_connected_in_subclass(py::handle) {
  raise(PyExc_NotImplementedError, "is_connected() property must be implemented in subclasses");
}

// ---------------------------------------------------------------------------
// Receive-callback table

// A receive callback runs on the reader thread while the table lock is held;
// the reader marks that thread in `_dispatch_thread`. Changing the table from
// there would wait on the lock forever, so refuse it instead.
void refuse_from_dispatch(py::handle self, const char* what) {
  // No recorded dispatch thread means no callback is running, so nothing is refused.
  py::object owner = attr_or_none(self, "_dispatch_thread");
  if (owner.is_none()) return;
  // Thread identities are compared, so only a call from the marked reader thread itself is
  // refused; other threads wait on the lock as usual.
  py::object ident = py::module_::import("threading").attr("get_ident")();
  if (owner.equal(ident)) {
    raise(PyExc_RuntimeError, std::string(what) +
                                  " cannot be called from a receive callback of the same transport: the reader "
                                  "thread holds the callback table lock and would wait for itself");
  }
}

void set_callback(py::handle self, py::int_ address, py::object callback) {
  refuse_from_dispatch(self, "set_callback");
  py::dict table = self.attr("_callbacks");
  // A duplicate address is not an error: it warns, then the new callback replaces the old one.
  if (table.contains(address)) {
    log(self.attr("logger"), "warning", format("address {} already has a callback", address));
  }
  // The write is made under _lock, the lock the reader holds while dispatching.
  with_lock(self.attr("_lock"), [&] { table[address] = callback; });
}

void remove_callback(py::handle self, py::int_ address) {
  refuse_from_dispatch(self, "remove_callback");
  with_lock(self.attr("_lock"), [&] {
    py::dict table = self.attr("_callbacks");
    if (table.contains(address)) {
      // A failed delete leaves a Python error set, which is turned into a C++ exception here.
      if (PyObject_DelItem(table.ptr(), address.ptr()) < 0) throw py::error_already_set();
    } else {
      // Removing an address that has no callback only logs a warning.
      log(self.attr("logger"), "warning", format("No callback found for address {}", address));
    }
  });
}

}  // namespace

PYGLUE_MODULE(_transport, m) {
  m.attr("logging") = py::module_::import("logging");
  // init creates each instance's lock from this module attribute.
  m.attr("threading") = py::module_::import("threading");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("Callable") = py::module_::import("typing").attr("Callable");
  // Every method bound with this context reads names from the module dict at call time.
  auto ctx = std::make_shared<const Transport>(Transport{m.attr("__dict__")});

  // Empty bases: the class derives from object only.
  ClassBuilder c(m, "VlxTransport", py::tuple(), "Internal base for connection lifecycle and address-based callbacks.");
  c.annotate("logger", py::module_::import("logging").attr("Logger"));

  c.method("__init__", params(arg_varargs("args"), arg_varkw("kwargs")), nullptr, nullptr, with_context(ctx, &init));
  c.method("__enter__", params(), nullptr, "Context manager entry", &enter_scope);
  c.method("__exit__", params(arg("exc_type"), arg("exc_val"), arg("exc_tb")), nullptr, "Context manager exit",
           &exit_scope);
  c.method("__del__", params(), nullptr, "Destructor to ensure cleanup", &disconnect_through_instance);
  c.method("close", params(), nullptr, nullptr, &disconnect_through_instance);

  // The address is converted to an int before set_callback runs.
  c.method("set_callback", params(arg<conv::Int>("address"), arg("callback")), nullptr,
           "Register a callback for a transport address.", &set_callback);
  // The former names check the address before they warn.
  c.deprecated_alias("setCallback", "set_callback", "setCallback is deprecated, use set_callback instead",
                     params(arg<conv::Int>("address"), arg("callback")));
  c.method("remove_callback", params(arg<conv::Int>("address")), nullptr, "Remove a callback for a specific address",
           &remove_callback);
  c.deprecated_alias("removeCallback", "remove_callback", "removeCallback is deprecated, use remove_callback instead",
                     params(arg<conv::Int>("address")));

  // The base signature takes an optional port defaulting to None; subclasses override connect,
  // disconnect and is_connected.
  c.method("connect", params(arg("port").defaults(py::none())), nullptr, nullptr, &connect_in_subclass);
  c.method("disconnect", params(), nullptr, nullptr, &disconnect_in_subclass);
  c.property("is_connected", nullptr, nullptr, &is_connected_in_subclass);

  c.finish("VlxTransport");
}
