"""Actuators behind the emulated CAN adapter (see :mod:`support.emulator`).

An :class:`EmulatedActuator` answers at its link address the way the firmware
does, as far as the library's tests need:

- PING: a BEACON with its model code and firmware word;
- GET_PARAMETERS: a PARAMETERS reply with the requested codes (codes it does
  not hold are left out; ``extra_parameters`` are appended to every reply);
- SET_PARAMETERS: stored; writing VLX_ADDRESS moves the actuator to the new
  address, CAN_HIGH_SPEED is stored like any parameter;
- GET_ITEMS: the requested items as a non-priority frame (priority bit 1);
- SET_FEEDBACK_HIGH_ITEMS / SET_FEEDBACK_HIGH_RATE: a feedback stream of the
  configured items, one priority frame every ``divider`` ticks of the 20 kHz
  base rate, from a thread of its own;
- CHANGE_MODE, START, STOP, setpoints, RESET_ENCODER_POSITION, SAVE, BLINK,
  DEBUG_CLEAR_CONFIG, ENTER_BOOTLOADER: recorded (``commands``) and reflected
  in its state (mode, enabled, position, parameters back to factory values);
- :meth:`EmulatedActuator.send_errors` sends an error word.

Usage::

    with AdapterEmulator() as emu:
        act = emu.add(EmulatedActuator(16))
        ...
"""

from __future__ import annotations

import struct
import threading
from collections.abc import Iterable
from typing import Optional

from support.emulator import BEACON, Device, Frame

# Action codes
START, STOP, CHANGE_MODE, CHANGE_SETPOINT = 1, 2, 3, 4
SET_FEEDBACK_HIGH_RATE, SET_FEEDBACK_HIGH_ITEMS = 6, 7
RESET_ENCODER_POSITION, SET_PARAMETERS, GET_PARAMETERS = 10, 11, 12
SET_TORQUE_PERFORMANCE, SET_SPEED_PERFORMANCE, GET_ITEMS = 13, 14, 15
SETPOINTS = {17: 5, 18: 6, 19: 7, 20: 8, 21: 6, 22: 7}  # action -> mode it belongs to
SAVE, PING, BLINK, ENTER_BOOTLOADER, DEBUG_CLEAR_CONFIG = 57, 64, 65, 193, 194

# Reply codes
ERRORS, PARAMETERS = 130, 131

# Parameter codes with a special meaning here
MODE, VLX_ADDRESS, FIRMWARE_VERSION, SERIAL_NUMBER, DEVICE_MODEL, CONTROL_VERSION = 48, 129, 128, 130, 131, 132
UNSIGNED_PARAMETERS = {FIRMWARE_VERSION, SERIAL_NUMBER, DEVICE_MODEL, CONTROL_VERSION}
UNSIGNED_ITEMS = {66, 68, 96, 97, 98, 99, 100, 101, 102, 144}
SIGNED_ITEMS = {74}
ALL_PARAMETERS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 48, 49, 64, 65, 66, 67, 68, 69, 70, 71,
                  128, 129, 130, 131, 132, 133]
BASE_RATE_HZ = 20000


def item_bytes(code: int, value) -> list[int]:
    if code in UNSIGNED_ITEMS:
        return list(struct.pack("<I", int(value) & 0xFFFFFFFF))
    if code in SIGNED_ITEMS:
        return list(struct.pack("<i", int(value)))
    return list(struct.pack("<f", float(value)))


def parameter_bytes(code: int, value) -> list[int]:
    if code in UNSIGNED_PARAMETERS:
        return list(struct.pack("<I", int(value) & 0xFFFFFFFF))
    return list(struct.pack("<f", float(value)))


