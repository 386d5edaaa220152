// Hardware actuator: construction, identity, connection, address change and
// the send path every command goes through.
#include <string>

#include "velmor_actuator_real/real.h"
#include "vlx/records.hpp"

namespace vlx_real {

using namespace pyglue;

// ---- helpers shared by the concerns ----------------------------------------------

// When the class still uses the base's `address` property, the field it
// returns is read directly (same value, no call).
py::object actuator_address(const Module& ctx, py::handle self) {
  // The descriptor is looked up on the instance's own type. A subclass that overrides `address`
  // gets a different descriptor, fails the identity test and goes through normal attribute access
  // below.
  PyObject* descriptor = _PyType_Lookup(Py_TYPE(self.ptr()), ctx.names.address.ptr());
  if (descriptor == ctx.address_getter.ptr()) {
    py::object address = getattr_fast(self, ctx.names.address_field);
    // Only an exact int or None is returned from the raw field. Any other value, an int subclass
    // included, falls through so the property produces the result.
    if (PyLong_CheckExact(address.ptr()) || address.is_none()) return address;
  }
  return getattr_fast(self, ctx.names.address);
}

// _send_VLX_common is looked up on the instance, so a subclass override of it is honoured. The
// high-speed flag is passed as a keyword only when it is true; otherwise the method's default of
// false applies.
void send(const Module& ctx, py::handle self, const py::list& payload, bool high_speed_candidate) {
  py::object send_common = getattr_fast(self, ctx.names.send_common);
  if (high_speed_candidate) {
    call_with_keywords<2>(send_common, {payload.ptr(), Py_True}, ctx.names.keyword_high_speed_candidate.ptr());
  } else {
    call(send_common, payload);
  }
}

namespace {

// ---- construction and identity -----------------------------------------------------

void init(const Module& ctx, py::handle self, py::object adapter, py::int_ address, py::object logger) {
  super(ctx.actuator_class, self).attr("__init__")(py::arg("address") = address, py::arg("logger") = logger);
  set(self, "_adapter", adapter);
  set(self, "_firmware_version", py::str("x.x.x"));
  // The address is read through the property, so the callback key is whatever value the base
  // exposes.
  py::object registered = self.attr("address");
  // _callback_address records where the receive callback is registered, so that disconnect and
  // change_address remove the same key later.
  adapter.attr("set_callback")(registered, self.attr("_can_callback"));
  set(self, "_callback_address", registered);
}

// This returns the stored string, which stays "x.x.x" until something assigns `_firmware_version`.
py::object version(py::handle self) { return self.attr("_firmware_version"); }

py::str parse_firmware_version(py::int_ word) {
  // The word is reduced with mask 0xFFFF before parsing, and the three parsed fields are joined as
  // "major.minor.patch".
  const vlx::FirmwareVersion parsed = vlx::parse_firmware_version(static_cast<uint32_t>(masked_int(word, 0xFFFF)));
  return py::str(std::to_string(parsed.major) + "." + std::to_string(parsed.minor) + "." +
                 std::to_string(parsed.patch));
}

// ---- connection ----------------------------------------------------------------------

py::object connect(py::handle self, double timeout) {
  // A disconnected actuator registers its receive callback again, at its
  // current address, so that the beacon can reach it.
  if (self.attr("_callback_address").is_none()) {
    py::object address = self.attr("address");
    self.attr("_adapter").attr("set_callback")(address, self.attr("_can_callback"));
    set(self, "_callback_address", address);
  }
  set(self, "_connected", self.attr("send_ping")(py::arg("timeout") = timeout));
  // The result of send_ping is stored in `_connected` and then read back, so connect returns what
  // was stored.
  return self.attr("_connected");
}

void disconnect(py::handle self) {
  // stop is sent while the callback is still registered, before the address is unregistered.
  self.attr("stop")();
  py::object address = self.attr("address");
  self.attr("_adapter").attr("remove_callback")(address);
  // The record is cleared only when it matches the current address. A callback registered at some
  // other key is left recorded, and connect will then not register again.
  if (py::object(self.attr("_callback_address")).equal(address)) set(self, "_callback_address", py::none());
  set(self, "_connected", py::bool_(false));
}

void change_address(py::handle self, py::int_ address) {
  // Asking for the same address logs a warning and sends nothing.
  if (address.equal(self.attr("address"))) {
    log(self.attr("logger"), "warning", format("New address is the same as the current address {}", address));
    return;
  }
  // An invalid address is logged as an error and the method returns without raising or sending.
  if (!as_flag(self.attr("is_valid_actuator_address")(address))) {
    log(self.attr("logger"), "error",
        format("Invalid new address {}. Address must be between 0x10 and 0x3FFE (16 to 16382)", address));
    return;
  }
  py::dict entry;
  // The address travels as a float parameter value; for example, 0x20 is sent as 32.0.
  entry[self.attr("VLX_Parameters").attr("VLX_ADDRESS")] = py::float_(address);
  // This write goes out before `_address` changes, so it is addressed to the actuator's old
  // address.
  self.attr("set_parameters")(entry);
  set(self, "_address", address);
  // Replies, feedback and error words now come from the new address: move the
  // receive callback there, so they keep reaching this actuator.
  py::object registered = self.attr("_callback_address");
  // A None record means the actuator is disconnected. Its callback is not moved here; connect
  // registers it later at the then-current address.
  if (!registered.is_none()) {
    py::object adapter = self.attr("_adapter");
    adapter.attr("remove_callback")(registered);
    adapter.attr("set_callback")(address, self.attr("_can_callback"));
    set(self, "_callback_address", address);
  }
}

// ---- the send path -----------------------------------------------------------------

// `_adapter._send_VLX(address, msg, can_high_speed=_can_high_speed and high_speed_candidate)`
py::object send_common(const Module& ctx, py::handle self, const py::list& msg,
                       const py::object& high_speed_candidate) {
  py::object can_high_speed = getattr_fast(self, ctx.names.can_high_speed);
  // High speed is used only when both flags are truthy. If `_can_high_speed` is falsy, that falsy
  // object itself is passed. For example, with `_can_high_speed` True and a candidate of False the
  // result is False; with `_can_high_speed` False the result is False whatever the candidate.
  py::handle high_speed = as_flag(can_high_speed) ? py::handle(high_speed_candidate) : py::handle(can_high_speed);
  py::object address = actuator_address(ctx, self);
  // The adapter and its `_send_VLX` are looked up on every send, so replacing `_adapter` takes
  // effect immediately.
  py::object send_vlx = getattr_fast(getattr_fast(self, ctx.names.adapter), ctx.names.send_vlx);
  // The call passes address and message positionally and can_high_speed as a keyword, and it
  // returns whatever the adapter returns.
  return call_with_keywords<3>(send_vlx, {address.ptr(), msg.ptr(), high_speed.ptr()},
                               ctx.names.keyword_can_high_speed.ptr());
}

}  // namespace

void define_actuator_core(ClassBuilder& c, const ModulePtr& module) {
  c.method("__init__", params(arg("adapter_handler"), arg<conv::Int>("address"), arg("logger").defaults(py::none())),
           nullptr, "Initialize a real actuator bound to a VLX adapter and address.", with_context(module, &init));
  c.property("version", nullptr, "Return the physical actuator firmware version.", &version);
  c.method("connect", params(arg<conv::Float>("timeout").defaults(1.0)), nullptr,
           "Connect to the actuator by sending a ping request.", &connect);
  c.method("disconnect", params(), nullptr, "Stop the actuator, unregister its callback, and mark it disconnected.",
           &disconnect);
  c.method("change_address", params(arg<conv::Int>("new_address")), nullptr, "Write a new VLX address to the actuator.",
           &change_address);
  c.static_method("_parse_firmware_version", params(arg<conv::Int>("firmware_version_uint16")), nullptr, nullptr,
                  &parse_firmware_version);
  // high_speed_candidate defaults to false, so a plain call to `_send_VLX_common(msg)` never
  // requests high speed.
  c.method("_send_VLX_common", params(arg<conv::List>("msg"), arg("high_speed_candidate").defaults(false)), nullptr,
           nullptr, with_context(module, &send_common));
}

}  // namespace vlx_real
