// Command-line program `velmor_cli`: scans the CAN bus behind each USB adapter
// for actuators, lists an actuator's parameters, blinks it and sets its home
// position. The installed console script calls `main()`.
//
// What must stay true:
// - the handlers reach `VlxOverUsb`, `VelmorActuatorReal` and
//   `VelmorActuatorScannerReal` through the module's names at call time, so a
//   program or a test can replace them; `main()` reaches the handlers the
//   same way;
// - every transport a handler creates is closed before the handler ends, on
//   every path, Ctrl-C included, so no reader thread outlives the command;
// - exit statuses: None from main() (0) when the command did its job, an
//   interrupted sweep included; 1 (SystemExit(1)) when it could not, after
//   printing its line and closing what it opened; 2 for a usage error (the
//   parser's, a scan range that starts after its end included); 130 when
//   Ctrl-C ended the run anywhere but in a sweep; 1 when standard output was
//   closed under the program (what Python's documentation recommends for
//   SIGPIPE), so a script can tell them apart. No traceback for any of these.
#include <memory>
#include <string>

#include "pyglue.h"
#include "vlx/link.hpp"
#include "vlx/vocabulary.hpp"

namespace py = pybind11;
using namespace pyglue;

namespace {

constexpr const char* kPortHelp = "CAN interface port (e.g., COM3, /dev/ttyACM0)";
constexpr const char* kCanAddressHelp = "Target device address (e.g., 0x10) (only for CAN)";

// What the functions read at call time.
struct Module {
  py::dict globals;
};
using ModulePtr = std::shared_ptr<const Module>;

// ---------------------------------------------------------------------------
// Console and exit status

// print(text), through the module's name so it behaves as a Python print.
void say(const Module& module, py::handle text) { call(global(module.globals, "print"), text); }

// Ends the run with an exit status, as the parser ends a usage error with 2.
[[noreturn]] void end_run(int status) {
  py::object code = py::int_(status);
  py::object exit = steal_or_throw(PyObject_CallOneArg(PyExc_SystemExit, code.ptr()));
  PyErr_SetObject(PyExc_SystemExit, exit.ptr());
  throw py::error_already_set();
}

// The run could not do what was asked.
[[noreturn]] void end_run_failed() { end_run(1); }

[[noreturn]] void raise_interrupt() {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

// What is still buffered for standard output goes out now, while a closed
// pipe can still be answered (at interpreter exit it would only be reported).
void flush_output() {
  py::object out = py::module_::import("sys").attr("stdout");
  if (!out.is_none()) call_method(out, "flush");
}

// Standard output was closed under the program (`velmor_cli scan | head -1`).
// Its descriptor is pointed at the null device, so the flush at interpreter
// exit finds nowhere to fail.
void silence_output() {
  py::object out = py::module_::import("sys").attr("stdout");
  py::object os = py::module_::import("os");
  py::object fd;
  try {
    fd = call_method(out, "fileno");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return;  // not a file: nothing will be flushed to a pipe
  }
  py::object null_device = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
  os.attr("dup2")(null_device, fd);
  os.attr("close")(null_device);
}

// ---------------------------------------------------------------------------
// Ctrl-C while a port closes

// Runs body with Ctrl-C held back: an interrupt that arrives meanwhile is
// noted and raised as KeyboardInterrupt once body is done, so a press (or a
// second one) cannot stop a close halfway and leave the port open. Only
// Python's own SIGINT handler is set aside for the while: an ignored SIGINT
// stays ignored and a program's own handler stays in charge; off the main
// thread no handler runs anyway.
template <typename Body>
void with_interrupts_held(const Module& module, Body&& body) {
  py::object signal = py::module_::import("signal");
  py::object sigint = signal.attr("SIGINT");
  py::object previous = call_method(signal, "getsignal", sigint);
  if (!previous.is(signal.attr("default_int_handler"))) {
    body();
    return;
  }
  auto noted = std::make_shared<bool>(false);
  py::object note = make_declared<false>("note_interrupt", "note_interrupt", module.globals["__name__"],
                                         params(arg("signum"), arg("frame")), nullptr, nullptr,
                                         [noted](py::object, py::object) { *noted = true; });
  // Setting a handler first runs the handlers of signals already pending: a
  // Ctrl-C that came just before raises here, and counts as held.
  for (;;) {
    try {
      call_method(signal, "signal", sigint, note);
      break;
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_KeyboardInterrupt)) {
        *noted = true;
        continue;
      }
      if (!error.matches(PyExc_ValueError)) throw;  // not the main thread
      body();
      return;
    }
  }
  try_finally(body, [&] { call_method(signal, "signal", sigint, previous); });
  if (*noted) raise_interrupt();
}

// ---------------------------------------------------------------------------
// One transport per command

