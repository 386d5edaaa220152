// VLX link constants and the address/flags word: the module-level constants
// every transport and actuator reads, and the checks and packing built on
// them. The functions read the constants from the module when they run, so a
// patched constant takes effect at once.
#include <memory>

#include "pyglue.h"
#include "vlx/link.hpp"

namespace py = pybind11;
using namespace pyglue;

namespace {

// The module's globals and the interned names of the constants read at call time.
struct Protocol {
  // The module's own namespace; each check reads its constants from it on every call.
  py::dict globals;
  // Names are interned once here so every call reuses the same str objects for the dict lookups.
  py::object address_min = interned("VLX_ADDRESS_MIN");
  py::object address_max = interned("VLX_ADDRESS_MAX");
  py::object actuator_address_min = interned("VLX_ACTUATOR_ADDRESS_MIN");
  py::object actuator_address_max = interned("VLX_ACTUATOR_ADDRESS_MAX");
  py::object usb_max_payload = interned("VLX_USB_MAX_PAYLOAD_SIZE");
  py::object address_mask = interned("VLX_ADDRESS_MASK");
  py::object priority_shift = interned("VLX_PRIORITY_BIT_SHIFT");
  py::object high_speed_shift = interned("VLX_CAN_HIGH_SPEED_BIT_SHIFT");

  // A constant deleted from the module falls back to builtins and then raises NameError, like a
  // Python global lookup.
  long long constant(const py::object& name) const { return int_value(global(globals, name)); }
};

// Both bounds are inclusive.
bool in_range(const py::int_& value, long long low, long long high) {
  const long long v = int_value(value);
  return v >= low && v <= high;
}

// ---------------------------------------------------------------------------
// Checks

bool is_valid_vlx_address(const Protocol& ctx, py::int_ address) {
  return in_range(address, ctx.constant(ctx.address_min), ctx.constant(ctx.address_max));
}

bool is_valid_actuator_address(const Protocol& ctx, py::int_ address) {
  return in_range(address, ctx.constant(ctx.actuator_address_min), ctx.constant(ctx.actuator_address_max));
}

// Any object with a length is accepted; PyObject_Length returns -1 with an exception set (for
// example TypeError for an object without len), which is rethrown.
bool is_valid_vlx_payload(const Protocol& ctx, py::object payload) {
  const Py_ssize_t length = PyObject_Length(payload.ptr());
  if (length < 0) throw py::error_already_set();
  // An empty payload is invalid; VLX_USB_MAX_PAYLOAD_SIZE itself is still valid.
  return length >= 1 && length <= ctx.constant(ctx.usb_max_payload);
}

// ---------------------------------------------------------------------------
// Identifiers and the address/flags word

long long build_lnk_identifier(const Protocol& ctx, py::int_ source, py::int_ destination) {
  // Source and destination both go through masked_int with the module's mask, and source is
  // shifted left by kLinkAddressBits above destination.
  const long long mask = ctx.constant(ctx.address_mask);
  return (masked_int(source, mask) << vlx::kLinkAddressBits) | masked_int(destination, mask);
}

long long build_usb_address_flags(const Protocol& ctx, py::int_ address, bool priority, bool can_high_speed) {
  // The priority bit is inverted: priority=True packs 0 and priority=False packs 1, so a word with
  // that bit clear means priority.
  const long long priority_bit = priority ? 0 : 1;
  const long long high_speed_bit = can_high_speed ? 1 : 0;
  return (priority_bit << ctx.constant(ctx.priority_shift)) | (high_speed_bit << ctx.constant(ctx.high_speed_shift)) |
         masked_int(address, ctx.constant(ctx.address_mask));
}

py::tuple parse_usb_address_flags(const Protocol& ctx, py::int_ address_and_flags) {
  // The input is first reduced with masked_int to 16 bits, and then address, priority bit and
  // high-speed bit are read back using the same constants the builder uses.
  const long long word = masked_int(address_and_flags, 0xFFFF);
  return py::make_tuple(word & ctx.constant(ctx.address_mask), (word >> ctx.constant(ctx.priority_shift)) & 1,
                        (word >> ctx.constant(ctx.high_speed_shift)) & 1);
}

}  // namespace

