// Reading USB frames from the adapter's serial port. Plain C++: no Python here.
//
// read_turn() is one turn of the transport's reader loop: it reads a frame
// header (a whole one while in sync, single bytes while hunting for a start
// byte), then the payload and trailer, and decides whether the frame is
// delivered or dropped. The bytes come from a reader callable, so the same
// turn runs over a native file descriptor or over a Python port object.
//
// PortReader reads a port's descriptor with the results of pyserial's POSIX
// Serial.read(). It needs no Python and may run without the GIL.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "posix_io.hpp"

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
TurnResult read_turn(Reader& read, bool& in_sync, const FrameFormat& fmt, ReceivedFrame& frame, std::string& header,
                     std::string& body) {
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

// ---- PortReader ------------------------------------------------------------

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

// Reads a serial port's descriptor with the results of pyserial's POSIX
// Serial.read(n): wait with the read time-out for data or for the port's
// cancel pipe, take what is there, repeat until n bytes have come or the
// time-out has run out (there is no inter-byte time-out: pyserial's POSIX
// read does not apply one, the descriptor being non-blocking).
//
// Bytes are taken from the descriptor in large reads and kept here until
// asked for, so a stream of frames costs a few system calls per batch rather
// than per frame. The bytes come out in the order and with the time-outs they
// would have with pyserial; what differs is only where unread bytes wait (here
// rather than in the kernel), and that a cancel is seen when this buffer runs
// short rather than at the very next read.
class PortReader {
 public:
  enum class Try { kOk, kWouldBlock, kError };

  // A new descriptor pair: forgets buffered bytes.
  void attach(int fd, int abort_fd) {
    fd_ = fd;
    abort_fd_ = abort_fd;
    len_ = 0;
    pos_ = 0;
  }

  size_t buffered() const { return len_ - pos_; }

  // Positions for rolling a turn back. Valid until compact().
  size_t mark() const { return pos_; }
  void rewind(size_t mark) { pos_ = mark; }

  // Drops consumed bytes; invalidates marks.
  void compact() {
    if (pos_ == 0) return;
    if (len_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }

  // read(n) with pyserial's results; `timeout` < 0 (or NaN) waits for all n
  // bytes, 0 does not wait.
  SerialReadStatus read(size_t n, double timeout, std::string& out) {
    out.clear();
    take(n, out);
    if (out.size() >= n) return {};
    const bool infinite = timeout < 0 || std::isnan(timeout);
    const bool non_blocking = timeout == 0;
    const double target = infinite ? 0.0 : monotonic_seconds() + timeout;
    while (out.size() < n) {
      double left = -1;
      if (!infinite) {
        left = non_blocking ? 0.0 : target - monotonic_seconds();
        if (left < 0) left = 0;
      }
      SerialReadStatus status;
      const Ready ready = wait(left, status);
      if (ready == Ready::kError) return status;
      if (ready == Ready::kCancelled) {
        drain_cancel();
        break;
      }
      if (ready == Ready::kNone) break;  // time-out
      status = fill();
      if (!status.ok()) {
        if (status.error == SerialReadError::kOsError && is_serial_retry_errno(status.err)) {
          status = {};
        } else {
          return status;
        }
      }
      take(n - out.size(), out);
      if (!infinite && (non_blocking || monotonic_seconds() >= target)) break;
    }
    return {};
  }

  // n bytes if they are here or can be read at once; otherwise consumes
  // nothing and reports kWouldBlock (a pending cancel also counts: the
  // waiting read that follows deals with it).
  Try try_read(size_t n, std::string& out, SerialReadStatus& status) {
    out.clear();
    if (buffered() < n) {
      const Ready ready = wait(0.0, status);
      if (ready == Ready::kError) return Try::kError;
      if (ready != Ready::kData) return Try::kWouldBlock;
      status = fill();
      if (!status.ok()) {
        if (status.error == SerialReadError::kOsError && is_serial_retry_errno(status.err)) return Try::kWouldBlock;
        return Try::kError;
      }
      if (buffered() < n) return Try::kWouldBlock;
    }
    take(n, out);
    return Try::kOk;
  }

 private:
  enum class Ready { kNone, kData, kCancelled, kError };
  static constexpr size_t kChunk = 16384;

  void take(size_t n, std::string& out) {
    const size_t k = std::min(n, buffered());
    out.append(buf_.data() + pos_, k);
    pos_ += k;
  }

  // poll() on the descriptor and the cancel pipe, as pyserial's select():
  // the cancel pipe first; hang-up and error conditions count as readable; a
  // closed descriptor is EBADF. `left` < 0 waits without limit.
  // An interrupted wait starts again with the same time-out, as the host's
  // select() does.
  Ready wait(double left, SerialReadStatus& status) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (left >= 0) {
      ts.tv_sec = static_cast<time_t>(left);
      ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {abort_fd_, POLLIN, 0}};
    const nfds_t nfds = abort_fd_ >= 0 ? 2 : 1;
    const int r = retry_on_eintr([&] { return ppoll(fds, nfds, tsp, nullptr); });
    if (r < 0) {
      status = {SerialReadError::kOsError, errno};
      return Ready::kError;
    }
    for (nfds_t i = 0; i < nfds; ++i) {
      if (fds[i].revents & POLLNVAL) {
        status = {SerialReadError::kOsError, EBADF};
        return Ready::kError;
      }
    }
    const short readable = POLLIN | POLLHUP | POLLERR;
    if (nfds == 2 && (fds[1].revents & readable)) return Ready::kCancelled;
    return (fds[0].revents & readable) ? Ready::kData : Ready::kNone;
  }

  void drain_cancel() {
    char sink[1000];
    ssize_t ignored = ::read(abort_fd_, sink, sizeof sink);
    (void)ignored;
  }

  // One read of whatever is there into the buffer.
  SerialReadStatus fill() {
    if (buf_.size() < len_ + kChunk) buf_.resize(len_ + kChunk);
    const ssize_t n = ::read(fd_, buf_.data() + len_, kChunk);
    if (n < 0) return {SerialReadError::kOsError, errno};
    if (n == 0) return {SerialReadError::kNoData, 0};
    len_ += static_cast<size_t>(n);
    return {};
  }

  int fd_ = -1;
  int abort_fd_ = -1;
  std::vector<char> buf_;  // bytes [pos_, len_) are unread; the rest is room
  size_t len_ = 0;
  size_t pos_ = 0;
};

}  // namespace vlx
