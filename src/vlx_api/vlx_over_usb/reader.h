// The reader thread's parts: frame delivery (dispatch.cpp), the native read
// path over a port's descriptor (native_reader.cpp) and the loop itself
// (reader.cpp).
#pragma once

#include <string>
#include <vector>

#include "vlx/usb_reader.hpp"
#include "vlx_over_usb/usb.h"

namespace vlx_usb {

// ---------------------------------------------------------------------------
// Delivery (dispatch.cpp)

// How the reader reaches the transport's own methods: straight to the C++
// code when they are still the module's own, else through the attribute.
// Refreshed once per pass of the loop.
struct Shortcuts {
  bool own_dispatch = false;
  bool own_is_connected = false;

  void refresh(const Module& ctx, py::handle self);
};

// The loop's test: the run flag, then the port's own open flag.
bool test_connected(const Module& ctx, py::handle self, const Shortcuts& shortcuts);

// Delivers one received frame: through self._process_pkt, or straight to the
// callback table when _process_pkt is this module's own.
void deliver(const Module& ctx, py::handle self, const Shortcuts& shortcuts, py::handle thread_ident, int address,
             const std::string& payload, int priority_bit);

py::int_ current_thread_ident();

// ---------------------------------------------------------------------------
// Native read path (native_reader.cpp)

// A genuine pyserial POSIX port, as the native read path uses it: duplicates
// of its descriptor and of its cancel pipe (so a close() from another thread
// never leaves the reader on a descriptor number that was reused), and the
// reader of those duplicates with its buffered bytes.
struct NativePort {
  py::object ser;  // the port object the descriptors were taken from
  long long source_fd = -1;
  long long source_abort_fd = -1;
  int fd = -1;
  int abort_fd = -1;
  vlx::PortReader reader;

  void close_fds();
  void reset();
  ~NativePort() { close_fds(); }
};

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

  void push(const vlx::ReceivedFrame& frame, size_t end);
};

// Whether `ser` is a pyserial POSIX port whose read() is pyserial's own (not
// replaced on the class, in a subclass or on the instance).
bool is_genuine_posix_port(const Module& ctx, py::handle ser);

// Points `port` at the descriptors `ser` holds now, duplicating them when they
// changed since the last turn. Returns false when the port has no usable
// descriptor (the read then goes through ser.read()).
bool attach_native_port(const Module& ctx, NativePort& port, py::handle ser);

// Without the GIL: the loop's next turn, which waits as a pyserial read would,
// then the turns that complete from bytes already there. Nothing here
// touches Python or throws.
void native_batch(NativePort& port, double timeout, bool& in_sync, const vlx::FrameFormat& format, TurnBuffers& buffers,
                  Batch& batch) noexcept;

// pyserial's SerialException for a failed native read, with pyserial's text.
[[noreturn]] void raise_read_error(const Module& ctx, const vlx::SerialReadStatus& status);

}  // namespace vlx_usb