class EmulatedActuator(Device):
    def __init__(
        self,
        address: int,
        model_code: int = 1,
        firmware_word: int = 0x0841,
        serial_number: int = 0x1234,
        answer: bool = True,
    ) -> None:
        super().__init__(address)
        self.model_code = model_code
        self.firmware_word = firmware_word
        self.answer = answer  # False: records frames, answers nothing
        self.factory = {code: float(code) / 10 for code in ALL_PARAMETERS}
        self.factory.update({
            MODE: 6.0, VLX_ADDRESS: float(address), FIRMWARE_VERSION: firmware_word, SERIAL_NUMBER: serial_number,
            DEVICE_MODEL: model_code, CONTROL_VERSION: 3, 133: 0.0,
        })
        self.parameters: dict[int, float] = dict(self.factory)
        self.extra_parameters: list[tuple[int, list[int]]] = []  # (code, 4 value bytes) appended to replies
        self.items: dict[int, object] = {}  # item code -> value (or a callable of the frame number)
        self.commands: list[bytes] = []
        self.enabled = False
        self.mode: int | None = None
        self.position = 1.25
        self.saved: dict | None = None
        self.blinks = 0
        self.stream_items: list[int] = []
        self.divider = 0
        self.frames_streamed = 0
        self._lock = threading.Lock()
        self._stream_stop = threading.Event()
        self._stream_thread: threading.Thread | None = None

    # ---- values -----------------------------------------------------------------------

    def item_value(self, code: int, n: int = 0):
        if code == 76:  # POSITION_FB
            return self.position
        value = self.items.get(code, code + 0.5)
        return value(n) if callable(value) else value

    def item_records(self, codes: Iterable[int], n: int = 0) -> list[int]:
        out: list[int] = []
        for code in codes:
            out += [code] + item_bytes(code, self.item_value(code, n))
        return out

    # ---- host requests ------------------------------------------------------------------

    def handle(self, frame: Frame) -> None:
        p = list(frame.payload)
        with self._lock:
            self.commands.append(frame.payload)
        if not p or not self.answer:
            return
        action = p[0]
        if action == PING:
            m, f = self.model_code, self.firmware_word
            self.send([BEACON, m & 0xFF, m >> 8, f & 0xFF, f >> 8])
        elif action == GET_PARAMETERS:
            reply = [PARAMETERS]
            for code in p[1:]:
                if code in self.parameters:
                    reply += [code] + parameter_bytes(code, self.parameters[code])
            for code, raw in self.extra_parameters:
                reply += [code] + list(raw)
            self.send(reply)
        elif action == SET_PARAMETERS:
            body = p[1:]
            for i in range(0, len(body) - 4, 5):
                code = body[i]
                (value,) = struct.unpack("<f", bytes(body[i + 1 : i + 5]))
                self.parameters[code] = value
                if code == MODE:
                    self.mode = int(value)
                if code == VLX_ADDRESS:
                    self._move(int(value))
        elif action == GET_ITEMS:
            self.send(self.item_records(p[1:]), priority_bit=1)
        elif action == SET_FEEDBACK_HIGH_ITEMS:
            self.stream_items = p[1:]
        elif action == SET_FEEDBACK_HIGH_RATE:
            (divider,) = struct.unpack("<I", bytes(p[1:5]))
            self._set_stream(divider)
        elif action == CHANGE_MODE:
            self.mode = p[1]
            self.parameters[MODE] = float(p[1])
        elif action == START:
            self.enabled = True
        elif action == STOP:
            self.enabled = False
        elif action in SETPOINTS:
            (self.parameters[49],) = struct.unpack("<f", bytes(p[1:5]))
        elif action == RESET_ENCODER_POSITION:
            self.position = 0.0
        elif action == SAVE:
            self.saved = dict(self.parameters)
        elif action == BLINK:
            self.blinks += 1
        elif action == DEBUG_CLEAR_CONFIG:
            address = int(self.parameters[VLX_ADDRESS])
            self.parameters = dict(self.factory)
            self.parameters[VLX_ADDRESS] = float(address)
            self.mode = None

    def _move(self, address: int) -> None:
        emu = self.emulator
        if emu is not None and emu.devices.get(self.address) is self:
            del emu.devices[self.address]
            emu.devices[address] = self
        self.address = address

    # ---- towards the host ------------------------------------------------------------------

    def send_errors(self, word: int) -> bool:
        return self.send([ERRORS] + list(struct.pack("<I", word)))

    def commands_with(self, action: int) -> list[bytes]:
        with self._lock:
            return [c for c in self.commands if c and c[0] == action]

    # ---- feedback stream ----------------------------------------------------------------------

    def _set_stream(self, divider: int) -> None:
        self._stop_stream()
        self.divider = divider
        if divider == 0:
            return
        self._stream_stop = threading.Event()
        period = divider / BASE_RATE_HZ
        stop = self._stream_stop

        def run() -> None:
            n = 0
            while not stop.wait(period):
                n += 1
                if not self.send(self.item_records(self.stream_items, n)):
                    return
                self.frames_streamed = n

        self._stream_thread = threading.Thread(target=run, name=f"stream-{self.address}", daemon=True)
        self._stream_thread.start()

    def _stop_stream(self) -> None:
        self._stream_stop.set()
        t = self._stream_thread
        if t is not None and t is not threading.current_thread():
            t.join(2.0)
        self._stream_thread = None

    def stop(self) -> None:
        self._stop_stream()


def add_bus(emu, actuators: dict[int, dict]) -> dict[int, EmulatedActuator]:
    """Attach an EmulatedActuator per address, with keyword arguments each."""
    return {address: emu.add(EmulatedActuator(address, **kwargs)) for address, kwargs in actuators.items()}

