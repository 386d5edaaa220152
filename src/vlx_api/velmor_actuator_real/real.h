// The hardware actuator's module, split by concern. Each file declares its
// members on the class being built; the module body
// (velmor_actuator_real.cpp) imports the siblings, makes the module context
// and lists the class's members in their documented order.
//
//   actuator.cpp      construction, identity, connection, address change and
//                     the send path every command goes through
//   commands.cpp      operating, setpoint, feedback and configuration commands
//   queries.cpp       blocking queries: ping, item query, parameter read and
//                     write, and the wait they share
//   receive.cpp       the receive path: feedback frames, beacons, parameter
//                     replies and error words
//   former_names.cpp  the deprecated method names
//   scanner.cpp       VelmorActuatorScannerReal
#pragma once

#include <array>
#include <memory>

#include "fast.h"
#include "pyglue.h"
#include "vlx/records.hpp"

namespace vlx_real {

namespace py = pybind11;

// Precomputed per import: code to enumeration member, so decoding a record
// is a table read instead of an Enum(code) call, and the members' hashes, so
// building a frame dictionary calls no Python-level __hash__.
struct Vocabulary {
  std::array<py::object, 256> item;
  std::array<Py_hash_t, 256> item_hash{};
  vlx::CodeTable item_kind{};
  std::array<py::object, 256> parameter;
  vlx::CodeTable parameter_kind{};
  std::array<py::object, 256> mode;
};

// Interned attribute names of the per-frame and per-command paths.
struct Names {
  py::object address = pyglue::interned("address");
  py::object address_field = pyglue::interned("_address");
  py::object feedback = pyglue::interned("_feedback");
  py::object low_feedback = pyglue::interned("_low_feedback");
  py::object feedback_callback = pyglue::interned("_feedback_callback");
  py::object parameters = pyglue::interned("_parameters");
  py::object current_mode = pyglue::interned("_current_mode");
  py::object send_common = pyglue::interned("_send_VLX_common");
  py::object adapter = pyglue::interned("_adapter");
  py::object send_vlx = pyglue::interned("_send_VLX");
  py::object can_high_speed = pyglue::interned("_can_high_speed");
  // keyword-name tuples for vectorcall
  py::object keyword_high_speed_candidate = py::make_tuple(pyglue::interned("high_speed_candidate"));
  py::object keyword_can_high_speed = py::make_tuple(pyglue::interned("can_high_speed"));
};

// What every concern needs of the module, made once per import.
struct Module {
  py::dict globals;           // module globals, read at call time (time, sleep, caps, ...)
  py::object address_getter;  // the base class's `address` property
  py::object actuator_class;  // VelmorActuatorReal (for super())
  py::object scanner_class;   // VelmorActuatorScannerReal (for super())
  Vocabulary vocabulary;
  Names names;
};

using ModulePtr = std::shared_ptr<const Module>;

// ---- helpers shared by the concerns -------------------------------------------

// The actuator's `address` (actuator.cpp).
py::object actuator_address(const Module& ctx, py::handle self);

// Sends a payload through the instance's own send path, so subclasses and
// patches see every command. A high-speed candidate passes the keyword;
// other commands use the default (actuator.cpp).
void send(const Module& ctx, py::handle self, const py::list& payload, bool high_speed_candidate = false);

// sleep(seconds) through the module's `sleep` (queries.cpp).
void sleep_for(const Module& ctx, double seconds);

// How many of `items` one request takes: at most the module's
// VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST, with the warning when items are left
// out (queries.cpp).
size_t capped_item_count(const Module& ctx, const py::list& items);

// Appends `.value` of the first `count` members (queries.cpp).
void append_values(py::list& payload, const py::list& members, size_t count);

// struct-compatible float32 (queries.cpp): what struct.pack('<f', value)
// accepts and raises (anything PyFloat_AsDouble takes, else struct.error; a
// finite value beyond float32 raises OverflowError), and what unpacking a
// buffer of the wrong size raises.
float pack_float32(py::handle value);
[[noreturn]] void refuse_float32_overflow();
[[noreturn]] void raise_unpack_error(int size);

// Fills the code tables from the base class's enumerations (receive.cpp).
void fill_vocabulary(Vocabulary& vocabulary, py::handle base);

// ---- members, by concern --------------------------------------------------------

void define_actuator_core(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_commands(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_queries(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_receive_path(pyglue::ClassBuilder& c, const ModulePtr& module);
void define_former_names(pyglue::ClassBuilder& c);
void define_scanner(pyglue::ClassBuilder& s, const ModulePtr& module);

}  // namespace vlx_real
