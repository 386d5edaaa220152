// Digital-twin catalogue: where the twin artifacts and the actuator catalogue
// live on disk, which artifacts fit the running platform, the catalogue schema
// and the torque and speed limits derived from catalogue entries.
//
// Everything the functions use from the module (the host modules os, platform,
// re and Path, the sibling functions, the records, the schema models, the
// optional libraries and the safety factors) is read from the module dict when
// a function runs, so programs and tests can patch any of them.
#include "pyglue.h"

#include <cmath>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

namespace py = pybind11;
using namespace pyglue;

namespace {

// A falsy value counts as unset (see env_root), so the search then falls back to the package-based
// roots.
constexpr const char* kEnvVar = "VLX_API_VIRTUAL_ASSETS_ROOT";
constexpr const char* kPlainBindings = "digital_twin_libs_bindings";
// Group 1 is the model name. The lazy part stops at the first underscore that is followed by a
// vendor word, so a file named libAB_12_Intel_x.so yields AB_12. Only upper-case letters, digits
// and underscores can form a name.
constexpr const char* kListingPattern =
    "^lib([A-Z0-9_]+?)_(AMD|Intel|Apple|ARMCompatible)_.*\\.(so|dylib|dll)$";

// a / b with Python's operator, so str, PathLike and absolute parts behave as in pathlib.
py::object join(py::handle a, py::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object join(py::handle a, const char* b) { return join(a, py::str(b)); }


// Python's `in`: on a list it tests equality with each element, on a str it is a substring test.
// _cpu_vendor and platform_artifact_targets rely on the substring form.
bool sequence_contains(py::handle seq, py::handle item) {
  int r = PySequence_Contains(seq.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Every path resolved, in first-seen order, without paths equal to an earlier one.
py::list resolved_unique(py::handle paths) {
  py::list out;
  for (py::handle p : paths) {
    py::object r = p.attr("resolve")();
    // Membership uses Path equality after resolve, so two spellings of one directory keep only the
    // first one's position.
    if (!sequence_contains(out, r)) out.append(r);
  }
  return out;
}

// sorted(iterable): always a new list.
py::list sorted_list(py::handle iterable) {
  // PySequence_List makes a new list, so the caller's iterable (often a glob generator) is
  // consumed but never sorted in place.
  PyObject* r = PySequence_List(iterable.ptr());
  if (!r) throw py::error_already_set();
  py::list items = py::reinterpret_steal<py::list>(r);
  if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
  return items;
}

// Whether a directory listing by pattern yields anything; stops at the first match.
bool any_match(py::handle directory, const char* pattern) {
  // glob is lazy and only the first item is pulled, so a large directory is not listed in full.
  py::object it = steal_or_throw(PyObject_GetIter(directory.attr("glob")(pattern).ptr()));
  PyObject* first = PyIter_Next(it.ptr());
  if (!first) {
    // NULL from PyIter_Next means either exhaustion or an error, and only the error is raised.
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  Py_DECREF(first);
  return true;
}

bool is_dict(py::handle obj) { return PyDict_Check(obj.ptr()); }

// Python's float(value).
py::object to_float(py::handle value) { return steal_or_throw(PyNumber_Float(value.ptr())); }

py::object multiply(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }

// typing-style union a | b
py::object union_of(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Or(a.ptr(), b.ptr())); }

// A function of the module with its text signature and docstring, not yet
// added to the module (the cached functions are wrapped first).
template <typename F, typename... Extra>
py::object function(py::module_& m, const char* name, F&& f, const char* sig, const char* doc,
                    const Extra&... extra) {
  // The wrapped function is returned without being stored on the module. The caller can then wrap
  // it with lru_cache and store the wrapper under the name.
  py::cpp_function impl(std::forward<F>(f), py::name(name), extra...);
  return make_function(impl, name, name, m.attr("__name__"), doc, sig);
}

// The exception types a generator's throw() accepts, made into one instance.
py::object exception_instance(py::handle typ, py::handle val) {
  // Follows generator.throw. An instance with no value is used as is. A class is called with no
  // arguments when val is None, val is reused when it is already an instance of the class, and
  // otherwise the class is called with val. For example, (ValueError, "x") gives ValueError("x").
  if (PyExceptionInstance_Check(typ.ptr())) {
    if (!val.is_none()) throw py::type_error("instance exception may not have a separate value");
    return py::reinterpret_borrow<py::object>(typ);
  }
  if (PyExceptionClass_Check(typ.ptr())) {
    py::object cls = py::reinterpret_borrow<py::object>(typ);
    if (val.is_none()) return cls();
    if (PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) return py::reinterpret_borrow<py::object>(val);
    return cls(val);
  }
  throw py::type_error("exceptions must be classes or instances deriving from BaseException, not " +
                       type_name(typ));
}

}  // namespace

// The body runs at every import: the optional libraries are chosen afresh.
PYGLUE_MODULE(_twin_catalog, m) {
  m.doc() = "Internal DTwin asset discovery, catalog, and validation helpers.";
  py::dict g = m.attr("__dict__");
  py::module_ builtins = py::module_::import("builtins");
  py::object module_name = m.attr("__name__");

  // ------------------------------------------------------------------------
  // Host modules and names

  m.attr("os") = py::module_::import("os");
  m.attr("platform") = py::module_::import("platform");
  m.attr("re") = py::module_::import("re");
  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = py::module_::import("typing").attr("Any");

  // Schema library: pydantic 2 when it imports with all three names, else the
  // fallbacks below. Only ImportError counts as missing; a missing name is the
  // ImportError of `from pydantic import ...`.
  bool have_pydantic = false;
  try {
    py::module_ pyd = py::module_::import("pydantic");
    py::object names[3];
    const char* wanted[3] = {"BaseModel", "ConfigDict", "ValidationError"};
    have_pydantic = true;
    // All three names or none: a missing attribute stops the loop and nothing is stored, so the
    // module never mixes pydantic names with the fallbacks. Any error other than AttributeError
    // propagates.
    for (int i = 0; i < 3 && have_pydantic; ++i) {
      PyObject* v = PyObject_GetAttrString(pyd.ptr(), wanted[i]);
      if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        have_pydantic = false;
      } else {
        names[i] = py::reinterpret_steal<py::object>(v);
      }
    }
    if (have_pydantic)
      for (int i = 0; i < 3; ++i) m.attr(wanted[i]) = names[i];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    have_pydantic = false;
  }

  // Built only when pydantic is missing or lacks a name. It mimics just what this module uses:
  // ValidationError, ConfigDict, BaseModel.model_config and model_validate.
  if (!have_pydantic) {
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "ValidationError";
    // The fallback ValidationError derives from ValueError, so code catching ValueError also
    // catches it.
    m.attr("ValidationError") = builtins.attr("type")("ValidationError", py::make_tuple(builtins.attr("ValueError")), ns);

    // The fallback ConfigDict just returns its keyword arguments as a plain dict.
    def(m, "ConfigDict",
        [](py::kwargs kwargs) {
          py::dict out;
          for (auto item : kwargs) out[item.first] = item.second;
          return out;
        },
        "(**kwargs)", nullptr);

    ClassBuilder base(m, "BaseModel", py::tuple(), nullptr);
    base.attr("model_config", py::dict());
    // The fallback model_validate checks only that the value is a dict and returns it unchanged.
    // No field of any model is checked, so catalogue validation shrinks to shape checks.
    py::cpp_function validate_impl(
        [g](py::object cls, py::object value) -> py::object {
          if (is_dict(value)) return value;
          raise_text(global(g, "ValidationError").ptr(),
                     format("{} expects a mapping", cls.attr("__name__")));
        },
        py::name("model_validate"), py::arg("cls"), py::arg("value"));
    py::object validate = make_function(validate_impl, "model_validate", "BaseModel.model_validate",
                                        module_name, nullptr, "(cls, value)");
    // Wrapped as a classmethod so it is called on the class, as
    // ActuatorLibraryEntry.model_validate(spec) does.
    base.attr("model_validate", steal_or_throw(PyClassMethod_New(validate.ptr())));
    base.finish("BaseModel");
  }

  // YAML library: PyYAML or None.
  try {
    // The module can import without PyYAML; load_actuator_library_data checks for None when it
    // runs.
    m.attr("yaml") = py::module_::import("yaml");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("yaml") = py::none();
  }

  // ------------------------------------------------------------------------
  // Records

  py::object none_type = py::none();
  py::object Any = g["Any"];
  py::object Path = g["Path"];
  py::object str_t = builtins.attr("str");
  py::object float_t = builtins.attr("float");
  py::object int_t = builtins.attr("int");
  py::object dict_t = builtins.attr("dict");
  // union_of applies `|` to types, which yields annotations such as Path | None.
  py::object opt_path = union_of(Path, none_type);
  py::object str_any = dict_t[py::make_tuple(str_t, Any)];
  py::object opt_str_any = union_of(str_any, none_type);

  // Builds a class with type() and applies dataclass to it. Fields after the first `required` ones
  // get a class-level default of None; the rest have none. So DTwinPaths (required 2) needs both
  // fields, and ActuatorSpec (required 1) needs only name.
  auto make_record = [&](const char* name, const char* doc,
                         std::initializer_list<std::pair<const char*, py::object>> fields,
                         int required) {
    py::dict ns, ann;
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    int i = 0;
    for (const auto& f : fields) {
      ann[f.first] = f.second;
      if (i++ >= required) ns[f.first] = py::none();
    }
    ns["__annotations__"] = ann;
    py::object cls = builtins.attr("type")(name, py::tuple(), ns);
    cls = g["dataclass"](cls);
    m.attr(name) = cls;
    return cls;
  };

  // Defined first because ActuatorSpec's dtwin_paths annotation refers to it.
  py::object DTwinPaths = make_record("DTwinPaths", "Digital-twin library and bindings paths.",
                                      {{"library", opt_path}, {"py_bindings", opt_path}}, 2);
  make_record("ActuatorSpec", "Specification for an actuator type loaded from the actuator library.",
              {{"name", str_t},
               {"dtwin_paths", union_of(DTwinPaths, none_type)},
               {"mujoco_config", opt_str_any},
               {"raw_spec", opt_str_any}},
              1);

  // ------------------------------------------------------------------------
  // Schema models

  {
    py::object base = g["BaseModel"];
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "ActuatorBaseModel";
    ns["model_config"] = g["ConfigDict"](py::arg("extra") = "allow");
    // Created through the metaclass of the chosen BaseModel, as a class statement would be. When
    // pydantic is present its metaclass builds the class, and extra='allow' makes it keep keys the
    // models do not declare.
    py::object meta = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(base.ptr()));
    m.attr("ActuatorBaseModel") = meta("ActuatorBaseModel", py::make_tuple(base), ns);
  }

  // Every field gets an annotation plus a None default, so every field of every schema model is
  // optional. The returned `Model | None` serves as a field type in the enclosing models, which is
  // why the models are defined leaf first.
  auto model = [&](const char* name, std::initializer_list<std::pair<const char*, py::object>> fields) {
    py::object base = g["ActuatorBaseModel"];
    py::dict ns, ann;
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    for (const auto& f : fields) {
      ann[f.first] = f.second;
      ns[f.first] = py::none();
    }
    ns["__annotations__"] = ann;
    py::object meta = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(base.ptr()));
    py::object cls = meta(name, py::make_tuple(base), ns);
    m.attr(name) = cls;
    return union_of(cls, none_type);  // the optional form the referring models use
  };

