/*
 * Tests read_turn, which takes one step of frame reading through a read function the caller
 * supplies, and PortReader, a buffered reader over a file descriptor. A frame is 0xFE, the
 * address-and-flags word low byte first, a length of at most 59, the payload and 0xFD. In sync, a
 * turn asks for four header bytes, then length + 1 more. While hunting, it asks for one byte at a
 * time until it meets 0xFE, and the turns after a dropped frame hunt. PortReader keeps bytes read
 * ahead, waits up to a timeout, and stops early when its abort descriptor becomes readable.
 */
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

// Turns text such as "FE 10" into those bytes, stopping at the first pair that is not hex.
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

  // Logs each size asked for. With fail_next set it returns false without touching the script;
  // otherwise it returns true with up to n bytes, stopping at an empty entry.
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
  // 200 turns bound a script that never runs out.
  for (int i = 0; i < 200 && !r.script.empty(); ++i) {
    // The same format, buffers and frame carry over from turn to turn.
    TurnResult t = read_turn(r, in_sync, fmt, frame, header, body);
    out.results.push_back(t);
    if (t == TurnResult::kDelivered) out.frames.push_back(frame);
  }
  return out;
}

}  // namespace

TEST(ReadTurn, FramesInSync) {
  ScriptReader r;
  // Payload bytes FE and FD are not escaped. The third frame's 7FFE word gives address 16382 with
  // the high-speed bit, and its length 2 takes FE FD as payload.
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
  // Each frame costs a four-byte header read, then length + 1 bytes: 2, 1 and 3 here.
  EXPECT_EQ(r.sizes, (std::vector<size_t>{4, 2, 4, 1, 4, 3}));
}

TEST(ReadTurn, HuntingSkipsStrayBytes) {
  ScriptReader r;
  r.script = {hex("00 11 FE 10 00 01 40 FD")};
  Turns out = run(r, /*in_sync=*/false);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].payload, hex("40"));
  // Two single-byte reads skip 00 and 11, and the third finds FE. The rest of the header (3) and
  // the body plus trailer (2) follow in the same turn.
  EXPECT_EQ(r.sizes, (std::vector<size_t>{1, 1, 1, 3, 2}));
  EXPECT_EQ(out.results, (std::vector<TurnResult>{TurnResult::kSkipped, TurnResult::kSkipped, TurnResult::kDelivered}));
}

TEST(ReadTurn, InSyncLosesFrameBehindStrayBytes) {
  ScriptReader r;
  r.script = {hex("00 11 FE 10 00 01 40 FD")};
  Turns out = run(r);
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(out.results.front(), TurnResult::kDropped);
  // The header read 00 11 FE 10 lacks the start byte, so it is dropped along with the FE inside
  // it. The next turns hunt one byte at a time through 00 01 40 FD and find no start.
  EXPECT_EQ(r.sizes, (std::vector<size_t>{4, 1, 1, 1, 1}));
}

TEST(ReadTurn, DropsMalformedFrames) {
  const char* cases[] = {
      "FE 10 00 3C",        // length 60
      "FE 10 00 01 40 FC",  // wrong trailer
      "FE 10 00 03 01",     // body cut short by a time-out
      "FE 10",              // header cut short
  };
  for (const char* c : cases) {
    ScriptReader r;
    // The empty entry ends the bad frame's reads, and the good frame after it is still found.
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
  // Length 0x3B (59) is accepted, whereas 0x3C is dropped in the test above.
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
  // A failed read leaves the sync state as it was.
  EXPECT_TRUE(in_sync);
}

// ---- PortReader -------------------------------------------------------------

namespace {
// A pipe whose read end is non-blocking; each end is closed on destruction unless it is set to -1.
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

// abort_fd defaults to -1 for the tests that attach no cancel pipe.
PortReader reader_on(int fd, int abort_fd = -1) {
  PortReader rd;
  rd.attach(fd, abort_fd);
  return rd;
}
}  // namespace

TEST(PortReader, ReturnsRequestedBytesInOrder) {
  Pipe p;
  p.put("abcdef");
  PortReader rd = reader_on(p.r);
  std::string out;
  EXPECT_TRUE(rd.read(4, 0.5, out).ok());
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(rd.buffered(), 2u);  // read ahead, kept for the next read
  EXPECT_TRUE(rd.read(2, 0.5, out).ok());
  EXPECT_EQ(out, "ef");
}

TEST(PortReader, TimeoutReturnsWhatCame) {
  Pipe p;
  p.put("ab");
  PortReader rd = reader_on(p.r);
  std::string out;
  // A 0.05 s timeout returns the two bytes that came and still reports success.
  EXPECT_TRUE(rd.read(4, 0.05, out).ok());
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(rd.read(4, 0.0, out).ok());  // non-blocking
  EXPECT_EQ(out, "");
}

TEST(PortReader, WaitsAcrossGapsWithinTheTimeout) {
  Pipe p;
  std::thread writer([&] {
    p.put("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.put("cd");
  });
  PortReader rd = reader_on(p.r);
  std::string out;
  // The 100 ms gap falls inside the 2 s timeout, so the read waits for the second pair.
  EXPECT_TRUE(rd.read(4, 2.0, out).ok());
  writer.join();
  EXPECT_EQ(out, "abcd");
}

TEST(PortReader, NoTimeoutWaitsForAll) {
  Pipe p;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.put("xyz");
  });
  PortReader rd = reader_on(p.r);
  std::string out;
  // A negative timeout waits until all three bytes arrive.
  EXPECT_TRUE(rd.read(3, -1.0, out).ok());
  writer.join();
  EXPECT_EQ(out, "xyz");
}

