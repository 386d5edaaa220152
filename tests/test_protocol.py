import pytest

from vlx_api import _protocol as p


def test_constants():
    assert (p.VLX_DIRECT_ADDRESS, p.VLX_ADDRESS_MIN, p.VLX_ADDRESS_MAX, p.VLX_ADDRESS_MASK) == (0, 0, 16382, 16383)
    assert p.VLX_ACTUATOR_ADDRESS_MIN == 16 and p.VLX_ACTUATOR_ADDRESS_MAX == p.VLX_ADDRESS_MAX
    assert (p.VLX_USB_MSG_START_BYTE, p.VLX_USB_MSG_HEADER_LENGTH, p.VLX_USB_CRC_MAGIC_NUMBER) == (254, 4, 253)
    assert p.VLX_USB_FRAME_SIZE == 64 and p.VLX_USB_MAX_PAYLOAD_SIZE == 59
    assert (p.VLX_MAX_PARAMETERS_PER_REQUEST, p.VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST) == (9, 10)
    assert p.__doc__ == "Internal VLX protocol constants and validation helpers."
    assert not hasattr(p, "__all__")


@pytest.mark.parametrize(
    "func, arg, expected",
    [
        (p.is_valid_vlx_address, 0, True),
        (p.is_valid_vlx_address, 16382, True),
        (p.is_valid_vlx_address, 16383, False),
        (p.is_valid_vlx_address, -1, False),
        (p.is_valid_vlx_address, 16.9, True),
        (p.is_valid_vlx_address, 2**70, False),
        (p.is_valid_actuator_address, 15, False),
        (p.is_valid_actuator_address, 16, True),
        (p.is_valid_actuator_address, 16382, True),
        (p.is_valid_actuator_address, 16383, False),
        (p.is_valid_actuator_address, True, False),
        (p.is_valid_vlx_payload, [], False),
        (p.is_valid_vlx_payload, [0] * 59, True),
        (p.is_valid_vlx_payload, [0] * 60, False),
        (p.is_valid_vlx_payload, b"\x01", True),
        (p.is_valid_vlx_payload, [300], True),
    ],
)
def test_checks(func, arg, expected):
    assert func(arg) is expected


@pytest.mark.parametrize(
    "kwargs, word, wire",
    [
        (dict(address=16), 16, b"\x10\x00"),
        (dict(address=16, priority=False), 16 + 2**15, b"\x10\x80"),
        (dict(address=16, can_high_speed=True), 16 + 2**14, b"\x10\x40"),
        (dict(address=16, priority=False, can_high_speed=True), 16 + 2**15 + 2**14, b"\x10\xc0"),
        (dict(address=0), 0, b"\x00\x00"),
        (dict(address=-1), 16383, b"\xff\x3f"),
        (dict(address=16384), 0, b"\x00\x00"),
        (dict(address=2**80 + 5, priority=0, can_high_speed="yes"), 5 + 2**15 + 2**14, b"\x05\xc0"),
    ],
)
def test_build_usb_address_flags(kwargs, word, wire):
    assert p.build_usb_address_flags(**kwargs) == word
    assert word.to_bytes(2, "little") == wire


def test_parse_and_identifier():
    assert p.parse_usb_address_flags(0xC010) == (16, 1, 1)
    assert p.parse_usb_address_flags(16) == (16, 0, 0)
    assert p.parse_usb_address_flags(0x1C010) == (16, 1, 1)
    for address in (0, 16, 16383):
        for prio in (True, False):
            for hs in (True, False):
                assert p.parse_usb_address_flags(p.build_usb_address_flags(address, prio, hs)) == (
                    address, 0 if prio else 1, 1 if hs else 0)
    assert p.build_lnk_identifier(16, 17) == 16 * 2**14 + 17
    assert p.build_lnk_identifier(source=16383, destination=16383) == 2**28 - 1


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: p.is_valid_vlx_address("16"), TypeError, "address must be int, not str"),
        (lambda: p.build_usb_address_flags(None), TypeError, "address must be int, not NoneType"),
        (lambda: p.build_lnk_identifier(1, [2]), TypeError, "destination must be int, not list"),
        (lambda: p.is_valid_vlx_address(float("nan")), ValueError, "cannot convert float NaN to integer"),
        (lambda: p.is_valid_vlx_address(float("inf")), OverflowError, None),
        (lambda: p.is_valid_vlx_payload(5), TypeError, None),
    ],
)
def test_refused_arguments(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text:
        assert str(info.value) == text


def test_functions_read_constants_at_call_time(monkeypatch):
    monkeypatch.setattr(p, "VLX_ADDRESS_MAX", 100)
    assert p.is_valid_vlx_address(101) is False


def test_signatures_and_docstrings():
    import inspect

    assert str(inspect.signature(p.build_usb_address_flags)) == "(address, priority=True, can_high_speed=False)"
    assert p.is_valid_vlx_address.__doc__ == "Return whether ``address`` fits the 14-bit VLX address field."
    assert p.parse_usb_address_flags.__doc__.startswith("Unpack the USB header address/flags word.\n\nReturns:")
