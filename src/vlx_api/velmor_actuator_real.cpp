// Hardware actuator: commands encoded into VLX payloads, replies and feedback
// decoded from the records the transport's reader thread delivers, blocking
// queries that poll what the receive path publishes, and the bus scanner.
// The members live in velmor_actuator_real/, one file per concern; this body
// imports the siblings and puts the classes together in their documented
// order.
#include <memory>

#include "pyglue.h"
#include "velmor_actuator_real/real.h"

namespace py = pybind11;
using namespace pyglue;

// Imports are stored as module attributes because the methods read them from the module dictionary
// held in the shared context: `struct` and `MAX_FEEDBACK_RATE_ALLOWED_HZ` are looked up on each
// call, and `nan` is read once while the setpoint methods are declared.
PYGLUE_MODULE(velmor_actuator_real, m) {
  constexpr const char* kModuleName = "vlx_api.velmor_actuator_real";
  py::module_ time = py::module_::import("time");
  m.attr("sleep") = time.attr("sleep");
  m.attr("time") = time.attr("time");
  m.attr("struct") = py::module_::import("struct");
  m.attr("logging") = py::module_::import("logging");
  // This must be bound before define_commands runs, because declare_setpoint reads `nan` at
  // declaration time and uses that object as the default of every optional gain.
  m.attr("nan") = py::module_::import("math").attr("nan");
  py::module_ typing = py::module_::import("typing");
  // These typing names are copied into the module namespace so that they resolve there as module
  // attributes.
  for (const char* name : {"Any", "Dict", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
  m.attr("warnings") = py::module_::import("warnings");
  import_from_siblings(
      m, {
             {"_velmor_actuator_base", {"VelmorActuatorBase"}},
             {"_protocol",
              {"VLX_ACTUATOR_ADDRESS_MAX", "VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST", "VLX_MAX_PARAMETERS_PER_REQUEST"}},
         });
  // set_feedback_rate reads this global on every call, so rebinding the module attribute changes
  // both the accepted range and the divider computation. With 20000, a rate of 20000 is accepted
  // and 20001 raises ValueError.
  m.attr("MAX_FEEDBACK_RATE_ALLOWED_HZ") = 20000;

  py::object base = m.attr("VelmorActuatorBase");
  ClassBuilder c(m, "VelmorActuatorReal", py::make_tuple(base),
                 "Control a physical Velmor actuator through a VLX transport.", nullptr, kModuleName);
  // The scanner's base is the actuator class object, taken here before any actuator member is
  // defined. It inherits every member that is later put on that class.
  ClassBuilder s(m, "VelmorActuatorScannerReal", py::make_tuple(c.cls()),
                 "Discover real actuators through a connected CAN adapter.", nullptr, kModuleName);

  // One shared context is captured by every bound method through `module`, so the globals, class
  // objects and vocabulary stay alive for as long as any method does.
  auto context = std::make_shared<vlx_real::Module>();
  context->globals = m.attr("__dict__");
  // init calls `super(actuator_class, self)`, so the base constructor runs even for scanner or
  // other subclass instances.
  context->actuator_class = c.cls();
  context->scanner_class = s.cls();
  // The `address` descriptor the base class provides (through its MRO).
  if (PyType_Check(base.ptr())) {
    // _PyType_Lookup searches the base's MRO without invoking the descriptor and returns a
    // borrowed reference, hence reinterpret_borrow. If `base` is not a type, address_getter stays
    // empty.
    context->address_getter = py::reinterpret_borrow<py::object>(
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), context->names.address.ptr()));
  }
  vlx_real::fill_vocabulary(context->vocabulary, base);
  const vlx_real::ModulePtr module = context;

  c.annotate("_firmware_version", py::module_::import("builtins").attr("str"));
  // Members from the five define_* calls are held back, and finish_in_order then lays out the
  // class in the listed order.
  c.defer_members();
  // Each define_* call adds one concern's members to `c`. The former names are added last, after
  // the members their aliases forward to.
  vlx_real::define_actuator_core(c, module);
  vlx_real::define_queries(c, module);
  vlx_real::define_commands(c, module);
  vlx_real::define_receive_path(c, module);
  vlx_real::define_former_names(c);
  // The groups mirror the concerns. The two `_VelmorActuatorReal__...` entries are the
  // name-mangled forms that `self.__parse_parameters` and `self.__parse_errors` take when written
  // inside a class named VelmorActuatorReal.
  c.finish_in_order("VelmorActuatorReal", {
                                              // construction and identity
                                              "__init__",
                                              "version",
                                              "firmware_version",
                                              // connection and address
                                              "connect",
                                              "disconnect",
                                              "send_ping",
                                              "change_address",
                                              // operating commands, modes and setpoints
                                              "start",
                                              "stop",
                                              "change_mode",
                                              "get_mode",
                                              "change_setpoint",
                                              "change_torque_setpoint",
                                              "change_speed_setpoint",
                                              "change_position_setpoint",
                                              "change_impedance_setpoint",
                                              "internal_change_speed_setpoint",
                                              "internal_change_position_setpoint",
                                              "set_home_position",
                                              // feedback
                                              "set_feedback_items",
                                              "set_feedback_rate",
                                              "get_items_blocking",
                                              // parameters, configuration and maintenance
                                              "set_parameters",
                                              "get_parameters",
                                              "get_parameters_all",
                                              "set_can_high_speed",
                                              "set_torque_performance",
                                              "set_speed_performance",
                                              "save_config",
                                              "restore_factory_parameters",
                                              "blink",
                                              "enter_bootloader",
                                              // former names
                                              "changeAddress",
                                              "setFeedbackItems",
                                              "setFeedbackRate",
                                              "set_high_freq_feedback_items",
                                              "setHighFreqFeedbackItems",
                                              "set_high_freq_feedback_rate",
                                              "setHighFreqFeedbackRate",
                                              "set_low_freq_feedback_items",
                                              "setLowFreqFeedbackItems",
                                              "set_low_freq_feedback_rate",
                                              "setLowFreqFeedbackRate",
                                              "getItemsBlocking",
                                              "reset_encoder_position",
                                              // internal: firmware word, send path, receive path
                                              "_parse_firmware_version",
                                              "_send_VLX_common",
                                              "_can_callback",
                                              "_VelmorActuatorReal__parse_parameters",
                                              "_VelmorActuatorReal__parse_errors",
                                          });

  // The scanner is finished only after the actuator class is complete, so the scanner class sees
  // all of its base's members.
  vlx_real::define_scanner(s, module);
  s.finish("VelmorActuatorScannerReal");

  // `__all__` limits a star import to the two classes, leaving out helper globals such as sleep,
  // struct and the typing names.
  py::list all;
  all.append("VelmorActuatorReal");
  all.append("VelmorActuatorScannerReal");
  m.attr("__all__") = all;
}