  py::object opt_str = union_of(str_t, none_type);
  py::object opt_float = union_of(float_t, none_type);

  // The platform spec holds text; load_actuator_library turns library and py_bindings into paths.
  py::object opt_platform =
      model("DTwinPlatformSpec", {{"library", opt_str}, {"py_bindings", opt_str}});
  model("ProductOverview", {{"product_name", opt_str}, {"description", opt_str}, {"manufacturer", opt_str},
                            {"actuator_type", opt_str}, {"full_revision_id", opt_str}, {"size_class", opt_str}});
  py::object opt_rated = model("RatedOperatingPoint",
                               {{"rated_voltage_V", opt_float}, {"rated_current_A", opt_float},
                                {"rated_torque_Nm", opt_float}, {"rated_speed_rpm", opt_float},
                                {"rated_efficiency_percent", opt_float}});
  py::object opt_peak = model("PeakOperatingPoint",
                              {{"peak_torque_Nm", opt_float}, {"current_at_peak_torque_A", opt_float},
                               {"maximum_speed_rpm", opt_float}, {"stall_torque_Nm", opt_float},
                               {"stall_current_A", opt_float}});
  py::object opt_points = model("OperatingPoints", {{"rated", opt_rated}, {"peak", opt_peak}});
  py::object opt_performance = model("PerformanceSpec", {{"operating_points", opt_points}});
  py::object opt_thresholds = model("TemperatureThresholds", {{"safe_max_C", opt_float}, {"critical_max_C", opt_float}});
  py::object opt_internal = model("InternalTemperatureLimits", {{"motor", opt_thresholds}, {"pcb", opt_thresholds}});
  py::object opt_safety = model("SafetyLimits", {{"internal_temps", opt_internal}});
  py::object opt_geometry = model("GeometrySpec", {{"gear_ratio", opt_float}, {"outer_diam_mm", opt_float}});
  py::object opt_inertia = model("InertiaSpec", {{"rotor_inertia_kgm2", opt_float},
                                                 {"output_inertia_total_kgm2", opt_float},
                                                 {"source", opt_str}});
  py::object opt_friction = model("FrictionSpec", {{"static_friction_Nm", opt_float},
                                                   {"coulomb_friction_Nm", opt_float},
                                                   {"viscous_friction_Nms_per_rad", opt_float}});
  py::object opt_packaging = model("PackagingConnectivity", {{"total_weight_framed_kg", opt_float}});
  py::object opt_mechanical = model("MechanicalSpec", {{"geometry", opt_geometry}, {"inertias", opt_inertia},
                                                       {"friction", opt_friction},
                                                       {"packaging_connectivity", opt_packaging}});
  py::object opt_electrical = model("ElectricalSpec", {{"rated_current_A", opt_float}});
  py::object opt_technical = model("TechnicalSpecifications",
                                   {{"performance", opt_performance}, {"safety_limits", opt_safety},
                                    {"mechanical", opt_mechanical}, {"electrical", opt_electrical}});
  // Keys are the platform keys that _get_platform_key produces, each mapping to a
  // DTwinPlatformSpec.
  py::object platform_map = dict_t[py::make_tuple(str_t, g["DTwinPlatformSpec"])];
  py::object opt_simulation = model("SimulationSpec", {{"mujoco", opt_str_any},
                                                       {"dtwin_model", union_of(platform_map, none_type)}});
  // A default control parameter may be a float, an int or None.
  py::object param_value = union_of(union_of(float_t, int_t), none_type);
  py::object opt_control = model("ControlSpec", {{"default_parameters",
                                                  union_of(dict_t[py::make_tuple(str_t, param_value)], none_type)}});
  // The top-level schema each catalogue entry is checked against. validate_actuator_library_data
  // discards what model_validate returns.
  model("ActuatorLibraryEntry",
        {{"type", opt_str},
         {"gear_ratio", opt_float},
         {"rotor_inertia", opt_float},
         {"rotor_inertia_kgm2", opt_float},
         {"nominal_torque", opt_float},
         {"peak_torque", opt_float},
         {"max_velocity", opt_float},
         {"mass", opt_float},
         {"product_overview", union_of(g["ProductOverview"], none_type)},
         {"technical_specifications", opt_technical},
         {"simulation", opt_simulation},
         {"control", opt_control}});

