// The USB transport: VLX frames over the CAN adapter's serial port.
//
// VlxOverUsb writes frames with _send_VLX and runs one reader thread per
// connection. The reader thread's loop is native. When the port object is a
// genuine pyserial POSIX port, frames are read from its file descriptor with
// the GIL released, with the results pyserial's read() would give: the next
// turn of the loop (which may wait), then every further frame whose bytes are
// already there; the GIL is then taken once to deliver the batch, frame by
// frame, with the loop's connection test before each. Any other port object
// is read through its read() method, one turn at a time.
#include <Python.h>
#include <pythread.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "optattr.h"
#include "pyglue.h"
#include "vlx/link.hpp"
#include "vlx/usb_reader.hpp"
#include "vlx/vocabulary.hpp"

namespace py = pybind11;
using namespace pyglue;

namespace {

// Adapter identification: the open-hardware shared vendor id and a block of
// eleven product ids. Class settings of VlxOverUsb, so users can override them.
constexpr int kUsbVendorId = 0x1209;
constexpr int kUsbProductIdMin = 0x7A00;
constexpr int kUsbProductIdMax = 0x7A0A;

// Runs body() holding a Python lock (acquire() waits without the GIL). The
// lock is released on the way out of a Python exception; nothing is done
// while the thread is being torn down at interpreter exit, when Python must
// not be touched.
template <class F>
void holding(py::handle lock, PyObject* acquire, PyObject* release, F&& body) {
  PyObject* r = PyObject_CallMethodNoArgs(lock.ptr(), acquire);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
  auto release_quietly = [&] {
    PyObject* rr = PyObject_CallMethodNoArgs(lock.ptr(), release);
    if (rr) {
      Py_DECREF(rr);
    } else {
      PyErr_WriteUnraisable(lock.ptr());
    }
  };
  try {
    body();
  } catch (py::error_already_set& e) {
    e.restore();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    release_quietly();
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
  } catch (py::builtin_exception&) {
    release_quietly();
    throw;
  }
  r = PyObject_CallMethodNoArgs(lock.ptr(), release);
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

// `from module import name`, with the ImportError that statement raises when
// the module lacks the name.
py::object from_import(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
  }
  return py::reinterpret_steal<py::object>(v);
}

py::object serialutil(const py::dict& g) { return global(g, "serial").attr("serialutil"); }

// One byte as bytes([value]) takes it: the same TypeError or ValueError.
uint8_t byte_of(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow && v >= 0 && v <= 255) return static_cast<uint8_t>(v);
  }
  py::tuple one = py::make_tuple(value);
  PyObject* b = PyBytes_FromObject(one.ptr());
  if (!b) throw py::error_already_set();
  uint8_t v = static_cast<uint8_t>(PyBytes_AS_STRING(b)[0]);
  Py_DECREF(b);
  return v;
}

// The two bytes of struct.pack("<H", word), with struct's errors.
void pack_word(const py::dict& g, py::handle word, std::string& out) {
  if (PyLong_CheckExact(word.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(word.ptr(), &overflow);
    if (!overflow && v >= 0 && v <= 0xFFFF) {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      return;
    }
  }
  py::bytes packed = global(g, "struct").attr("pack")("<H", word);
  out += std::string(packed);
}

// ---------------------------------------------------------------------------
// Frame dispatch

// Attribute names of the reader and writer, interned once (per reader thread
// and per module import) so a lookup does not build and hash a new string.
struct Names {
  py::object is_connected = interned("is_connected");
  py::object polling_thread_event = interned("_polling_thread_event");
  py::object is_set = interned("is_set");
  py::object ser = interned("_ser");
  py::object is_open = interned("is_open");
  py::object lock = interned("_lock");
  py::object callbacks = interned("_callbacks");
  py::object dispatch_thread = interned("_dispatch_thread");
  py::object acquire = interned("acquire");
  py::object release = interned("release");
  py::object process_pkt = interned("_process_pkt");
  // send path
  py::object check_id = interned("_check_vlx_id_range");
  py::object check_size = interned("_check_vlx_payload_size");
  py::object logger = interned("logger");
  py::object start_byte = interned("_MSG_START_BYTE");
  py::object trailer = interned("_CRC_MAGIC_NUMBER");
  py::object write_lock = interned("_write_lock");
  py::object write = interned("write");
  py::object serialposix = interned("serialposix");
  py::object serial_cls = interned("Serial");
  py::object write_timeout = interned("_write_timeout");
  py::object fd = interned("fd");
  py::object abort_w = interned("pipe_abort_write_r");
  py::object flag_names = py::make_tuple(interned("priority"), interned("can_high_speed"));
};

py::object call_method(py::handle obj, const py::object& name) {
  PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Calls the callback registered for `address` while holding the table lock.
void dispatch(py::handle self, const Names& n, py::handle address, py::handle payload_list,
              py::handle priority_bit, py::handle thread_ident) {
  py::object lock = get(self, n.lock);
  holding(lock, n.acquire.ptr(), n.release.ptr(), [&] {
    py::object table = get(self, n.callbacks);
    py::object callback;
    if (PyDict_CheckExact(table.ptr())) {
      PyObject* cb = PyDict_GetItemWithError(table.ptr(), address.ptr());
      if (!cb) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
      }
      callback = py::reinterpret_borrow<py::object>(cb);
    } else {
      int has = PySequence_Contains(table.ptr(), address.ptr());
      if (has < 0) throw py::error_already_set();
      if (!has) return;
      callback = table[address];
    }
    // Marks this thread as the one holding the table lock, so set_callback
    // and remove_callback called from the callback refuse instead of waiting
    // for themselves.
    if (PyObject_SetAttr(self.ptr(), n.dispatch_thread.ptr(), thread_ident.ptr()) < 0) {
      throw py::error_already_set();
    }
    PyObject* args[3] = {address.ptr(), payload_list.ptr(), priority_bit.ptr()};
    PyObject* r = PyObject_Vectorcall(callback.ptr(), args, 3, nullptr);
    if (!r) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      if (PyObject_SetAttr(self.ptr(), n.dispatch_thread.ptr(), Py_None) < 0) PyErr_WriteUnraisable(self.ptr());
      PyErr_Restore(type, value, tb);
      throw py::error_already_set();
    }
    Py_DECREF(r);
    if (PyObject_SetAttr(self.ptr(), n.dispatch_thread.ptr(), Py_None) < 0) throw py::error_already_set();
  });
}

