// The USB transport: VLX frames over the CAN adapter's serial port.
//
// VlxOverUsb writes frames with _send_VLX (vlx_over_usb/writer.cpp) and runs
// one reader thread per connection (reader.cpp), which reads natively from a
// genuine pyserial POSIX port (native_reader.cpp) or through any other port
// object's read(), and hands each frame to the callback registered for its
// address (dispatch.cpp). connection.cpp holds the lifecycle, discovery.cpp
// finds the adapter's port. This file imports what the module needs and
// lists the class's members.
#include <memory>

#include "pyglue.h"
#include "vlx_over_usb/usb.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

// Adapter identification: the open-hardware shared vendor id and a block of
// eleven product ids. Class settings of VlxOverUsb, so users can override them.
constexpr int kUsbVendorId = 0x1209;
constexpr int kUsbProductIdMin = 0x7A00;
constexpr int kUsbProductIdMax = 0x7A0A;

// The functions the fast paths stand in for (see vlx_usb::Originals).
void note_originals(vlx_usb::Originals& originals, py::handle usb_cls, py::handle serial) {
  py::dict own = usb_cls.attr("__dict__");
  originals.process_pkt = own["_process_pkt"];
  originals.is_connected = own["is_connected"];
  originals.serial_read = py::none();
  originals.serial_write = py::none();
  py::object posix = attr_or_none(serial, "serialposix");
  py::object serial_cls = posix.is_none() ? py::object(py::none()) : attr_or_none(posix, "Serial");
  if (serial_cls.is_none() || !PyType_Check(serial_cls.ptr())) return;
  auto* type = reinterpret_cast<PyTypeObject*>(serial_cls.ptr());
  if (PyObject* read = _PyType_Lookup(type, py::str("read").ptr()))
    originals.serial_read = py::reinterpret_borrow<py::object>(read);
  if (PyObject* write = _PyType_Lookup(type, py::str("write").ptr()))
    originals.serial_write = py::reinterpret_borrow<py::object>(write);
}

}  // namespace

PYGLUE_MODULE(vlx_over_usb, m) {
  py::module_ typing = py::module_::import("typing");
  m.attr("struct") = py::module_::import("struct");
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("logging") = py::module_::import("logging");
  m.attr("List") = typing.attr("List");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("serial") = py::module_::import("serial");
  py::module_::import("serial.serialutil");
  py::module_::import("serial.tools.list_ports");
  import_from_siblings(m, {{"_vlx", {"VLX"}}, {"_protocol", {"build_usb_address_flags", "parse_usb_address_flags"}}});
  m.attr("logger") = get_logger(m.attr("__name__"));

  auto module = std::make_shared<vlx_usb::Module>(vlx_usb::Module{m.attr("__dict__"), {}, {}});
  std::shared_ptr<const vlx_usb::Module> ctx = module;

  // Reader threads stop at a safe point when the interpreter exits.
  vlx_usb::reset_reader_exit();
  py::module_::import("atexit").attr("register")(make_declared<false>("_stop_readers_at_exit", "_stop_readers_at_exit",
                                                                      m.attr("__name__"), params(), nullptr, nullptr,
                                                                      &vlx_usb::stop_readers_at_exit));

  ClassBuilder c(m, "VlxOverUsb", py::make_tuple(m.attr("VLX")), nullptr);
  c.attr("USB_VENDOR_ID", py::int_(kUsbVendorId));
  c.attr("USB_PRODUCT_ID_MIN", py::int_(kUsbProductIdMin));
  c.attr("USB_PRODUCT_ID_MAX", py::int_(kUsbProductIdMax));
  // connect_on_init is taken by its truth value once the transport is set up.
  c.method("__init__",
           params(arg<conv::OptStr>("port").defaults(py::none()), arg("connect_on_init").defaults(true),
                  arg("logger").defaults(py::none())),
           nullptr, nullptr, with_context(ctx, &vlx_usb::init));
  c.method("connect", params(arg<conv::OptStr>("port").defaults(py::none())), nullptr, nullptr,
           with_context(ctx, &vlx_usb::connect));
  c.method("disconnect", params(), nullptr, nullptr, &vlx_usb::disconnect);
  c.method("_polling_thread_worker", params(), nullptr, nullptr, with_context(ctx, &vlx_usb::polling_thread_worker));
  c.method("_process_pkt", params(arg("address"), arg("pkt"), arg("priority_bit")), nullptr, nullptr,
           with_context(ctx, &vlx_usb::process_pkt));
  c.method("_send_VLX",
           params(arg<conv::Int>("address"), arg<conv::List>("data"), arg<conv::Flag>("priority").defaults(true),
                  arg<conv::Flag>("can_high_speed").defaults(false)),
           nullptr, nullptr, with_context(ctx, &vlx_usb::send_vlx));
  c.method("enter_bootloader", params(), nullptr, " To put the CAN adapter itself into bootloader mode ",
           with_context(ctx, &vlx_usb::enter_bootloader));
  c.static_method("get_ports", params(), nullptr, nullptr, with_context(ctx, &vlx_usb::get_ports));
  c.static_method("get_port", params(), nullptr, " Autodiscover the serial port for VLX over USB ",
                  with_context(ctx, &vlx_usb::get_port));
  c.property("is_connected", nullptr, nullptr, &vlx_usb::is_connected);
  py::object usb = c.finish("VlxOverUsb");
  note_originals(module->originals, usb, m.attr("serial"));

  ClassBuilder deprecated(m, "VLX_over_USB", py::make_tuple(usb),
                          "Deprecated compatibility name for :class:`VlxOverUsb`.");
  deprecated.method("__init__",
                    params(arg<conv::OptStr>("port").defaults(py::none()), arg("connect_on_init").defaults(true),
                           arg("logger").defaults(py::none())),
                    nullptr, nullptr, with_context(ctx, &vlx_usb::deprecated_class_init));
  deprecated.finish("VLX_over_USB");
}
