/*
 * Tests retry_on_eintr against a scripted call, and the set of errno values treated as retryable.
 * retry_on_eintr reruns a call that fails with EINTR, running the optional hook for each
 * interruption. It returns the first other result, with errno as the call left it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "vlx/posix_io.hpp"

using namespace vlx;

namespace {

// A system call that fails with the given errno values, in order, then succeeds.
struct ScriptedCall {
  std::vector<int> failures;
  size_t calls = 0;
  // Returns -1 with the next scripted errno until the list is used up, then 7. calls counts both
  // kinds.
  int operator()() {
    if (calls < failures.size()) {
      errno = failures[calls++];
      return -1;
    }
    ++calls;
    return 7;
  }
};

}  // namespace

TEST(RetryOnEintr, InterruptedCallsRunAgainAndOtherErrorsReturn) {
  int interruptions = 0;
  ScriptedCall interrupted{{EINTR, EINTR}};
  EXPECT_EQ(retry_on_eintr([&] { return interrupted(); }, [&] { ++interruptions; }), 7);
  EXPECT_EQ(interrupted.calls, 3u);
  EXPECT_EQ(interruptions, 2);

  ScriptedCall failing{{EINTR, EIO}};
  EXPECT_EQ(retry_on_eintr([&] { return failing(); }), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(failing.calls, 2u);
}

TEST(RetryOnEintr, HostCanGiveUpOnAnInterruption) {
  ScriptedCall interrupted{{EINTR, EINTR}};
  EXPECT_THROW(retry_on_eintr([&] { return interrupted(); }, [] { throw std::runtime_error("signal"); }),
               std::runtime_error);
  // The hook's exception leaves after the first interruption, so the call never runs again.
  EXPECT_EQ(interrupted.calls, 1u);
}

TEST(SerialRetryErrno, PyserialsList) {
  for (int e : {EAGAIN, EALREADY, EWOULDBLOCK, EINPROGRESS, EINTR}) EXPECT_TRUE(is_serial_retry_errno(e)) << e;
  for (int e : {EIO, EBADF, ENXIO, 0}) EXPECT_FALSE(is_serial_retry_errno(e)) << e;
}