py::int_ current_thread_ident() { return py::int_(PyThread_get_thread_ident()); }

py::list byte_list(const char* data, size_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) throw py::error_already_set();
  for (size_t i = 0; i < n; ++i) {
    // Small ints are cached by the interpreter: this cannot fail.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyLong_FromLong(static_cast<unsigned char>(data[i])));
  }
  return py::reinterpret_steal<py::list>(list);
}

void process_pkt(py::handle self, py::handle address, py::handle pkt, py::handle priority_bit) {
  PyObject* list = PySequence_List(pkt.ptr());
  if (!list) throw py::error_already_set();
  Names n;
  dispatch(self, n, address, py::reinterpret_steal<py::list>(list), priority_bit, current_thread_ident());
}

// The functions the fast paths stand in for, as they were when the module
// was imported: VlxOverUsb's own _process_pkt and is_connected, and
// pyserial's POSIX Serial.read and Serial.write (none without serialposix).
// A fast path is taken only while the object still reaches these very
// functions, so a method replaced later (on the class by monkeypatching, in
// a subclass, or on the instance) is always called.
struct Originals {
  py::object process_pkt;
  py::object is_connected;
  py::object serial_read;
  py::object serial_write;
};

// Whether `obj.name` is `func` bound to obj.
bool is_bound_to(py::handle obj, const char* name, py::handle func) {
  if (func.is_none()) return false;
  py::object bound = py::getattr(obj, name, py::none());
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == obj.ptr() &&
         PyMethod_GET_FUNCTION(bound.ptr()) == func.ptr();
}

// How the reader reaches the transport's own methods: straight to the C++
// code when they are still the module's own, else through the attribute.
struct Shortcuts {
  bool own_dispatch = false;
  bool own_is_connected = false;

  void refresh(const Originals& o, py::handle self) {
    own_dispatch = is_bound_to(self, "_process_pkt", o.process_pkt);
    own_is_connected =
        py::getattr(py::type::handle_of(self), "is_connected", py::none()).ptr() == o.is_connected.ptr();
  }
};

// The loop's test: the run flag, then the port's own open flag.
bool test_connected(py::handle self, const Names& n, const Shortcuts& sc) {
  if (!sc.own_is_connected) return as_flag(get(self, n.is_connected));
  if (!as_flag(call_method(get(self, n.polling_thread_event), n.is_set))) return false;
  return as_flag(get(get(self, n.ser), n.is_open));
}

// Delivers one received frame: through self._process_pkt, or straight to the
// dispatch when _process_pkt is this module's own.
void deliver(py::handle self, const Names& n, const Shortcuts& sc, py::handle thread_ident, int address,
             const std::string& payload, int priority_bit) {
  py::int_ a(address), p(priority_bit);
  if (sc.own_dispatch) {
    dispatch(self, n, a, byte_list(payload.data(), payload.size()), p, thread_ident);
  } else {
    get(self, n.process_pkt)(a, py::bytes(payload), p);
  }
}

// ---------------------------------------------------------------------------
// Reader thread