  // ------------------------------------------------------------------------
  // Asset roots and bindings directories

  auto env_root = [g]() -> py::object {
    // Read from os.environ at each call; unset and empty both give None.
    py::object v = global(g, "os").attr("environ").attr("get")(kEnvVar);
    if (v.is_none() || !as_flag(v)) return py::none();
    return v;
  };

  // Candidates in priority order: the environment root, the directory two levels above this
  // module's file, then that directory's parent. Resolving and removing duplicates keeps a root
  // that appears twice only at its first place.
  def(m, "_candidate_project_roots",
      [g, env_root]() {
        py::object Path = global(g, "Path");
        py::list candidates;
        py::object env = env_root();
        if (!env.is_none()) candidates.append(Path(env));
        py::object package_root = Path(global(g, "__file__")).attr("resolve")().attr("parent").attr("parent");
        candidates.append(package_root);
        candidates.append(package_root.attr("parent"));
        return resolved_unique(candidates);
      },
      "()", nullptr);

  def(m, "_get_project_root",
      [g]() -> py::object {
        // The first candidate that holds data/assets as a directory wins.
        for (py::handle root : global(g, "_candidate_project_roots")()) {
          if (as_flag(join(join(root, "data"), "assets").attr("is_dir")()))
            return py::reinterpret_borrow<py::object>(root);
        }
        // The candidates are computed again only to build the error message.
        py::list searched;
        for (py::handle root : global(g, "_candidate_project_roots")()) searched.append(py::str(root));
        raise_text(PyExc_FileNotFoundError,
                   py::str("Could not find a project root with data/assets. Set VLX_API_VIRTUAL_ASSETS_ROOT "
                           "or pass library_path explicitly. Searched: ") +
                       py::str(", ").attr("join")(searched));
      },
      "()", nullptr);

  // The plain bindings directory is always listed, even when absent; find_dtwin_bindings_root
  // checks existence later. Suffixed directories follow in text order of their paths (so _10 sorts
  // before _9), and only when base is a directory.
  def(m, "_bindings_roots_under",
      [](py::object base) {
        py::list out;
        out.append(join(base, kPlainBindings));
        if (as_flag(base.attr("is_dir")())) {
          std::string pattern = std::string(kPlainBindings) + "_*";
          for (py::handle p : sorted_list(base.attr("glob")(pattern)))
            if (as_flag(p.attr("is_dir")())) out.append(p);
        }
        return out;
      },
      "(base)", nullptr, py::arg("base"));

