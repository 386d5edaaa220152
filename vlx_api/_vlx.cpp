// Stand-in for the adapter vendor's link base class `VLX`.
//
// The USB transport derives from `_vlx.VLX`, which the vendor ships outside
// this package. This module provides the same members so the transport builds
// and runs without it: the transport base plus the four USB frame values and
// the two send checks, all taken from `_protocol`.
#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;

PYGLUE_MODULE(_vlx, m) {
  m.doc() = "Stand-in for the vendor link base class used by the USB transport.";
  py::module_ transport = import_sibling("_transport", {"VlxTransport"});
  py::module_ protocol = import_sibling("_protocol", {"VLX_USB_MSG_START_BYTE", "VLX_USB_MSG_HEADER_LENGTH",
                                                      "VLX_USB_MAX_PAYLOAD_SIZE", "VLX_USB_CRC_MAGIC_NUMBER",
                                                      "is_valid_vlx_address", "is_valid_vlx_payload"});
  m.attr("_protocol") = protocol;

  ClassBuilder c(m, "VLX", py::make_tuple(transport.attr("VlxTransport")),
                 "Link base of the USB transport: frame constants and send checks.");
  c.attr("_MSG_START_BYTE", protocol.attr("VLX_USB_MSG_START_BYTE"));
  c.attr("_MSG_HEADER_LENGTH", protocol.attr("VLX_USB_MSG_HEADER_LENGTH"));
  c.attr("_MAX_PAYLOAD_SIZE", protocol.attr("VLX_USB_MAX_PAYLOAD_SIZE"));
  c.attr("_CRC_MAGIC_NUMBER", protocol.attr("VLX_USB_CRC_MAGIC_NUMBER"));

  // The checks are the protocol module's, read through the module global
  // `_protocol` at call time.
  py::dict globals = m.attr("__dict__");
  py::object protocol_name = interned("_protocol");
  py::object address_check = interned("is_valid_vlx_address");
  py::object payload_check = interned("is_valid_vlx_payload");
  c.method("_check_vlx_id_range", params(arg("address")), nullptr, "Return whether ``address`` may be sent to.",
           [globals, protocol_name, address_check](py::handle, py::object address) {
             return call(getattr_fast(global(globals, protocol_name), address_check), address);
           });
  c.method("_check_vlx_payload_size", params(arg("data")), nullptr, "Return whether ``data`` fits one USB frame.",
           [globals, protocol_name, payload_check](py::handle, py::object data) {
             return call(getattr_fast(global(globals, protocol_name), payload_check), data);
           });
  c.finish("VLX");
}