// A genuine pyserial POSIX port, as the native read path uses it: duplicates
// of its descriptor and of its cancel pipe (so a close() from another thread
// never leaves the reader on a descriptor number that was reused), and the
// reader of those duplicates with its buffered bytes.
struct NativePort {
  py::object ser;  // the port object the descriptors were taken from
  long long src_fd = -1;
  long long src_abort = -1;
  int fd = -1;
  int abort_fd = -1;
  vlx::PortReader reader;

  void close_fds() {
    if (fd >= 0) ::close(fd);
    if (abort_fd >= 0) ::close(abort_fd);
    fd = abort_fd = -1;
    src_fd = src_abort = -1;
    reader.attach(-1, -1);
  }
  void reset() {
    close_fds();
    ser = py::object();
  }
  ~NativePort() { close_fds(); }
};

// Whether `ser` is a pyserial POSIX port whose read() is pyserial's own
// (not replaced on the class, in a subclass or on the instance).
bool is_genuine_posix_port(const py::dict& g, const Originals& o, py::handle ser) {
  py::object posix = py::getattr(global(g, "serial"), "serialposix", py::none());
  if (posix.is_none()) return false;
  py::object cls = py::getattr(posix, "Serial", py::none());
  if (cls.is_none() || !PyType_Check(cls.ptr())) return false;
  int inst = PyObject_IsInstance(ser.ptr(), cls.ptr());
  if (inst < 0) throw py::error_already_set();
  return inst && is_bound_to(ser, "read", o.serial_read);
}

// Points `port` at the descriptors `ser` holds now, duplicating them when they
// changed since the last turn. Returns false when the port has no usable
// descriptor (the read then goes through ser.read()).
bool attach_native_port(NativePort& port, py::handle ser) {
  py::object fd_obj = py::getattr(ser, "fd", py::none());
  if (!PyLong_CheckExact(fd_obj.ptr())) return false;
  long long fd = int_value(fd_obj);
  py::object abort_obj = py::getattr(ser, "pipe_abort_read_r", py::none());
  long long abort_fd = PyLong_CheckExact(abort_obj.ptr()) ? int_value(abort_obj) : -1;
  if (fd < 0) return false;
  if (port.ser.ptr() == ser.ptr() && port.src_fd == fd && port.src_abort == abort_fd) return true;
  port.reset();
  int dfd = ::dup(static_cast<int>(fd));
  if (dfd < 0) return false;
  int dabort = -1;
  if (abort_fd >= 0) {
    dabort = ::dup(static_cast<int>(abort_fd));
    if (dabort < 0) {
      ::close(dfd);
      return false;
    }
  }
  port.ser = py::reinterpret_borrow<py::object>(ser);
  port.src_fd = fd;
  port.src_abort = abort_fd;
  port.fd = dfd;
  port.abort_fd = dabort;
  port.reader.attach(dfd, dabort);
  return true;
}

// ---------------------------------------------------------------------------
// Writer