  // Search order: explicit search_root, then the environment root, then the project-root
  // candidates. Under each root come the root itself, then the bindings directories directly under
  // it and under its assets/actuators, data/assets/actuators and actuators subdirectories.
  // Duplicates keep their first place, so an explicit root is tried before anything else.
  def(m, "_candidate_bindings_roots",
      [g, env_root](py::object search_root) {
        py::object Path = global(g, "Path");
        py::list roots;
        if (!search_root.is_none()) roots.append(Path(search_root));
        py::object env = env_root();
        if (!env.is_none()) roots.append(Path(env));
        for (py::handle root : global(g, "_candidate_project_roots")()) roots.append(root);

        py::list paths;
        for (py::handle root : roots) {
          paths.append(root);
          py::object assets = join(join(root, "assets"), "actuators");
          py::object data_assets = join(join(join(root, "data"), "assets"), "actuators");
          py::object actuators = join(root, "actuators");
          for (py::handle sub : {py::handle(root), py::handle(assets), py::handle(data_assets), py::handle(actuators)})
            for (py::handle p : global(g, "_bindings_roots_under")(sub)) paths.append(p);
        }
        return resolved_unique(paths);
      },
      "(search_root=None)", nullptr, py::arg("search_root") = py::none());

  def(m, "find_dtwin_bindings_root",
      [g](py::object search_root) -> py::object {
        for (py::handle p : global(g, "_candidate_bindings_roots")(search_root)) {
          // A candidate qualifies when it is a directory with at least one bindings_*.py and at
          // least one lib* entry. The first one in search order is returned.
          if (as_flag(p.attr("is_dir")()) && any_match(p, "bindings_*.py") && any_match(p, "lib*"))
            return py::reinterpret_borrow<py::object>(p);
        }
        py::list searched;
        for (py::handle p : global(g, "_candidate_bindings_roots")(search_root)) searched.append(py::str(p));
        raise_text(PyExc_FileNotFoundError,
                   py::str("Could not find DTwin bindings. Set VLX_API_VIRTUAL_ASSETS_ROOT, pass a bindings "
                           "root, or keep artifacts under "
                           "assets/actuators/digital_twin_libs_bindings_<version>. Searched: ") +
                       py::str(", ").attr("join")(searched));
      },
      "(search_root=None)", nullptr, py::arg("search_root") = py::none());

  // ------------------------------------------------------------------------
  // Platform targets and keys

  def(m, "_cpu_vendor",
      [g]() -> py::object {
        // Only Linux has /proc/cpuinfo, so elsewhere the vendor is None. AMD is tested before
        // Intel when both strings appear.
        py::object cpuinfo = global(g, "Path")("/proc/cpuinfo");
        if (!as_flag(cpuinfo.attr("exists")())) return py::none();
        py::object text = cpuinfo.attr("read_text")(py::arg("errors") = "ignore");
        if (sequence_contains(text, py::str("AuthenticAMD"))) return py::str("AMD");
        if (sequence_contains(text, py::str("GenuineIntel"))) return py::str("Intel");
        return py::none();
      },
      "()", nullptr);

  // Targets come in preference order, and resolve_dtwin_artifacts takes the first that has files.
  // ARM on Linux or Windows gives a single ARM target, and macOS gives one target chosen by
  // machine.
  def(m, "platform_artifact_targets",
      [g]() -> py::list {
        py::object platform = global(g, "platform");
        py::object system = platform.attr("system")();
        py::object machine = platform.attr("machine")().attr("lower")();
        py::object vendor = global(g, "_cpu_vendor")();
        // The detected vendor comes first, then the other without a duplicate. AMD gives [AMD,
        // Intel]; Intel or an unknown vendor gives [Intel, AMD].
        auto vendor_first = [&](const char* intel, const char* amd) {
          py::list out;
          if (vendor.equal(py::str("Intel"))) out.append(intel);
          if (vendor.equal(py::str("AMD"))) out.append(amd);
          for (const char* t : {intel, amd})
            if (!sequence_contains(out, py::str(t))) out.append(t);
          return out;
        };
        auto contains = [&](const char* s) { return sequence_contains(machine, py::str(s)); };
        py::list out;
        if (system.equal(py::str("Linux"))) {
          // machine is lowercased, so the substring test matches arm64, armv7l and aarch64.
          if (contains("arm") || contains("aarch64")) {
            out.append("ARMCompatible_ARM64bitLP64");
            return out;
          }
          return vendor_first("Intel_x8664Linux64", "AMD_x8664Linux64");
        }
        if (system.equal(py::str("Darwin"))) {
          out.append(machine.equal(py::str("arm64")) ? "Apple_ARM64" : "Intel_x8664macOS");
          return out;
        }
        if (system.equal(py::str("Windows"))) {
          if (contains("arm")) {
            out.append("ARMCompatible_ARM64bitLP64");
            return out;
          }
          return vendor_first("Intel_x8664Windows64", "AMD_x8664Windows64");
        }
        // Any other system name raises here, whereas _get_platform_key falls back to a default.
        raise_text(PyExc_RuntimeError, format("Unsupported platform: {} / {}", system, machine));
      },
      "()", nullptr);

  // A second naming scheme, used to pick the simulation.dtwin_model entry of a catalogue entry. It
  // never raises for an unknown system and answers linux64_intel.
  def(m, "_get_platform_key",
      [g]() -> py::str {
        py::object platform = global(g, "platform");
        py::object system = platform.attr("system")().attr("lower")();
        // A failing processor or machine query falls back to the Intel key.
        auto query_lower = [&](const char* what) -> py::object {
          try {
            return platform.attr(what)().attr("lower")();
          } catch (py::error_already_set& e) {
            // Only Exception subclasses are swallowed. The null object returned is tested with
            // `processor &&` or `machine &&` before use.
            if (!e.matches(PyExc_Exception)) throw;
            return py::object();
          }
        };
        if (system.equal(py::str("linux"))) {
          py::object processor = query_lower("processor");
          if (processor && sequence_contains(processor, py::str("amd"))) return py::str("linux64_amd");
          return py::str("linux64_intel");
        }
        if (system.equal(py::str("darwin"))) {
          py::object machine = query_lower("machine");
          if (machine && machine.equal(py::str("arm64"))) return py::str("macos_arm");
          return py::str("macos_intel");
        }
        if (system.equal(py::str("windows"))) return py::str("win64");
        return py::str("linux64_intel");
      },
      "()", nullptr);

