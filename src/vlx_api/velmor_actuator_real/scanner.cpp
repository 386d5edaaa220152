// The bus scanner: a hardware actuator at address 0 that makes sure the
// device behind the USB link is the CAN adapter, then pings a range of
// addresses and prints the devices that answer.
//
// Other hardware actuators may share the transport. While the scanner
// probes an address where one of them is registered, the frames from that
// address go to both, and the actuator's own registration is back in the
// table when the probe ends, however it ends: a scan never leaves a live
// actuator deaf.
//
// A sweep ends early, with the addresses found so far, on Ctrl-C and when
// the transport has lost its port (the adapter was unplugged): probing on
// would only time out address after address.
#include <exception>
#include <optional>
#include <utility>

#include "velmor_actuator_real/real.h"
#include "vlx/vocabulary.hpp"

namespace vlx_real {

using namespace pyglue;

namespace {

void print_line(const Module& ctx, py::handle text) { call(global(ctx.globals, "print"), text); }

void init(const Module& ctx, py::handle self, py::object adapter, py::object logger) {
  super(ctx.scanner_class, self).attr("__init__")(adapter, 0, logger);
  if (!as_flag(self.attr("connect")())) {
    print_line(ctx, format("Device at port '{}' not responding", self.attr("_adapter").attr("_port")));
    return;
  }
  py::object model = self.attr("model");
  if (!model.attr("upper")().contains(py::str(vlx::kCanAdapterModel))) {
    py::object transport = self.attr("_adapter");
    print_line(ctx, format("{} connected via USB at port '{}'", model, transport.attr("_port")));
    transport.attr("close")();
    set(self, "_connected", py::bool_(false));
    return;
  }
  print_line(ctx, format("{} version {} connected at port '{}'", model, self.attr("version"),
                         self.attr("_adapter").attr("_port")));
}

// ---- sharing an address with a registered actuator --------------------------------------

// Another receiver registered for an address the scanner is about to probe.
struct Receiver {
  py::object table;     // the transport's `_callbacks`
  py::object lock;      // the transport's `_lock`, held by the reader while it delivers
  py::object callback;  // what was registered
  py::object both;      // delivers to `callback`, then to the scanner
};

// Each frame reaches the registered receiver first, then the scanner; an
// error of the receiver's passes on once the scanner has had the frame too.
py::object deliver_to_both(const Module& ctx, py::object receiver, py::object scanner) {
  return make_declared<false>("deliver_to_both", "VelmorActuatorScannerReal.scan.<locals>.deliver_to_both",
                              ctx.scanner_class.attr("__module__"),
                              params(arg("address"), arg("data"), arg("priority")), nullptr, nullptr,
                              [receiver, scanner](py::object address, py::object data, py::object priority) {
                                std::optional<py::error_already_set> receiver_error;
                                try {
                                  call(receiver, address, data, priority);
                                } catch (py::error_already_set& error) {
                                  receiver_error = std::move(error);
                                }
                                call(scanner, address, data, priority);
                                if (receiver_error) throw *receiver_error;
                              });
}

// The registration found for `address` on a transport that keeps its table
// and lock as VlxTransport does, unless it is the scanner's own (address 0
// from construction, or one left by an interrupted sweep): that one is
// replaced and removed as any probe does.
std::optional<Receiver> registered_receiver(const Module& ctx, py::handle transport, py::handle address,
                                            py::handle own) {
  py::object table = opt_attr(transport, "_callbacks");
  py::object lock = opt_attr(transport, "_lock");
  if (!table || !lock || !PyDict_Check(table.ptr())) return std::nullopt;
  PyObject* found = PyDict_GetItemWithError(table.ptr(), address.ptr());  // borrowed
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  py::object callback = py::reinterpret_borrow<py::object>(found);
  if (callback.equal(own)) return std::nullopt;
  return Receiver{table, lock, callback, deliver_to_both(ctx, callback, py::reinterpret_borrow<py::object>(own))};
}

// Puts the receiver's registration back in one step under the table lock,
// so no frame finds the address empty. A registration that changed during
// the probe (the actuator disconnected or moved) is left as it is now.
void restore(const Receiver& receiver, py::handle address) {
  with_lock(receiver.lock, [&] {
    PyObject* current = PyDict_GetItemWithError(receiver.table.ptr(), address.ptr());  // borrowed
    if (!current && PyErr_Occurred()) throw py::error_already_set();
    if (current == receiver.both.ptr() &&
        PyDict_SetItem(receiver.table.ptr(), address.ptr(), receiver.callback.ptr()) < 0)
      throw py::error_already_set();
  });
}

// ---- the sweep ---------------------------------------------------------------------

// One address: register, ping, report, then unregister, or give the address
// back to the receiver found there. Returns whether it answered.
bool probe(const Module& ctx, py::handle self, const py::int_& address) {
  set(self, "_address", address);
  py::object transport = self.attr("_adapter");
  py::object own = self.attr("_can_callback");
  const std::optional<Receiver> receiver = registered_receiver(ctx, transport, address, own);
  transport.attr("set_callback")(address, receiver ? receiver->both : own);
  bool answered = false;
  try {
    answered = as_flag(self.attr("send_ping")(py::arg("timeout") = 0.05));
    if (answered) {
      print_line(ctx, format("Device found: address 0x{:X} ({})\tmodel {}\tfirmware version {}", address, address,
                             self.attr("model"), self.attr("version")));
    }
  } catch (py::error_already_set&) {
    if (receiver) restore(*receiver, address);
    throw;
  } catch (const std::exception&) {
    if (receiver) restore(*receiver, address);
    throw;
  }
  if (receiver) {
    restore(*receiver, address);
  } else {
    transport.attr("remove_callback")(address);
  }
  return answered;
}

// Whether the transport reports that it lost its connection. A transport
// that cannot tell (no `is_connected`, or the base's unimplemented one) is
// taken as connected, and the sweep goes on as it always did.
bool transport_lost(py::handle transport) {
  py::object connected;
  try {
    connected = opt_attr(transport, "is_connected");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_NotImplementedError)) throw;
    return false;
  }
  return connected && !as_flag(connected);
}

