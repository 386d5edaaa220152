"""The actuator's receive path written in plain Python, from the same rules.

Used twice: the tests feed it and the native receive path the same frames and
compare everything observable, and ``bench/bench_decode.py`` times it against
the native one. It is written the way one would write it in Python: look the
code up with ``Enum(code)``, unpack with ``struct``.
"""

from __future__ import annotations

import math
import struct

ERROR_DESCRIPTIONS = {
    0: "Overtemperature",
    2: "Position reference maximum",
    3: "Position reference minimum",
    4: "Speed feedback maximum",
    5: "VBUS out of range",
    6: "Torque reference maximum",
    7: "Torque feedback maximum",
    8: "Position feedback maximum",
    9: "Position feedback minimum",
    12: "Control overrun",
    13: "Communication overrun",
    16: "Current maximum",
    17: "Invalid limits",
    29: "VBUS critical range",
    30: "Internal encoder error",
    31: "External encoder error",
}


class ReferenceDecoder:
    """State and receive path of one actuator, without a transport."""

    def __init__(self, actuator_class, address: int = 16) -> None:
        self.Items = actuator_class.VLX_Items
        self.Parameters = actuator_class.VLX_Parameters
        self.Mode = actuator_class.Mode
        self.Other = actuator_class._VLX_Other
        self.models = actuator_class._MODELS_NAMES
        self.address = address
        I = self.Items
        self.unsigned_items = {
            I.ENCODER_INT_RAW, I.ENCODER_EXT_RAW, I.ERRORS_ENCODER_INT, I.ERRORS_ENCODER_EXT,
            I.ERRORS_OVERRUN, I.ERROR_BITS, I.CONTROL_LOOP_TIME_MIN, I.CONTROL_LOOP_TIME_MAX,
            I.CONTROL_LOOP_TIME_AVG, I.DEBUG_SIGNAL_BOOL,
        }
        P = self.Parameters
        self.unsigned_parameters = {P.FIRMWARE_VERSION, P.SERIAL_NUMBER, P.DEVICE_MODEL, P.CONTROL_VERSION}
        self._feedback: dict = {}
        self._low_feedback: dict = {}
        self._parameters: dict = {}
        self._current_mode = None
        self._got_pong = False
        self._got_parameters = False
        self._model = ""
        self._firmware_version = "x.x.x"
        self._feedback_callback = None
        self._error_callback = None
        self.logs: list[tuple[str, str]] = []

    @staticmethod
    def _parse_firmware_version(word: int) -> str:
        return f"{(word >> 11) & 0x1F}.{(word >> 6) & 0x1F}.{word & 0x3F}"

    def _can_callback(self, address, data, priority):
        index = 0
        tmp_feedback = {}
        while index < len(data):
            code = data[index]
            if code == 0:
                break
            if code == self.Other.BEACON.value:
                model_n, firmware = struct.unpack("<HH", bytes(data[index + 1 : index + 5]))
                self._firmware_version = self._parse_firmware_version(firmware)
                self._model = self.models[model_n] if model_n < len(self.models) else self.models[0]
                self._got_pong = True
                return
            if code == self.Other.PARAMETERS.value:
                self._parse_parameters(data[index + 1 :])
                return
            if code == self.Other.ERRORS.value:
                (error_value,) = struct.unpack("<I", bytes(data[index + 1 : index + 5]))
                self._parse_errors(error_value)
                return
            try:
                item_enum = self.Items(code)
            except ValueError:
                self.logs.append(("ERROR", f"Unknown command 0x{code:02X}"))
                return
            raw = bytes(data[index + 1 : index + 5])
            if item_enum in self.unsigned_items:
                (value,) = struct.unpack("<I", raw)
            elif item_enum is self.Items.TORQUE_SENS_RAW:
                (value,) = struct.unpack("<i", raw)
            else:
                (value,) = struct.unpack("<f", raw)
            tmp_feedback[item_enum] = value
            index += 5
        if priority == 0:
            self._feedback.update(tmp_feedback)
            if self._feedback_callback is not None:
                self._feedback_callback(self.address, tmp_feedback)
        else:
            self._low_feedback = tmp_feedback

    def _parse_parameters(self, data):
        n_elements = len(data) // 5
        index = 0
        for _ in range(n_elements):
            code = data[index]
            if code == 0:
                break
            raw = bytes(data[index + 1 : index + 5])
            index += 5
            try:
                parameter = self.Parameters(code)
            except ValueError:
                self.logs.append(("WARNING", f"Unknown parameter code 0x{code:02X}"))
                continue
            (value,) = struct.unpack("<f", raw)
            if parameter is self.Parameters.MODE:
                try:
                    if math.isnan(value) or math.isinf(value):
                        raise ValueError
                    value = self.Mode(int(value))
                    self._current_mode = value
                except ValueError:
                    self.logs.append(("WARNING", f"Invalid mode value {value} for parameter {code}"))
                    value = None
            elif parameter in self.unsigned_parameters:
                (value,) = struct.unpack("<I", raw)
            self._parameters[parameter] = value
        if index > 0:
            self._got_parameters = True

    def _parse_errors(self, error_value):
        errors = {bit: text for bit, text in ERROR_DESCRIPTIONS.items() if error_value & (1 << bit)}
        if errors:
            self._error_callback(self.address, errors)