PYGLUE_MODULE(_protocol, m) {
  m.doc() = "Internal VLX protocol constants and validation helpers.";
  // A view of the module's namespace, so assignments to the module's attributes after import are
  // seen by the functions.
  py::dict globals = m.attr("__dict__");

  m.attr("VLX_DIRECT_ADDRESS") = vlx::kDirectAddress;
  m.attr("VLX_ADDRESS_MIN") = vlx::kAddressMin;
  m.attr("VLX_ADDRESS_MAX") = vlx::kAddressMax;
  m.attr("VLX_ADDRESS_MASK") = vlx::kAddressMask;
  m.attr("VLX_ACTUATOR_ADDRESS_MIN") = vlx::kActuatorAddressMin;
  // Copies the value VLX_ADDRESS_MAX has at import; patching VLX_ADDRESS_MAX later leaves the
  // actuator maximum unchanged.
  m.attr("VLX_ACTUATOR_ADDRESS_MAX") = globals["VLX_ADDRESS_MAX"];
  m.attr("VLX_PRIORITY_BIT_SHIFT") = vlx::kPriorityBitShift;
  m.attr("VLX_CAN_HIGH_SPEED_BIT_SHIFT") = vlx::kCanHighSpeedBitShift;
  m.attr("VLX_USB_FRAME_SIZE") = vlx::kUsbFrameSize;
  m.attr("VLX_USB_MSG_START_BYTE") = vlx::kUsbStartByte;
  m.attr("VLX_USB_MSG_HEADER_LENGTH") = vlx::kUsbHeaderLength;
  m.attr("VLX_USB_CRC_MAGIC_NUMBER") = vlx::kUsbTrailerByte;
  // Computed once at import as frame size minus header length minus 1; patching the frame size or
  // header length later does not update it.
  m.attr("VLX_USB_MAX_PAYLOAD_SIZE") =
      globals["VLX_USB_FRAME_SIZE"] - globals["VLX_USB_MSG_HEADER_LENGTH"] - py::int_(1);
  m.attr("VLX_MAX_PARAMETERS_PER_REQUEST") = vlx::kMaxParametersPerRequest;
  m.attr("VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST") = vlx::kMaxFeedbackItemsPerRequest;

  // One shared, immutable Protocol is handed to every function below; its interned names are
  // created here, once per module execution.
  auto ctx = std::make_shared<const Protocol>(Protocol{globals});
  function(m, "is_valid_vlx_address", params(arg<conv::Int>("address")), nullptr,
           "Return whether ``address`` fits the 14-bit VLX address field.", with_context(ctx, &is_valid_vlx_address));
  function(m, "is_valid_actuator_address", params(arg<conv::Int>("address")), nullptr,
           "Return whether ``address`` is valid for normal actuator addressing.",
           with_context(ctx, &is_valid_actuator_address));
  function(m, "is_valid_vlx_payload", params(arg("payload")), nullptr,
           "Return whether ``payload`` fits one USB-encapsulated VLX frame.", with_context(ctx, &is_valid_vlx_payload));
  function(m, "build_lnk_identifier", params(arg<conv::Int>("source"), arg<conv::Int>("destination")), nullptr,
           "Build the 29-bit source/destination identifier used by VLX over CAN.",
           with_context(ctx, &build_lnk_identifier));
  // priority defaults to True (priority bit 0) and can_high_speed to False (high-speed bit 0).
  function(m, "build_usb_address_flags",
           params(arg<conv::Int>("address"), arg<conv::Flag>("priority").defaults(true),
                  arg<conv::Flag>("can_high_speed").defaults(false)),
           nullptr, "Pack priority, CAN high-speed flag, and VLX address into the USB header word.",
           with_context(ctx, &build_usb_address_flags));
  function(m, "parse_usb_address_flags", params(arg<conv::Int>("address_and_flags")), nullptr,
           "Unpack the USB header address/flags word.\n\n"
           "Returns:\n    Tuple ``(address, priority_bit, can_high_speed_bit)``.",
           with_context(ctx, &parse_usb_address_flags));
}