py::list scan(const Module& ctx, py::handle self, py::int_ begin_arg, py::int_ end_arg) {
  const long long begin = int_value(begin_arg);
  const long long end = int_value(end_arg);
  py::list found;
  if (!as_flag(self.attr("_connected"))) {
    log(self.attr("logger"), "error", "CAN adapter is not connected");
    return found;
  }
  try {
    for (long long i = begin; i <= end; ++i) {
      // Each address is a turn of a long loop: run the signal handlers, as
      // Python code would, so Ctrl-C ends the sweep here and now.
      if (PyErr_CheckSignals() < 0) throw py::error_already_set();
      if (transport_lost(self.attr("_adapter"))) break;
      py::int_ address(i);
      if (probe(ctx, self, address)) found.append(address);
      if (i == end) break;  // no overflow past the last address
    }
  } catch (py::error_already_set& error) {
    // Ctrl-C ends the sweep quietly with what was found so far, and so does
    // a probe that failed because the transport lost its port meanwhile.
    if (!error.matches(PyExc_KeyboardInterrupt) && !transport_lost(self.attr("_adapter"))) throw;
  }
  return found;
}

py::object is_connected(py::handle self) { return self.attr("_connected"); }

}  // namespace

void define_scanner(ClassBuilder& s, const ModulePtr& module) {
  s.method("__init__", params(arg("adapter_handler"), arg("logger").defaults(py::none())), nullptr,
           "Initialize a scanner using an adapter-local address.", with_context(module, &init));
  s.method("scan",
           params(arg<conv::Int>("begin").defaults(1),
                  arg<conv::Int>("end").defaults(module->globals["VLX_ACTUATOR_ADDRESS_MAX"])),
           nullptr,
           "Scan an address range for responding actuator devices.\n\n"
           "Args:\n"
           "    begin: First address to probe.\n"
           "    end: Last address to probe.\n\n"
           "Returns:\n"
           "    Addresses that responded to ping.",
           with_context(module, &scan));
  s.property("is_connected", nullptr, "Return whether the scanner is connected to a valid CAN adapter.", &is_connected);
}

}  // namespace vlx_real
