// Hardware actuator: commands encoded into VLX payloads, replies and feedback
// decoded from the records the transport's reader thread delivers, blocking
// queries that poll what the receive path publishes, and the bus scanner.
#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fast.h"
#include "pyglue.h"
#include "vlx/commands.hpp"
#include "vlx/records.hpp"

namespace py = pybind11;
using namespace pyglue;

namespace {

// Given to both ClassBuilder calls below as the module name of the two classes built here.
constexpr const char* kModuleName = "vlx_api.velmor_actuator_real";
// Logged by get_items_blocking and get_parameters when their poll ends without an answer. Each
// then returns a fresh empty dict.
constexpr const char* kTimeoutMessage = "Timeout while waiting for response";

// Precomputed per import: code to enumeration member, so decoding a record
// is a table read instead of an Enum(code) call, and the members' hashes, so
// building a frame dictionary calls no Python-level __hash__.
struct Vocabulary {
  // Every array here is indexed by a one-byte code, 0 to 255. A slot that fill_vocabulary did not
  // set stays a null py::object, and parse_parameters tests for that to spot codes it does not
  // know.
  std::array<py::object, 256> item;
  // Holds the hash of item[code], computed once by py::hash in fill_vocabulary.
  // dict_set_known_hash reuses it, so the item members' __hash__ is not called again per record.
  std::array<Py_hash_t, 256> item_hash{};
  // Is kNone for every code without an item member. It is handed to walk_frame, so a record's code
  // decides both its member and how its 32 raw bits are read.
  vlx::CodeTable item_kind{};
  std::array<py::object, 256> parameter;
  vlx::CodeTable parameter_kind{};
  // Mode members by their value. send_setpoint reads mode[cmd.mode]. parse_parameters checks the
  // slot before storing a decoded mode.
  std::array<py::object, 256> mode;
};

// Interned attribute names of the per-frame paths.
struct Names {
  // Interned once per import, so the getattr_fast lookups on every frame reuse the same string
  // objects.
  py::object address = interned("address");
  py::object address_field = interned("_address");
  py::object feedback = interned("_feedback");
  py::object low_feedback = interned("_low_feedback");
  py::object feedback_callback = interned("_feedback_callback");
  py::object parameters = interned("_parameters");
  py::object current_mode = interned("_current_mode");
  py::object send_common = interned("_send_VLX_common");
  py::object adapter = interned("_adapter");
  py::object send_vlx = interned("_send_VLX");
  py::object can_high_speed = interned("_can_high_speed");
  // keyword-name tuples for vectorcall
  py::object kw_high_speed_candidate = py::make_tuple(interned("high_speed_candidate"));
  py::object kw_can_high_speed = py::make_tuple(interned("can_high_speed"));
};

// Shared through a shared_ptr that every method lambda copies. It therefore lives as long as any
// bound method, and one import's tables serve every instance.
struct Context {
  // Helpers call through this dict at call time, so replacing `time`, `sleep`, `struct` or a cap
  // on the module changes their behaviour.
  py::dict g;                 // module globals, read at call time
  // Stays null when the base is not a type, because the lookup is done only under PyType_Check.
  py::object address_getter;  // the base class's `address` property
  Vocabulary v;
  Names n;
};

py::object none() { return py::none(); }

// ---- small helpers ----------------------------------------------------------

// The actuator's `address` property. When the class still uses the base's
// property, read the field it returns directly (same value, no call).
py::object actuator_address(const Context& x, py::handle self) {
  // _PyType_Lookup walks the type's MRO without calling the descriptor and returns a borrowed
  // pointer. A subclass that overrides `address` finds a different object, so its own property is
  // called.
  PyObject* descr = _PyType_Lookup(Py_TYPE(self.ptr()), x.n.address.ptr());
  if (descr == x.address_getter.ptr()) {
    py::object a = getattr_fast(self, x.n.address_field);
    // The shortcut is used only for an exact int or None. Any other value in `_address` goes
    // through the real property, in case the property would turn it into something else.
    if (PyLong_CheckExact(a.ptr()) || a.is_none()) return a;
  }
  return getattr_fast(self, x.n.address);
}

// Calls f(args...) with the vectorcall protocol. These calls reach user code
// and the transport's write, so they may release the GIL on the reader thread.
template <size_t N>
py::object vcall(py::handle f, const std::array<PyObject*, N>& args, PyObject* kwnames = nullptr) {
  // Keyword values sit at the end of the array. For example, vcall<2> with a one-name kwnames
  // passes 1 positional argument and 1 keyword argument.
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  // A null result means the call raised. That error is turned into a C++ exception so pybind11
  // carries it back to Python.
  PyObject* r = vectorcall_or_park(f.ptr(), const_cast<PyObject**>(args.data()), N - nkw, kwnames);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Sends a payload through the instance's own send path, so subclasses and
// patches see every command. A high-speed candidate passes the keyword;
// other commands use the default.
void send(const Context& x, py::handle self, const py::list& payload, bool high_speed_candidate = false) {
  // The method is looked up on the instance each time, so an override or a patched
  // `_send_VLX_common` receives every command built here.
  py::object fn = getattr_fast(self, x.n.send_common);
  if (high_speed_candidate) {
    // Py_True is the value of the `high_speed_candidate` keyword. _send_VLX_common only forwards
    // it when `_can_high_speed` is truthy.
    vcall<2>(fn, {payload.ptr(), Py_True}, x.n.kw_high_speed_candidate.ptr());
  } else {
    vcall<1>(fn, {payload.ptr()});
  }
}

// The result is an exact list of Python ints, which is what _send_VLX_common requires through its
// PyList_CheckExact test.
py::list payload_of(std::initializer_list<long> bytes) {
  py::list l(bytes.size());
  size_t i = 0;
  for (long b : bytes) l[i++] = py::int_(b);
  return l;
}

double now(const py::dict& g) {
  // The module's `time` global is called on every read, so a replaced clock drives the poll loops.
  py::object t = vcall<0>(global(g, "time"), {});
  double v = PyFloat_AsDouble(t.ptr());
  // PyFloat_AsDouble returns -1.0 both on failure and for a real -1.0, so the pending error is
  // what tells the two apart.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

void sleep_for(const py::dict& g, double seconds) {
  py::float_ arg(seconds);
  vcall<1>(global(g, "sleep"), {arg.ptr()});
}

// logger.<level>(message), as a call that may write to a stream.
template <class Message>
void log_line(py::handle self, const char* level, const Message& message) {
  // `logger` is read from the instance on every call, so a logger swapped after construction is
  // used.
  py::str text(message);
  vcall<1>(self.attr("logger").attr(level), {text.ptr()});
}

// The wait of the blocking queries: from the module's time(), while less than
// `timeout` seconds have passed, return true as soon as ready() does, else
// sleep `interval` through the module's sleep(). The elapsed time is tested
// before the flag, so a time-out of 0 or less looks at nothing.
template <class Ready>
bool poll(const py::dict& g, double timeout, double interval, Ready&& ready) {
  // The interval sets how many polls fit in the wait. For example, timeout 1.0 with interval 0.01
  // gives about 100 checks plus the sleeps' overshoot.
  const double start = now(g);
  // The clock is read again on each pass, so slow ready() calls or long sleeps shorten the number
  // of checks rather than the wait.
  while (now(g) - start < timeout) {
    if (ready()) return true;
    sleep_for(g, interval);
  }
  return false;
}

// Reads the attribute through normal lookup on every call, so a value that the reader thread
// stores is seen at the next poll.
bool flag(py::handle self, const char* name) { return as_flag(self.attr(name)); }

// Reads the module global each call and raises if it is not an int, so a cap changed on the module
// applies to the next request.
long long module_int(const py::dict& g, const char* name) { return int_value(as_int(global(g, name), name)); }

// Appends `.value` of every element: an element without one raises the
// AttributeError of that lookup.
void append_values(py::list& payload, const py::list& members, size_t count) {
  // Only the first `count` elements are used; the members after them are neither sent nor checked.
  for (size_t i = 0; i < count; ++i) payload.append(members[i].attr("value"));
}

void warn_item_cap(long long cap) {
  warn(PyExc_UserWarning, "Feedback item requests are limited to " + std::to_string(cap) +
                              "; the extra items will be ignored.");
}

// How many of `items` one request takes: at most the module's cap, with the
// warning when items are left out.
size_t capped_item_count(const Context& x, const py::list& items) {
  // Example: if the cap were 8 and 10 items were given, the warning is issued and only the first 8
  // codes go out. A negative cap sends the action byte alone.
  const long long cap = module_int(x.g, "VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST");
  size_t count = py::len(items);
  if (static_cast<long long>(count) > cap) {
    warn_item_cap(cap);
    count = static_cast<size_t>(cap < 0 ? 0 : cap);
  }
  return count;
}

// ---- the receive path -----------------------------------------------------------

PyObject* item_value(vlx::ValueKind kind, uint32_t raw) {
  // The kind comes from item_kind. uint32 stays unsigned, int32 reinterprets the same bits as
  // signed, and any other kind reads them as a float32 widened to a Python float.
  switch (kind) {
    case vlx::ValueKind::kUint32:
      return PyLong_FromUnsignedLong(raw);
    case vlx::ValueKind::kInt32:
      return PyLong_FromLong(vlx::i32_of_bits(raw));
    default:
      return PyFloat_FromDouble(vlx::f32_of_bits(raw));
  }
}

void can_callback(const Context& x, py::handle self, py::handle data, py::handle priority) {
  // Only an exact list is accepted. list_bytes copies its elements into a byte buffer, which
  // walk_frame reads.
  if (!PyList_CheckExact(data.ptr())) refuse("data", "list", data);
  // Priority 0 sends decoded items into the running `_feedback` dict and the user callback. Any
  // other priority is taken as the reply to get_items_blocking.
  const bool feedback_stream = int_value(as_int(priority, "priority")) == 0;
  ByteBuffer buf;
  list_bytes(data, buf);

  // Sized for the number of whole records in the buffer, buf.size() / kRecordSize, so the dict
  // need not grow while it is filled.
  py::object frame = presized_dict(static_cast<Py_ssize_t>(buf.size() / vlx::kRecordSize));
  PyObject* frame_ptr = frame.ptr();
  // The lambda stores each item record until the walk stops. The stop says which kind of record
  // ended it. Items gathered before a beacon, parameter, error or unknown-code stop are dropped by
  // the returns below.
  const vlx::FrameStop stop =
      vlx::walk_frame(buf.data(), buf.size(), x.v.item_kind, [&](uint8_t code, vlx::ValueKind kind, uint32_t raw) {
        PyObject* value = item_value(kind, raw);
        if (!value) throw py::error_already_set();
        // `hold` owns the new value, so it is released when the lambda exits, whether the insert
        // succeeds or throws.
        py::object hold = py::reinterpret_steal<py::object>(value);
        dict_set_known_hash(frame_ptr, x.v.item[code].ptr(), value, x.v.item_hash[code]);
      });

  switch (stop.end) {
    case vlx::FrameEnd::kEndOfRun:
      break;
    case vlx::FrameEnd::kBeacon: {
      // A model code past the end of `_MODELS_NAMES` falls back to entry 0 instead of raising.
      const unsigned model = vlx::beacon_model_code(stop.value);
      py::object version = self.attr("_parse_firmware_version")(vlx::beacon_firmware_word(stop.value));
      py::object names = self.attr("_MODELS_NAMES");
      py::object name = model < py::len(names) ? names[py::int_(model)] : names[py::int_(0)];
      set(self, "_firmware_version", version);
      set(self, "_model", name);
      set(self, "_got_pong", py::bool_(true));
      // `_got_pong` is stored after version and model, so send_ping's poll returns only once both
      // are in place.
      return;
    }
    case vlx::FrameEnd::kParameters: {
      // The list elements after position stop.index go to the name-mangled parser through the
      // instance, so a subclass override of it is used.
      PyObject* rest = PyList_GetSlice(data.ptr(), static_cast<Py_ssize_t>(stop.index + 1),
                                       PyList_GET_SIZE(data.ptr()));
      if (!rest) throw py::error_already_set();
      self.attr("_VelmorActuatorReal__parse_parameters")(py::reinterpret_steal<py::object>(rest));
      return;
    }
    case vlx::FrameEnd::kErrors:
      // The error word is passed as a Python int. parse_errors masks it to 32 bits.
      self.attr("_VelmorActuatorReal__parse_errors")(py::int_(static_cast<size_t>(stop.value)));
      return;
    case vlx::FrameEnd::kUnknownCode:
      // A frame with an unknown code is logged and dropped; nothing is raised to the reader.
      log_line(self, "error", format("Unknown command 0x{:02X}", stop.code));
      return;
    case vlx::FrameEnd::kTruncated:
      // What unpacking the short record with struct would raise; the reader
      // reports it and drops the frame.
      raise_unpack_error(4);
  }

  // Only a frame that ran to its end without a special record gets here.
  if (!feedback_stream) {
    // One store of a finished dictionary: a waiting item query sees either
    // its empty start dictionary or this whole answer.
    setattr_fast(self, x.n.low_feedback, frame);
    return;
  }
  // The existing dict is updated in place, so a dict handed out earlier keeps receiving values
  // until set_feedback_items swaps in a new one. A non-dict mapping gets its own `update` method.
  py::object latest = getattr_fast(self, x.n.feedback);
  if (PyDict_CheckExact(latest.ptr())) {
    if (PyDict_Update(latest.ptr(), frame_ptr) < 0) throw py::error_already_set();
  } else {
    latest.attr("update")(frame);
  }
  // The callback receives only this frame's items, not the merged `_feedback` dict, together with
  // the actuator's current address.
  py::object callback = getattr_fast(self, x.n.feedback_callback);
  if (!callback.is_none()) {
    py::object address = actuator_address(x, self);
    vcall<2>(callback, {address.ptr(), frame_ptr});
  }
}

void parse_parameters(const Context& x, py::handle self, py::handle data) {
  // Converts the argument to a list, then copies it into bytes; walk_parameters reports how many
  // records it walked.
  py::list list = as_list(data, "data");
  ByteBuffer buf;
  list_bytes(list, buf);
  const size_t walked = vlx::walk_parameters(buf.data(), buf.size(), [&](uint8_t code, uint32_t raw) {
    const py::object& member = x.v.parameter[code];
    // This slot is null for a code that fill_vocabulary did not map to a VLX_Parameters member.
    if (!member) {
      // A parameter this library does not know: skip it, keep the rest.
      log_line(self, "warning", format("Unknown parameter code 0x{:02X}", code));
      return;
    }
    py::object value;
    switch (x.v.parameter_kind[code]) {
      case vlx::ValueKind::kMode: {
        const float f = vlx::f32_of_bits(raw);
        int mode_code = 0;
        // Both conditions must hold: the float converts to a mode code, and that code has a Mode
        // member. The member is then also cached as `_current_mode`, which get_mode and
        // send_setpoint read.
        if (vlx::mode_code_of(f, &mode_code) && x.v.mode[mode_code]) {
          value = x.v.mode[mode_code];
          setattr_fast(self, x.n.current_mode, value);
        } else {
          log_line(self, "warning",
              format("Invalid mode value {} for parameter {}", py::float_(f), py::int_(code)));
          // An invalid mode still takes a table entry, with None as its value.
          value = none();
        }
        break;
      }
      case vlx::ValueKind::kUint32:
        value = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(raw));
        break;
      default:
        value = py::float_(vlx::f32_of_bits(raw));
    }
    // Looked up per record, so a table that restore_factory_parameters replaced mid-reply receives
    // the rest.
    py::object table = getattr_fast(self, x.n.parameters);
    if (PyObject_SetItem(table.ptr(), member.ptr(), value.ptr()) < 0) throw py::error_already_set();
  });
  // Published after every record of the reply is in the table.
  if (walked > 0) set(self, "_got_parameters", py::bool_(true));
}

void parse_errors(const Context& x, py::handle self, py::handle error_value) {
  // Only the low 32 bits are kept. For example, 0x100000005 becomes 5, and the bits for_each_error
  // reports for 5 become the dict's keys.
  py::int_ word = as_int(error_value, "error_value");
  const uint32_t bits = static_cast<uint32_t>(masked_int(word, 0xFFFFFFFFLL));
  py::dict errors;
  vlx::for_each_error(bits, [&](int bit, const char* description) { errors[py::int_(bit)] = py::str(description); });
  // The error callback is not called when no bit produced an entry. Otherwise it receives the
  // address and a dict of bit number to description.
  if (py::len(errors) == 0) return;
  py::object callback = self.attr("_error_callback");
  py::object address = actuator_address(x, self);
  vcall<2>(callback, {address.ptr(), errors.ptr()});
}

// ---- blocking queries --------------------------------------------------------------

bool send_ping(const Context& x, py::handle self, double timeout) {
  set(self, "_got_pong", py::bool_(false));
  // `_got_pong` is cleared before the ping goes out, so a beacon from an earlier ping cannot
  // satisfy this wait.
  send(x, self, payload_of({vlx::action::kPing}));
  return poll(x.g, timeout, 0.01, [&] { return flag(self, "_got_pong"); });
}

// The item request follows the same cap and warning as set_feedback_items. Its answer is the whole
// dict that can_callback stores in one step.
py::object get_items_blocking(const Context& x, py::handle self, py::handle items_arg, double timeout) {
  py::list items = as_list(items_arg, "items");
  const size_t count = capped_item_count(x, items);
  py::list msg = payload_of({vlx::action::kGetItems});
  append_values(msg, items, count);
  set(self, "_low_feedback", py::dict());
  send(x, self, msg, /*high_speed_candidate=*/true);
  py::object answer;
  // Polls every 5 ms, half the interval of the ping and parameter waits. The dict last read is
  // kept as the answer.
  const bool answered = poll(x.g, timeout, 0.005, [&] {
    answer = getattr_fast(self, x.n.low_feedback);
    return as_flag(answer);
  });
  if (answered) return answer;
  log_line(self, "error", kTimeoutMessage);
  return py::dict();
}

py::object get_parameters(const Context& x, py::handle self, py::handle parameters_arg, double timeout) {
  py::list parameters = as_list(parameters_arg, "parameters");
  // Example: 25 parameters with a cap of 10 give a batch of 10 here. The remaining 15 go to a
  // recursive get_parameters call, which sends 10 and then 5.
  const long long cap = module_int(x.g, "VLX_MAX_PARAMETERS_PER_REQUEST");
  const size_t n = py::len(parameters);
  const size_t batch = static_cast<long long>(n) > cap ? static_cast<size_t>(cap < 0 ? 0 : cap) : n;
  py::list msg = payload_of({vlx::action::kGetParameters});
  append_values(msg, parameters, batch);
  set(self, "_got_parameters", py::bool_(false));
  send(x, self, msg);
  // The poll's result is ignored and the flag is read again, so a reply that lands just after the
  // deadline still counts.
  poll(x.g, timeout, 0.01, [&] { return flag(self, "_got_parameters"); });
  if (!flag(self, "_got_parameters")) {
    log_line(self, "error", kTimeoutMessage);
    return py::dict();
  }
  if (batch < n) {
    PyObject* rest = PyList_GetSlice(parameters.ptr(), static_cast<Py_ssize_t>(batch), static_cast<Py_ssize_t>(n));
    if (!rest) throw py::error_already_set();
    // The call goes through the instance. A later batch that times out logs and returns an empty
    // dict, but this call still returns the table.
    self.attr("get_parameters")(py::reinterpret_steal<py::object>(rest), py::arg("timeout") = timeout);
  }
  // Returns the instance's whole accumulated `_parameters` table, which may hold entries from
  // earlier requests as well as the ones asked for.
  return self.attr("_parameters");
}

void set_parameters(const Context& x, py::handle self, py::handle parameters_arg) {
  py::dict parameters = as_dict(parameters_arg, "parameters");
  const long long cap = module_int(x.g, "VLX_MAX_PARAMETERS_PER_REQUEST");
  const long long n = static_cast<long long>(py::len(parameters));
  py::list msg = payload_of({vlx::action::kSetParameters});
  long long index = 0;
  // Each entry adds its parameter code and then the value's 4 float32 bytes in little-endian
  // order, so non-float values such as an address are sent as floats.
  for (auto entry : parameters) {
    msg.append(entry.first.attr("value"));
    uint8_t bytes[4];
    vlx::put_f32le(bytes, pack_float32(entry.second));
    for (uint8_t b : bytes) msg.append(py::int_(b));
    // Example: with a cap of 3 and 7 entries, messages go out after entries 3, 6 and 7. A cap of 0
    // or less sends one message. An empty dict sends nothing.
    if ((cap > 0 && (index + 1) % cap == 0) || index == n - 1) {
      send(x, self, msg);
      msg = payload_of({vlx::action::kSetParameters});
    }
    ++index;
  }
}

// ---- commands ---------------------------------------------------------------------

// One setpoint command: its action code, the mode it belongs to and the
// names of its float operands in payload order (the setpoint first).
struct SetpointCommand {
  uint8_t action;
  int mode;
  // Operand names in payload order. Each name labels as_float's error, and their count must fit
  // kMaxFloatOperands, the size of the buffers in send_setpoint.
  std::vector<const char*> values;
};

// Converts every operand, packs them all (struct's overflow error for a value
// beyond float32), then switches mode when the cached one differs, then sends:
// nothing goes out unless the whole command can.
void send_setpoint(const Context& x, py::handle self, const SetpointCommand& cmd, Args a) {
  double values[vlx::kMaxFloatOperands];
  const size_t n = cmd.values.size();
  // Every operand is converted before anything is sent, so a bad argument leaves both the mode and
  // the wire untouched.
  for (size_t i = 0; i < n; ++i) values[i] = as_float(a[i], cmd.values[i]);
  uint8_t bytes[1 + 4 * vlx::kMaxFloatOperands];
  bytes[0] = cmd.action;
  // By this check, a non-negative return from pack_f32_block means some value could not be packed.
  // That raises the OverflowError that struct would raise.
  if (vlx::pack_f32_block(values, n, bytes + 1) >= 0) raise(PyExc_OverflowError, "float too large to pack with f format");

  // Example: with a cached mode of None, the comparison reports a difference. change_mode is then
  // sent and cached first, and the setpoint follows.
  const py::object& target = x.v.mode[cmd.mode];
  py::object current = getattr_fast(self, x.n.current_mode);
  const int differs = PyObject_RichCompareBool(current.ptr(), target.ptr(), Py_NE);
  if (differs < 0) throw py::error_already_set();
  if (differs) self.attr("change_mode")(target);
  // The payload is 1 + 4n bytes; change_torque_setpoint's 5 operands give 21 bytes.
  send(x, self, bytes_list(bytes, 1 + 4 * n), /*high_speed_candidate=*/true);
}

void change_setpoint(const Context& x, py::handle self, py::handle setpoint) {
  const double value = as_float(setpoint, "setpoint");
  // Action byte plus one float32. Unlike send_setpoint, this neither checks nor changes the mode.
  uint8_t bytes[5] = {vlx::action::kChangeSetpoint};
  if (vlx::pack_f32_block(&value, 1, bytes + 1) >= 0) raise(PyExc_OverflowError, "float too large to pack with f format");
  send(x, self, bytes_list(bytes, 5), /*high_speed_candidate=*/true);
}

void set_feedback_rate(const Context& x, py::handle self, py::handle rate) {
  py::object divider;
  // A Rates member is tested first, and its value is used as the divider unchanged.
  const int is_rate = PyObject_IsInstance(rate.ptr(), py::object(self.attr("Rates")).ptr());
  if (is_rate < 0) throw py::error_already_set();
  if (is_rate) {
    divider = rate.attr("value");
  } else if (PyLong_Check(rate.ptr())) {
    py::int_ hz = py::reinterpret_borrow<py::int_>(rate);
    py::object max_hz = global(x.g, "MAX_FEEDBACK_RATE_ALLOWED_HZ");
    // Zero maps straight to divider 0, skipping feedback_divider; out-of-range values raise before
    // anything is sent.
    if (hz.equal(py::int_(0))) {
      divider = py::int_(0);
    } else if (hz < py::int_(0)) {
      raise(PyExc_ValueError, format("Rate must be non-negative, got {}", hz).cast<std::string>());
    } else if (hz > max_hz) {
      raise(PyExc_ValueError, format("Rate cannot exceed maximum feedback rate of {} Hz", max_hz).cast<std::string>());
    } else {
      divider = py::int_(vlx::feedback_divider(int_value(as_int(max_hz, "MAX_FEEDBACK_RATE_ALLOWED_HZ")), int_value(hz)));
    }
  } else {
    raise(PyExc_TypeError, "rate must be a Rates enum or int, got " + type_name(rate));
  }
  py::list msg = payload_of({vlx::action::kSetFeedbackHighRate});
  // Packed as an unsigned 32-bit little-endian integer, so a divider outside 0 to 2**32-1 raises
  // struct.error. Iterating the bytes yields ints for the payload.
  py::bytes packed = global(x.g, "struct").attr("pack")("<I", divider);
  for (auto b : packed) msg.append(b);
  send(x, self, msg);
}

void set_feedback_items(const Context& x, py::handle self, py::handle items_arg) {
  py::list items = as_list(items_arg, "items");
  const size_t count = capped_item_count(x, items);
  py::list msg = payload_of({vlx::action::kSetFeedbackHighItems});
  append_values(msg, items, count);
  // The command is sent before the dict is swapped, so a failed send leaves the current dict in
  // place.
  send(x, self, msg);
  // Feedback decoded from now on lands in the new dictionary; one handed
  // out before keeps what it had.
  setattr_fast(self, x.n.feedback, py::dict());
}

void change_address(py::handle self, py::handle new_address) {
  py::int_ address = as_int(new_address, "new_address");
  // Returns with only a warning when the address is unchanged, and with an error log when
  // is_valid_actuator_address rejects it.
  if (address.equal(self.attr("address"))) {
    log_line(self, "warning", format("New address is the same as the current address {}", address));
    return;
  }
  if (!as_flag(self.attr("is_valid_actuator_address")(address))) {
    log_line(self, "error",
        format("Invalid new address {}. Address must be between 0x10 and 0x3FFE (16 to 16382)", address));
    return;
  }
  py::dict entry;
  // Written as a float because set_parameters packs every value as float32; for example, 0x20 is
  // sent as 32.0.
  entry[self.attr("VLX_Parameters").attr("VLX_ADDRESS")] = py::float_(address);
  self.attr("set_parameters")(entry);
  set(self, "_address", address);
  // Replies, feedback and error words now come from the new address: move the
  // receive callback there, so they keep reaching this actuator.
  py::object registered = self.attr("_callback_address");
  // Only a registered callback is moved. A disconnected actuator has None here and registers at
  // its new address on the next connect.
  if (!registered.is_none()) {
    py::object adapter = self.attr("_adapter");
    adapter.attr("remove_callback")(registered);
    // The old registration is removed before the new one is added.
    adapter.attr("set_callback")(address, self.attr("_can_callback"));
    set(self, "_callback_address", address);
  }
}

void restore_factory_parameters(const Context& x, py::handle self, double settle_time) {
  // Stop and disable feedback first, then clear the device configuration. The local caches below
  // are reset so they do not keep pre-reset values.
  self.attr("stop")();
  self.attr("set_feedback_rate")(self.attr("Rates").attr("DISABLED"));
  send(x, self, payload_of({vlx::action::kDebugClearConfig}));
  set(self, "_can_high_speed", py::bool_(false));
  set(self, "_current_mode", py::none());
  set(self, "_feedback", py::dict());
  set(self, "_low_feedback", py::dict());
  set(self, "_parameters", py::dict());
  // Waits through the module's sleep so the caller returns only after the settle time.
  sleep_for(x.g, settle_time);
}

// ---- bus scanner ---------------------------------------------------------------------

void print_line(const py::dict& g, const py::handle& text) { vcall<1>(global(g, "print"), {text.ptr()}); }

void scanner_init(const Context& x, py::handle cls, py::handle self, Args a) {
  // Runs the actuator's __init__ with address 0 through super(scanner class), so the scanner
  // starts with its receive callback at address 0.
  py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(py::handle(a[0]), 0, py::handle(a[1]));
  // connect pings address 0; when nothing answers, the scanner stays unconnected and scan refuses
  // to run.
  if (!as_flag(self.attr("connect")())) {
    print_line(x.g, format("Device at port '{}' not responding", self.attr("_adapter").attr("_port")));
    return;
  }
  py::object model = self.attr("model");
  // Only a model whose upper-cased name contains CAN_ADAPTER keeps the port open. Any other device
  // closes the adapter and marks the scanner disconnected.
  if (!model.attr("upper")().contains(py::str("CAN_ADAPTER"))) {
    py::object adapter = self.attr("_adapter");
    print_line(x.g, format("{} connected via USB at port '{}'", model, adapter.attr("_port")));
    adapter.attr("close")();
    set(self, "_connected", py::bool_(false));
    return;
  }
  print_line(x.g, format("{} version {} connected at port '{}'", model, self.attr("version"),
                         self.attr("_adapter").attr("_port")));
}

py::list scan(const Context& x, py::handle self, py::handle begin_arg, py::handle end_arg) {
  const long long begin = int_value(as_int(begin_arg, "begin"));
  const long long end = int_value(as_int(end_arg, "end"));
  py::list found;
  if (!flag(self, "_connected")) {
    log_line(self, "error", "CAN adapter is not connected");
    return found;
  }
  try {
    // Both ends are inclusive. Each probe moves `_address` and registers the callback there, so
    // the ping is sent to that address and its pong is decoded.
    for (long long i = begin; i <= end; ++i) {
      py::int_ address(i);
      set(self, "_address", address);
      py::object adapter = self.attr("_adapter");
      adapter.attr("set_callback")(address, self.attr("_can_callback"));
      // Each silent address costs at least the 50 ms ping timeout, so a wide range takes
      // proportionally long.
      if (as_flag(self.attr("send_ping")(py::arg("timeout") = 0.05))) {
        print_line(x.g, format("Device found: address 0x{:X} ({})\tmodel {}\tfirmware version {}", address, address,
                               self.attr("model"), self.attr("version")));
        found.append(address);
      }
      // The callback is unregistered after each probe. `_address` is left at the last address
      // probed.
      adapter.attr("remove_callback")(address);
      // Breaking at `end` keeps ++i from running past the largest long long value.
      if (i == end) break;  // no overflow past the last address
    }
  } catch (py::error_already_set& e) {
    // Ctrl-C ends the sweep quietly with what was found so far.
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
  }
  return found;
}

// ---- module tables -------------------------------------------------------------

void fill_vocabulary(Vocabulary& v, py::handle base) {
  // Members whose code lies outside 0 to 255, or whose code these tables give as kNone, are left
  // out of both lookup tables.
  const vlx::CodeTable item_kinds = vlx::item_table();
  const vlx::CodeTable parameter_kinds = vlx::parameter_table();
  // Every kind starts as kNone, so a code without a member never decodes as a value.
  for (auto& k : v.item_kind) k = vlx::ValueKind::kNone;
  for (auto& k : v.parameter_kind) k = vlx::ValueKind::kNone;
  auto code_of = [](py::handle member) -> int {
    long long c = int_value(as_int(member.attr("value"), "value"));
    // Codes outside a byte return -1, which the loops below skip.
    return c >= 0 && c <= 255 ? static_cast<int>(c) : -1;
  };
  for (py::handle member : base.attr("VLX_Items")) {
    int code = code_of(member);
    if (code < 0 || item_kinds[code] == vlx::ValueKind::kNone) continue;
    v.item[code] = py::reinterpret_borrow<py::object>(member);
    v.item_hash[code] = py::hash(member);
    v.item_kind[code] = item_kinds[code];
  }
  for (py::handle member : base.attr("VLX_Parameters")) {
    int code = code_of(member);
    if (code < 0 || parameter_kinds[code] == vlx::ValueKind::kNone) continue;
    v.parameter[code] = py::reinterpret_borrow<py::object>(member);
    v.parameter_kind[code] = parameter_kinds[code];
  }
  for (py::handle member : base.attr("Mode")) {
    int code = code_of(member);
    // Mode members need no kind table; any code from 0 to 255 is kept.
    if (code >= 0) v.mode[code] = py::reinterpret_borrow<py::object>(member);
  }
}

// Defines methods on one class under construction.
struct Methods {
  // Every method defined through this forwards to def_method on the same class under construction.
  ClassBuilder& c;
  void operator()(const char* name, const char* sig, const char* doc, std::vector<Param> params,
                  MethodImpl impl) {
    def_method(c, name, sig, doc, std::move(params), std::move(impl));
  }
};

}  // namespace

PYGLUE_MODULE(velmor_actuator_real, m) {
  py::dict g = m.attr("__dict__");
  py::module_ time_mod = py::module_::import("time");
  // Stored as module attributes so the helpers find them through the globals dict at call time.
  m.attr("sleep") = time_mod.attr("sleep");
  m.attr("time") = time_mod.attr("time");
  m.attr("struct") = py::module_::import("struct");
  m.attr("logging") = py::module_::import("logging");
  m.attr("nan") = py::module_::import("math").attr("nan");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Any", "Dict", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
  m.attr("warnings") = py::module_::import("warnings");

  // Both siblings by their bare names, or both from the package when either
  // bare import fails.
  py::module_ base_mod, protocol;
  // Either both siblings are imported bare or both are package-qualified. Errors other than
  // ImportError propagate.
  try {
    base_mod = py::module_::import("_velmor_actuator_base");
    protocol = py::module_::import("_protocol");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    base_mod = py::module_::import("vlx_api._velmor_actuator_base");
    protocol = py::module_::import("vlx_api._protocol");
  }
  py::object base = base_mod.attr("VelmorActuatorBase");
  m.attr("VelmorActuatorBase") = base;
  for (const char* name :
       {"VLX_ACTUATOR_ADDRESS_MAX", "VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST", "VLX_MAX_PARAMETERS_PER_REQUEST"})
    m.attr(name) = protocol.attr(name);
  // The upper limit that set_feedback_rate checks, read from the module at call time.
  m.attr("MAX_FEEDBACK_RATE_ALLOWED_HZ") = 20000;

  // Every method lambda copies this pointer, so the tables outlive module initialization.
  auto ctx = std::make_shared<Context>();
  ctx->g = g;
  // The `address` descriptor the base class provides (through its MRO).
  if (PyType_Check(base.ptr())) {
    ctx->address_getter = py::reinterpret_borrow<py::object>(
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), ctx->n.address.ptr()));
  }
  fill_vocabulary(ctx->v, base);
  ClassBuilder c(m, "VelmorActuatorReal", py::make_tuple(base),
                 "Control a physical Velmor actuator through a VLX transport.", nullptr, kModuleName);
  py::object cls = c.cls();
  // Annotates `_firmware_version` as str on the class.
  c.annotate("_firmware_version", py::module_::import("builtins").attr("str"));
  Methods def{c};
  // Shared default objects: 1.0 for timeouts and the settle time, NaN for setpoint gains left out.
  py::object one = py::float_(1.0);
  py::object nan = g["nan"];

  def("__init__", "(self, adapter_handler, address, logger=None)",
      "Initialize a real actuator bound to a VLX adapter and address.",
      {"adapter_handler", "address", {"logger", py::none()}}, [cls](py::handle self, Args a) {
        // The address is converted to int before the base initializer runs, so a non-int raises
        // first.
        py::int_ address = as_int(a[1], "address");
        py::handle adapter(a[0]);
        py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(
            py::arg("address") = address, py::arg("logger") = py::handle(a[2]));
        set(self, "_adapter", adapter);
        set(self, "_firmware_version", py::str("x.x.x"));
        // The address is read back through the property, and that same value is both registered
        // and recorded as `_callback_address`.
        py::object registered = self.attr("address");
        adapter.attr("set_callback")(registered, self.attr("_can_callback"));
        set(self, "_callback_address", registered);
        return none();
      });

  // Gives "x.x.x" until a beacon stores the parsed version.
  c.property("version", [](py::object self) { return self.attr("_firmware_version"); },
             "Return the physical actuator firmware version.");

  c.property("firmware_version",
             [](py::object self) {
               warn_deprecated("firmware_version is deprecated, use version instead");
               return self.attr("version");
             },
             "Return the deprecated firmware-version compatibility alias.");

  def("connect", "(self, timeout=1.0)", "Connect to the actuator by sending a ping request.", {{"timeout", one}},
      [](py::handle self, Args a) {
        double timeout = as_float(a[0], "timeout");
        // A disconnected actuator registers its receive callback again, at
        // its current address, so that the beacon can reach it.
        if (self.attr("_callback_address").is_none()) {
          py::object address = self.attr("address");
          self.attr("_adapter").attr("set_callback")(address, self.attr("_can_callback"));
          set(self, "_callback_address", address);
        }
        set(self, "_connected", self.attr("send_ping")(py::arg("timeout") = timeout));
        // Returns the `_connected` value just stored, which is send_ping's result.
        return py::object(self.attr("_connected"));
      });

  def("disconnect", "(self)", "Stop the actuator, unregister its callback, and mark it disconnected.", {},
      [](py::handle self, Args) {
        // The actuator is stopped first. The callback is then removed at the current address, and
        // `_callback_address` is cleared only when it matches that address.
        self.attr("stop")();
        py::object address = self.attr("address");
        self.attr("_adapter").attr("remove_callback")(address);
        if (py::object(self.attr("_callback_address")).equal(address)) set(self, "_callback_address", py::none());
        set(self, "_connected", py::bool_(false));
        return none();
      });

  def("send_ping", "(self, timeout=1.0)", "Send a ping message and wait for a pong response.", {{"timeout", one}},
      [ctx](py::handle self, Args a) {
        double timeout = as_float(a[0], "timeout");
        return py::object(py::bool_(send_ping(*ctx, self, timeout)));
      });

  def("change_address", "(self, new_address)", "Write a new VLX address to the actuator.", {"new_address"},
      [](py::handle self, Args a) {
        change_address(self, a[0]);
        return none();
      });

  def("start", "(self)", "Enable actuator control.", {}, [ctx](py::handle self, Args) {
    send(*ctx, self, payload_of({vlx::action::kStart}));
    return none();
  });
  def("stop", "(self)", "Disable actuator control.", {}, [ctx](py::handle self, Args) {
    send(*ctx, self, payload_of({vlx::action::kStop}));
    return none();
  });

  def("change_mode", "(self, mode)", nullptr, {"mode"}, [](py::handle self, Args a) {
    // Only a Mode member reaches the cache and the wire.
    const int ok = PyObject_IsInstance(a[0], py::object(self.attr("Mode")).ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) refuse("mode", "Mode", a[0]);
    set(self, "_current_mode", a[0]);
    py::list msg = payload_of({vlx::action::kChangeMode});
    msg.append(py::handle(a[0]).attr("value"));
    // Sent without high_speed_candidate, so a mode change uses the default speed flag.
    self.attr("_send_VLX_common")(msg);
    return none();
  });

  def("get_mode", "(self)", "Return the current actuator control mode.", {}, [](py::handle self, Args) {
    // A truthy cached mode is returned without a query. Otherwise MODE is read with a 0.5 s wait,
    // and Mode.SPEED is returned uncached when that yields nothing.
    py::object mode = self.attr("_current_mode");
    if (as_flag(mode)) return mode;
    py::list request;
    request.append(self.attr("VLX_Parameters").attr("MODE"));
    self.attr("get_parameters")(request, py::arg("timeout") = 0.5);
    mode = self.attr("_current_mode");
    if (as_flag(mode)) return mode;
    return py::object(self.attr("Mode").attr("SPEED"));
  });

  def("change_setpoint", "(self, setpoint)", nullptr, {"setpoint"}, [ctx](py::handle self, Args a) {
    change_setpoint(*ctx, self, a[0]);
    return none();
  });

  // The six setpoint commands: operands in payload order, NaN for a gain left out.
  struct SetpointDef {
    const char* name;
    const char* sig;
    const char* doc;
    SetpointCommand cmd;
  };
  // Each entry's first name is the required setpoint and the rest default to NaN. For example,
  // change_speed_setpoint(3.0) sends [3.0, nan, nan, nan, nan].
  const SetpointDef setpoints[] = {
      {"change_torque_setpoint", "(self, setpoint, id_Kp=nan, id_Ki=nan, iq_Kp=nan, iq_Ki=nan)",
       "Switch to torque mode and send a torque setpoint.\n\n"
       "Args:\n"
       "    setpoint: Torque reference, in Nm.\n"
       "    id_Kp: Optional d-axis current proportional gain.\n"
       "    id_Ki: Optional d-axis current integral gain.\n"
       "    iq_Kp: Optional q-axis current proportional gain.\n"
       "    iq_Ki: Optional q-axis current integral gain.",
       {vlx::action::kChangeSetpointTorque, vlx::mode::kTorque, {"setpoint", "id_Kp", "id_Ki", "iq_Kp", "iq_Ki"}}},
      {"change_speed_setpoint", "(self, setpoint, FF_gain=nan, spd_Ki=nan, spd_Kp=nan, ref_ff_torque=nan)",
       "Switch to speed mode and send a speed setpoint.\n\n"
       "Args:\n"
       "    setpoint: Speed reference, in rad/s.\n"
       "    FF_gain: Optional feed-forward gain.\n"
       "    spd_Ki: Optional speed-loop integral gain.\n"
       "    spd_Kp: Optional speed-loop proportional gain.\n"
       "    ref_ff_torque: Optional feed-forward torque reference, in Nm.",
       {vlx::action::kChangeSetpointSpeed, vlx::mode::kSpeed, {"setpoint", "FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque"}}},
      {"change_position_setpoint",
       "(self, setpoint, FF_gain=nan, spd_Ki=nan, spd_Kp=nan, pos_Kp=nan, ref_ff_torque=nan)",
       "Switch to position mode and send a position setpoint.\n\n"
       "Args:\n"
       "    setpoint: Position reference, in radians.\n"
       "    FF_gain: Optional feed-forward gain.\n"
       "    spd_Ki: Optional speed-loop integral gain.\n"
       "    spd_Kp: Optional speed-loop proportional gain.\n"
       "    pos_Kp: Optional position-loop proportional gain.\n"
       "    ref_ff_torque: Optional feed-forward torque reference, in Nm.",
       {vlx::action::kChangeSetpointPosition, vlx::mode::kPosition,
        {"setpoint", "FF_gain", "spd_Ki", "spd_Kp", "pos_Kp", "ref_ff_torque"}}},
      {"change_impedance_setpoint",
       "(self, setpoint, FF_gain=nan, K_stiff=nan, K_damp=nan, J_imp=nan, ref_ff_torque=nan, "
       "ref_impedance_spd=nan, ref_impedance_acel=nan)",
       "Switch to impedance mode and send an impedance setpoint.\n\n"
       "Args:\n"
       "    setpoint: Position reference, in radians.\n"
       "    FF_gain: Optional feed-forward gain.\n"
       "    K_stiff: Optional impedance stiffness.\n"
       "    K_damp: Optional impedance damping.\n"
       "    J_imp: Optional impedance inertia.\n"
       "    ref_ff_torque: Optional feed-forward torque reference, in Nm.\n"
       "    ref_impedance_spd: Optional impedance speed reference, in rad/s.\n"
       "    ref_impedance_acel: Optional impedance acceleration reference.",
       {vlx::action::kChangeSetpointImpedance, vlx::mode::kImpedance,
        {"setpoint", "FF_gain", "K_stiff", "K_damp", "J_imp", "ref_ff_torque", "ref_impedance_spd",
         "ref_impedance_acel"}}},
      {"internal_change_speed_setpoint", "(self, setpoint, spd_b0=nan, spd_wc=nan, spd_wo=nan)",
       "Send an internal speed-controller setpoint packet.",
       {vlx::action::kChangeSetpointSpeedInternal, vlx::mode::kSpeed, {"setpoint", "spd_b0", "spd_wc", "spd_wo"}}},
      {"internal_change_position_setpoint",
       "(self, setpoint, pos_Ki=nan, pos_Kd=nan, pos_b0=nan, pos_wc=nan, pos_wo=nan, spd_b0=nan, spd_wc=nan, "
       "spd_wo=nan)",
       "Send an internal position-controller setpoint packet.",
       {vlx::action::kChangeSetpointPositionInternal, vlx::mode::kPosition,
        {"setpoint", "pos_Ki", "pos_Kd", "pos_b0", "pos_wc", "pos_wo", "spd_b0", "spd_wc", "spd_wo"}}},
  };
  // Builds the parameter list: the first operand is required, and each later one gets NaN as its
  // default.
  for (const SetpointDef& d : setpoints) {
    std::vector<Param> params;
    for (const char* name : d.cmd.values) {
      if (params.empty()) {
        params.emplace_back(name);
      } else {
        params.emplace_back(name, nan);
      }
    }
    // The command is copied onto the heap so the lambda owns it after the local table goes out of
    // scope.
    auto cmd = std::make_shared<SetpointCommand>(d.cmd);
    def(d.name, d.sig, d.doc, std::move(params), [ctx, cmd](py::handle self, Args a) {
      send_setpoint(*ctx, self, *cmd, a);
      return none();
    });
  }

  def("set_home_position", "(self)", "Set the current actuator position as the zero reference.", {},
      [ctx](py::handle self, Args) {
        send(*ctx, self, payload_of({vlx::action::kResetEncoderPosition}));
        return none();
      });

  def("set_feedback_items", "(self, items)", "Configure the high-frequency feedback item stream.", {"items"},
      [ctx](py::handle self, Args a) {
        set_feedback_items(*ctx, self, a[0]);
        return none();
      });

  def("set_feedback_rate", "(self, rate)", "Configure the high-frequency feedback rate.", {"rate"},
      [ctx](py::handle self, Args a) {
        set_feedback_rate(*ctx, self, a[0]);
        return none();
      });

  def("get_items_blocking", "(self, items, timeout=1.0)", nullptr, {"items", {"timeout", one}},
      [ctx](py::handle self, Args a) {
        // The list check here runs before the timeout conversion, so a bad `items` is reported
        // first.
        as_list(a[0], "items");
        double timeout = as_float(a[1], "timeout");
        return get_items_blocking(*ctx, self, a[0], timeout);
      });

  def("set_parameters", "(self, parameters)", "Write actuator parameters.", {"parameters"},
      [ctx](py::handle self, Args a) {
        set_parameters(*ctx, self, a[0]);
        return none();
      });

  def("get_parameters", "(self, parameters, timeout=1.0)", "Read actuator parameters.",
      {"parameters", {"timeout", one}}, [ctx](py::handle self, Args a) {
        // The list check here runs before the timeout conversion, so a bad `parameters` is
        // reported first.
        as_list(a[0], "parameters");
        double timeout = as_float(a[1], "timeout");
        return get_parameters(*ctx, self, a[0], timeout);
      });

  def("get_parameters_all", "(self)", "Read all known actuator parameters.", {}, [](py::handle self, Args) {
    // Requests every VLX_Parameters member; get_parameters splits them into batches by the module
    // cap.
    py::list all(self.attr("VLX_Parameters"));
    return py::object(self.attr("get_parameters")(all));
  });

  def("set_can_high_speed", "(self, high_speed)", "Enable or disable CAN BRS/high-speed operation for this actuator.",
      {"high_speed"}, [](py::handle self, Args a) {
        // Truthiness decides the flag. The local flag is set before the parameter write is sent.
        const bool on = as_flag(a[0]);
        set(self, "_can_high_speed", py::bool_(on));
        py::dict entry;
        entry[self.attr("VLX_Parameters").attr("CAN_HIGH_SPEED")] = py::float_(on ? 1.0 : 0.0);
        self.attr("set_parameters")(entry);
        return none();
      });

  for (auto [name, action, doc] :
       {std::tuple{"set_torque_performance", vlx::action::kSetTorquePerformance,
                   "Set the actuator torque-control performance preset."},
        std::tuple{"set_speed_performance", vlx::action::kSetSpeedPerformance,
                   "Set the actuator speed-control performance preset."}}) {
    // The action code is copied into a byte captured by value, so each lambda keeps its own code
    // after the loop ends.
    const uint8_t code = action;
    def(name, "(self, performance)", doc, {"performance"}, [ctx, code](py::handle self, Args a) {
      py::list msg = payload_of({code});
      msg.append(py::handle(a[0]).attr("value"));
      send(*ctx, self, msg);
      return none();
    });
  }

  def("save_config", "(self)", "Persist the current actuator configuration to non-volatile memory.", {},
      [ctx](py::handle self, Args) {
        send(*ctx, self, payload_of({vlx::action::kSave}));
        return none();
      });

  def("restore_factory_parameters", "(self, settle_time=1.0)",
      "Restore user-writable actuator parameters to firmware factory defaults.\n\n"
      "This clears saved configuration values of parameters such as gains, limits,\n"
      "profile settings, CAN speed and direction inversion. It does not erase the\n"
      "factory calibration data of the electrical machine.\n\n"
      "Args:\n"
      "    settle_time: Seconds to wait after sending the restore command before\n"
      "        returning; the actuator may briefly stop answering pings while it\n"
      "        applies the restored configuration.",
      {{"settle_time", one}}, [ctx](py::handle self, Args a) {
        restore_factory_parameters(*ctx, self, as_float(a[0], "settle_time"));
        return none();
      });

  def("blink", "(self)", "Blink the actuator LED for physical identification.", {}, [ctx](py::handle self, Args) {
    send(*ctx, self, payload_of({vlx::action::kBlink}));
    return none();
  });

  def("enter_bootloader", "(self)", "Request that the actuator enters bootloader mode.", {},
      [ctx](py::handle self, Args) {
        send(*ctx, self, payload_of({vlx::action::kEnterBootloader}));
        // Pauses 0.1 s through the module's sleep after the bootloader request.
        sleep_for(ctx->g, 0.1);
        return none();
      });

  // Former names: argument checks first, then the deprecation warning at the
  // caller's line, then the replacement through the instance.
  def("changeAddress", "(self, new_address)", nullptr, {"new_address"}, [](py::handle self, Args a) {
    // The address is converted before the warning, so a bad argument raises without warning.
    py::int_ address = as_int(a[0], "new_address");
    warn_deprecated("changeAddress is deprecated, use change_address instead");
    self.attr("change_address")(address);
    return none();
  });
  // items: forwarded to set_feedback_items, or ignored when `forward` is false.
  auto items_alias = [&def](const char* name, const char* replacement, bool forward) {
    std::string message = std::string(name) + " is deprecated, use " + replacement + " instead";
    def(name, "(self, items)", nullptr, {"items"}, [message, forward](py::handle self, Args a) {
      // The list check runs even for aliases that only warn, so a wrong argument type raises
      // before the warning.
      as_list(a[0], "items");
      warn_deprecated(message);
      if (forward) self.attr("set_feedback_items")(py::handle(a[0]));
      return none();
    });
  };
  // rate: forwarded to set_feedback_rate, or ignored when `forward` is false.
  auto rate_alias = [&def](const char* name, const char* replacement, bool forward) {
    std::string message = std::string(name) + " is deprecated, use " + replacement + " instead";
    def(name, "(self, rate)", nullptr, {"rate"}, [message, forward](py::handle self, Args a) {
      warn_deprecated(message);
      if (forward) self.attr("set_feedback_rate")(py::handle(a[0]));
      return none();
    });
  };
  items_alias("setFeedbackItems", "set_feedback_items", true);
  rate_alias("setFeedbackRate", "set_feedback_rate", true);
  items_alias("set_high_freq_feedback_items", "set_feedback_items", true);
  items_alias("setHighFreqFeedbackItems", "set_feedback_items", true);
  rate_alias("set_high_freq_feedback_rate", "set_feedback_rate", true);
  rate_alias("setHighFreqFeedbackRate", "set_feedback_rate", true);
  // These low-frequency aliases only warn. Their argument is checked, or for the rate aliases not
  // checked at all, and never sent.
  items_alias("set_low_freq_feedback_items", "get_items_blocking", false);
  items_alias("setLowFreqFeedbackItems", "get_items_blocking", false);
  rate_alias("set_low_freq_feedback_rate", "get_items_blocking", false);
  rate_alias("setLowFreqFeedbackRate", "get_items_blocking", false);
  def("getItemsBlocking", "(self, items, timeout=1.0)", nullptr, {"items", {"timeout", one}},
      [](py::handle self, Args a) {
        as_list(a[0], "items");
        // The timeout is converted before the warning and passed on as a float.
        py::float_ timeout(as_float(a[1], "timeout"));
        warn_deprecated("getItemsBlocking is deprecated, use get_items_blocking instead");
        return py::object(self.attr("get_items_blocking")(py::handle(a[0]), py::arg("timeout") = timeout));
      });
  def("reset_encoder_position", "(self)", nullptr, {}, [](py::handle self, Args) {
    warn_deprecated("reset_encoder_position is deprecated, use set_home_position instead");
    self.attr("set_home_position")();
    return none();
  });

  c.def_static("_parse_firmware_version",
               [](py::object word) {
                 // Only the low 16 bits are used. parse_firmware_version splits them into the
                 // three numbers joined as "major.minor.patch".
                 py::int_ w = as_int(word, "firmware_version_uint16");
                 const vlx::FirmwareVersion v = vlx::parse_firmware_version(
                     static_cast<uint32_t>(masked_int(w, 0xFFFF)));
                 return py::str(std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                std::to_string(v.patch));
               },
               "(firmware_version_uint16)", nullptr, py::arg("firmware_version_uint16"));

  def("_send_VLX_common", "(self, msg, high_speed_candidate=False)", nullptr,
      {"msg", {"high_speed_candidate", py::bool_(false)}}, [ctx](py::handle self, Args a) {
        const Context& x = *ctx;
        py::handle msg(a[0]);
        if (!PyList_CheckExact(msg.ptr())) refuse("msg", "list", msg);
        // `_can_high_speed and high_speed_candidate`
        py::object hs = getattr_fast(self, x.n.can_high_speed);
        // Mirrors Python's `and`. When `_can_high_speed` is falsy, that value itself is passed;
        // otherwise the candidate argument is. For example, True with a candidate of False passes
        // False.
        py::handle flag_value = as_flag(hs) ? py::handle(a[1]) : py::handle(hs);
        py::object address = actuator_address(x, self);
        py::object send_vlx = getattr_fast(getattr_fast(self, x.n.adapter), x.n.send_vlx);
        // Calls adapter._send_VLX(address, msg, can_high_speed=flag), with the address read
        // through actuator_address.
        return vcall<3>(send_vlx, {address.ptr(), msg.ptr(), flag_value.ptr()}, x.n.kw_can_high_speed.ptr());
      });

  def("_can_callback", "(self, address, data, priority)", nullptr, {"address", "data", "priority"},
      [ctx](py::handle self, Args a) {
        // The address the adapter passes is ignored; the callbacks report the actuator's own
        // address.
        can_callback(*ctx, self, a[1], a[2]);
        return none();
      });

  // Defined under its mangled name so can_callback finds it through the instance.
  def("_VelmorActuatorReal__parse_parameters", "(self, data)", nullptr, {"data"}, [ctx](py::handle self, Args a) {
    parse_parameters(*ctx, self, a[0]);
    return none();
  });

  def("_VelmorActuatorReal__parse_errors", "(self, error_value)", nullptr, {"error_value"},
      [ctx](py::handle self, Args a) {
        parse_errors(*ctx, self, a[0]);
        return none();
      });

  c.finish("VelmorActuatorReal");

  // The scanner subclasses VelmorActuatorReal, so it inherits connect, send_ping and the receive
  // path it probes with.
  ClassBuilder s(m, "VelmorActuatorScannerReal", py::make_tuple(cls),
                 "Discover real actuators through a connected CAN adapter.", nullptr, kModuleName);
  Methods sdef{s};
  py::object scanner = s.cls();
  sdef("__init__", "(self, adapter_handler, logger=None)", "Initialize a scanner using an adapter-local address.",
       {"adapter_handler", {"logger", py::none()}}, [ctx, scanner](py::handle self, Args a) {
         scanner_init(*ctx, scanner, self, a);
         return none();
       });
  // The default `end` is taken from the module global once, at import; later changes to the global
  // do not affect it.
  sdef("scan", "(self, begin=1, end=16382)",
       "Scan an address range for responding actuator devices.\n\n"
       "Args:\n"
       "    begin: First address to probe.\n"
       "    end: Last address to probe.\n\n"
       "Returns:\n"
       "    Addresses that responded to ping.",
       {{"begin", py::int_(1)}, {"end", g["VLX_ACTUATOR_ADDRESS_MAX"]}},
       [ctx](py::handle self, Args a) { return py::object(scan(*ctx, self, a[0], a[1])); });
  s.property("is_connected", [](py::object self) { return self.attr("_connected"); },
             "Return whether the scanner is connected to a valid CAN adapter.");
  s.finish("VelmorActuatorScannerReal");

  // Exports the two classes only; the base class and the imported helpers stay out of `__all__`.
  py::list all;
  all.append("VelmorActuatorReal");
  all.append("VelmorActuatorScannerReal");
  m.attr("__all__") = all;
}