// Runs body(transport) on a new transport for `port` and closes the
// transport afterwards, whether body returns or raises, with Ctrl-C held
// back until the port is closed. The transport connects as it is created.
template <typename Body>
decltype(auto) with_transport(const Module& module, py::handle port, Body&& body) {
  py::object transport = call(global(module.globals, "VlxOverUsb"), port);
  return try_finally([&]() -> decltype(auto) { return body(transport); },
                     [&] { with_interrupts_held(module, [&] { call_method(transport, "close"); }); });
}

// How the actuator is reached, the end of every message of a handler:
// address 0 is the device plugged in directly, any other one sits on the bus.
py::str connection_text(py::handle port, py::handle address) {
  if (address.equal(py::int_(0))) return format("USB at port '{!s}'", port);
  return format("CAN at address 0x{0:X} ({0})", address);
}

// A port given with --port, else the single adapter found (or "").
void resolve_port(const Module& module, py::handle args) {
  if (args.attr("port").is_none())
    py::setattr(args, "port", call_method(global(module.globals, "VlxOverUsb"), "get_port"));
}

// The actuator at args.address on `transport`, connected; None, after the
// line that says why, when there is none to work on:
// - the port did not open: the transport's log named the port and the
//   reason, and nothing is sent into a closed port; with no port at all (no
//   single adapter found) discovery warned, and the failure line follows;
// - nothing answered at the address;
// - at address 0 (the device plugged in directly) the CAN adapter answered:
//   the command is meant for an actuator, on the bus behind it.
py::object reached_actuator(const Module& module, py::handle transport, py::handle args, const py::str& connection) {
  py::object port = args.attr("port"), address = args.attr("address");
  if (!as_flag(transport.attr("is_connected"))) {
    if (!as_flag(port)) say(module, format("Could not connect by {}", connection));
    return py::none();
  }
  py::object actuator = call(global(module.globals, "VelmorActuatorReal"), transport, address);
  if (!as_flag(call_method(actuator, "connect"))) {
    say(module, format("Could not connect by {}", connection));
    return py::none();
  }
  if (address.equal(py::int_(vlx::kDirectAddress)) &&
      actuator.attr("model").attr("upper")().contains(py::str(vlx::kCanAdapterModel))) {
    say(module, format("The device at port '{!s}' is the CAN adapter; --address selects an actuator behind it", port));
    return py::none();
  }
  return actuator;
}

// ---------------------------------------------------------------------------
// Commands

void command_scan(const Module& module, py::object args) {
  py::object port = args.attr("port");
  py::list given;
  given.append(port);
  py::object ports = port.is_none() ? call_method(global(module.globals, "VlxOverUsb"), "get_ports") : given;
  if (!as_flag(ports)) {
    say(module, py::str("No devices found."));
    end_run_failed();
  }
  // Every adapter is tried, whatever happened with the one before.
  bool every_adapter_scanned = true;
  for (py::handle adapter_port : ports) {
    say(module, format("Connecting to device on port {!s} ...", adapter_port));
    bool scanned = with_transport(module, adapter_port, [&](py::handle transport) {
      // A port that did not open was reported by the transport's log.
      if (!as_flag(transport.attr("is_connected"))) return false;
      // The scanner reports on its adapter check itself.
      py::object scanner = call(global(module.globals, "VelmorActuatorScannerReal"), transport);
      if (!as_flag(scanner.attr("is_connected"))) return false;
      py::object begin = args.attr("begin"), end = args.attr("end");
      say(module, format("Scanning addresses from 0x{:X} to 0x{:X} ... (CTRL+C to cancel)", begin, end));
      // An interrupt ends the sweep of this adapter only, and so does an
      // adapter pulled out: the scanner returns what it found so far.
      py::object found = scanner.attr("scan")(py::arg("begin") = begin, py::arg("end") = end);
      say(module, format("Found {} addresses: {!s}", py::len(found), found));
      if (!as_flag(transport.attr("is_connected"))) {
        say(module, format("Lost the connection to the adapter at port '{!s}'", adapter_port));
        return false;
      }
      return true;
    });
    every_adapter_scanned = every_adapter_scanned && scanned;
  }
  if (!every_adapter_scanned) end_run_failed();
}

void command_params(const Module& module, py::object args) {
  resolve_port(module, args);
  if (args.attr("address").is_none()) py::setattr(args, "address", py::int_(0));
  py::str connection = connection_text(args.attr("port"), args.attr("address"));
  // Read with the transport open; printed after it was closed.
  py::object parameters = with_transport(module, args.attr("port"), [&](py::handle transport) -> py::object {
    py::object actuator = reached_actuator(module, transport, args, connection);
    if (actuator.is_none()) return actuator;
    return call_method(actuator, "get_parameters_all");
  });
  // No connection, or no answer to the parameter request (the actuator
  // logged its time-out).
  if (parameters.is_none() || !as_flag(parameters)) end_run_failed();
  py::dict named;
  for (py::handle entry : parameters.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
    named[pair[0].attr("name")] = pair[1];
  }
  say(module, format("Parameters for actuator connected by {}", connection));
  for (auto [name, value] : named) say(module, format("{!s}: {!s}", name, value));
}

