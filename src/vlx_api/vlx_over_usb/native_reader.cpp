// The native read path: a genuine pyserial POSIX port is read from duplicates
// of its descriptors with the GIL released, with the results pyserial's
// read() would give: the loop's next turn (which may wait), then every
// further frame whose bytes are already there, up to a batch's bounds.
#include <unistd.h>

#include "vlx_over_usb/reader.h"

namespace vlx_usb {

using namespace pyglue;

namespace {

// Bounds of one batch, so the loop comes back to the GIL regularly.
constexpr size_t kBatchFrames = 512;
constexpr size_t kBatchBytes = 1 << 16;

}  // namespace

void NativePort::close_fds() {
  if (fd >= 0) ::close(fd);
  if (abort_fd >= 0) ::close(abort_fd);
  fd = abort_fd = -1;
  source_fd = source_abort_fd = -1;
  reader.attach(-1, -1);
}

void NativePort::reset() {
  close_fds();
  ser = py::object();
}

void Batch::push(const vlx::ReceivedFrame& frame, size_t end) {
  if (count == items.size()) items.emplace_back();
  Item& item = items[count++];
  item.address = frame.address;
  item.priority_bit = frame.priority_bit;
  item.payload.assign(frame.payload);
  item.end = end;
}

bool is_genuine_posix_port(const Module& ctx, py::handle ser) {
  const Names& names = ctx.names;
  py::object posix = attr_or_none(global(ctx.globals, names.serial), names.serialposix);
  if (posix.is_none()) return false;
  py::object serial_cls = attr_or_none(posix, names.serial_cls);
  if (serial_cls.is_none() || !PyType_Check(serial_cls.ptr())) return false;
  const int instance = PyObject_IsInstance(ser.ptr(), serial_cls.ptr());
  if (instance < 0) throw py::error_already_set();
  if (!instance || ctx.originals.serial_read.is_none()) return false;
  py::object read = opt_attr(ser, names.read);
  return read && PyMethod_Check(read.ptr()) && PyMethod_GET_SELF(read.ptr()) == ser.ptr() &&
         PyMethod_GET_FUNCTION(read.ptr()) == ctx.originals.serial_read.ptr();
}

bool attach_native_port(const Module& ctx, NativePort& port, py::handle ser) {
  py::object fd_obj = attr_or_none(ser, ctx.names.fd);
  if (!PyLong_CheckExact(fd_obj.ptr())) return false;
  const long long fd = int_value(fd_obj);
  py::object abort_obj = attr_or_none(ser, ctx.names.pipe_abort_read);
  const long long abort_fd = PyLong_CheckExact(abort_obj.ptr()) ? int_value(abort_obj) : -1;
  if (fd < 0) return false;
  if (port.ser.ptr() == ser.ptr() && port.source_fd == fd && port.source_abort_fd == abort_fd) return true;
  port.reset();
  const int fd_copy = ::dup(static_cast<int>(fd));
  if (fd_copy < 0) return false;
  int abort_copy = -1;
  if (abort_fd >= 0) {
    abort_copy = ::dup(static_cast<int>(abort_fd));
    if (abort_copy < 0) {
      ::close(fd_copy);
      return false;
    }
  }
  port.ser = py::reinterpret_borrow<py::object>(ser);
  port.source_fd = fd;
  port.source_abort_fd = abort_fd;
  port.fd = fd_copy;
  port.abort_fd = abort_copy;
  port.reader.attach(fd_copy, abort_copy);
  return true;
}

// A turn that would have to wait after the first is rolled back and left for
// the next batch, so frames are never held back waiting for more.
void native_batch(NativePort& port, double timeout, bool& in_sync, const vlx::FrameFormat& format, TurnBuffers& buffers,
                  Batch& batch) noexcept {
  vlx::PortReader& reader = port.reader;
  batch.count = 0;
  batch.failed = false;
  reader.compact();
  auto wait_read = [&](size_t size, std::string& out) {
    batch.status = reader.read(size, timeout, out);
    return batch.status.ok();
  };
  vlx::TurnResult result = vlx::read_turn(wait_read, in_sync, format, buffers.frame, buffers.header, buffers.body);
  if (result == vlx::TurnResult::kFailed) {
    batch.failed = true;
    return;
  }
  if (result == vlx::TurnResult::kDelivered) batch.push(buffers.frame, reader.mark());
  bool would_block = false;
  auto try_read = [&](size_t size, std::string& out) {
    const vlx::PortReader::Try attempt = reader.try_read(size, out, batch.status);
    would_block = attempt == vlx::PortReader::Try::kWouldBlock;
    return attempt == vlx::PortReader::Try::kOk;
  };
  while (batch.count < kBatchFrames && reader.mark() < kBatchBytes) {
    const size_t start = reader.mark();
    const bool sync_before = in_sync;
    result = vlx::read_turn(try_read, in_sync, format, buffers.frame, buffers.header, buffers.body);
    if (result == vlx::TurnResult::kFailed) {
      if (would_block) {
        reader.rewind(start);
        in_sync = sync_before;
      } else {
        batch.failed = true;
      }
      return;
    }
    if (result == vlx::TurnResult::kDelivered) batch.push(buffers.frame, reader.mark());
  }
}

void raise_read_error(const Module& ctx, const vlx::SerialReadStatus& status) {
  py::object exc_type = serialutil(ctx).attr("SerialException");
  if (status.error == vlx::SerialReadError::kNoData) {
    raise(exc_type,
          "device reports readiness to read but returned no data "
          "(device disconnected or multiple access on port?)");
  }
  py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
      status.err, py::module_::import("os").attr("strerror")(status.err));
  raise(exc_type, std::string(py::str("read failed: {}").format(os_error)));
}

}  // namespace vlx_usb