TEST(PortReader, CancelPipeEndsTheRead) {
  Pipe p, cancel;
  p.put("a");
  cancel.put("x");
  PortReader rd = reader_on(p.r, cancel.r);
  std::string out;
  // A readable cancel descriptor ends the read with no bytes, even though one byte is waiting.
  EXPECT_TRUE(rd.read(4, 5.0, out).ok());
  EXPECT_EQ(out, "");
  char c;
  EXPECT_EQ(read(cancel.r, &c, 1), -1);  // drained
  // The waiting byte is still there for the next read.
  EXPECT_TRUE(rd.read(4, 0.05, out).ok());
  EXPECT_EQ(out, "a");
}

TEST(PortReader, VanishedDeviceAndClosedDescriptor) {
  Pipe p;
  p.put("ab");
  close(p.w);
  p.w = -1;
  PortReader rd = reader_on(p.r);
  std::string out;
  EXPECT_TRUE(rd.read(2, 0.5, out).ok());  // what came before is still read
  EXPECT_EQ(out, "ab");
  // With the write end closed and the data gone, the read reports kNoData.
  EXPECT_EQ(rd.read(4, 0.5, out).error, SerialReadError::kNoData);

  // A descriptor number closed before attaching gives kOsError with EBADF.
  int fd = dup(p.r);
  close(fd);
  PortReader closed = reader_on(fd);
  SerialReadStatus st = closed.read(4, 0.5, out);
  EXPECT_EQ(st.error, SerialReadError::kOsError);
  EXPECT_EQ(st.err, EBADF);
}

TEST(PortReader, TryReadNeverWaitsAndRewinds) {
  Pipe p;
  PortReader rd = reader_on(p.r);
  std::string out;
  SerialReadStatus st;
  EXPECT_EQ(rd.try_read(1, out, st), PortReader::Try::kWouldBlock);
  p.put("abc");
  // Three bytes are available but four were asked for, so nothing is consumed.
  EXPECT_EQ(rd.try_read(4, out, st), PortReader::Try::kWouldBlock);
  EXPECT_EQ(rd.buffered(), 3u);  // consumed nothing
  // mark records the read position, and rewind puts back whatever was consumed since.
  size_t m = rd.mark();
  EXPECT_EQ(rd.try_read(2, out, st), PortReader::Try::kOk);
  EXPECT_EQ(out, "ab");
  rd.rewind(m);
  EXPECT_TRUE(rd.read(3, 0.1, out).ok());
  EXPECT_EQ(out, "abc");
  close(p.w);
  p.w = -1;
  // Once the writer is gone, try_read reports kError with kNoData instead of kWouldBlock.
  EXPECT_EQ(rd.try_read(1, out, st), PortReader::Try::kError);
  EXPECT_EQ(st.error, SerialReadError::kNoData);
}

// The frame turns give the same frames over the buffered descriptor reader
// as over the scripted one.
TEST(PortReader, TurnsOverADescriptor) {
  Pipe p;
  // Stray 00 11, then frames for 16, an over-long header, 17, 18 with a wrong trailer, and 19, so
  // only 16, 17 and 19 arrive.
  p.put(hex("00 11 FE 10 00 01 40 FD FE 10 00 3C FE 11 80 00 FD FE 12 00 01 42 FC FE 13 00 01 43 FD"));
  PortReader rd = reader_on(p.r);
  auto read = [&](size_t n, std::string& out) { return rd.read(n, 0.05, out).ok(); };
  std::vector<int> addresses;
  bool in_sync = false;
  FrameFormat fmt;
  std::string header, body;
  ReceivedFrame frame;
  // Turns continue until three frames arrive, with 40 turns as a bound.
  for (int i = 0; i < 40 && addresses.size() < 3; ++i) {
    if (read_turn(read, in_sync, fmt, frame, header, body) == TurnResult::kDelivered)
      addresses.push_back(frame.address);
  }
  EXPECT_EQ(addresses, (std::vector<int>{16, 17, 19}));
}
