// Reading USB frames from the adapter's serial port. Plain C++: no Python here.
//
// read_turn() is one turn of the transport's reader loop: it reads a frame
// header (a whole one while in sync, single bytes while hunting for a start
// byte), then the payload and trailer, and decides whether the frame is
// delivered or dropped. The bytes come from a reader callable, so the same
// turn runs over a native file descriptor or over a Python port object.
//
// serial_read() is a port read with the semantics of pyserial's POSIX
// Serial.read(): wait with the read time-out for data or for the port's
// cancel pipe, read what is there, repeat until `size` bytes have come or the
// time-out has run out. It needs no Python and may run without the GIL.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace vlx {

// The four frame values, as the transport reads them from its link base.
struct FrameFormat {
  long long start_byte = 254;
  long long header_length = 4;
  long long max_payload = 59;
  long long trailer_byte = 253;
};

struct ReceivedFrame {
  int address = 0;
  int priority_bit = 0;
  int high_speed_bit = 0;
  std::string payload;
};

enum class TurnResult {
  kDelivered,  // `frame` holds a good frame; the reader is in sync
  kSkipped,    // hunting: no byte came, or it was no start byte
  kDropped,    // a malformed or cut-off frame: the reader hunts
  kFailed,     // the reader callable reported a failure; nothing changed
};

// One turn of the reader loop. `read(n, out)` replaces `out` with the bytes a
// read of n bytes returned (possibly fewer, or none on a time-out) and returns
// false when the read failed. `header` and `body` are scratch buffers that
// the caller keeps between turns to avoid allocations.
template <class Reader>
TurnResult read_turn(Reader& read, bool& in_sync, const FrameFormat& fmt, ReceivedFrame& frame,
                     std::string& header, std::string& body) {
  auto drop = [&in_sync]() {
    in_sync = false;
    return TurnResult::kDropped;
  };
  if (!in_sync) {
    if (!read(1, body)) return TurnResult::kFailed;
    if (body.empty() || static_cast<uint8_t>(body[0]) != fmt.start_byte) return TurnResult::kSkipped;
    if (!read(static_cast<size_t>(fmt.header_length - 1), header)) return TurnResult::kFailed;
    header.insert(header.begin(), static_cast<char>(fmt.start_byte));
  } else {
    if (!read(static_cast<size_t>(fmt.header_length), header)) return TurnResult::kFailed;
  }
  if (static_cast<long long>(header.size()) != fmt.header_length) return drop();
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  if (h[0] != fmt.start_byte) return drop();
  const unsigned word = h[1] | (static_cast<unsigned>(h[2]) << 8);
  const long long n = h[3];
  if (n > fmt.max_payload) return drop();
  if (!read(static_cast<size_t>(n + 1), body)) return TurnResult::kFailed;
  if (static_cast<long long>(body.size()) < n + 1) return drop();
  if (static_cast<uint8_t>(body.back()) != fmt.trailer_byte) return drop();
  frame.address = static_cast<int>(word & 0x3FFF);
  frame.priority_bit = static_cast<int>((word >> 15) & 1);
  frame.high_speed_bit = static_cast<int>((word >> 14) & 1);
  frame.payload.assign(body, 0, static_cast<size_t>(n));
  in_sync = true;
  return TurnResult::kDelivered;
}

// ---- serial_read -----------------------------------------------------------

enum class SerialReadError {
  kNone,
  kOsError,  // poll() or read() failed with `err` (pyserial: "read failed: ...")
  kNoData,   // ready to read but read() returned nothing: the device is gone
};

struct SerialReadStatus {
  SerialReadError error = SerialReadError::kNone;
  int err = 0;
  bool ok() const { return error == SerialReadError::kNone; }
};

inline double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Errors that pyserial's read loop ignores and retries after.
inline bool serial_read_retry_errno(int e) {
  return e == EAGAIN || e == EALREADY || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR;
}

// Reads up to `size` bytes from `fd` into `out` (replacing its contents).
// `timeout` is pyserial's read time-out in seconds: negative for none (wait
// for all `size` bytes), 0 for non-blocking. `abort_fd` is the port's cancel
// pipe (or -1): when it is readable the read ends early with what it has,
// after draining the pipe. `fd` is expected to be non-blocking, as pyserial
// opens it.
inline SerialReadStatus serial_read(int fd, int abort_fd, size_t size, double timeout, std::string& out) {
  out.clear();
  const bool infinite = timeout < 0 || std::isnan(timeout);
  const bool non_blocking = timeout == 0;
  const double target = infinite ? 0.0 : monotonic_seconds() + timeout;
  while (out.size() < size) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (!infinite) {
      double left = non_blocking ? 0.0 : target - monotonic_seconds();
      if (left < 0) left = 0;
      ts.tv_sec = static_cast<time_t>(left);
      ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    const nfds_t nfds = abort_fd >= 0 ? 2 : 1;
    const int r = ppoll(fds, nfds, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;  // the host retries an interrupted wait
      return {SerialReadError::kOsError, errno};
    }
    // A closed descriptor: select() refuses it with EBADF.
    for (nfds_t i = 0; i < nfds; ++i)
      if (fds[i].revents & POLLNVAL) return {SerialReadError::kOsError, EBADF};
    // select() counts hang-up and error conditions as readable.
    const short readable = POLLIN | POLLHUP | POLLERR;
    if (nfds == 2 && (fds[1].revents & readable)) {
      char sink[1000];
      ssize_t ignored = ::read(abort_fd, sink, sizeof sink);
      (void)ignored;
      break;
    }
    if (!(fds[0].revents & readable)) break;  // time-out
    const size_t have = out.size();
    out.resize(size);
    const ssize_t n = ::read(fd, &out[have], size - have);
    const int read_errno = errno;
    out.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (!serial_read_retry_errno(read_errno)) return {SerialReadError::kOsError, read_errno};
    } else if (n == 0) {
      return {SerialReadError::kNoData, 0};
    }
    if (!infinite && (non_blocking || monotonic_seconds() >= target)) break;
  }
  return {};
}

}  // namespace vlx
