// VLX link constants and the address/flags word.
#include "pyglue.h"
#include "vlx/link.hpp"

#include <memory>

namespace py = pybind11;
using namespace pyglue;

PYGLUE_MODULE(_protocol, m) {
  m.doc() = "Internal VLX protocol constants and validation helpers.";
  // The module dict is kept so constants can be read back from it. The actuator maximum and the
  // payload maximum are built from entries set above them, so those entries must be assigned
  // first.
  py::dict g = m.attr("__dict__");

  m.attr("VLX_DIRECT_ADDRESS") = vlx::kDirectAddress;
  m.attr("VLX_ADDRESS_MIN") = vlx::kAddressMin;
  m.attr("VLX_ADDRESS_MAX") = vlx::kAddressMax;
  m.attr("VLX_ADDRESS_MASK") = vlx::kAddressMask;
  m.attr("VLX_ACTUATOR_ADDRESS_MIN") = vlx::kActuatorAddressMin;
  // This is the same object as VLX_ADDRESS_MAX, fetched back from the dict. The actuator range
  // therefore ends where the full address range ends, and only its lower bound differs.
  m.attr("VLX_ACTUATOR_ADDRESS_MAX") = g["VLX_ADDRESS_MAX"];
  m.attr("VLX_PRIORITY_BIT_SHIFT") = vlx::kPriorityBitShift;
  m.attr("VLX_CAN_HIGH_SPEED_BIT_SHIFT") = vlx::kCanHighSpeedBitShift;
  m.attr("VLX_USB_FRAME_SIZE") = vlx::kUsbFrameSize;
  m.attr("VLX_USB_MSG_START_BYTE") = vlx::kUsbStartByte;
  m.attr("VLX_USB_MSG_HEADER_LENGTH") = vlx::kUsbHeaderLength;
  m.attr("VLX_USB_CRC_MAGIC_NUMBER") = vlx::kUsbTrailerByte;
  // Python int arithmetic on the two stored constants: frame size minus header length minus one
  // more byte. A frame of F bytes with an H-byte header leaves F - H - 1 bytes of payload.
  m.attr("VLX_USB_MAX_PAYLOAD_SIZE") =
      g["VLX_USB_FRAME_SIZE"] - g["VLX_USB_MSG_HEADER_LENGTH"] - py::int_(1);
  m.attr("VLX_MAX_PARAMETERS_PER_REQUEST") = vlx::kMaxParametersPerRequest;
  m.attr("VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST") = vlx::kMaxFeedbackItemsPerRequest;

  // The functions read the constants from the module when they run.
  struct Keys {
    // The names are stored once as interned strings. The functions look each one up in the module
    // dict on every call, so reassigning a constant on the module changes their results.
    py::object min = interned("VLX_ADDRESS_MIN"), max = interned("VLX_ADDRESS_MAX");
    py::object act_min = interned("VLX_ACTUATOR_ADDRESS_MIN"), act_max = interned("VLX_ACTUATOR_ADDRESS_MAX");
    py::object payload_max = interned("VLX_USB_MAX_PAYLOAD_SIZE"), mask = interned("VLX_ADDRESS_MASK");
    py::object prio_shift = interned("VLX_PRIORITY_BIT_SHIFT"), hs_shift = interned("VLX_CAN_HIGH_SPEED_BIT_SHIFT");
  };
  // Held through a shared pointer so every copy of `constant` shares one Keys, and its strings
  // live as long as any registered function does.
  auto k = std::make_shared<Keys>();
  // Takes a pointer to a Keys member, looks that name up in the module dict and converts the value
  // to long long.
  auto constant = [g, k](py::object Keys::*key) { return int_value(global(g, (*k).*key)); };
  // Inclusive at both ends: lo and hi themselves pass.
  auto in_range = [](py::handle value, long long lo, long long hi) {
    long long v = int_value(value);
    return v >= lo && v <= hi;
  };

  def(m, "is_valid_vlx_address",
      [constant, in_range](py::object address) {
        py::int_ a = as_int(address, "address");
        return in_range(a, constant(&Keys::min), constant(&Keys::max));
      },
      "(address)", "Return whether ``address`` fits the 14-bit VLX address field.", py::arg("address"));

  def(m, "is_valid_actuator_address",
      [constant, in_range](py::object address) {
        py::int_ a = as_int(address, "address");
        return in_range(a, constant(&Keys::act_min), constant(&Keys::act_max));
      },
      "(address)", "Return whether ``address`` is valid for normal actuator addressing.",
      py::arg("address"));

  def(m, "is_valid_vlx_payload",
      [constant](py::object payload) {
        // PyObject_Length returns -1 with a Python error set for objects without a length, and
        // that error is rethrown. An empty payload is refused, so the valid range runs from 1 to
        // VLX_USB_MAX_PAYLOAD_SIZE.
        Py_ssize_t n = PyObject_Length(payload.ptr());
        if (n < 0) throw py::error_already_set();
        return n >= 1 && n <= constant(&Keys::payload_max);
      },
      "(payload)", "Return whether ``payload`` fits one USB-encapsulated VLX frame.", py::arg("payload"));

  def(m, "build_lnk_identifier",
      [constant](py::object source, py::object destination) {
        py::int_ s = as_int(source, "source");
        py::int_ d = as_int(destination, "destination");
        long long mask = constant(&Keys::mask);
        // Both addresses are cut to the same mask first, so high bits of either cannot spill into
        // the other. The source sits above the destination, shifted by kLinkAddressBits.
        return (masked_int(s, mask) << vlx::kLinkAddressBits) | masked_int(d, mask);
      },
      "(source, destination)", "Build the 29-bit source/destination identifier used by VLX over CAN.",
      py::arg("source"), py::arg("destination"));

  def(m, "build_usb_address_flags",
      [constant](py::object address, py::object priority, py::object can_high_speed) {
        py::int_ a = as_int(address, "address");
        // The priority bit is inverted: priority=True (the default) leaves the bit clear and False
        // sets it. With both defaults, build_usb_address_flags(a) yields just the masked address.
        long long priority_bit = as_flag(priority) ? 0 : 1;
        long long hs_bit = as_flag(can_high_speed) ? 1 : 0;
        return (priority_bit << constant(&Keys::prio_shift)) |
               (hs_bit << constant(&Keys::hs_shift)) |
               masked_int(a, constant(&Keys::mask));
      },
      "(address, priority=True, can_high_speed=False)",
      "Pack priority, CAN high-speed flag, and VLX address into the USB header word.",
      py::arg("address"), py::arg("priority") = true, py::arg("can_high_speed") = false);

  def(m, "parse_usb_address_flags",
      [constant](py::object address_and_flags) {
        py::int_ w = as_int(address_and_flags, "address_and_flags");
        // Only the low 16 bits are looked at. The priority bit comes back raw, not inverted, so a
        // word built with priority=True parses to priority_bit 0.
        long long word = masked_int(w, 0xFFFF);
        return py::make_tuple(word & constant(&Keys::mask),
                              (word >> constant(&Keys::prio_shift)) & 1,
                              (word >> constant(&Keys::hs_shift)) & 1);
      },
      "(address_and_flags)",
      "Unpack the USB header address/flags word.\n\n"
      "Returns:\n    Tuple ``(address, priority_bit, can_high_speed_bit)``.",
      py::arg("address_and_flags"));
}
