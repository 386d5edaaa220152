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
  py::module_ transport = import_sibling("_transport");
  py::module_ protocol = import_sibling("_protocol");
  m.attr("_protocol") = protocol;

  ClassBuilder c(m, "VLX", py::make_tuple(transport.attr("VlxTransport")),
                 "Link base of the USB transport: frame constants and send checks.");
  c.attr("_MSG_START_BYTE", protocol.attr("VLX_USB_MSG_START_BYTE"));
  c.attr("_MSG_HEADER_LENGTH", protocol.attr("VLX_USB_MSG_HEADER_LENGTH"));
  c.attr("_MAX_PAYLOAD_SIZE", protocol.attr("VLX_USB_MAX_PAYLOAD_SIZE"));
  c.attr("_CRC_MAGIC_NUMBER", protocol.attr("VLX_USB_CRC_MAGIC_NUMBER"));

  py::dict g = m.attr("__dict__");
  py::object protocol_key = interned("_protocol");
  py::object address_check = interned("is_valid_vlx_address");
  py::object payload_check = interned("is_valid_vlx_payload");
  c.def("_check_vlx_id_range",
        [g, protocol_key, address_check](py::object, py::object address) {
          return call(getattr_fast(global(g, protocol_key), address_check), address);
        },
        "(self, address)", "Return whether ``address`` may be sent to.", py::arg("address"));
  c.def("_check_vlx_payload_size",
        [g, protocol_key, payload_check](py::object, py::object data) {
          return call(getattr_fast(global(g, protocol_key), payload_check), data);
        },
        "(self, data)", "Return whether ``data`` fits one USB frame.", py::arg("data"));
  c.finish("VLX");
}
