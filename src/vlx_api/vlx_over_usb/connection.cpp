// The connection lifecycle: construction, connect (which opens the port and
// starts the reader thread), disconnect, the connection test, and the
// adapter's bootloader command.
#include "vlx/commands.hpp"
#include "vlx/link.hpp"
#include "vlx_over_usb/usb.h"

namespace vlx_usb {

using namespace pyglue;

void init(const Module& ctx, py::handle self, py::object port, py::object connect_on_init, py::object logger) {
  py::object cls = global(ctx.globals, "VlxOverUsb");
  super(cls, self).attr("__init__")(py::arg("logger") = logger);
  set(self, "_port", port);
  set(self, "_ser",
      global(ctx.globals, "serial")
          .attr("Serial")(py::arg("baudrate") = 115200, py::arg("timeout") = 0.8, py::arg("interCharTimeout") = 0.1));
  set(self, "_polling_thread_event", global(ctx.globals, "threading").attr("Event")());
  set(self, "_polling_thread", py::none());
  // Serialises frames written from several threads.
  set(self, "_write_lock", global(ctx.globals, "threading").attr("Lock")());
  if (as_flag(connect_on_init)) self.attr("connect")(py::arg("port") = port);
}

py::object connect(const Module& ctx, py::handle self, py::object port) {
  self.attr("disconnect")();
  if (!port.is_none() && as_flag(port)) set(self, "_port", port);
  if (!as_flag(self.attr("_port"))) set(self, "_port", global(ctx.globals, "VlxOverUsb").attr("get_port")());
  if (!as_flag(self.attr("_port"))) return py::bool_(false);
  try {
    py::object ser = self.attr("_ser");
    py::setattr(ser, "port", self.attr("_port"));
    ser.attr("open")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log(self.attr("logger"), "error", format("Couldn't connect to port {}: {}", self.attr("_port"), error.value()));
    return py::bool_(false);
  }
  try {
    self.attr("_ser").attr("flushInput")();
    self.attr("_ser").attr("flushOutput")();
    py::object waiting = self.attr("_ser").attr("in_waiting");
    if (as_flag(waiting)) self.attr("_ser").attr("read")(waiting);
    self.attr("_polling_thread_event").attr("set")();
    py::object thread =
        global(ctx.globals, "threading")
            .attr("Thread")(py::arg("target") = self.attr("_polling_thread_worker"), py::arg("daemon") = true);
    set(self, "_polling_thread", thread);
    thread.attr("start")();
  } catch (py::error_already_set&) {
    // Leave the transport idle, so a later connect can open the port again.
    end_reader_after_error(self);
    throw;
  }
  return py::bool_(true);
}

namespace {

// The reader may be waiting in a read for up to the port's read time-out.
// pyserial's cancel_read() ends that wait at once, so the reader finds the
// cleared run flag now and closes the port, and disconnect returns within
// milliseconds. A port object without it is waited for as before. A port the
// reader closed meanwhile (the adapter failed) has nothing left to wake.
void wake_reader(py::handle self) {
  py::object cancel_read = opt_attr(self.attr("_ser"), "cancel_read");
  if (!cancel_read) return;
  try {
    call(cancel_read);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
  }
}

}  // namespace

void disconnect(py::handle self) {
  if (!as_flag(self.attr("is_connected"))) return;
  self.attr("_polling_thread_event").attr("clear")();
  wake_reader(self);
  py::object thread = self.attr("_polling_thread");
  if (!thread.is_none() && as_flag(thread.attr("is_alive")())) thread.attr("join")(1.0);
}

py::object is_connected(py::handle self) {
  if (!as_flag(self.attr("_polling_thread_event").attr("is_set")())) return py::bool_(false);
  return self.attr("_ser").attr("is_open");
}

// The adapter itself (the device reached directly, link address 0) enters
// its bootloader; the transport then closes.
void enter_bootloader(const Module& ctx, py::handle self) {
  py::list payload;
  payload.append(vlx::action::kEnterBootloader);
  self.attr("_send_VLX")(vlx::kDirectAddress, payload);
  global(ctx.globals, "time").attr("sleep")(0.1);
  self.attr("close")();
}

// The former class name: checks the port, warns at the caller's line, then
// constructs as VlxOverUsb does.
void deprecated_class_init(const Module& ctx, py::handle self, py::object port, py::object connect_on_init,
                           py::object logger) {
  warn_future("VLX_over_USB is deprecated; use VlxOverUsb instead.");
  global(ctx.globals, "VlxOverUsb")
      .attr("__init__")(self, py::arg("port") = port, py::arg("connect_on_init") = py::bool_(as_flag(connect_on_init)),
                        py::arg("logger") = logger);
}

}  // namespace vlx_usb
