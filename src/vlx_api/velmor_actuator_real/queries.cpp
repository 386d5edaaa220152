// Hardware actuator: the blocking queries (ping, item query, parameter read)
// and parameter writes. A query sends its request, then polls what the
// receive path publishes on the reader thread, through the module's time()
// and sleep() so tests can drive the clock.
#include <string>

#include "velmor_actuator_real/real.h"
#include "vlx/commands.hpp"

namespace vlx_real {

using namespace pyglue;

constexpr const char* kTimeoutMessage = "Timeout while waiting for response";

// ---- helpers shared by the concerns ----------------------------------------------

void sleep_for(const Module& ctx, double seconds) { call(global(ctx.globals, "sleep"), py::float_(seconds)); }

void append_values(py::list& payload, const py::list& members, size_t count) {
  // An element without `.value` raises the AttributeError of that lookup.
  for (size_t i = 0; i < count; ++i) payload.append(members[i].attr("value"));
}

size_t capped_item_count(const Module& ctx, const py::list& items) {
  return limited_count(ctx.globals, vlx::kFeedbackItemLimit, py::len(items), vlx::kFeedbackItemsLimitedWarning);
}

namespace {

// struct.error from the struct module (looked up per call: no cached objects).
py::object struct_error() { return py::module_::import("struct").attr("error"); }

}  // namespace

float pack_float32(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(struct_error(), "required argument is not a float");
  }
  float packed;
  if (!vlx::f32_from_double(number, &packed)) refuse_float32_overflow();
  return packed;
}

void refuse_float32_overflow() { raise(PyExc_OverflowError, "float too large to pack with f format"); }

void raise_unpack_error(int size) {
  raise(struct_error(), "unpack requires a buffer of " + std::to_string(size) + " bytes");
}

namespace {

// ---- the wait ------------------------------------------------------------------------

double now(const Module& ctx) {
  py::object seconds = call(global(ctx.globals, "time"));
  const double value = PyFloat_AsDouble(seconds.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// From the module's time(), while less than `timeout` seconds have passed,
// returns true as soon as ready() does, else sleeps `interval`. The elapsed
// time is tested before the flag, so a time-out of 0 or less looks at nothing.
//
// Each turn runs the signal handlers, as a Python loop would: a Ctrl-C that
// reached another thread (the reader) or arrived outside the sleep interrupts
// no system call here, so without this check its KeyboardInterrupt would wait
// for the next Python code to run, after the whole wait or sweep.
template <class Ready>
bool poll(const Module& ctx, double timeout, double interval, Ready&& ready) {
  const double start = now(ctx);
  while (now(ctx) - start < timeout) {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    if (ready()) return true;
    sleep_for(ctx, interval);
  }
  return false;
}

bool flag(py::handle self, const char* name) { return as_flag(self.attr(name)); }

// ---- queries -----------------------------------------------------------------------

bool send_ping(const Module& ctx, py::handle self, double timeout) {
  set(self, "_got_pong", py::bool_(false));
  send(ctx, self, bytes_list({vlx::action::kPing}));
  return poll(ctx, timeout, 0.01, [&] { return flag(self, "_got_pong"); });
}

py::object get_items_blocking(const Module& ctx, py::handle self, py::list items, double timeout) {
  const size_t count = capped_item_count(ctx, items);
  py::list msg = bytes_list({vlx::action::kGetItems});
  append_values(msg, items, count);
  set(self, "_low_feedback", py::dict());
  send(ctx, self, msg, /*high_speed_candidate=*/true);
  py::object answer;
  const bool answered = poll(ctx, timeout, 0.005, [&] {
    answer = getattr_fast(self, ctx.names.low_feedback);
    return as_flag(answer);
  });
  if (answered) return answer;
  log(self.attr("logger"), "error", kTimeoutMessage);
  return py::dict();
}

py::object get_parameters(const Module& ctx, py::handle self, py::list parameters, double timeout) {
  const size_t requested = py::len(parameters);
  const size_t batch = limited_count(ctx.globals, "VLX_MAX_PARAMETERS_PER_REQUEST", requested);
  py::list msg = bytes_list({vlx::action::kGetParameters});
  append_values(msg, parameters, batch);
  set(self, "_got_parameters", py::bool_(false));
  send(ctx, self, msg);
  poll(ctx, timeout, 0.01, [&] { return flag(self, "_got_parameters"); });
  if (!flag(self, "_got_parameters")) {
    log(self.attr("logger"), "error", kTimeoutMessage);
    return py::dict();
  }
  if (batch < requested) {
    PyObject* rest =
        PyList_GetSlice(parameters.ptr(), static_cast<Py_ssize_t>(batch), static_cast<Py_ssize_t>(requested));
    if (!rest) throw py::error_already_set();
    self.attr("get_parameters")(py::reinterpret_steal<py::object>(rest), py::arg("timeout") = timeout);
  }
  return self.attr("_parameters");
}

py::object get_parameters_all(py::handle self) {
  py::list all(self.attr("VLX_Parameters"));
  return self.attr("get_parameters")(all);
}

// ---- parameter writes ------------------------------------------------------------------

// One SET_PARAMETERS payload per VLX_MAX_PARAMETERS_PER_REQUEST entries.
void set_parameters(const Module& ctx, py::handle self, py::dict parameters) {
  const char* cap_name = "VLX_MAX_PARAMETERS_PER_REQUEST";
  const long long cap = as_int_value(global(ctx.globals, cap_name), cap_name);
  const long long entries = static_cast<long long>(py::len(parameters));
  py::list msg = bytes_list({vlx::action::kSetParameters});
  long long index = 0;
  for (auto [parameter, value] : parameters) {
    msg.append(parameter.attr("value"));
    uint8_t bytes[4];
    vlx::put_f32le(bytes, pack_float32(value));
    for (uint8_t byte : bytes) msg.append(py::int_(byte));
    if ((cap > 0 && (index + 1) % cap == 0) || index == entries - 1) {
      send(ctx, self, msg);
      msg = bytes_list({vlx::action::kSetParameters});
    }
    ++index;
  }
}

}  // namespace

void define_queries(ClassBuilder& c, const ModulePtr& module) {
  c.method("send_ping", params(arg<conv::Float>("timeout").defaults(1.0)), nullptr,
           "Send a ping message and wait for a pong response.", with_context(module, &send_ping));
  c.method("get_items_blocking", params(arg<conv::List>("items"), arg<conv::Float>("timeout").defaults(1.0)), nullptr,
           nullptr, with_context(module, &get_items_blocking));
  c.method("set_parameters", params(arg<conv::Dict>("parameters")), nullptr, "Write actuator parameters.",
           with_context(module, &set_parameters));
  c.method("get_parameters", params(arg<conv::List>("parameters"), arg<conv::Float>("timeout").defaults(1.0)), nullptr,
           "Read actuator parameters.", with_context(module, &get_parameters));
  c.method("get_parameters_all", params(), nullptr, "Read all known actuator parameters.", &get_parameters_all);
}

}  // namespace vlx_real
