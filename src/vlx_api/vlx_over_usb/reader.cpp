// The reader thread's loop, one per connection. Each pass tests the
// connection, then reads: natively from a genuine pyserial POSIX port's
// descriptor without the GIL (native_reader.cpp), taking the GIL once to
// deliver the batch frame by frame with the loop's connection test before
// each; or through any other port object's read() method, one turn at a time.
// The loop's guard decides what an exception of a turn does (see
// guard_turn); the thread closes the port when the loop ends.
#include <atomic>
#include <chrono>
#include <thread>

#include "vlx_over_usb/reader.h"

namespace vlx_usb {

using namespace pyglue;

namespace {

// ---------------------------------------------------------------------------
// Interpreter exit
//
// Reader threads are daemon threads. Once the interpreter shuts down, a daemon
// thread that takes the GIL again is ended by unwinding its stack, and the C++
// frames on that stack would release their Python objects without the GIL. So
// at exit (an atexit hook, which runs while the interpreter is still whole)
// every reader is asked to stop at its next safe point (holding the GIL,
// outside any callback) and to wait there, outside Python, for the process to
// end. The hook waits a moment for readers that are inside Python.

std::atomic<bool> exiting{false};
std::atomic<int> readers_inside{0};  // reader threads holding or taking the GIL
constexpr auto kExitWait = std::chrono::milliseconds(1000);

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// A safe point of a reader (GIL held): at exit, leaves Python for good.
void exit_point() {
  if (!exiting.load()) return;
  readers_inside.fetch_sub(1);
  PyEval_SaveThread();
  park_forever();
}

PyThreadState* leave_python() {
  PyThreadState* thread_state = PyEval_SaveThread();
  readers_inside.fetch_sub(1);
  return thread_state;
}

void enter_python(PyThreadState* thread_state) {
  readers_inside.fetch_add(1);
  if (exiting.load() || interpreter_finalizing()) {
    readers_inside.fetch_sub(1);
    park_forever();
  }
  PyEval_RestoreThread(thread_state);
  exit_point();
}

// Counts a reader thread as inside Python while the worker runs.
struct ReaderInside {
  ReaderInside() { readers_inside.fetch_add(1); }
  ~ReaderInside() { readers_inside.fetch_sub(1); }
};

// ---------------------------------------------------------------------------
// Turns

// The frame values, read on the instance.
vlx::FrameFormat frame_format(py::handle self) {
  vlx::FrameFormat format;
  format.start_byte = as_int_value(self.attr("_MSG_START_BYTE"), "_MSG_START_BYTE");
  format.header_length = as_int_value(self.attr("_MSG_HEADER_LENGTH"), "_MSG_HEADER_LENGTH");
  format.max_payload = as_int_value(self.attr("_MAX_PAYLOAD_SIZE"), "_MAX_PAYLOAD_SIZE");
  format.trailer_byte = as_int_value(self.attr("_CRC_MAGIC_NUMBER"), "_CRC_MAGIC_NUMBER");
  if (format.header_length < 4 || format.header_length > 255) {
    raise(PyExc_ValueError, "_MSG_HEADER_LENGTH must be between 4 and 255");
  }
  return format;
}

// Copies what a Python read() returned.
void take_bytes(py::handle data, std::string& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  out.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
}

struct ReaderState {
  bool in_sync = true;
  NativePort port;
  TurnBuffers buffers;
  Batch batch;
  Shortcuts shortcuts;
  py::int_ thread_ident = current_thread_ident();
};

// The loop's guard for an exception of a turn: a port failure or an interrupt
// clears the run flag; any other Exception is logged and the reader hunts.
// Returns false for an exception the loop does not catch.
bool guard_turn(const Module& ctx, py::handle self, py::error_already_set& error, bool& in_sync) {
  py::object serial_errors = serialutil(ctx);
  if (error.matches(PyExc_KeyboardInterrupt) || error.matches(serial_errors.attr("PortNotOpenError")) ||
      error.matches(serial_errors.attr("SerialException"))) {
    self.attr("_polling_thread_event").attr("clear")();
    return true;
  }
  if (error.matches(PyExc_Exception)) {
    log(self.attr("logger"), "warning", format("Error in polling thread: {}", error.value()));
    in_sync = false;
    return true;
  }
  return false;
}

// Runs `step` under the loop's guard. Returns false when the guard took an
// exception of the step; an exception the loop does not catch goes on.
template <class Step>
bool step_survived_guard(const Module& ctx, py::handle self, bool& in_sync, Step&& step) {
  try {
    call_throwing_error_already_set(step);
  } catch (py::error_already_set& error) {
    if (!guard_turn(ctx, self, error, in_sync)) throw;
    return false;
  }
  return true;
}

// One turn through self._ser.read(n).
void python_turn(const Module& ctx, py::handle self, ReaderState& state, const vlx::FrameFormat& format) {
  auto read = [&self](size_t size, std::string& out) {
    exit_point();
    py::object data = self.attr("_ser").attr("read")(size);
    take_bytes(data, out);
    return true;
  };
  TurnBuffers& buffers = state.buffers;
  if (vlx::read_turn(read, state.in_sync, format, buffers.frame, buffers.header, buffers.body) ==
      vlx::TurnResult::kDelivered) {
    deliver(ctx, self, state.shortcuts, state.thread_ident, buffers.frame.address, buffers.frame.payload,
            buffers.frame.priority_bit);
  }
}

// One pass of the loop, after is_connected was found true. Returns false when
// the loop is to end.
bool reader_pass(const Module& ctx, py::handle self, ReaderState& state) {
  vlx::FrameFormat format;
  py::object ser;
  bool native = false;
  double timeout = -1;
  const bool read_ok = step_survived_guard(ctx, self, state.in_sync, [&] {
    format = frame_format(self);
    state.shortcuts.refresh(ctx, self);
    ser = get(self, ctx.names.ser);
    native = is_genuine_posix_port(ctx, ser) && attach_native_port(ctx, state.port, ser);
    if (!native) {
      state.port.reset();
      python_turn(ctx, self, state, format);
      return;
    }
    if (!as_flag(ser.attr("is_open"))) {
      // What pyserial's read() raises on a closed port.
      py::object exc = serialutil(ctx).attr("PortNotOpenError")();
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    py::object port_timeout = ser.attr("timeout");
    timeout = port_timeout.is_none() ? -1.0 : as_float(port_timeout, "timeout");
  });
  if (!read_ok || !native) return true;

  Batch& batch = state.batch;
  PyThreadState* thread_state = leave_python();
  native_batch(state.port, timeout, state.in_sync, format, state.buffers, batch);
  enter_python(thread_state);

  for (size_t index = 0; index < batch.count; ++index) {
    exit_point();
    // Every turn after the first is preceded by the loop's test.
    if (index > 0 && !test_connected(ctx, self, state.shortcuts)) return false;
    const Batch::Item& item = batch.items[index];
    if (!step_survived_guard(ctx, self, state.in_sync, [&] {
          deliver(ctx, self, state.shortcuts, state.thread_ident, item.address, item.payload, item.priority_bit);
        })) {
      // The reader goes on right after this frame, hunting; frames read
      // ahead are read again.
      state.port.reader.rewind(item.end);
      return true;
    }
  }
  if (batch.failed) {
    if (batch.count > 0 && !test_connected(ctx, self, state.shortcuts)) return false;
    step_survived_guard(ctx, self, state.in_sync, [&] { raise_read_error(ctx, batch.status); });
  }
  return true;
}

}  // namespace

// The reader thread is ending through an exception its loop does not catch:
// it still clears the run flag and closes the port, so is_connected tells
// the truth. Failures here are reported as unraisable; the original
// exception goes on.
void end_reader_after_error(py::handle self) {
  try {
    self.attr("_polling_thread_event").attr("clear")();
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
  }
  try {
    self.attr("_ser").attr("close")();
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
  }
}

void polling_thread_worker(const Module& ctx, py::handle self) {
  ReaderInside inside;
  ReaderState state;
  try {
    call_throwing_error_already_set([&] {
      while (true) {
        exit_point();
        if (!as_flag(self.attr("is_connected"))) break;
        if (!reader_pass(ctx, self, state)) break;
      }
    });
  } catch (py::error_already_set&) {
    state.port.reset();
    end_reader_after_error(self);
    throw;
  }
  state.port.reset();
  self.attr("_ser").attr("close")();
}

// Asks every reader to stop at its next safe point, and waits a moment for
// those inside Python.
void stop_readers_at_exit() {
  exiting.store(true);
  if (readers_inside.load() == 0) return;
  PyThreadState* thread_state = PyEval_SaveThread();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (readers_inside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(thread_state);
}

// A new import of the module (the interpreter is not exiting after all).
void reset_reader_exit() { exiting.store(false); }

}  // namespace vlx_usb