// pyserial's POSIX Serial.write, done natively for a genuine port without a
// write time-out (the transport opens its port so): the same os.write /
// select loop, the same result and the same exceptions, without the Python
// frames. Any other port object gets its own write().
py::object write_to_port(const py::dict& g, const Originals& o, const Names& n, py::handle ser,
                         const std::string& frame) {
  py::object serial = global(g, "serial");
  py::object posix = attr_or_none(serial, n.serialposix);
  py::object cls = posix.is_none() ? py::object(py::none()) : attr_or_none(posix, n.serial_cls);
  bool genuine = false;
  if (!cls.is_none() && PyType_Check(cls.ptr())) {
    int inst = PyObject_IsInstance(ser.ptr(), cls.ptr());
    if (inst < 0) throw py::error_already_set();
    // write is pyserial's own: neither the class nor a subclass replaces it
    // and the instance does not shadow it.
    genuine = inst && !o.serial_write.is_none() &&
              _PyType_Lookup(Py_TYPE(ser.ptr()), n.write.ptr()) == o.serial_write.ptr();
    if (genuine) {
      PyObject** dict = _PyObject_GetDictPtr(ser.ptr());
      genuine = !(dict && *dict && PyDict_GetItemWithError(*dict, n.write.ptr()));
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    genuine = genuine && attr_or_none(ser, n.write_timeout).is_none() &&
              PyLong_CheckExact(attr_or_none(ser, n.fd).ptr()) &&
              PyLong_CheckExact(attr_or_none(ser, n.abort_w).ptr());
  }
  if (!genuine) return call(getattr_fast(ser, n.write), py::bytes(frame));

  py::object serialutil = serial.attr("serialutil");  // only on the way to an error below
  if (!as_flag(getattr_fast(ser, n.is_open))) {
    PyErr_SetNone(serialutil.attr("PortNotOpenError").ptr());
    throw py::error_already_set();
  }
  const int fd = static_cast<int>(int_value(getattr_fast(ser, n.fd)));
  const int abort_fd = static_cast<int>(int_value(getattr_fast(ser, n.abort_w)));
  const size_t length = frame.size();
  size_t sent = 0;
  auto fail = [&](int err) {
    py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err));
    PyErr_SetObject(serialutil.attr("SerialException").ptr(),
                    py::str("write failed: {}").format(os_error).ptr());
    throw py::error_already_set();
  };
  auto ignorable = [](int err) {
    return err == EAGAIN || err == EALREADY || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR;
  };
  while (sent < length) {
    ssize_t n = ::write(fd, frame.data() + sent, length - sent);
    if (n < 0) {
      int err = errno;
      if (!ignorable(err)) fail(err);
      if (err == EINTR && PyErr_CheckSignals() < 0) throw py::error_already_set();
      continue;  // pyserial tries again at once
    }
    // select([abort], [fd], [], None): wait until the port takes more, or a
    // cancel_write() asks to stop. Only a full output buffer makes this wait,
    // and then without the GIL.
    pollfd fds[2] = {{abort_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
    int r = ::poll(fds, 2, 0);
    while (r == 0 || (r < 0 && errno == EINTR)) {
      if (r < 0 && PyErr_CheckSignals() < 0) throw py::error_already_set();
      int e = 0;
      PyThreadState* ts = PyEval_SaveThread();
      r = ::poll(fds, 2, -1);
      if (r < 0) e = errno;
      restore_thread_or_park(ts);
      errno = e;
    }
    if (r < 0) {
      int err = errno;
      if (!ignorable(err)) fail(err);
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte;
      if (::read(abort_fd, &byte, 1) < 0 && !ignorable(errno)) fail(errno);
      break;  // as pyserial: the bytes of this write are not counted
    }
    sent += static_cast<size_t>(n);
  }
  return py::int_(sent);
}

// The frame values, read on the instance.
vlx::FrameFormat frame_format(py::handle self) {
  vlx::FrameFormat f;
  f.start_byte = as_int_value(self.attr("_MSG_START_BYTE"), "_MSG_START_BYTE");
  f.header_length = as_int_value(self.attr("_MSG_HEADER_LENGTH"), "_MSG_HEADER_LENGTH");
  f.max_payload = as_int_value(self.attr("_MAX_PAYLOAD_SIZE"), "_MAX_PAYLOAD_SIZE");
  f.trailer_byte = as_int_value(self.attr("_CRC_MAGIC_NUMBER"), "_CRC_MAGIC_NUMBER");
  if (f.header_length < 4 || f.header_length > 255) {
    raise(PyExc_ValueError, "_MSG_HEADER_LENGTH must be between 4 and 255");
  }
  return f;
}

struct TurnBuffers {
  std::string header;
  std::string body;
  vlx::ReceivedFrame frame;
};

// Frames read natively and waiting for the GIL, each with the reader position
// after it (where the next turn starts).
struct Batch {
  struct Item {
    int address;
    int priority_bit;
    std::string payload;
    size_t end;
  };
  std::vector<Item> items;
  size_t count = 0;
  bool failed = false;  // the turn after the last item failed with `status`
  vlx::SerialReadStatus status;

  void push(const vlx::ReceivedFrame& f, size_t end) {
    if (count == items.size()) items.emplace_back();
    Item& it = items[count++];
    it.address = f.address;
    it.priority_bit = f.priority_bit;
    it.payload.assign(f.payload);
    it.end = end;
  }
};

// Bounds of one batch, so the loop comes back to the GIL regularly.
constexpr size_t kBatchFrames = 512;
constexpr size_t kBatchBytes = 1 << 16;

// Without the GIL: the loop's next turn, which waits as a pyserial read would,
// then the turns that complete from bytes already there. A turn that would
// have to wait is rolled back and left for the next batch, so frames are
// never held back waiting for more. Nothing here touches Python or throws.
void native_batch(NativePort& port, double timeout, bool& in_sync, const vlx::FrameFormat& fmt,
                  TurnBuffers& b, Batch& batch) noexcept {
  vlx::PortReader& rd = port.reader;
  batch.count = 0;
  batch.failed = false;
  rd.compact();
  auto wait_read = [&](size_t n, std::string& out) {
    batch.status = rd.read(n, timeout, out);
    return batch.status.ok();
  };
  vlx::TurnResult r = vlx::read_turn(wait_read, in_sync, fmt, b.frame, b.header, b.body);
  if (r == vlx::TurnResult::kFailed) {
    batch.failed = true;
    return;
  }
  if (r == vlx::TurnResult::kDelivered) batch.push(b.frame, rd.mark());
  bool would_block = false;
  auto try_read = [&](size_t n, std::string& out) {
    vlx::PortReader::Try t = rd.try_read(n, out, batch.status);
    would_block = t == vlx::PortReader::Try::kWouldBlock;
    return t == vlx::PortReader::Try::kOk;
  };
  while (batch.count < kBatchFrames && rd.mark() < kBatchBytes) {
    const size_t start = rd.mark();
    const bool sync_before = in_sync;
    r = vlx::read_turn(try_read, in_sync, fmt, b.frame, b.header, b.body);
    if (r == vlx::TurnResult::kFailed) {
      if (would_block) {
        rd.rewind(start);
        in_sync = sync_before;
      } else {
        batch.failed = true;
      }
      return;
    }
    if (r == vlx::TurnResult::kDelivered) batch.push(b.frame, rd.mark());
  }
}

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

std::atomic<bool> g_exiting{false};
std::atomic<int> g_readers_inside{0};  // reader threads holding or taking the GIL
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
  if (!g_exiting.load()) return;
  g_readers_inside.fetch_sub(1);
  PyEval_SaveThread();
  park_forever();
}

