"""Demo: the link layer's view of one command frame."""

from vlx_api import _protocol as p

word = p.build_usb_address_flags(16)
print(f"VLX link: addresses {p.VLX_ADDRESS_MIN}..{p.VLX_ADDRESS_MAX}, actuators from {p.VLX_ACTUATOR_ADDRESS_MIN}")
print(f"USB frame: at most {p.VLX_USB_FRAME_SIZE} bytes, payload up to {p.VLX_USB_MAX_PAYLOAD_SIZE}")
frame = bytes([p.VLX_USB_MSG_START_BYTE, word & 0xFF, word >> 8, 1, 64, p.VLX_USB_CRC_MAGIC_NUMBER])
print(f"PING to actuator 0x010 on the wire: {frame.hex(' ').upper()}")
