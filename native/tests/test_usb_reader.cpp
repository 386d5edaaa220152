#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "vlx/usb_reader.hpp"

using namespace vlx;

namespace {

std::string hex(const char* s) {
  std::string out;
  unsigned v;
  int n;
  while (sscanf(s, "%2x%n", &v, &n) == 1) {
    out.push_back(static_cast<char>(v));
    s += n;
    while (*s == ' ') ++s;
  }
  return out;
}

// Reads from a script of arrivals; an empty entry is a read time-out. Records
// the sizes asked for.
struct ScriptReader {
  std::deque<std::string> script;
  std::vector<size_t> sizes;
  bool fail_next = false;

  bool operator()(size_t n, std::string& out) {
    sizes.push_back(n);
    out.clear();
    if (fail_next) return false;
    while (out.size() < n && !script.empty()) {
      std::string& head = script.front();
      if (head.empty()) {  // time-out: return what came so far
        script.pop_front();
        break;
      }
      size_t take = std::min(n - out.size(), head.size());
      out += head.substr(0, take);
      head.erase(0, take);
      if (head.empty()) script.pop_front();
    }
    return true;
  }
};

struct Turns {
  std::vector<ReceivedFrame> frames;
  std::vector<TurnResult> results;
};

// Runs turns until the script is used up.
Turns run(ScriptReader& r, bool in_sync = true) {
  Turns out;
  FrameFormat fmt;
  std::string header, body;
  ReceivedFrame frame;
  for (int i = 0; i < 200 && !r.script.empty(); ++i) {
    TurnResult t = read_turn(r, in_sync, fmt, frame, header, body);
    out.results.push_back(t);
    if (t == TurnResult::kDelivered) out.frames.push_back(frame);
  }
  return out;
}

}  // namespace

TEST(ReadTurn, FramesInSync) {
  ScriptReader r;
  r.script = {hex("FE 10 00 01 40 FD FE 10 80 00 FD FE FE 7F 02 FE FD FD")};
  Turns out = run(r);
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.frames[0].address, 16);
  EXPECT_EQ(out.frames[0].priority_bit, 0);
  EXPECT_EQ(out.frames[0].payload, hex("40"));
  EXPECT_EQ(out.frames[1].priority_bit, 1);
  EXPECT_EQ(out.frames[1].payload, "");
  EXPECT_EQ(out.frames[2].address, 16382);
  EXPECT_EQ(out.frames[2].high_speed_bit, 1);
  EXPECT_EQ(out.frames[2].payload, hex("FE FD"));
  EXPECT_EQ(r.sizes, (std::vector<size_t>{4, 2, 4, 1, 4, 3}));
}

TEST(ReadTurn, HuntingSkipsStrayBytes) {
  ScriptReader r;
  r.script = {hex("00 11 FE 10 00 01 40 FD")};
  Turns out = run(r, /*in_sync=*/false);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].payload, hex("40"));
  EXPECT_EQ(r.sizes, (std::vector<size_t>{1, 1, 1, 3, 2}));
  EXPECT_EQ(out.results, (std::vector<TurnResult>{TurnResult::kSkipped, TurnResult::kSkipped,
                                                  TurnResult::kDelivered}));
}

TEST(ReadTurn, InSyncLosesFrameBehindStrayBytes) {
  ScriptReader r;
  r.script = {hex("00 11 FE 10 00 01 40 FD")};
  Turns out = run(r);
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(out.results.front(), TurnResult::kDropped);
  EXPECT_EQ(r.sizes, (std::vector<size_t>{4, 1, 1, 1, 1}));
}

TEST(ReadTurn, DropsMalformedFrames) {
  const char* cases[] = {
      "FE 10 00 3C",           // length 60
      "FE 10 00 01 40 FC",     // wrong trailer
      "FE 10 00 03 01",        // body cut short by a time-out
      "FE 10",                 // header cut short
  };
  for (const char* c : cases) {
    ScriptReader r;
    r.script = {hex(c), "", hex("FE 10 00 01 41 FD")};
    Turns out = run(r);
    ASSERT_EQ(out.frames.size(), 1u) << c;
    EXPECT_EQ(out.frames[0].payload, hex("41")) << c;
    EXPECT_EQ(out.results.front(), TurnResult::kDropped) << c;
  }
}

TEST(ReadTurn, LargestPayload) {
  std::string payload(59, '\x07');
  ScriptReader r;
  r.script = {hex("FE 00 00 3B") + payload + hex("FD")};
  Turns out = run(r);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].payload, payload);
}

TEST(ReadTurn, FailedReadChangesNothing) {
  ScriptReader r;
  r.fail_next = true;
  FrameFormat fmt;
  std::string header, body;
  ReceivedFrame frame;
  bool in_sync = true;
  EXPECT_EQ(read_turn(r, in_sync, fmt, frame, header, body), TurnResult::kFailed);
  EXPECT_TRUE(in_sync);
}

// ---- serial_read ----------------------------------------------------------

namespace {
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
    fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK);
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void put(const std::string& s) { ASSERT_EQ(write(w, s.data(), s.size()), (ssize_t)s.size()); }
};
}  // namespace

TEST(SerialRead, ReturnsRequestedBytes) {
  Pipe p;
  p.put("abcdef");
  std::string out;
  EXPECT_TRUE(serial_read(p.r, -1, 4, 0.5, out).ok());
  EXPECT_EQ(out, "abcd");
  EXPECT_TRUE(serial_read(p.r, -1, 2, 0.5, out).ok());
  EXPECT_EQ(out, "ef");
}

TEST(SerialRead, TimeoutReturnsWhatCame) {
  Pipe p;
  p.put("ab");
  std::string out;
  EXPECT_TRUE(serial_read(p.r, -1, 4, 0.05, out).ok());
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(serial_read(p.r, -1, 4, 0.0, out).ok());  // non-blocking
  EXPECT_EQ(out, "");
}

TEST(SerialRead, WaitsAcrossGapsWithinTheTimeout) {
  Pipe p;
  std::thread writer([&] {
    p.put("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.put("cd");
  });
  std::string out;
  EXPECT_TRUE(serial_read(p.r, -1, 4, 2.0, out).ok());
  writer.join();
  EXPECT_EQ(out, "abcd");
}

TEST(SerialRead, NoTimeoutWaitsForAll) {
  Pipe p;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.put("xyz");
  });
  std::string out;
  EXPECT_TRUE(serial_read(p.r, -1, 3, -1.0, out).ok());
  writer.join();
  EXPECT_EQ(out, "xyz");
}

TEST(SerialRead, CancelPipeEndsTheRead) {
  Pipe p, cancel;
  p.put("a");
  cancel.put("x");
  std::string out;
  EXPECT_TRUE(serial_read(p.r, cancel.r, 4, 5.0, out).ok());
  EXPECT_EQ(out, "");
  char c;
  EXPECT_EQ(read(cancel.r, &c, 1), -1);  // drained
  EXPECT_TRUE(serial_read(p.r, cancel.r, 4, 0.05, out).ok());
  EXPECT_EQ(out, "a");
}

TEST(SerialRead, VanishedDeviceAndClosedDescriptor) {
  Pipe p;
  close(p.w);
  p.w = -1;
  std::string out;
  SerialReadStatus st = serial_read(p.r, -1, 4, 0.5, out);
  EXPECT_EQ(st.error, SerialReadError::kNoData);

  int fd = dup(p.r);
  close(fd);
  st = serial_read(fd, -1, 4, 0.5, out);
  EXPECT_EQ(st.error, SerialReadError::kOsError);
  EXPECT_EQ(st.err, EBADF);
}