PyThreadState* leave_python() {
  PyThreadState* ts = PyEval_SaveThread();
  g_readers_inside.fetch_sub(1);
  return ts;
}

void enter_python(PyThreadState* ts) {
  g_readers_inside.fetch_add(1);
  if (g_exiting.load() || interpreter_finalizing()) {
    g_readers_inside.fetch_sub(1);
    park_forever();
  }
  PyEval_RestoreThread(ts);
  exit_point();
}

// Counts a reader thread as inside Python while the worker runs.
struct ReaderInside {
  ReaderInside() { g_readers_inside.fetch_add(1); }
  ~ReaderInside() { g_readers_inside.fetch_sub(1); }
};

void exit_hook() {
  g_exiting.store(true);
  if (g_readers_inside.load() == 0) return;
  PyThreadState* ts = PyEval_SaveThread();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_readers_inside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(ts);
}

// pyserial's SerialException for a failed native read, with pyserial's text.
[[noreturn]] void raise_read_error(const py::dict& g, const vlx::SerialReadStatus& st) {
  py::object exc_type = serialutil(g).attr("SerialException");
  if (st.error == vlx::SerialReadError::kNoData) {
    raise(exc_type,
          "device reports readiness to read but returned no data "
          "(device disconnected or multiple access on port?)");
  }
  py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
      st.err, py::module_::import("os").attr("strerror")(st.err));
  raise(exc_type, std::string(py::str("read failed: {}").format(os_error)));
}

// Copies what a Python read() returned.
void take_bytes(py::handle data, std::string& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  out.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
}

// The loop's guard for an exception of a turn: a port failure or an interrupt
// clears the run flag; any other Exception is logged and the reader hunts.
// Returns false for an exception the loop does not catch.
bool guard_turn(const py::dict& g, py::handle self, py::error_already_set& e, bool& in_sync) {
  py::object su = serialutil(g);
  if (e.matches(PyExc_KeyboardInterrupt) || e.matches(su.attr("PortNotOpenError")) ||
      e.matches(su.attr("SerialException"))) {
    self.attr("_polling_thread_event").attr("clear")();
    return true;
  }
  if (e.matches(PyExc_Exception)) {
    log(self.attr("logger"), "warning", format("Error in polling thread: {}", e.value()));
    in_sync = false;
    return true;
  }
  return false;
}

