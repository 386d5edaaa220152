// System calls on a serial port's descriptors, as pyserial's POSIX port makes
// them. Plain C++: no Python here.
#pragma once

#include <cerrno>

namespace vlx {

// Runs `call` (a system call returning a negative value with errno set on
// failure) again for as long as a signal interrupts it (EINTR). Before each
// new attempt `on_interrupt()` runs: a host checks its own signal handlers
// there and may throw to give up. Any other result is returned as it is, with
// errno as the call left it.
template <class Call, class OnInterrupt>
auto retry_on_eintr(Call&& call, OnInterrupt&& on_interrupt) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    on_interrupt();
  }
}

template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  return retry_on_eintr(call, [] {});
}

// The errors after which pyserial's read and write loops simply try again.
inline bool is_serial_retry_errno(int e) {
  return e == EAGAIN || e == EALREADY || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR;
}

}  // namespace vlx