  // ------------------------------------------------------------------------
  // Artifact resolution and listing

  def(m, "resolve_dtwin_artifacts",
      [g, builtins](py::object model_name, py::object bindings_root) -> py::object {
        // For each target in order, bindings_<model>_<target>.py must exist and at least one
        // lib<model>_<target>.* must match. The first match after sorting by text is taken, so
        // model M on target T looks for bindings_M_T.py and libM_T.*.
        py::str model = as_str(model_name, "model_name");
        py::object root = global(g, "find_dtwin_bindings_root")(bindings_root);
        py::list tried;
        for (py::handle target : global(g, "platform_artifact_targets")()) {
          py::object binding = join(root, format("bindings_{}_{}.py", model, target));
          py::object libraries = builtins.attr("sorted")(root.attr("glob")(format("lib{}_{}.*", model, target)),
                                                         py::arg("key") = builtins.attr("str"));
          tried.append(format("{}_{}", model, target));
          if (as_flag(binding.attr("exists")()) && as_flag(libraries))
            return global(g, "DTwinPaths")(py::arg("library") = libraries[py::int_(0)],
                                           py::arg("py_bindings") = binding);
        }
        // On failure the message lists every target tried and the sorted names of all bindings
        // files for the model, whatever their target.
        py::list available;
        for (py::handle p : root.attr("glob")(format("bindings_{}_*.py", model))) available.append(p.attr("name"));
        if (PyList_Sort(available.ptr()) < 0) throw py::error_already_set();
        raise_text(PyExc_FileNotFoundError,
                   format("No DTwin artifacts found for {!r} on this platform. Tried targets: {}. "
                          "Available bindings for this model: {}",
                          model, tried, available));
      },
      "(model_name, bindings_root=None)", nullptr, py::arg("model_name"),
      py::arg("bindings_root") = py::none());

  def(m, "list_available_dtwin_artifacts",
      [g](py::object bindings_root) {
        // Model names come from file names matching kListingPattern. The set merges one model's
        // files across targets, and the result is sorted.
        py::object root = global(g, "find_dtwin_bindings_root")(bindings_root);
        py::object pattern = global(g, "re").attr("compile")(kListingPattern);
        py::set models;
        for (py::handle entry : root.attr("iterdir")()) {
          py::object match = pattern.attr("match")(entry.attr("name"));
          if (!match.is_none()) models.add(match.attr("group")(1));
        }
        return sorted_list(models);
      },
      "(bindings_root=None)", nullptr, py::arg("bindings_root") = py::none());

  // ------------------------------------------------------------------------
  // Catalogue file loading and validation

  def(m, "load_actuator_library_data",
      [g](py::object path) -> py::object {
        py::object library_path = global(g, "Path")(path);
        if (!as_flag(library_path.attr("exists")()))
          raise_text(PyExc_FileNotFoundError, format("Actuator library not found: {}", library_path));
        // The yaml module is looked up at call time, so a missing PyYAML only fails here.
        py::object yaml = global(g, "yaml");
        if (yaml.is_none()) raise(PyExc_ImportError, "PyYAML is required to load actuator library files.");
        py::object handle = library_path.attr("open")("r", py::arg("encoding") = "utf-8");
        py::object data;
        // The file is closed on both the error path and the normal path before the result is
        // checked.
        try {
          data = yaml.attr("safe_load")(handle);
        } catch (...) {
          handle.attr("close")();
          throw;
        }
        handle.attr("close")();
        // An empty document (None) or any other falsy value becomes {}, so an empty file is a
        // valid, empty catalogue.
        if (!as_flag(data)) data = py::dict();
        if (!is_dict(data))
          raise_text(PyExc_ValueError,
                     format("Invalid actuator library at {}: top-level YAML must be a mapping", library_path));
        // str(path) becomes the label used in error messages.
        return global(g, "validate_actuator_library_data")(data, py::arg("source") = py::str(library_path));
      },
      "(path)", nullptr, py::arg("path"));

