// The frame writer: _send_VLX checks the address and the payload, builds the
// USB frame and writes it to the port in one write() call, under the
// transport's write lock so frames written from several threads never
// interleave. A genuine pyserial POSIX port is written natively, with the
// results and exceptions of pyserial's own write().
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vlx/posix_io.hpp"
#include "vlx_over_usb/usb.h"

namespace vlx_usb {

using namespace pyglue;

namespace {

// One byte as bytes([value]) takes it: the same TypeError or ValueError.
uint8_t byte_of(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow && v >= 0 && v <= 255) return static_cast<uint8_t>(v);
  }
  py::tuple single = py::make_tuple(value);
  py::object packed = steal_or_throw(PyBytes_FromObject(single.ptr()));
  return static_cast<uint8_t>(PyBytes_AS_STRING(packed.ptr())[0]);
}

// The two bytes of struct.pack("<H", word), with struct's errors.
void pack_word(const Module& ctx, py::handle word, std::string& out) {
  if (PyLong_CheckExact(word.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(word.ptr(), &overflow);
    if (!overflow && v >= 0 && v <= 0xFFFF) {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      return;
    }
  }
  py::bytes packed = global(ctx.globals, "struct").attr("pack")("<H", word);
  out += std::string(packed);
}

// Whether `ser` is a genuine pyserial POSIX port that the native write
// serves: pyserial's own write (neither the class nor a subclass replaces it
// and the instance does not shadow it), no write time-out, and descriptors.
bool is_natively_writable(const Module& ctx, py::handle ser) {
  const Names& names = ctx.names;
  py::object posix = attr_or_none(global(ctx.globals, names.serial), names.serialposix);
  py::object serial_cls = posix.is_none() ? py::object(py::none()) : attr_or_none(posix, names.serial_cls);
  if (serial_cls.is_none() || !PyType_Check(serial_cls.ptr())) return false;
  const int instance = PyObject_IsInstance(ser.ptr(), serial_cls.ptr());
  if (instance < 0) throw py::error_already_set();
  if (!instance || ctx.originals.serial_write.is_none() ||
      _PyType_Lookup(Py_TYPE(ser.ptr()), names.write.ptr()) != ctx.originals.serial_write.ptr())
    return false;
  PyObject** instance_dict = _PyObject_GetDictPtr(ser.ptr());
  const bool shadowed = instance_dict && *instance_dict && PyDict_GetItemWithError(*instance_dict, names.write.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  return !shadowed && attr_or_none(ser, names.write_timeout).is_none() &&
         PyLong_CheckExact(attr_or_none(ser, names.fd).ptr()) &&
         PyLong_CheckExact(attr_or_none(ser, names.pipe_abort_write).ptr());
}

// poll() without the GIL, for a wait without limit.
int poll_without_gil(pollfd* fds, nfds_t count) {
  PyThreadState* thread_state = PyEval_SaveThread();
  const int ready = ::poll(fds, count, -1);
  const int saved_errno = errno;
  restore_thread_or_park(thread_state);
  errno = saved_errno;
  return ready;
}

// pyserial's POSIX Serial.write, done natively for a port that
// is_natively_writable: the same os.write / select loop, the same result and
// the same exceptions, without the Python frames. Any other port object gets
// its own write().
py::object write_to_port(const Module& ctx, py::handle ser, const std::string& frame) {
  const Names& names = ctx.names;
  if (!is_natively_writable(ctx, ser)) return call_method_fast(ser, names.write, py::bytes(frame));

  py::object serial_errors = serialutil(ctx);  // only on the way to an error below
  if (!as_flag(get(ser, names.is_open))) {
    PyErr_SetNone(serial_errors.attr("PortNotOpenError").ptr());
    throw py::error_already_set();
  }
  const int fd = static_cast<int>(int_value(get(ser, names.fd)));
  const int abort_fd = static_cast<int>(int_value(get(ser, names.pipe_abort_write)));
  const size_t length = frame.size();
  size_t sent = 0;
  auto fail = [&](int err) {
    py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err));
    PyErr_SetObject(serial_errors.attr("SerialException").ptr(), py::str("write failed: {}").format(os_error).ptr());
    throw py::error_already_set();
  };
  // An interrupted call runs the signal handlers, as Python's os.write and
  // select do, before it starts again.
  auto check_signals = [] {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  };
  while (sent < length) {
    const ssize_t written =
        vlx::retry_on_eintr([&] { return ::write(fd, frame.data() + sent, length - sent); }, check_signals);
    if (written < 0) {
      if (!vlx::is_serial_retry_errno(errno)) fail(errno);
      continue;  // pyserial tries again at once
    }
    // select([abort], [fd], [], None): wait until the port takes more, or a
    // cancel_write() asks to stop. Only a full output buffer makes this wait,
    // and then without the GIL.
    pollfd fds[2] = {{abort_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
    int ready = vlx::retry_on_eintr([&] { return ::poll(fds, 2, 0); }, check_signals);
    if (ready == 0) ready = vlx::retry_on_eintr([&] { return poll_without_gil(fds, 2); }, check_signals);
    if (ready < 0) {
      if (!vlx::is_serial_retry_errno(errno)) fail(errno);
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte;
      if (::read(abort_fd, &byte, 1) < 0 && !vlx::is_serial_retry_errno(errno)) fail(errno);
      break;  // as pyserial: the bytes of this write are not counted
    }
    sent += static_cast<size_t>(written);
  }
  return py::int_(sent);
}

// A write the port refused because the port failed (the adapter was
// unplugged) ends the connection as a failed read does: the run flag is
// cleared, so is_connected says so at once rather than after the reader has
// seen the failure too; the reader then closes the port. A write time-out is
// no port failure.
void note_failed_port(const Module& ctx, py::handle self, py::error_already_set& error) {
  py::object serial_errors = serialutil(ctx);
  if (!error.matches(serial_errors.attr("SerialException")) ||
      error.matches(serial_errors.attr("SerialTimeoutException")))
    return;
  get(self, ctx.names.polling_thread_event).attr("clear")();
}

}  // namespace

py::object send_vlx(const Module& ctx, py::handle self, py::int_ address, py::list data, bool priority,
                    bool can_high_speed) {
  const Names& names = ctx.names;
  if (!as_flag(call_method_fast(self, names.check_id, address))) {
    log(get(self, names.logger), "error", format("Invalid VLX ID: {}", address));
    return py::bool_(false);
  }
  if (!as_flag(call_method_fast(self, names.check_size, data))) {
    log(get(self, names.logger), "warning",
        format("Invalid payload length for address {} - len {}", address, py::len(data)));
    return py::bool_(false);
  }
  // build_usb_address_flags(address, priority=..., can_high_speed=...)
  PyObject* argv[] = {nullptr, address.ptr(), priority ? Py_True : Py_False, can_high_speed ? Py_True : Py_False};
  py::object word = steal_or_throw(PyObject_Vectorcall(global(ctx.globals, names.build_flags).ptr(), argv + 1,
                                                       1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.flag_keywords.ptr()));
  std::string frame;
  frame.reserve(py::len(data) + 5);
  std::string header;
  pack_word(ctx, word, header);
  frame.push_back(static_cast<char>(byte_of(get(self, names.start_byte))));
  frame += header;
  frame.push_back(static_cast<char>(byte_of(py::int_(py::len(data)))));
  py::object payload = steal_or_throw(PyBytes_FromObject(data.ptr()));
  frame.append(PyBytes_AS_STRING(payload.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr())));
  frame.push_back(static_cast<char>(byte_of(get(self, names.trailer))));
  if (as_flag(get(get(self, names.ser), names.is_open))) {
    py::object written;
    try {
      with_lock(get(self, names.write_lock), names.lock_methods,
                [&] { written = write_to_port(ctx, get(self, names.ser), frame); });
    } catch (py::error_already_set& error) {
      note_failed_port(ctx, self, error);
      throw;
    }
    return py::bool_(written.equal(py::int_(frame.size())));
  }
  log(get(self, names.logger), "warning", "Serial port not connected");
  return py::bool_(false);
}

}  // namespace vlx_usb
