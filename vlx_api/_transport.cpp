// Transport base: logger, per-address receive-callback table and its lock.
#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

// A receive callback runs on the reader thread while the table lock is held;
// the reader marks that thread in `_dispatch_thread`. Changing the table from
// there would wait on the lock forever, so refuse it instead.
void refuse_from_dispatch(py::handle self, const char* what) {
  // getattr with a None default, so an object whose _dispatch_thread was never set counts as not
  // dispatching.
  py::object owner = py::getattr(self, "_dispatch_thread", py::none());
  if (owner.is_none()) return;
  py::object ident = py::module_::import("threading").attr("get_ident")();
  // Compared with the calling thread's ident. Other threads are let through and simply wait on the
  // lock like any caller.
  if (owner.equal(ident)) {
    raise(PyExc_RuntimeError,
          std::string(what) +
              " cannot be called from a receive callback of the same transport: the reader "
              "thread holds the callback table lock and would wait for itself");
  }
}

}  // namespace

PYGLUE_MODULE(_transport, m) {
  py::dict g = m.attr("__dict__");
  m.attr("logging") = py::module_::import("logging");
  m.attr("threading") = py::module_::import("threading");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("Callable") = py::module_::import("typing").attr("Callable");

  ClassBuilder c(m, "VlxTransport", py::tuple(),
                 "Internal base for connection lifecycle and address-based callbacks.");
  c.annotate("logger", py::module_::import("logging").attr("Logger"));

  // Sets up the state the other methods share. _callbacks maps address to callback, and _lock, a
  // non-reentrant threading.Lock, guards writes to it. _dispatch_thread stays None until a reader
  // marks its thread.
  c.def("__init__",
        [g](py::object self, py::args, py::kwargs kwargs) {
          // The logger comes only from the keyword. A missing or falsy one is replaced by the
          // logger named after this module's __name__, and positional arguments are accepted and
          // ignored.
          py::object logger = kwargs.contains("logger") ? py::object(kwargs["logger"]) : py::none();
          if (!as_flag(logger)) logger = get_logger(global(g, "__name__"));
          set(self, "logger", logger);
          set(self, "_callbacks", py::dict());
          set(self, "_lock", global(g, "threading").attr("Lock")());
          set(self, "_dispatch_thread", py::none());
        },
        "(self, *args, **kwargs)", nullptr);

  c.def("__enter__",
        [](py::object self) {
          // Connects only when is_connected is false, so entering an already open transport does
          // not reconnect. Returns self for the `as` target.
          if (!as_flag(self.attr("is_connected"))) self.attr("connect")();
          return self;
        },
        "(self)", "Context manager entry");

  // Returns None, so an exception raised inside the with-block is not suppressed.
  c.def("__exit__",
        [](py::object self, py::object, py::object, py::object) { self.attr("disconnect")(); },
        "(self, exc_type, exc_val, exc_tb)", "Context manager exit", py::arg("exc_type"),
        py::arg("exc_val"), py::arg("exc_tb"));

  c.def("__del__", [](py::object self) { self.attr("disconnect")(); }, "(self)",
        "Destructor to ensure cleanup");

  // close, __exit__ and __del__ all call disconnect looked up on the instance, so a subclass
  // override is the one used.
  c.def("close", [](py::object self) { self.attr("disconnect")(); }, "(self)", nullptr);

  c.def("set_callback",
        [](py::object self, py::object address, py::object callback) {
          py::int_ a = as_int(address, "address");
          // Checked before the lock is touched, so a call from the reader thread fails at once
          // instead of blocking.
          refuse_from_dispatch(self, "set_callback");
          py::dict table = self.attr("_callbacks");
          // The duplicate check runs outside the lock and only warns; the old callback is still
          // replaced.
          if (table.contains(a)) {
            log(self.attr("logger"), "warning", format("address {} already has a callback", a));
          }
          with_lock(self.attr("_lock"), [&] { table[a] = callback; });
        },
        "(self, address, callback)", "Register a callback for a transport address.",
        py::arg("address"), py::arg("callback"));

  c.def("setCallback",
        [](py::object self, py::object address, py::object callback) {
          py::int_ a = as_int(address, "address");
          warn_deprecated("setCallback is deprecated, use set_callback instead");
          // Called through the attribute, so a subclass override of set_callback, and its checks,
          // still apply.
          self.attr("set_callback")(a, callback);
        },
        "(self, address, callback)", nullptr, py::arg("address"), py::arg("callback"));

  c.def("remove_callback",
        [](py::object self, py::object address) {
          py::int_ a = as_int(address, "address");
          refuse_from_dispatch(self, "remove_callback");
          // Lookup and deletion happen under one hold of the lock, so no other writer can remove
          // the entry in between. A missing address only logs a warning.
          with_lock(self.attr("_lock"), [&] {
            py::dict table = self.attr("_callbacks");
            if (table.contains(a)) {
              if (PyObject_DelItem(table.ptr(), a.ptr()) < 0) throw py::error_already_set();
            } else {
              log(self.attr("logger"), "warning", format("No callback found for address {}", a));
            }
          });
        },
        "(self, address)", "Remove a callback for a specific address", py::arg("address"));

  c.def("removeCallback",
        [](py::object self, py::object address) {
          py::int_ a = as_int(address, "address");
          warn_deprecated("removeCallback is deprecated, use remove_callback instead");
          self.attr("remove_callback")(a);
        },
        "(self, address)", nullptr, py::arg("address"));

  // connect, disconnect and is_connected all raise NotImplementedError here. A subclass must
  // supply all three for the context manager and close to work.
  c.def("connect",
        [](py::object, py::object) -> py::object {
          raise(PyExc_NotImplementedError, "connect() method must be implemented in subclasses");
        },
        "(self, port=None)", nullptr, py::arg("port") = py::none());

  c.def("disconnect",
        [](py::object) {
          raise(PyExc_NotImplementedError, "disconnect() method must be implemented in subclasses");
        },
        "(self)", nullptr);

  c.property("is_connected",
             [](py::object) -> py::object {
               raise(PyExc_NotImplementedError,
                     "is_connected() property must be implemented in subclasses");
             },
             nullptr);

  c.finish("VlxTransport");
}
