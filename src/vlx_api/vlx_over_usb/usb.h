// What the files of the USB transport share: the module's context (its
// globals, interned names and the functions the fast paths stand in for) and
// each file's entry points, which the module body binds as methods.
#pragma once

#include "pyglue.h"

namespace vlx_usb {

namespace py = pybind11;

// Attribute names of the reader and the writer, interned once per module
// import, so a per-frame lookup builds and hashes no new string.
struct Names {
  py::object is_connected = pyglue::interned("is_connected");
  py::object polling_thread_event = pyglue::interned("_polling_thread_event");
  py::object is_set = pyglue::interned("is_set");
  py::object ser = pyglue::interned("_ser");
  py::object is_open = pyglue::interned("is_open");
  py::object lock = pyglue::interned("_lock");
  py::object callbacks = pyglue::interned("_callbacks");
  py::object dispatch_thread = pyglue::interned("_dispatch_thread");
  py::object process_pkt = pyglue::interned("_process_pkt");
  py::object read = pyglue::interned("read");
  py::object fd = pyglue::interned("fd");
  py::object pipe_abort_read = pyglue::interned("pipe_abort_read_r");
  pyglue::LockMethods lock_methods;
  // send path
  py::object check_id = pyglue::interned("_check_vlx_id_range");
  py::object check_size = pyglue::interned("_check_vlx_payload_size");
  py::object build_flags = pyglue::interned("build_usb_address_flags");
  py::object logger = pyglue::interned("logger");
  py::object start_byte = pyglue::interned("_MSG_START_BYTE");
  py::object trailer = pyglue::interned("_CRC_MAGIC_NUMBER");
  py::object write_lock = pyglue::interned("_write_lock");
  py::object write = pyglue::interned("write");
  py::object serial = pyglue::interned("serial");
  py::object serialposix = pyglue::interned("serialposix");
  py::object serial_cls = pyglue::interned("Serial");
  py::object write_timeout = pyglue::interned("_write_timeout");
  py::object pipe_abort_write = pyglue::interned("pipe_abort_write_r");
  py::object flag_keywords = py::make_tuple(pyglue::interned("priority"), pyglue::interned("can_high_speed"));
};

// The functions the fast paths stand in for, as they were when the module
// was imported: VlxOverUsb's own _process_pkt and is_connected, and
// pyserial's POSIX Serial.read and Serial.write (None without serialposix).
// A fast path is taken only while the object still reaches these very
// functions, so a method replaced later (on the class by monkeypatching, in
// a subclass, or on the instance) is always called.
struct Originals {
  py::object process_pkt;
  py::object is_connected;
  py::object serial_read;
  py::object serial_write;
};

// The module's context, kept alive by the functions that use it.
struct Module {
  py::dict globals;
  Names names;
  Originals originals;  // set once the class exists
};

// pyserial's serialutil, through the module global `serial`.
inline py::object serialutil(const Module& ctx) {
  return pyglue::global(ctx.globals, ctx.names.serial).attr("serialutil");
}

// connection.cpp
void init(const Module& ctx, py::handle self, py::object port, py::object connect_on_init, py::object logger);
py::object connect(const Module& ctx, py::handle self, py::object port);
void disconnect(py::handle self);
py::object is_connected(py::handle self);
void enter_bootloader(const Module& ctx, py::handle self);
void deprecated_class_init(const Module& ctx, py::handle self, py::object port, py::object connect_on_init,
                           py::object logger);

// writer.cpp
py::object send_vlx(const Module& ctx, py::handle self, py::int_ address, py::list data, bool priority,
                    bool can_high_speed);

// dispatch.cpp
void process_pkt(const Module& ctx, py::handle self, py::object address, py::object pkt, py::object priority_bit);

// reader.cpp
void polling_thread_worker(const Module& ctx, py::handle self);
void end_reader_after_error(py::handle self);
void stop_readers_at_exit();
void reset_reader_exit();

// discovery.cpp
py::list get_ports(const Module& ctx);
py::object get_port(const Module& ctx);

}  // namespace vlx_usb