  def(m, "validate_actuator_library_data",
      [g](py::object data, py::object source) -> py::object {
        py::dict catalogue = as_dict(data, "data");
        py::str label = as_str(source, "source");
        // Entries sit under 'actuators' when that key exists; otherwise the whole mapping is taken
        // as name -> spec.
        py::object entries = catalogue.contains("actuators") ? py::object(catalogue["actuators"]) : py::object(catalogue);
        if (!is_dict(entries))
          raise_text(PyExc_ValueError, format("Invalid {}: 'actuators' must be a mapping of name -> spec", label));
        for (py::handle item : entries.attr("items")()) {
          py::object name = item[py::int_(0)];
          py::object spec = item[py::int_(1)];
          if (!is_dict(spec))
            raise_text(PyExc_ValueError, format("Invalid {}: actuator '{}' must map to a YAML object", label, name));
          try {
            // Each spec is validated against ActuatorLibraryEntry. The validated model is dropped,
            // and the function returns data unchanged.
            global(g, "ActuatorLibraryEntry").attr("model_validate")(spec);
          } catch (py::error_already_set& e) {
            // Only the module's current ValidationError is converted; every other exception passes
            // through untouched.
            if (!e.matches(global(g, "ValidationError"))) throw;
            py::object details = global(g, "_format_validation_error")(e.value(), format("{}:{}", label, name));
            py::str message = format("Invalid actuator '{}' in {}: {}", name, label, details);
            // raise ValueError(message) from the validation error
            py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
            // PyException_SetCause and PyException_SetContext each steal a reference, hence the
            // inc_ref calls.
            PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
            PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());
            PyErr_SetObject(PyExc_ValueError, error.ptr());
            throw py::error_already_set();
          }
        }
        return data;
      },
      "(data, source='actuators_library.yaml')", nullptr, py::arg("data"),
      py::arg("source") = "actuators_library.yaml");

  def(m, "_format_validation_error",
      [](py::object exc, py::object source) -> py::str {
        py::str label = as_str(source, "source");
        // An object without errors() gives its str, or 'Invalid <source>' when that text is empty.
        if (!py::hasattr(exc, "errors")) {
          py::str text(exc);
          if (as_flag(text)) return text;
          return format("Invalid {}", label);
        }
        py::list items;
        for (py::handle error : exc.attr("errors")()) {
          py::list parts;
          for (py::handle part : error.attr("get")("loc", py::tuple())) parts.append(py::str(part));
          // Location parts are joined with dots, so ('technical_specifications', 'mechanical')
          // becomes technical_specifications.mechanical. An empty location leaves just the
          // message.
          py::str location = py::str(".").attr("join")(parts);
          py::str message(error.attr("get")("msg", "invalid value"));
          items.append(as_flag(location) ? py::str(format("{}: {}", location, message)) : message);
        }
        size_t n = items.size();
        if (n == 0) return format("Invalid {}", label);
        py::str sep("; ");
        // At most five messages are shown. With seven errors, the text is the first five joined by
        // '; ' plus '; ... (+2 more)'.
        if (n <= 5) return sep.attr("join")(items);
        py::object head = items[py::slice(0, 5, 1)];
        return py::str(sep.attr("join")(head)) + format("; ... (+{} more)", n - 5);
      },
      "(exc, source)", nullptr, py::arg("exc"), py::arg("source"));

  // The entries walk is a generator in all but type: lazy (nothing is read
  // before the first pair is asked for) and with send/throw/close.
  py::object generator_base = py::module_::import("collections.abc").attr("Generator");
  // Subclassing collections.abc.Generator supplies __iter__ and close. close calls
  // throw(GeneratorExit), which the throw below raises, so close ends quietly.
  ClassBuilder entries(m, "_CatalogEntries", py::make_tuple(generator_base), nullptr);
  // Shared by __next__ and send. The first call picks the layout: it iterates data['actuators']
  // when that is a dict and the whole data otherwise, then drops _data once the iterator exists.
  auto advance = [](py::object self) -> py::object {
    if (as_flag(self.attr("_done"))) throw py::stop_iteration();
    try {
      py::object it = self.attr("_it");
      bool flat;
      if (it.is_none()) {
        py::dict data = self.attr("_data");
        py::object actuators = data.attr("get")("actuators");
        flat = !is_dict(actuators);
        it = py::iter((flat ? py::object(data) : actuators).attr("items")());
        set(self, "_it", it);
        set(self, "_flat", py::bool_(flat));
        set(self, "_data", py::none());
      } else {
        flat = as_flag(self.attr("_flat"));
      }
      while (true) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
          if (PyErr_Occurred()) throw py::error_already_set();
          break;
        }
        py::tuple pair = py::reinterpret_steal<py::tuple>(next);
        // Nested entries are yielded as they are. In the flat layout, values that are not dicts
        // are skipped and keys are turned into str, so {'a': {...}, 'b': 3} yields only ('a',
        // {...}).
        if (!flat) return std::move(pair);
        py::object name = pair[0];
        py::object value = pair[1];
        if (!is_dict(value)) continue;
        if (!PyUnicode_Check(name.ptr())) name = py::str(name);
        return py::make_tuple(name, value);
      }
    } catch (...) {
      set(self, "_done", py::bool_(true));
      set(self, "_it", py::none());
      throw;
    }
    set(self, "_done", py::bool_(true));
    set(self, "_it", py::none());
    // Exhaustion and any error both clear _it and set _done, so every later call raises
    // StopIteration.
    throw py::stop_iteration();
  };
  entries.def("__next__", advance, "(self, /)", "Implement next(self).");
  entries.def("send",
              [advance](py::object self, py::object value) {
                // As with a real generator, a non-None value before the first step is a TypeError;
                // after that the sent value is ignored.
                if (!value.is_none() && self.attr("_it").is_none() && !as_flag(self.attr("_done")))
                  throw py::type_error("can't send non-None value to a just-started generator");
                return advance(self);
              },
              "(self, value, /)", "Send a value into the generator; return the next pair or raise StopIteration.");
  entries.def("throw",
              [](py::object self, py::object typ, py::object val, py::object tb) {
                set(self, "_done", py::bool_(true));
                set(self, "_it", py::none());
                set(self, "_data", py::none());
                // The walk is marked finished before the exception is built, so after throw every
                // next raises StopIteration.
                py::object exc = exception_instance(typ, val);
                if (!tb.is_none()) exc = exc.attr("with_traceback")(tb);
                // Raised with the instance's own type, so except clauses match as they would for
                // the built exception.
                PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
                throw py::error_already_set();
              },
              "(self, typ, val=None, tb=None, /)", "Raise an exception in the generator and end it.",
              py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
  // update_abstractmethods recomputes the abstract set after send and throw were added, so the
  // class can be instantiated.
  py::module_::import("abc").attr("update_abstractmethods")(entries.cls());
  py::object entries_cls = entries.cls();

  def(m, "iter_actuator_library_entries",
      [entries_cls](py::object data) {
        py::dict checked = as_dict(data, "data");
        // The dict check happens here, at call time; reading begins only at the first next.
        py::object gen = entries_cls();
        set(gen, "_data", checked);
        set(gen, "_it", py::none());
        set(gen, "_flat", py::bool_(false));
        set(gen, "_done", py::bool_(false));
        return gen;
      },
      "(data)", nullptr, py::arg("data"));

  // ------------------------------------------------------------------------
  // Catalogue entries and lookup

  py::object lru_cache = g["lru_cache"];

  {
    py::object f = function(
        m, "_get_library_path",
        [g]() {
          // The catalogue file data/assets/actuators/actuators_library.yaml under the project
          // root.
          return join(join(join(join(global(g, "_get_project_root")(), "data"), "assets"), "actuators"),
                      "actuators_library.yaml");
        },
        "()", nullptr);
    py::dict ann;
    ann["return"] = "Path";
    f.attr("__annotations__") = ann;  // the cache wrapper takes the same dict
    // maxsize 1 with no arguments, so the root search runs once. Later changes to the environment
    // variable go unseen until cache_clear.
    py::object cached = lru_cache(py::arg("maxsize") = 1)(f);
    m.attr("_get_library_path") = cached;
  }

  // A section of an entry that must be a mapping; None counts as empty.
  auto section = [](py::handle value, py::handle name, py::handle label, py::handle where) -> py::object {
    // None, which is also what get returns for a missing section, counts as an empty mapping. Any
    // other non-dict raises a ValueError naming its dotted place, such as simulation.dtwin_model.
    if (value.is_none()) return py::dict();
    if (!is_dict(value))
      raise_text(PyExc_ValueError,
                 format("Invalid actuator '{}' in {}: {} must be a mapping", name, label, where));
    return py::reinterpret_borrow<py::object>(value);
  };

  {
    py::object f = function(
        m, "load_actuator_library",
        [g, section](py::object library_path) {
          // None uses the cached default library path.
          if (library_path.is_none()) library_path = global(g, "_get_library_path")();
          py::object path = global(g, "Path")(library_path);
          if (!as_flag(path.attr("exists")()))
            raise_text(PyExc_FileNotFoundError, format("Actuator library not found: {}", path));
          py::object data = global(g, "load_actuator_library_data")(path);
          py::dict result;
          py::object key = global(g, "_get_platform_key")();
          // Three parents above the resolved file: for
          // /r/data/assets/actuators/actuators_library.yaml that is /r/data. Relative library and
          // py_bindings values are joined to it, while absolute ones replace it, as with pathlib's
          // /.
          py::object base = path.attr("resolve")().attr("parent").attr("parent").attr("parent");
          py::str label(path);
          py::str platform_where = format("simulation.dtwin_model.{}", key);
          py::object DTwinPaths = global(g, "DTwinPaths");
          py::object ActuatorSpec = global(g, "ActuatorSpec");
          for (py::handle item : global(g, "iter_actuator_library_entries")(data)) {
            py::object name = item[py::int_(0)];
            py::object entry = item[py::int_(1)];
            py::object simulation = section(entry.attr("get")("simulation"), name, label, py::str("simulation"));
            py::object models = section(simulation.attr("get")("dtwin_model"), name, label, py::str("simulation.dtwin_model"));
            // The platform entry is chosen by _get_platform_key, not by platform_artifact_targets.
            py::object platform_entry = section(models.attr("get")(key), name, label, platform_where);
            py::object library = platform_entry.attr("get")("library");
            py::object bindings = platform_entry.attr("get")("py_bindings");
            bool has_library = as_flag(library), has_bindings = as_flag(bindings);
            py::object dtwin_paths = py::none();
            // DTwinPaths is made only when library or py_bindings is non-empty; the missing one
            // stays None.
            if (has_library || has_bindings)
              dtwin_paths = DTwinPaths(py::arg("library") = has_library ? join(base, library) : py::none(),
                                       py::arg("py_bindings") = has_bindings ? join(base, bindings) : py::none());
            // raw_spec is the entry dict itself, and the result is keyed by the names the walk
            // yields.
            result[name] = ActuatorSpec(py::arg("name") = name, py::arg("dtwin_paths") = dtwin_paths,
                                        py::arg("mujoco_config") = simulation.attr("get")("mujoco"),
                                        py::arg("raw_spec") = entry);
          }
          return result;
        },
        "(library_path=None)", nullptr, py::arg("library_path") = py::none());
    py::dict ann;
    ann["library_path"] = "str | Path | None";
    ann["return"] = "dict[str, ActuatorSpec]";
    f.attr("__annotations__") = ann;
    // Cached per argument value with up to eight entries. Each hit returns the same dict, so a
    // caller that mutates it changes what later calls see. 'a.yaml' and Path('a.yaml') are
    // separate cache keys.
    py::object cached = lru_cache(py::arg("maxsize") = 8)(f);
    m.attr("load_actuator_library") = cached;
  }

  def(m, "get_actuator_spec",
      [g](py::object name, py::object library_path) -> py::object {
        // Only the type is checked; the converted value is not used.
        as_str(name, "name");
        py::object catalogue = global(g, "load_actuator_library")(library_path);
        if (!sequence_contains(catalogue, name)) {
          // Names in text form: a catalogue with number keys still gives the message.
          py::list names;
          for (py::handle key : catalogue) names.append(py::str(key));
          if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
          raise_text(PyExc_KeyError, format("Actuator '{}' not found. Available: {}", name,
                                            py::str(", ").attr("join")(names)));
        }
        // The cached ActuatorSpec is returned, not a copy.
        return catalogue[name];
      },
      "(name, library_path=None)", nullptr, py::arg("name"), py::arg("library_path") = py::none());

  def(m, "list_available_actuators",
      [g](py::object library_path) -> py::object {
        // Without a path, the artifact listing is preferred, and only FileNotFoundError (no
        // bindings root) falls back to the catalogue. With a path, the catalogue's names are
        // returned in its key order.
        if (library_path.is_none()) {
          try {
            return global(g, "list_available_dtwin_artifacts")();
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
          }
        }
        return steal_or_throw(PySequence_List(global(g, "load_actuator_library")(library_path).ptr()));
      },
      "(library_path=None)", nullptr, py::arg("library_path") = py::none());

  // ------------------------------------------------------------------------
  // Torque and speed limits

  m.attr("SAFETY_FACTOR_PEAK_TO_STALL") = 1.4;
  // The limit functions read these factors from the module at each call, so they can be patched.
  m.attr("SAFETY_FACTOR_RATED_TO_STALL") = 5.0;
  m.attr("SAFETY_FACTOR_RATED_TO_MAX_SPEED") = 1.2;
  // Converts revolutions per minute to radians per second: 2π/60 ≈ 0.10472, so 3000 rpm is about
  // 314.16 rad/s.
  m.attr("_RPM_TO_RAD_S") = 2.0 * M_PI / 60.0;

  // The rated and peak operating points of an entry; absent or false sections
  // count as empty mappings, as does the entry's own get.
  auto operating_points = [](py::dict raw_spec) {
    // Missing or falsy sections, None included, become {}; technical_specifications: null
    // therefore gives empty rated and peak points.
    auto sub = [](py::handle mapping, const char* key) -> py::object {
      py::object v = mapping.attr("get")(key, py::dict());
      return as_flag(v) ? v : py::object(py::dict());
    };
    py::object points = sub(sub(sub(raw_spec, "technical_specifications"), "performance"), "operating_points");
    py::object rated = sub(points, "rated");
    py::object peak = sub(points, "peak");
    return std::make_pair(rated, peak);
  };

  def(m, "resolve_torque_limit",
      [g, operating_points](py::object raw_spec) -> py::object {
        auto [rated, peak] = operating_points(as_dict(raw_spec, "raw_spec"));
        // The first value that is not None wins: stall torque as given, else peak × 1.4, else
        // rated × 5.0. Peak 10 Nm with no stall gives 14.0, and 0 counts as set. Values go through
        // float(), so numeric strings are accepted.
        py::object stall = peak.attr("get")("stall_torque_Nm");
        if (!stall.is_none()) return to_float(stall);
        py::object peak_torque = peak.attr("get")("peak_torque_Nm");
        if (!peak_torque.is_none()) return multiply(to_float(peak_torque), global(g, "SAFETY_FACTOR_PEAK_TO_STALL"));
        py::object rated_torque = rated.attr("get")("rated_torque_Nm");
        if (!rated_torque.is_none())
          return multiply(to_float(rated_torque), global(g, "SAFETY_FACTOR_RATED_TO_STALL"));
        return py::none();
      },
      "(raw_spec)", "Resolve a torque limit from the actuator specification.", py::arg("raw_spec"));

  def(m, "resolve_speed_limit",
      [g, operating_points](py::object raw_spec) -> py::object {
        auto [rated, peak] = operating_points(as_dict(raw_spec, "raw_spec"));
        // Maximum speed converts directly. Otherwise rated speed is raised by 1.2 first, so 1000
        // rpm rated gives 1200 rpm, about 125.66 rad/s. The result is None when neither is set.
        py::object max_speed = peak.attr("get")("maximum_speed_rpm");
        if (!max_speed.is_none()) return multiply(to_float(max_speed), global(g, "_RPM_TO_RAD_S"));
        py::object rated_speed = rated.attr("get")("rated_speed_rpm");
        if (!rated_speed.is_none())
          return multiply(multiply(to_float(rated_speed), global(g, "SAFETY_FACTOR_RATED_TO_MAX_SPEED")),
                          global(g, "_RPM_TO_RAD_S"));
        return py::none();
      },
      "(raw_spec)", "Resolve a speed limit from the actuator specification.", py::arg("raw_spec"));

  // ------------------------------------------------------------------------
  // Declared annotations, kept as text (postponed evaluation), like those of
  // the two cached functions above. Parameters in order, then "return".

  struct Annotation {
    const char* function;
    const char* name;
    const char* text;
  };
  // Each row sets one annotation of one module function, with parameters listed before 'return' so
  // each dict keeps that order.
  static constexpr Annotation annotations[] = {
      {"_candidate_project_roots", "return", "list[Path]"},
      {"_get_project_root", "return", "Path"},
      {"_bindings_roots_under", "base", "Path"},
      {"_bindings_roots_under", "return", "list[Path]"},
      {"_candidate_bindings_roots", "search_root", "str | Path | None"},
      {"_candidate_bindings_roots", "return", "list[Path]"},
      {"find_dtwin_bindings_root", "search_root", "str | Path | None"},
      {"find_dtwin_bindings_root", "return", "Path"},
      {"_cpu_vendor", "return", "str | None"},
      {"platform_artifact_targets", "return", "list[str]"},
      {"_get_platform_key", "return", "str"},
      {"resolve_dtwin_artifacts", "model_name", "str"},
      {"resolve_dtwin_artifacts", "bindings_root", "str | Path | None"},
      {"resolve_dtwin_artifacts", "return", "DTwinPaths"},
      {"list_available_dtwin_artifacts", "bindings_root", "str | Path | None"},
      {"list_available_dtwin_artifacts", "return", "list[str]"},
      {"load_actuator_library_data", "path", "str | Path"},
      {"load_actuator_library_data", "return", "dict[str, Any]"},
      {"validate_actuator_library_data", "data", "dict[str, Any]"},
      {"validate_actuator_library_data", "source", "str"},
      {"validate_actuator_library_data", "return", "dict[str, Any]"},
      {"_format_validation_error", "exc", "ValidationError"},
      {"_format_validation_error", "return", "str"},
      {"iter_actuator_library_entries", "data", "dict[str, Any]"},
      {"get_actuator_spec", "name", "str"},
      {"get_actuator_spec", "library_path", "str | Path | None"},
      {"get_actuator_spec", "return", "ActuatorSpec"},
      {"list_available_actuators", "library_path", "str | Path | None"},
      {"list_available_actuators", "return", "list[str]"},
      {"resolve_torque_limit", "raw_spec", "dict"},
      {"resolve_torque_limit", "return", "float | None"},
      {"resolve_speed_limit", "raw_spec", "dict"},
      {"resolve_speed_limit", "return", "float | None"},
  };
  // Rows of one function are adjacent; each function gets a fresh dict.
  py::dict ann;
  // Rows are grouped by consecutive function name. On each group's last row the collected dict
  // replaces that function's __annotations__, so _bindings_roots_under ends with {'base': 'Path',
  // 'return': 'list[Path]'}.
  for (std::size_t i = 0; i < std::size(annotations); ++i) {
    ann[annotations[i].name] = annotations[i].text;
    bool last = i + 1 == std::size(annotations) ||
                std::string_view(annotations[i + 1].function) != annotations[i].function;
    if (last) {
      py::setattr(m.attr(annotations[i].function), "__annotations__", ann);
      ann = py::dict();
    }
  }
}