// Runs `step` with the loop's guard. Returns false when the guard took an
// exception.
template <class F>
bool guarded(const py::dict& g, py::handle self, bool& in_sync, F&& step) {
  try {
    try {
      step();
    } catch (py::builtin_exception& e) {
      e.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (!guard_turn(g, self, e, in_sync)) throw;
    return false;
  }
  return true;
}

struct ReaderState {
  bool in_sync = true;
  NativePort port;
  TurnBuffers buffers;
  Batch batch;
  Names names;
  Shortcuts shortcuts;
  py::int_ thread_ident = current_thread_ident();
};

// One turn through self._ser.read(n).
void python_turn(py::handle self, ReaderState& st, const vlx::FrameFormat& fmt) {
  auto read = [&self](size_t n, std::string& out) {
    exit_point();
    py::object data = self.attr("_ser").attr("read")(n);
    take_bytes(data, out);
    return true;
  };
  TurnBuffers& b = st.buffers;
  if (vlx::read_turn(read, st.in_sync, fmt, b.frame, b.header, b.body) == vlx::TurnResult::kDelivered) {
    deliver(self, st.names, st.shortcuts, st.thread_ident, b.frame.address, b.frame.payload,
            b.frame.priority_bit);
  }
}

// One pass of the loop, after is_connected was found true. Returns false when
// the loop is to end.
bool reader_pass(const py::dict& g, const Originals& o, py::handle self, ReaderState& st) {
  vlx::FrameFormat fmt;
  py::object ser;
  bool native = false;
  double timeout = -1;
  bool ok = guarded(g, self, st.in_sync, [&] {
    fmt = frame_format(self);
    st.shortcuts.refresh(o, self);
    ser = get(self, st.names.ser);
    native = is_genuine_posix_port(g, o, ser) && attach_native_port(st.port, ser);
    if (!native) {
      st.port.reset();
      python_turn(self, st, fmt);
      return;
    }
    if (!as_flag(ser.attr("is_open"))) {
      // What pyserial's read() raises on a closed port.
      py::object exc = serialutil(g).attr("PortNotOpenError")();
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    py::object t = ser.attr("timeout");
    timeout = t.is_none() ? -1.0 : as_float(t, "timeout");
  });
  if (!ok || !native) return true;

  Batch& batch = st.batch;
  PyThreadState* ts = leave_python();
  native_batch(st.port, timeout, st.in_sync, fmt, st.buffers, batch);
  enter_python(ts);

  for (size_t k = 0; k < batch.count; ++k) {
    exit_point();
    // Every turn after the first is preceded by the loop's test.
    if (k > 0 && !test_connected(self, st.names, st.shortcuts)) return false;
    const Batch::Item& it = batch.items[k];
    if (!guarded(g, self, st.in_sync, [&] {
          deliver(self, st.names, st.shortcuts, st.thread_ident, it.address, it.payload, it.priority_bit);
        })) {
      // The reader goes on right after this frame, hunting; frames read
      // ahead are read again.
      st.port.reader.rewind(it.end);
      return true;
    }
  }
  if (batch.failed) {
    if (batch.count > 0 && !test_connected(self, st.names, st.shortcuts)) return false;
    guarded(g, self, st.in_sync, [&] { raise_read_error(g, batch.status); });
  }
  return true;
}

// The reader thread is ending through an exception its loop does not catch:
// it still clears the run flag and closes the port, so is_connected tells
// the truth. Failures here are reported as unraisable; the original
// exception goes on.
void end_reader_after_error(py::handle self) {
  try {
    self.attr("_polling_thread_event").attr("clear")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
  }
  try {
    self.attr("_ser").attr("close")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
  }
}

void polling_thread_worker(const py::dict& g, const Originals& o, py::object self) {
  ReaderInside inside;
  ReaderState st;
  try {
    while (true) {
      exit_point();
      if (!as_flag(self.attr("is_connected"))) break;
      if (!reader_pass(g, o, self, st)) break;
    }
  } catch (py::error_already_set&) {
    st.port.reset();
    end_reader_after_error(self);
    throw;
  } catch (py::builtin_exception&) {
    st.port.reset();
    end_reader_after_error(self);
    throw;
  }
  st.port.reset();
  self.attr("_ser").attr("close")();
}

}  // namespace

PYGLUE_MODULE(vlx_over_usb, m) {
  py::dict g = m.attr("__dict__");
  py::module_ typing = py::module_::import("typing");
  m.attr("struct") = py::module_::import("struct");
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("logging") = py::module_::import("logging");
  m.attr("List") = typing.attr("List");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("serial") = py::module_::import("serial");
  py::module_::import("serial.serialutil");
  py::module_::import("serial.tools.list_ports");

  py::object vlx_base, build_flags, parse_flags;
  try {
    vlx_base = from_import("_vlx", "VLX");
    build_flags = from_import("_protocol", "build_usb_address_flags");
    parse_flags = from_import("_protocol", "parse_usb_address_flags");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    vlx_base = from_import("vlx_api._vlx", "VLX");
    build_flags = from_import("vlx_api._protocol", "build_usb_address_flags");
    parse_flags = from_import("vlx_api._protocol", "parse_usb_address_flags");
  }
  m.attr("VLX") = vlx_base;
  m.attr("build_usb_address_flags") = build_flags;
  m.attr("parse_usb_address_flags") = parse_flags;
  m.attr("logger") = get_logger(m.attr("__name__"));

  // Reader threads stop at a safe point when the interpreter exits.
  g_exiting.store(false);
  py::module_::import("atexit").attr("register")(py::cpp_function(&exit_hook));

  ClassBuilder c(m, "VlxOverUsb", py::make_tuple(vlx_base), nullptr);
  c.attr("USB_VENDOR_ID", py::int_(kUsbVendorId));
  c.attr("USB_PRODUCT_ID_MIN", py::int_(kUsbProductIdMin));
  c.attr("USB_PRODUCT_ID_MAX", py::int_(kUsbProductIdMax));

  c.def("__init__",
        [g](py::object self, py::object port, py::object connect_on_init, py::object logger) {
          as_opt_str(port, "port");
          py::object cls = global(g, "VlxOverUsb");
          py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(py::arg("logger") = logger);
          set(self, "_port", port);
          set(self, "_ser", global(g, "serial").attr("Serial")(py::arg("baudrate") = 115200, py::arg("timeout") = 0.8,
                                                                py::arg("interCharTimeout") = 0.1));
          set(self, "_polling_thread_event", global(g, "threading").attr("Event")());
          set(self, "_polling_thread", py::none());
          // Serialises frames written from several threads.
          set(self, "_write_lock", global(g, "threading").attr("Lock")());
          if (as_flag(connect_on_init)) self.attr("connect")(py::arg("port") = port);
        },
        "(self, port=None, connect_on_init=True, logger=None)", nullptr, py::arg("port") = py::none(),
        py::arg("connect_on_init") = true, py::arg("logger") = py::none());

  c.def("connect",
        [g](py::object self, py::object port) -> py::object {
          as_opt_str(port, "port");
          self.attr("disconnect")();
          if (!port.is_none() && as_flag(port)) set(self, "_port", port);
          if (!as_flag(self.attr("_port"))) set(self, "_port", global(g, "VlxOverUsb").attr("get_port")());
          if (!as_flag(self.attr("_port"))) return py::bool_(false);
          try {
            py::object ser = self.attr("_ser");
            py::setattr(ser, "port", self.attr("_port"));
            ser.attr("open")();
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(self.attr("logger"), "error",
                format("Couldn't connect to port {}: {}", self.attr("_port"), e.value()));
            return py::bool_(false);
          }
          try {
            self.attr("_ser").attr("flushInput")();
            self.attr("_ser").attr("flushOutput")();
            py::object waiting = self.attr("_ser").attr("in_waiting");
            if (as_flag(waiting)) self.attr("_ser").attr("read")(waiting);
            self.attr("_polling_thread_event").attr("set")();
            py::object thread = global(g, "threading").attr("Thread")(
                py::arg("target") = self.attr("_polling_thread_worker"), py::arg("daemon") = true);
            set(self, "_polling_thread", thread);
            thread.attr("start")();
          } catch (py::error_already_set&) {
            // Leave the transport idle, so a later connect can open the port again.
            end_reader_after_error(self);
            throw;
          }
          return py::bool_(true);
        },
        "(self, port=None)", nullptr, py::arg("port") = py::none());

  c.def("disconnect",
        [](py::object self) {
          if (!as_flag(self.attr("is_connected"))) return;
          self.attr("_polling_thread_event").attr("clear")();
          py::object thread = self.attr("_polling_thread");
          if (!thread.is_none() && as_flag(thread.attr("is_alive")())) thread.attr("join")(1.0);
        },
        "(self)", nullptr);

  // Filled in once the class exists (below).
  auto originals = std::make_shared<Originals>();
  c.def("_polling_thread_worker",
        [g, originals](py::object self) { polling_thread_worker(g, *originals, self); }, "(self)",
        nullptr);

  c.def("_process_pkt",
        [](py::object self, py::object address, py::object pkt, py::object priority_bit) {
          process_pkt(self, address, pkt, priority_bit);
        },
        "(self, address, pkt, priority_bit)", nullptr, py::arg("address"), py::arg("pkt"),
        py::arg("priority_bit"));

  c.def("_send_VLX",
        [g, originals, sn = std::make_shared<Names>()](py::object self, py::object address, py::object data,
                                                 py::object priority, py::object can_high_speed) -> py::object {
          const Names& n = *sn;
          py::int_ a = as_int(address, "address");
          py::list d = as_list(data, "data");
          const bool prio = as_flag(priority);
          const bool hs = as_flag(can_high_speed);
          if (!as_flag(call(getattr_fast(self, n.check_id), a))) {
            log(getattr_fast(self, n.logger), "error", format("Invalid VLX ID: {}", a));
            return py::bool_(false);
          }
          if (!as_flag(call(getattr_fast(self, n.check_size), d))) {
            log(getattr_fast(self, n.logger), "warning",
                format("Invalid payload length for address {} - len {}", a, py::len(d)));
            return py::bool_(false);
          }
          // build_usb_address_flags(address, priority=..., can_high_speed=...)
          PyObject* argv[] = {nullptr, a.ptr(), prio ? Py_True : Py_False, hs ? Py_True : Py_False};
          PyObject* w = PyObject_Vectorcall(global(g, "build_usb_address_flags").ptr(), argv + 1,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.flag_names.ptr());
          if (!w) throw py::error_already_set();
          py::object word = py::reinterpret_steal<py::object>(w);
          std::string frame;
          frame.reserve(py::len(d) + 5);
          std::string header;
          pack_word(g, word, header);
          frame.push_back(static_cast<char>(byte_of(getattr_fast(self, n.start_byte))));
          frame += header;
          frame.push_back(static_cast<char>(byte_of(py::int_(py::len(d)))));
          PyObject* payload = PyBytes_FromObject(d.ptr());
          if (!payload) throw py::error_already_set();
          frame.append(PyBytes_AS_STRING(payload), static_cast<size_t>(PyBytes_GET_SIZE(payload)));
          Py_DECREF(payload);
          frame.push_back(static_cast<char>(byte_of(getattr_fast(self, n.trailer))));
          if (as_flag(getattr_fast(getattr_fast(self, n.ser), n.is_open))) {
            py::object written;
            py::object lock = getattr_fast(self, n.write_lock);
            holding(lock, n.acquire.ptr(), n.release.ptr(),
                    [&] { written = write_to_port(g, *originals, n, getattr_fast(self, n.ser), frame); });
            return py::bool_(written.equal(py::int_(frame.size())));
          }
          log(getattr_fast(self, n.logger), "warning", "Serial port not connected");
          return py::bool_(false);
        },
        "(self, address, data, priority=True, can_high_speed=False)", nullptr, py::arg("address"),
        py::arg("data"), py::arg("priority") = true, py::arg("can_high_speed") = false);

  c.def("enter_bootloader",
        [g](py::object self) {
          py::list payload;
          payload.append(vlx::action::kEnterBootloader);
          self.attr("_send_VLX")(vlx::kDirectAddress, payload);
          global(g, "time").attr("sleep")(0.1);
          self.attr("close")();
        },
        "(self)", " To put the CAN adapter itself into bootloader mode ");

  c.def_static("get_ports",
               [g]() {
                 py::object comports = global(g, "serial").attr("tools").attr("list_ports").attr("comports");
                 py::object cls = global(g, "VlxOverUsb");
                 py::object vid_want = cls.attr("USB_VENDOR_ID");
                 py::object pid_min = cls.attr("USB_PRODUCT_ID_MIN");
                 py::object pid_max = cls.attr("USB_PRODUCT_ID_MAX");
                 py::list found;
                 for (py::handle entry : comports()) {
                   py::object vid = entry.attr("vid");
                   if (!as_flag(vid) || !vid.equal(vid_want)) continue;
                   py::object pid = entry.attr("pid");
                   if (!as_flag(pid) || !(pid_min <= pid) || !(pid <= pid_max)) continue;
                   found.append(entry.attr("device"));
                 }
                 return found;
               },
               "()", nullptr);

  c.def_static("get_port",
               [g]() -> py::object {
                 py::list ports = global(g, "VlxOverUsb").attr("get_ports")();
                 if (py::len(ports) == 1) return ports[0];
                 py::object logger = global(g, "logger");
                 if (py::len(ports) == 0) {
                   log(logger, "warning", "No serial ports found");
                 } else {
                   log(logger, "warning",
                       format("Found multiple serial ports. Manually select one. Available ports: {}", ports));
                 }
                 return py::str("");
               },
               "()", " Autodiscover the serial port for VLX over USB ");

  c.property("is_connected",
             [](py::object self) -> py::object {
               if (!as_flag(self.attr("_polling_thread_event").attr("is_set")())) return py::bool_(false);
               return self.attr("_ser").attr("is_open");
             },
             nullptr);

  py::object usb = c.finish("VlxOverUsb");
  {
    py::dict own = usb.attr("__dict__");
    originals->process_pkt = own["_process_pkt"];
    originals->is_connected = own["is_connected"];
    originals->serial_read = py::none();
    originals->serial_write = py::none();
    py::object posix = attr_or_none(m.attr("serial"), "serialposix");
    py::object cls = posix.is_none() ? py::object(py::none()) : attr_or_none(posix, "Serial");
    if (!cls.is_none() && PyType_Check(cls.ptr())) {
      auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
      PyObject* read = _PyType_Lookup(type, py::str("read").ptr());
      PyObject* write = _PyType_Lookup(type, py::str("write").ptr());
      if (read) originals->serial_read = py::reinterpret_borrow<py::object>(read);
      if (write) originals->serial_write = py::reinterpret_borrow<py::object>(write);
    }
  }

  ClassBuilder d(m, "VLX_over_USB", py::make_tuple(usb), "Deprecated compatibility name for :class:`VlxOverUsb`.");
  d.def("__init__",
        [g](py::object self, py::object port, py::object connect_on_init, py::object logger) {
          as_opt_str(port, "port");
          warn_future("VLX_over_USB is deprecated; use VlxOverUsb instead.");
          global(g, "VlxOverUsb").attr("__init__")(self, py::arg("port") = port,
                                                   py::arg("connect_on_init") = py::bool_(as_flag(connect_on_init)),
                                                   py::arg("logger") = logger);
        },
        "(self, port=None, connect_on_init=True, logger=None)", nullptr, py::arg("port") = py::none(),
        py::arg("connect_on_init") = true, py::arg("logger") = py::none());
  d.finish("VLX_over_USB");
}