void command_blink(const Module& module, py::object args) {
  resolve_port(module, args);
  py::object address = args.attr("address");
  if (address.is_none() || address.equal(py::int_(0))) {
    say(module, py::str("Address is required for blink command."));
    end_run_failed();
  }
  py::str connection = connection_text(args.attr("port"), address);
  bool connected = with_transport(module, args.attr("port"), [&](py::handle transport) {
    py::object actuator = reached_actuator(module, transport, args, connection);
    if (actuator.is_none()) return false;
    call_method(actuator, "blink");  // sent without acknowledgement
    return true;
  });
  if (!connected) end_run_failed();
}

void command_home(const Module& module, py::object args) {
  resolve_port(module, args);
  if (args.attr("address").is_none()) py::setattr(args, "address", py::int_(0));
  py::str connection = connection_text(args.attr("port"), args.attr("address"));
  bool connected = with_transport(module, args.attr("port"), [&](py::handle transport) {
    py::object actuator = reached_actuator(module, transport, args, connection);
    if (actuator.is_none()) return false;
    call_method(actuator, "set_home_position");  // sent without acknowledgement
    say(module, format("Home position set for actuator connected by {}", connection));
    return true;
  });
  if (!connected) end_run_failed();
}

// ---------------------------------------------------------------------------
// Parser and dispatch

// The addresses a number option takes: from `low` to the link's last
// address. A value outside them is a usage error that names `usable`, the
// range a technician can use.
struct AddressRange {
  int low;
  std::string usable;
};

std::string hex_address(int address) { return std::string(py::str("0x{:X}").format(address)); }

// A number option's converter: int(text, 0), so "0x", "0o" and "0b" texts
// are read in their base and "010" is refused. The parser names the
// function in its message for a refused text ("invalid address value"), and
// gives the converter's own message for a number out of range.
py::object number_converter(const Module& module, const AddressRange& range) {
  py::handle module_name = module.globals["__name__"];
  return make_declared<false>("address", "main.<locals>.address", module_name, params(arg("text", "str")), "int",
                              nullptr, [globals = module.globals, range](py::object text) {
                                py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
                                py::object value = int_type(text, 0);
                                auto compares = [&](int bound, int op) {
                                  const int result = PyObject_RichCompareBool(value.ptr(), py::int_(bound).ptr(), op);
                                  if (result < 0) throw py::error_already_set();
                                  return result == 1;
                                };
                                if (compares(range.low, Py_LT) || compares(vlx::kAddressMax, Py_GT)) {
                                  py::object refusal = global(globals, "argparse").attr("ArgumentTypeError");
                                  PyErr_SetObject(refusal.ptr(),
                                                  format("{!r} is out of range: use {}", text, range.usable).ptr());
                                  throw py::error_already_set();
                                }
                                return value;
                              });
}

// The parser, and the sub-command parser whose options are checked together
// once the command line is parsed (its usage goes with the error).
struct Parser {
  py::object main;
  py::object scan;
};

