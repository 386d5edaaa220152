// Adapter discovery: the serial ports whose USB vendor and product ids are
// the adapter's, read from the class settings at call time so users can
// override them.
#include "vlx_over_usb/usb.h"

namespace vlx_usb {

using namespace pyglue;

py::list get_ports(const Module& ctx) {
  py::object comports = global(ctx.globals, "serial").attr("tools").attr("list_ports").attr("comports");
  py::object cls = global(ctx.globals, "VlxOverUsb");
  py::object vendor_id = cls.attr("USB_VENDOR_ID");
  py::object product_id_min = cls.attr("USB_PRODUCT_ID_MIN");
  py::object product_id_max = cls.attr("USB_PRODUCT_ID_MAX");
  py::list found;
  for (py::handle entry : comports()) {
    py::object vid = entry.attr("vid");
    if (!as_flag(vid) || !vid.equal(vendor_id)) continue;
    py::object pid = entry.attr("pid");
    if (!as_flag(pid) || !(product_id_min <= pid) || !(pid <= product_id_max)) continue;
    found.append(entry.attr("device"));
  }
  return found;
}

// The one adapter's port, or "" (with a warning) when there is none or more
// than one.
py::object get_port(const Module& ctx) {
  py::list ports = global(ctx.globals, "VlxOverUsb").attr("get_ports")();
  if (py::len(ports) == 1) return ports[0];
  py::object logger = global(ctx.globals, "logger");
  if (py::len(ports) == 0) {
    log(logger, "warning", "No serial ports found");
  } else {
    log(logger, "warning", format("Found multiple serial ports. Manually select one. Available ports: {}", ports));
  }
  return py::str("");
}

}  // namespace vlx_usb
