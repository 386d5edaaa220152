// Hardware actuator: the receive path. The transport's reader thread hands
// every frame for the actuator's address to `_can_callback`, which decodes
// the records (vlx/records.hpp) and publishes feedback, beacons, parameter
// replies and error words where the commands and queries look for them.
#include <string>

#include "velmor_actuator_real/real.h"
#include "vlx/records.hpp"

namespace vlx_real {

using namespace pyglue;

// Fills the decode tables from the base class's VLX_Items, VLX_Parameters and Mode enumerations.
// Every item and parameter kind is reset to kNone first. An item or parameter is entered only when
// the vlx table also gives its code a kind, so a code missing from either side stays kNone. The
// frame walk reads only item_kind, so it treats an item known to just one side as it treats an
// unknown code.
void fill_vocabulary(Vocabulary& vocabulary, py::handle base) {
  const vlx::CodeTable item_kinds = vlx::item_table();
  const vlx::CodeTable parameter_kinds = vlx::parameter_table();
  for (auto& kind : vocabulary.item_kind) kind = vlx::ValueKind::kNone;
  for (auto& kind : vocabulary.parameter_kind) kind = vlx::ValueKind::kNone;
  // Codes outside 0..255 map to -1 so the member is skipped rather than indexing past the
  // 256-entry arrays; for example, a value of 300 gives -1.
  auto code_of = [](py::handle member) -> int {
    const long long code = as_int_value(member.attr("value"), "value");
    return code >= 0 && code <= 255 ? static_cast<int>(code) : -1;
  };
  for (py::handle member : base.attr("VLX_Items")) {
    const int code = code_of(member);
    if (code < 0 || item_kinds[code] == vlx::ValueKind::kNone) continue;
    vocabulary.item[code] = py::reinterpret_borrow<py::object>(member);
    // The hash is cached so that dict_set_known_hash can insert the member later without calling
    // its __hash__.
    vocabulary.item_hash[code] = py::hash(member);
    vocabulary.item_kind[code] = item_kinds[code];
  }
  for (py::handle member : base.attr("VLX_Parameters")) {
    const int code = code_of(member);
    if (code < 0 || parameter_kinds[code] == vlx::ValueKind::kNone) continue;
    vocabulary.parameter[code] = py::reinterpret_borrow<py::object>(member);
    vocabulary.parameter_kind[code] = parameter_kinds[code];
  }
  // Modes have no kind table: any member whose code is in range is entered.
  for (py::handle member : base.attr("Mode")) {
    const int code = code_of(member);
    if (code >= 0) vocabulary.mode[code] = py::reinterpret_borrow<py::object>(member);
  }
}

namespace {

// Turns a record's 32 raw bits into a new Python object, or null with an error set, which the
// caller steals or throws. kInt32 reinterprets the bits as signed (0xFFFFFFFF gives -1). Any kind
// other than the two integer kinds is read as a float32 bit pattern.
PyObject* item_value(vlx::ValueKind kind, uint32_t raw) {
  switch (kind) {
    case vlx::ValueKind::kUint32:
      return PyLong_FromUnsignedLong(raw);
    case vlx::ValueKind::kInt32:
      return PyLong_FromLong(vlx::i32_of_bits(raw));
    default:
      return PyFloat_FromDouble(vlx::f32_of_bits(raw));
  }
}

// A model code past the end of _MODELS_NAMES falls back to entry 0; with five names, code 7
// reports names[0]. _got_pong is stored last, so a send_ping polling that flag sees the model and
// firmware version already set.
void on_beacon(py::handle self, uint32_t value) {
  const unsigned model = vlx::beacon_model_code(value);
  py::object version = self.attr("_parse_firmware_version")(vlx::beacon_firmware_word(value));
  py::object names = self.attr("_MODELS_NAMES");
  py::object name = model < py::len(names) ? names[py::int_(model)] : names[py::int_(0)];
  set(self, "_firmware_version", version);
  set(self, "_model", name);
  set(self, "_got_pong", py::bool_(true));
}

// A feedback frame (priority 0) updates the latest feedback and reaches the
// feedback callback; an answer to an item query replaces `_low_feedback`.
void publish_items(const Module& ctx, py::handle self, const py::object& frame, bool feedback_stream) {
  if (!feedback_stream) {
    // One store of a finished dictionary: a waiting item query sees either
    // its empty start dictionary or this whole answer.
    setattr_fast(self, ctx.names.low_feedback, frame);
    return;
  }
  // The latest-feedback dictionary is updated in place, so items absent from this frame keep their
  // last values. An exact dict takes the C update; any other mapping goes through its own update
  // method.
  py::object latest = getattr_fast(self, ctx.names.feedback);
  if (PyDict_CheckExact(latest.ptr())) {
    if (PyDict_Update(latest.ptr(), frame.ptr()) < 0) throw py::error_already_set();
  } else {
    latest.attr("update")(frame);
  }
  py::object callback = getattr_fast(self, ctx.names.feedback_callback);
  // The callback gets only this frame's items, not the merged table, and runs on the reader thread
  // that called _can_callback.
  if (!callback.is_none()) call(callback, actuator_address(ctx, self), frame);
}

// The address argument is not used; the callback reports the actuator's own address. Priority 0
// marks the feedback stream, and any other priority is an answer to an item query.
void can_callback(const Module& ctx, py::handle self, const py::object&, const py::list& data,
                  const py::int_& priority) {
  const bool feedback_stream = int_value(priority) == 0;
  ByteBuffer bytes;
  list_bytes(data, bytes);

  const Vocabulary& vocabulary = ctx.vocabulary;
  // One slot per whole record; a trailing partial record is not counted.
  py::object frame = presized_dict(static_cast<Py_ssize_t>(bytes.size() / vlx::kRecordSize));
  // Each item record before the stop lands in frame. Only a run that ends cleanly publishes it;
  // every other ending drops the items decoded so far.
  const vlx::FrameStop stop = vlx::walk_frame(
      bytes.data(), bytes.size(), vocabulary.item_kind, [&](uint8_t code, vlx::ValueKind kind, uint32_t raw) {
        py::object value = steal_or_throw(item_value(kind, raw));
        dict_set_known_hash(frame.ptr(), vocabulary.item[code].ptr(), value.ptr(), vocabulary.item_hash[code]);
      });

  switch (stop.end) {
    case vlx::FrameEnd::kEndOfRun:
      publish_items(ctx, self, frame, feedback_stream);
      return;
    case vlx::FrameEnd::kBeacon:
      on_beacon(self, stop.value);
      return;
    case vlx::FrameEnd::kParameters: {
      // The parameter records follow the marker at stop.index. With 10 elements and index 2,
      // elements 3 to 9 go to the parser, called by attribute so an override is reached.
      py::object rest = steal_or_throw(
          PyList_GetSlice(data.ptr(), static_cast<Py_ssize_t>(stop.index + 1), PyList_GET_SIZE(data.ptr())));
      self.attr("_VelmorActuatorReal__parse_parameters")(rest);
      return;
    }
    case vlx::FrameEnd::kErrors:
      self.attr("_VelmorActuatorReal__parse_errors")(py::int_(static_cast<size_t>(stop.value)));
      return;
    case vlx::FrameEnd::kUnknownCode:
      log(self.attr("logger"), "error", format("Unknown command 0x{:02X}", stop.code));
      return;
    // No items are published; the raised struct.error propagates to the reader.
    case vlx::FrameEnd::kTruncated:
      // What unpacking the short record with struct would raise; the reader
      // reports it and drops the frame.
      raise_unpack_error(4);
  }
}

// Each record is stored in _parameters by member through PyObject_SetItem, so any mapping works
// there. The table is re-read for every record.
void parse_parameters(const Module& ctx, py::handle self, py::list data) {
  const Vocabulary& vocabulary = ctx.vocabulary;
  ByteBuffer bytes;
  list_bytes(data, bytes);
  const size_t walked = vlx::walk_parameters(bytes.data(), bytes.size(), [&](uint8_t code, uint32_t raw) {
    const py::object& member = vocabulary.parameter[code];
    if (!member) {
      // A parameter this library does not know: skip it, keep the rest.
      log(self.attr("logger"), "warning", format("Unknown parameter code 0x{:02X}", code));
      return;
    }
    py::object value;
    switch (vocabulary.parameter_kind[code]) {
      // A mode arrives as a float32; only a value that maps to a known Mode member is stored and
      // also becomes _current_mode. Anything else is stored as None after a warning.
      case vlx::ValueKind::kMode: {
        const float number = vlx::f32_of_bits(raw);
        int mode_code = 0;
        if (vlx::mode_code_of(number, &mode_code) && vocabulary.mode[mode_code]) {
          value = vocabulary.mode[mode_code];
          setattr_fast(self, ctx.names.current_mode, value);
        } else {
          log(self.attr("logger"), "warning",
              format("Invalid mode value {} for parameter {}", py::float_(number), py::int_(code)));
          value = py::none();
        }
        break;
      }
      case vlx::ValueKind::kUint32:
        value = steal_or_throw(PyLong_FromUnsignedLong(raw));
        break;
      default:
        value = py::float_(vlx::f32_of_bits(raw));
    }
    py::object table = getattr_fast(self, ctx.names.parameters);
    if (PyObject_SetItem(table.ptr(), member.ptr(), value.ptr()) < 0) throw py::error_already_set();
  });
  // Published after every record of the reply is in the table.
  if (walked > 0) set(self, "_got_parameters", py::bool_(true));
}

// The error word is masked to 32 bits (-1 becomes 0xFFFFFFFF) and every described bit set in it
// goes into the dictionary. A word with no described bit never reaches _error_callback.
void parse_errors(const Module& ctx, py::handle self, py::int_ error_value) {
  const uint32_t bits = static_cast<uint32_t>(masked_int(error_value, 0xFFFFFFFFLL));
  py::dict errors;
  vlx::for_each_error(bits, [&](int bit, const char* description) { errors[py::int_(bit)] = py::str(description); });
  if (py::len(errors) == 0) return;
  call(self.attr("_error_callback"), actuator_address(ctx, self), errors);
}

}  // namespace

// The two parsers are registered under Python's mangled names for __parse_parameters and
// __parse_errors in class VelmorActuatorReal. Code inside that class that writes
// self.__parse_parameters therefore finds them.
void define_receive_path(ClassBuilder& c, const ModulePtr& module) {
  c.method("_can_callback", params(arg("address"), arg<conv::List>("data"), arg<conv::Int>("priority")), nullptr,
           nullptr, with_context(module, &can_callback));
  c.method("_VelmorActuatorReal__parse_parameters", params(arg<conv::List>("data")), nullptr, nullptr,
           with_context(module, &parse_parameters));
  c.method("_VelmorActuatorReal__parse_errors", params(arg<conv::Int>("error_value")), nullptr, nullptr,
           with_context(module, &parse_errors));
}

}  // namespace vlx_real
