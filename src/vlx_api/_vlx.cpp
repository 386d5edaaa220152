// Stand-in for the adapter vendor's link base class `VLX`.
//
// The USB transport derives from `_vlx.VLX`, which the vendor ships outside
// this package. This module provides the same members so the transport builds
// and runs without it: the transport base plus the four USB frame values and
// the two send checks, all taken from `_protocol`.
#include <memory>

#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

// The checks are the protocol module's, read through the module global
// `_protocol` at call time.
struct LinkBase {
  py::dict globals;
  py::object protocol = interned("_protocol");
  py::object address_check = interned("is_valid_vlx_address");
  py::object payload_check = interned("is_valid_vlx_payload");
};

py::object check_vlx_id_range(const LinkBase& ctx, py::handle, py::object address) {
  return call_method_fast(global(ctx.globals, ctx.protocol), ctx.address_check, address);
}

py::object check_vlx_payload_size(const LinkBase& ctx, py::handle, py::object data) {
  return call_method_fast(global(ctx.globals, ctx.protocol), ctx.payload_check, data);
}

}  // namespace

PYGLUE_MODULE(_vlx, m) {
  m.doc() = "Stand-in for the vendor link base class used by the USB transport.";
  // One road for all three: a bare `_protocol` without the frame values sends
  // every import to the package's modules.
  import_from_siblings(m, {{"_protocol", {}},
                           {"_protocol",
                            {"VLX_USB_MSG_START_BYTE", "VLX_USB_MSG_HEADER_LENGTH", "VLX_USB_MAX_PAYLOAD_SIZE",
                             "VLX_USB_CRC_MAGIC_NUMBER"}},
                           {"_transport", {"VlxTransport"}}});
  auto ctx = std::make_shared<const LinkBase>(LinkBase{m.attr("__dict__")});

  ClassBuilder c(m, "VLX", py::make_tuple(m.attr("VlxTransport")),
                 "Link base of the USB transport: frame constants and send checks.");
  c.attr("_MSG_START_BYTE", m.attr("VLX_USB_MSG_START_BYTE"));
  c.attr("_MSG_HEADER_LENGTH", m.attr("VLX_USB_MSG_HEADER_LENGTH"));
  c.attr("_MAX_PAYLOAD_SIZE", m.attr("VLX_USB_MAX_PAYLOAD_SIZE"));
  c.attr("_CRC_MAGIC_NUMBER", m.attr("VLX_USB_CRC_MAGIC_NUMBER"));
  c.method("_check_vlx_id_range", params(arg("address")), nullptr, "Return whether ``address`` may be sent to.",
           with_context(ctx, &check_vlx_id_range));
  c.method("_check_vlx_payload_size", params(arg("data")), nullptr, "Return whether ``data`` fits one USB frame.",
           with_context(ctx, &check_vlx_payload_size));
  c.finish("VLX");
}