Parser build_parser(const Module& module) {
  py::object argparse = global(module.globals, "argparse");
  py::object parser = argparse.attr("ArgumentParser")(py::arg("description") = "Velmor Actuator CLI");
  parser.attr("add_argument")("-v", "--version", py::arg("action") = "version",
                              py::arg("version") = format("vlx_api {!s}", global(module.globals, "__version__")));
  py::object commands = parser.attr("add_subparsers")(py::arg("dest") = "command", py::arg("required") = true);
  py::object text = py::module_::import("builtins").attr("str");
  auto add_port = [&](py::handle command) {
    command.attr("add_argument")("--port", "-p", py::arg("type") = text, py::arg("help") = kPortHelp);
  };
  // A sweep probes the bus (address 0 is the adapter itself); params and home
  // also reach the device plugged in directly; blink takes 0 too, to refuse it
  // with its own message.
  const std::string last = hex_address(vlx::kAddressMax);
  const AddressRange bus{1, "1 to " + last};
  const AddressRange target{vlx::kDirectAddress, "0 to " + last + " (0 is the device plugged in directly)"};
  const AddressRange blink_target{vlx::kDirectAddress, bus.usable};
  auto add_number = [&](py::handle command, const char* option, const char* short_option, py::object default_value,
                        bool required, const char* help, const AddressRange& range) {
    py::object add = command.attr("add_argument");
    py::object converter = number_converter(module, range);
    if (short_option) {
      add(option, short_option, py::arg("type") = converter, py::arg("default") = default_value,
          py::arg("required") = required, py::arg("help") = help);
    } else {
      add(option, py::arg("type") = converter, py::arg("default") = default_value, py::arg("required") = required,
          py::arg("help") = help);
    }
  };
  py::object add_command = commands.attr("add_parser");

  py::object scan = add_command("scan", py::arg("help") = "Scan the network for actuators");
  add_number(scan, "--begin", nullptr, py::int_(16), false, "Start address (default: 0x10)", bus);
  add_number(scan, "--end", nullptr, py::int_(255), false, "End address (default: 0xFF, can be up to 0x3FFE)", bus);
  add_port(scan);

  py::object parameters = add_command("params", py::arg("help") = "Get all parameters from the actuator");
  add_port(parameters);
  add_number(parameters, "--address", "-a", py::none(), false, kCanAddressHelp, target);

  py::object blink = add_command("blink", py::arg("help") = "Blink the actuator LED (identify device)");
  add_port(blink);
  add_number(blink, "--address", "-a", py::none(), true, "Target device address (e.g., 0x10)", blink_target);

  py::object home =
      add_command("home", py::arg("help") = "Sets the current position as the home position (zero reference)");
  add_port(home);
  add_number(home, "--address", "-a", py::none(), false, kCanAddressHelp, target);
  return {parser, scan};
}

// A sweep goes up from --begin to --end. A start after the end would probe
// nothing and report the empty result as a finished scan, so it is a usage
// error, also when one of the two is its default.
void require_ascending_sweep(const Parser& parser, py::handle args) {
  py::object begin = args.attr("begin"), end = args.attr("end");
  const int after = PyObject_RichCompareBool(begin.ptr(), end.ptr(), Py_GT);
  if (after < 0) throw py::error_already_set();
  if (after == 1)
    call_method(parser.scan, "error", format("--begin 0x{0:X} ({0}) is after --end 0x{1:X} ({1})", begin, end));
}

void run_command(const Module& module) {
  Parser parser = build_parser(module);
  py::object args = parser.main.attr("parse_args")();
  py::object command = args.attr("command");
  if (command.equal(py::str("scan"))) require_ascending_sweep(parser, args);
  for (const char* name : {"scan", "params", "blink", "home"}) {
    if (command.equal(py::str(name))) {
      call(global(module.globals, (std::string("command_") + name).c_str()), args);
      return;
    }
  }
}

// One command, then its output flushed and a Ctrl-C that is still pending
// taken, inside the region that turns them into exit statuses: Ctrl-C into
// 130, a closed standard output into 1, without a traceback.
void run_main(const Module& module) {
  auto finish = [] {
    flush_output();
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  };
  try {
    try {
      run_command(module);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_SystemExit)) throw;
      finish();
      throw;
    }
    finish();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_KeyboardInterrupt)) end_run(130);
    if (error.matches(PyExc_BrokenPipeError)) {
      silence_output();
      end_run(1);
    }
    throw;
  }
}

// The installed version of the distribution, or "unknown" when it is not
// installed.
py::object installed_version(const py::dict& globals) {
  try {
    return call(global(globals, "version"), py::str("vlx_api"));
  } catch (py::error_already_set& e) {
    if (!e.matches(global(globals, "PackageNotFoundError"))) throw;
  }
  return py::str("unknown");
}

}  // namespace

PYGLUE_MODULE(velmor_cli, m) {
  m.attr("argparse") = py::module_::import("argparse");
  py::module_ metadata = py::module_::import("importlib.metadata");
  m.attr("version") = metadata.attr("version");
  m.attr("PackageNotFoundError") = metadata.attr("PackageNotFoundError");
  // The package's own modules, by their package-qualified names only.
  py::module_ real = py::module_::import("vlx_api.velmor_actuator_real");
  m.attr("VelmorActuatorReal") = real.attr("VelmorActuatorReal");
  m.attr("VelmorActuatorScannerReal") = real.attr("VelmorActuatorScannerReal");
  m.attr("VlxOverUsb") = py::module_::import("vlx_api.vlx_over_usb").attr("VlxOverUsb");
  py::dict globals = m.attr("__dict__");
  m.attr("__version__") = installed_version(globals);

  auto module = std::make_shared<const Module>(Module{globals});
  auto handler = [&](const char* name, void (*body)(const Module&, py::object)) {
    function(m, name, params(arg("args", "argparse.Namespace")), "None", nullptr, with_context(module, body));
  };
  handler("command_params", &command_params);
  handler("command_blink", &command_blink);
  handler("command_home", &command_home);
  handler("command_scan", &command_scan);
  function(m, "main", params(), "None", nullptr, with_context(module, &run_main));
}
