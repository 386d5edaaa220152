// Digital-twin catalogue: where the twin artifacts and the actuator catalogue
// live on disk, which artifacts fit the running platform, the catalogue schema
// and the torque and speed limits derived from catalogue entries.
//
// Everything the functions use from the module (the host modules os, platform,
// re and Path, the sibling functions, the records, the schema models, the
// optional libraries and the safety factors) is read from the module dict when
// a function runs, so programs and tests can patch any of them. Annotations
// are kept as text (postponed evaluation); each names something the module
// defines.
#include "pyglue.h"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyglue;

namespace {

// An empty value of this variable counts as unset, since env_root treats any false value as
// absent.
constexpr const char* kEnvVar = "VLX_API_VIRTUAL_ASSETS_ROOT";
// Directory name of the bindings; sibling directories named with an extra `_<suffix>` are searched
// too, in sorted order.
constexpr const char* kPlainBindings = "digital_twin_libs_bindings";
// Group 1 is the model name; the lazy match stops at the first underscore followed by a vendor
// word, so libMOTOR_A_Intel_x.so gives MOTOR_A while libM1_AMD_x.dll gives M1.
constexpr const char* kListingPattern = "^lib([A-Z0-9_]+?)_(AMD|Intel|Apple|ARMCompatible)_.*\\.(so|dylib|dll)$";

// What the functions need of the module.
struct Catalogue {
  py::dict globals;          // read at call time
  // Made once at import; iter_actuator_library_entries instantiates it for every walk.
  py::object entries_class;  // the entries walk's type (not a module name)
};

// ---- Python operations ------------------------------------------------------------

// a / b with Python's operator, so str, PathLike and absolute parts behave as in pathlib.
py::object join(py::handle a, py::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object join(py::handle a, const char* b) { return join(a, py::str(b)); }

bool sequence_contains(py::handle sequence, py::handle item) {
  const int found = PySequence_Contains(sequence.ptr(), item.ptr());
  // -1 means the containment check raised; that error is passed on.
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

// Every path resolved, in first-seen order, without paths equal to an earlier one.
py::list resolved_unique(py::handle paths) {
  py::list unique;
  for (py::handle path : paths) {
    py::object resolved = path.attr("resolve")();
    // Membership uses equality of resolved paths, so for a/b and a/./b, which resolve alike, only
    // the first is kept; the cost is quadratic in the number of paths.
    if (!sequence_contains(unique, resolved)) unique.append(resolved);
  }
  return unique;
}

// sorted(iterable): always a new list.
py::list sorted_list(py::handle iterable) {
  // PySequence_List always builds a new list, even from a list, so sorting never reorders the
  // caller's object.
  py::object items = steal_or_throw(PySequence_List(iterable.ptr()));
  if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
  return py::reinterpret_borrow<py::list>(items);
}

// Whether a directory listing by pattern yields anything; stops at the first match.
bool any_match(py::handle directory, const char* pattern) {
  // glob yields lazily; only the first item is pulled, so a large directory is not listed in full.
  py::object matches = steal_or_throw(PyObject_GetIter(directory.attr("glob")(pattern).ptr()));
  PyObject* first = PyIter_Next(matches.ptr());
  // A null result is either exhaustion or an error from the iterator; only the latter is raised.
  if (!first) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  Py_DECREF(first);
  return true;
}

bool is_dict(py::handle obj) { return PyDict_Check(obj.ptr()); }

py::object multiply(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }

// typing-style union a | b
py::object union_of(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Or(a.ptr(), b.ptr())); }

// ---- schema fallbacks (without pydantic) ---------------------------------------------

py::dict config_dict(py::dict kwargs) { return kwargs; }  // a new dict per call

py::object model_validate(const Catalogue& ctx, py::handle cls, py::object value) {
  // Without pydantic, a mapping passes unchanged and no field is checked; anything else raises the
  // module's ValidationError.
  if (is_dict(value)) return value;
  raise_text(global(ctx.globals, "ValidationError").ptr(), format("{} expects a mapping", cls.attr("__name__")));
}

// The names of pydantic 2 the schema needs, or none when it does not import
// with all of them: as `from pydantic import ...`, a missing name is an
// ImportError, and only an ImportError counts as missing.
bool import_pydantic(py::module_& m) {
  static constexpr const char* kNames[] = {"BaseModel", "ConfigDict", "ValidationError"};
  try {
    py::module_ pydantic = py::module_::import("pydantic");
    std::vector<py::object> values;
    for (const char* name : kNames) {
      // All names are fetched before any is stored on the module, so a pydantic missing one name
      // leaves none of them set and the fallbacks define all three.
      PyObject* value = PyObject_GetAttrString(pydantic.ptr(), name);
      if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
      }
      values.push_back(py::reinterpret_steal<py::object>(value));
    }
    for (size_t i = 0; i < values.size(); ++i) m.attr(kNames[i]) = values[i];
    return true;
  } catch (py::error_already_set& e) {
    // Only an ImportError, ModuleNotFoundError included, selects the fallbacks; any other failure
    // while importing pydantic propagates.
    if (!e.matches(PyExc_ImportError)) throw;
    return false;
  }
}

void define_schema_fallbacks(py::module_& m, const std::shared_ptr<const Catalogue>& ctx) {
  py::module_ builtins = py::module_::import("builtins");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "ValidationError";
  // Subclassing ValueError lets handlers written for ValueError also catch the fallback's
  // validation errors.
  m.attr("ValidationError") = builtins.attr("type")("ValidationError", py::make_tuple(builtins.attr("ValueError")), ns);

  // The fallback ConfigDict returns its keyword arguments as a plain dict, used only as
  // model_config.
  function(m, "ConfigDict", params(arg_varkw("kwargs")), nullptr, nullptr, &config_dict);

  ClassBuilder base(m, "BaseModel", py::tuple(), nullptr);
  base.attr("model_config", py::dict());
  // A class method, so every model made from BaseModel validates through it with cls bound to that
  // model.
  base.class_method("model_validate", params(arg("value")), nullptr, nullptr, with_context(ctx, &model_validate));
  base.finish("BaseModel");
}

// ---- records and schema models --------------------------------------------------------

using Fields = std::initializer_list<std::pair<const char*, py::object>>;

// A dataclass of the module whose fields after the first `required` default to None.
py::object make_record(py::module_& m, const char* name, const char* doc, Fields fields, int required) {
  py::dict ns, annotations;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  int index = 0;
  for (const auto& [field, annotation] : fields) {
    annotations[field] = annotation;
    // Fields are counted in declared order; with required=1 the first field has no default and
    // every later one defaults to None, which dataclass needs since a field without a default
    // cannot follow one with a default.
    if (index++ >= required) ns[field] = py::none();
  }
  ns["__annotations__"] = annotations;
  // type() builds the plain class first, then dataclass adds __init__, __repr__ and __eq__ from
  // the annotations.
  py::object cls = m.attr("dataclass")(py::module_::import("builtins").attr("type")(name, py::tuple(), ns));
  m.attr(name) = cls;
  return cls;
}

// A subclass of `base` made with base's metaclass (pydantic's or type), every field optional.
py::object make_model(py::module_& m, const char* name, py::handle base, Fields fields, py::handle config = {}) {
  py::dict ns, annotations;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  if (config) ns["model_config"] = config;
  for (const auto& [field, annotation] : fields) {
    annotations[field] = annotation;
    ns[field] = py::none();
  }
  // ActuatorBaseModel is given no fields, so it gets no __annotations__ entry.
  if (fields.size()) ns["__annotations__"] = annotations;
  // Calling the base's metaclass with name, bases and namespace builds the class as a class
  // statement would, so pydantic's metaclass turns the annotations into validated fields.
  py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  py::object cls = metaclass(name, py::make_tuple(base), ns);
  m.attr(name) = cls;
  return cls;
}

void define_records_and_models(py::module_& m) {
  py::module_ builtins = py::module_::import("builtins");
  py::object none = py::none();
  py::object Path = m.attr("Path");
  py::object str_type = builtins.attr("str");
  py::object float_type = builtins.attr("float");
  py::object int_type = builtins.attr("int");
  py::object dict_type = builtins.attr("dict");
  // PyNumber_Or on two types makes the same union object as writing Path | None in an annotation.
  py::object optional_path = union_of(Path, none);
  // dict[str, Any] | None: subscripting dict yields the generic alias used as the annotation.
  py::object optional_str_any = union_of(dict_type[py::make_tuple(str_type, m.attr("Any"))], none);

  // Count 2 gives neither field a default, so DTwinPaths needs both library and py_bindings, each
  // of which may be None.
  py::object dtwin_paths = make_record(m, "DTwinPaths", "Digital-twin library and bindings paths.",
                                       {{"library", optional_path}, {"py_bindings", optional_path}}, 2);
  // Count 1: ActuatorSpec needs only name; dtwin_paths, mujoco_config and raw_spec default to
  // None.
  make_record(m, "ActuatorSpec", "Specification for an actuator type loaded from the actuator library.",
              {{"name", str_type},
               {"dtwin_paths", union_of(dtwin_paths, none)},
               {"mujoco_config", optional_str_any},
               {"raw_spec", optional_str_any}},
              1);

  // extra='allow' keeps keys the schema does not declare instead of rejecting them, so catalogue
  // entries may carry more than the models list.
  py::object base =
      make_model(m, "ActuatorBaseModel", m.attr("BaseModel"), {}, m.attr("ConfigDict")(py::arg("extra") = "allow"));
  // The optional form the referring models use.
  auto model = [&](const char* name, Fields fields) { return union_of(make_model(m, name, base, fields), none); };
  py::object optional_str = union_of(str_type, none);
  py::object optional_float = union_of(float_type, none);

  // The union returned here is dropped; SimulationSpec reaches the class through the module
  // attribute.
  model("DTwinPlatformSpec", {{"library", optional_str}, {"py_bindings", optional_str}});
  py::object overview = model("ProductOverview", {{"product_name", optional_str},
                                                  {"description", optional_str},
                                                  {"manufacturer", optional_str},
                                                  {"actuator_type", optional_str},
                                                  {"full_revision_id", optional_str},
                                                  {"size_class", optional_str}});
  py::object rated = model("RatedOperatingPoint", {{"rated_voltage_V", optional_float},
                                                   {"rated_current_A", optional_float},
                                                   {"rated_torque_Nm", optional_float},
                                                   {"rated_speed_rpm", optional_float},
                                                   {"rated_efficiency_percent", optional_float}});
  py::object peak = model("PeakOperatingPoint", {{"peak_torque_Nm", optional_float},
                                                 {"current_at_peak_torque_A", optional_float},
                                                 {"maximum_speed_rpm", optional_float},
                                                 {"stall_torque_Nm", optional_float},
                                                 {"stall_current_A", optional_float}});
  // Nesting mirrors the YAML: technical_specifications.performance.operating_points.rated and
  // .peak, with every level optional.
  py::object points = model("OperatingPoints", {{"rated", rated}, {"peak", peak}});
  py::object performance = model("PerformanceSpec", {{"operating_points", points}});
  py::object thresholds =
      model("TemperatureThresholds", {{"safe_max_C", optional_float}, {"critical_max_C", optional_float}});
  // Motor and pcb share one threshold model.
  py::object internal = model("InternalTemperatureLimits", {{"motor", thresholds}, {"pcb", thresholds}});
  py::object safety = model("SafetyLimits", {{"internal_temps", internal}});
  py::object geometry = model("GeometrySpec", {{"gear_ratio", optional_float}, {"outer_diam_mm", optional_float}});
  py::object inertia = model("InertiaSpec", {{"rotor_inertia_kgm2", optional_float},
                                             {"output_inertia_total_kgm2", optional_float},
                                             {"source", optional_str}});
  py::object friction = model("FrictionSpec", {{"static_friction_Nm", optional_float},
                                               {"coulomb_friction_Nm", optional_float},
                                               {"viscous_friction_Nms_per_rad", optional_float}});
  py::object packaging = model("PackagingConnectivity", {{"total_weight_framed_kg", optional_float}});
  py::object mechanical = model(
      "MechanicalSpec",
      {{"geometry", geometry}, {"inertias", inertia}, {"friction", friction}, {"packaging_connectivity", packaging}});
  py::object electrical = model("ElectricalSpec", {{"rated_current_A", optional_float}});
  py::object technical = model("TechnicalSpecifications", {{"performance", performance},
                                                           {"safety_limits", safety},
                                                           {"mechanical", mechanical},
                                                           {"electrical", electrical}});
  // dict[str, DTwinPlatformSpec]: keys are platform keys such as linux64_intel, as produced by
  // _get_platform_key.
  py::object platform_map = dict_type[py::make_tuple(str_type, m.attr("DTwinPlatformSpec"))];
  py::object simulation =
      model("SimulationSpec", {{"mujoco", optional_str_any}, {"dtwin_model", union_of(platform_map, none)}});
  // Default control parameters may be floats or ints.
  py::object parameter_value = union_of(union_of(float_type, int_type), none);
  py::object control = model(
      "ControlSpec", {{"default_parameters", union_of(dict_type[py::make_tuple(str_type, parameter_value)], none)}});
  // The top-level model each catalogue entry is validated against; top-level fields such as
  // gear_ratio sit beside the nested sections.
  model("ActuatorLibraryEntry", {{"type", optional_str},
                                 {"gear_ratio", optional_float},
                                 {"rotor_inertia", optional_float},
                                 {"rotor_inertia_kgm2", optional_float},
                                 {"nominal_torque", optional_float},
                                 {"peak_torque", optional_float},
                                 {"max_velocity", optional_float},
                                 {"mass", optional_float},
                                 {"product_overview", overview},
                                 {"technical_specifications", technical},
                                 {"simulation", simulation},
                                 {"control", control}});
}

// ---- asset roots and bindings directories ------------------------------------------------

py::object env_root(const Catalogue& ctx) {
  py::object root = global(ctx.globals, "os").attr("environ").attr("get")(kEnvVar);
  // Unset and empty both give None.
  if (root.is_none() || !as_flag(root)) return py::none();
  return root;
}

py::list candidate_project_roots(const Catalogue& ctx) {
  py::object Path = global(ctx.globals, "Path");
  py::list candidates;
  py::object env = env_root(ctx);
  if (!env.is_none()) candidates.append(Path(env));
  // Two levels above the resolved module file, then one more: for
  // /repo/src/vlx_api/_twin_catalog.so the candidates are /repo/src and /repo, after the
  // environment root if set.
  py::object package_root = Path(global(ctx.globals, "__file__")).attr("resolve")().attr("parent").attr("parent");
  candidates.append(package_root);
  candidates.append(package_root.attr("parent"));
  // Resolving before dropping duplicates keeps an environment root equal to a package root from
  // being tried twice.
  return resolved_unique(candidates);
}

py::object get_project_root(const Catalogue& ctx) {
  // The first candidate holding a data/assets directory wins; candidates come through the module
  // attribute, so a patched list is honoured.
  for (py::handle root : global(ctx.globals, "_candidate_project_roots")()) {
    if (as_flag(join(join(root, "data"), "assets").attr("is_dir")())) return py::reinterpret_borrow<py::object>(root);
  }
  py::list searched;
  // The candidate list is fetched again only to name every searched path in the error.
  for (py::handle root : global(ctx.globals, "_candidate_project_roots")()) searched.append(py::str(root));
  raise_text(PyExc_FileNotFoundError,
             py::str("Could not find a project root with data/assets. Set VLX_API_VIRTUAL_ASSETS_ROOT "
                     "or pass library_path explicitly. Searched: ") +
                 py::str(", ").attr("join")(searched));
}

py::list bindings_roots_under(py::object base) {
  py::list roots;
  // The plain bindings directory is always a candidate, existing or not; find_dtwin_bindings_root
  // checks is_dir later.
  roots.append(join(base, kPlainBindings));
  if (as_flag(base.attr("is_dir")())) {
    const std::string pattern = std::string(kPlainBindings) + "_*";
    // Versioned siblings are sorted by path, so digital_twin_libs_bindings_a precedes
    // digital_twin_libs_bindings_b; only directories are kept.
    for (py::handle path : sorted_list(base.attr("glob")(pattern)))
      if (as_flag(path.attr("is_dir")())) roots.append(path);
  }
  return roots;
}

py::list candidate_bindings_roots(const Catalogue& ctx, py::object search_root) {
  py::object Path = global(ctx.globals, "Path");
  py::list roots;
  // Roots in priority order: the explicit search root, the environment root, then the project
  // roots.
  if (!search_root.is_none()) roots.append(Path(search_root));
  py::object env = env_root(ctx);
  if (!env.is_none()) roots.append(Path(env));
  for (py::handle root : global(ctx.globals, "_candidate_project_roots")()) roots.append(root);

  py::list paths;
  for (py::handle root : roots) {
    paths.append(root);
    py::object assets = join(join(root, "assets"), "actuators");
    py::object data_assets = join(join(join(root, "data"), "assets"), "actuators");
    py::object actuators = join(root, "actuators");
    // For each root: the root itself, then bindings directories directly under the root, under
    // assets/actuators, under data/assets/actuators and under actuators.
    for (py::handle under : {py::handle(root), py::handle(assets), py::handle(data_assets), py::handle(actuators)})
      for (py::handle path : global(ctx.globals, "_bindings_roots_under")(under)) paths.append(path);
  }
  // Duplicates from overlapping roots are dropped after resolving, keeping each path's first,
  // highest-priority position.
  return resolved_unique(paths);
}

py::object find_dtwin_bindings_root(const Catalogue& ctx, py::object search_root) {
  for (py::handle path : global(ctx.globals, "_candidate_bindings_roots")(search_root)) {
    // A directory qualifies only with at least one bindings_*.py and at least one entry starting
    // with lib; is_dir runs first, so glob is never asked of a missing path.
    if (as_flag(path.attr("is_dir")()) && any_match(path, "bindings_*.py") && any_match(path, "lib*"))
      return py::reinterpret_borrow<py::object>(path);
  }
  py::list searched;
  for (py::handle path : global(ctx.globals, "_candidate_bindings_roots")(search_root)) searched.append(py::str(path));
  raise_text(PyExc_FileNotFoundError,
             py::str("Could not find DTwin bindings. Set VLX_API_VIRTUAL_ASSETS_ROOT, pass a bindings "
                     "root, or keep artifacts under "
                     "assets/actuators/digital_twin_libs_bindings_<version>. Searched: ") +
                 py::str(", ").attr("join")(searched));
}

// ---- platform targets and keys -------------------------------------------------------------

py::object cpu_vendor(const Catalogue& ctx) {
  py::object cpuinfo = global(ctx.globals, "Path")("/proc/cpuinfo");
  // /proc/cpuinfo exists on Linux; elsewhere the vendor is None.
  if (!as_flag(cpuinfo.attr("exists")())) return py::none();
  py::object text = cpuinfo.attr("read_text")(py::arg("errors") = "ignore");
  // AuthenticAMD is tested before GenuineIntel, so text holding both reports AMD.
  if (sequence_contains(text, py::str("AuthenticAMD"))) return py::str("AMD");
  if (sequence_contains(text, py::str("GenuineIntel"))) return py::str("Intel");
  return py::none();
}

py::list platform_artifact_targets(const Catalogue& ctx) {
  py::object platform = global(ctx.globals, "platform");
  py::object system = platform.attr("system")();
  py::object machine = platform.attr("machine")().attr("lower")();
  py::object vendor = global(ctx.globals, "_cpu_vendor")();
  // Both x86-64 targets, the detected vendor's first.
  auto vendor_first = [&](const char* intel, const char* amd) {
    py::list targets;
    if (vendor.equal(py::str("Intel"))) targets.append(intel);
    if (vendor.equal(py::str("AMD"))) targets.append(amd);
    // The loop adds whichever target is not yet listed: vendor AMD gives [amd, intel], while Intel
    // or None gives [intel, amd].
    for (const char* target : {intel, amd})
      if (!sequence_contains(targets, py::str(target))) targets.append(target);
    return targets;
  };
  auto machine_has = [&](const char* text) { return sequence_contains(machine, py::str(text)); };
  py::list targets;
  if (system.equal(py::str("Linux"))) {
    // Any Linux machine string containing arm or aarch64 gets only the ARM target, with no x86
    // fallback.
    if (machine_has("arm") || machine_has("aarch64")) {
      targets.append("ARMCompatible_ARM64bitLP64");
      return targets;
    }
    return vendor_first("Intel_x8664Linux64", "AMD_x8664Linux64");
  }
  if (system.equal(py::str("Darwin"))) {
    // On macOS only an exact arm64 machine picks Apple_ARM64; any other machine is treated as
    // Intel.
    targets.append(machine.equal(py::str("arm64")) ? "Apple_ARM64" : "Intel_x8664macOS");
    return targets;
  }
  if (system.equal(py::str("Windows"))) {
    // Windows on ARM shares the ARMCompatible target with ARM Linux.
    if (machine_has("arm")) {
      targets.append("ARMCompatible_ARM64bitLP64");
      return targets;
    }
    return vendor_first("Intel_x8664Windows64", "AMD_x8664Windows64");
  }
  // Systems other than Linux, Darwin and Windows raise, with both names in the message.
  raise_text(PyExc_RuntimeError, format("Unsupported platform: {} / {}", system, machine));
}

py::str get_platform_key(const Catalogue& ctx) {
  py::object platform = global(ctx.globals, "platform");
  // Unlike the artifact targets, the key names one platform entry under simulation.dtwin_model in
  // the catalogue, and it never raises for an unknown system.
  py::object system = platform.attr("system")().attr("lower")();
  // A failing processor or machine query falls back to the Intel key.
  auto query_lower = [&](const char* query) -> py::object {
    try {
      return platform.attr(query)().attr("lower")();
    } catch (py::error_already_set& e) {
      // Only Exception subclasses fall back; KeyboardInterrupt and SystemExit propagate. The empty
      // object returned is false, which selects the Intel key.
      if (!e.matches(PyExc_Exception)) throw;
      return py::object();
    }
  };
  if (system.equal(py::str("linux"))) {
    py::object processor = query_lower("processor");
    // AMD is detected from the processor text here, not from /proc/cpuinfo as _cpu_vendor does.
    if (processor && sequence_contains(processor, py::str("amd"))) return py::str("linux64_amd");
    return py::str("linux64_intel");
  }
  if (system.equal(py::str("darwin"))) {
    py::object machine = query_lower("machine");
    if (machine && machine.equal(py::str("arm64"))) return py::str("macos_arm");
    return py::str("macos_intel");
  }
  if (system.equal(py::str("windows"))) return py::str("win64");
  // Any unrecognised system gets the Linux Intel key.
  return py::str("linux64_intel");
}

// ---- artifact resolution and listing ----------------------------------------------------------

py::object resolve_dtwin_artifacts(const Catalogue& ctx, py::str model, py::object bindings_root) {
  py::module_ builtins = py::module_::import("builtins");
  py::object root = global(ctx.globals, "find_dtwin_bindings_root")(bindings_root);
  py::list tried;
  for (py::handle target : global(ctx.globals, "platform_artifact_targets")()) {
    // For model M1 and target Intel_x8664Linux64 this looks for bindings_M1_Intel_x8664Linux64.py
    // and libM1_Intel_x8664Linux64.*.
    py::object binding = join(root, format("bindings_{}_{}.py", model, target));
    // Sorting by string makes the first library deterministic when several files match the
    // pattern.
    py::object libraries = builtins.attr("sorted")(root.attr("glob")(format("lib{}_{}.*", model, target)),
                                                   py::arg("key") = builtins.attr("str"));
    tried.append(format("{}_{}", model, target));
    // A target counts only with both its bindings file and at least one library; targets are tried
    // in platform_artifact_targets order.
    if (as_flag(binding.attr("exists")()) && as_flag(libraries))
      return global(ctx.globals, "DTwinPaths")(py::arg("library") = libraries[py::int_(0)],
                                               py::arg("py_bindings") = binding);
  }
  py::list available;
  // The error lists this model's bindings for every target, sorted, so the caller sees which
  // platforms do exist.
  for (py::handle path : root.attr("glob")(format("bindings_{}_*.py", model))) available.append(path.attr("name"));
  if (PyList_Sort(available.ptr()) < 0) throw py::error_already_set();
  raise_text(PyExc_FileNotFoundError, format("No DTwin artifacts found for {!r} on this platform. Tried targets: {}. "
                                             "Available bindings for this model: {}",
                                             model, tried, available));
}

py::list list_available_dtwin_artifacts(const Catalogue& ctx, py::object bindings_root) {
  py::object root = global(ctx.globals, "find_dtwin_bindings_root")(bindings_root);
  py::object pattern = global(ctx.globals, "re").attr("compile")(kListingPattern);
  py::set models;
  for (py::handle entry : root.attr("iterdir")()) {
    py::object match = pattern.attr("match")(entry.attr("name"));
    // A set, since one model with files for several targets or extensions matches more than once;
    // names outside the pattern are skipped.
    if (!match.is_none()) models.add(match.attr("group")(1));
  }
  return sorted_list(models);
}

// ---- catalogue file loading and validation ------------------------------------------------------

py::object load_actuator_library_data(const Catalogue& ctx, py::object path) {
  py::object library_path = global(ctx.globals, "Path")(path);
  // Checked before the YAML library, so a missing file is reported even when PyYAML is absent.
  if (!as_flag(library_path.attr("exists")()))
    raise_text(PyExc_FileNotFoundError, format("Actuator library not found: {}", library_path));
  py::object yaml = global(ctx.globals, "yaml");
  if (yaml.is_none()) raise(PyExc_ImportError, "PyYAML is required to load actuator library files.");
  py::object handle = library_path.attr("open")("r", py::arg("encoding") = "utf-8");
  py::object data;
  try {
    // The file is closed on both the failing and the normal path, as a with block would.
    data = yaml.attr("safe_load")(handle);
  } catch (...) {
    handle.attr("close")();
    throw;
  }
  handle.attr("close")();
  // An empty file loads as None and becomes an empty mapping, which then validates as a catalogue
  // with no entries.
  if (!as_flag(data)) data = py::dict();
  if (!is_dict(data))
    raise_text(PyExc_ValueError,
               format("Invalid actuator library at {}: top-level YAML must be a mapping", library_path));
  // Called through the module, so a patched validator applies; source is the path's text, used in
  // error messages.
  return global(ctx.globals, "validate_actuator_library_data")(data, py::arg("source") = py::str(library_path));
}

py::dict validate_actuator_library_data(const Catalogue& ctx, py::dict data, py::str source) {
  // A mapping with an actuators key is the nested form; otherwise the whole mapping is taken as
  // name -> spec, and there every value must itself be a mapping.
  py::object entries = data.contains("actuators") ? py::object(data["actuators"]) : py::object(data);
  if (!is_dict(entries))
    raise_text(PyExc_ValueError, format("Invalid {}: 'actuators' must be a mapping of name -> spec", source));
  for (py::handle item : entries.attr("items")()) {
    py::object name = item[py::int_(0)];
    py::object spec = item[py::int_(1)];
    if (!is_dict(spec))
      raise_text(PyExc_ValueError, format("Invalid {}: actuator '{}' must map to a YAML object", source, name));
    try {
      // The validated model is discarded; the caller gets the original dict back, so undeclared
      // keys survive.
      global(ctx.globals, "ActuatorLibraryEntry").attr("model_validate")(spec);
    } catch (py::error_already_set& e) {
      // Only the module's ValidationError, pydantic's or the fallback's, is reworded; other errors
      // pass through untouched.
      if (!e.matches(global(ctx.globals, "ValidationError"))) throw;
      py::object details = global(ctx.globals, "_format_validation_error")(e.value(), format("{}:{}", source, name));
      py::str message = format("Invalid actuator '{}' in {}: {}", name, source, details);
      // raise ValueError(message) from the validation error
      py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
      // Both setters steal a reference, hence inc_ref; setting cause and context matches what
      // raise ... from produces inside an except block.
      PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
      PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());
      PyErr_SetObject(PyExc_ValueError, error.ptr());
      throw py::error_already_set();
    }
  }
  return data;
}

// At most five problems, each as "location: message", then how many more.
py::str format_validation_error(py::object exc, py::str source) {
  constexpr size_t kShown = 5;
  // An exception without errors(), such as the fallback ValidationError, is shown by its text, or
  // as "Invalid <source>" when that text is empty.
  if (!py::hasattr(exc, "errors")) {
    py::str text(exc);
    if (as_flag(text)) return text;
    return format("Invalid {}", source);
  }
  py::list problems;
  for (py::handle error : exc.attr("errors")()) {
    py::list parts;
    // loc parts are joined with dots: ('technical_specifications', 'performance', 0) becomes
    // technical_specifications.performance.0.
    for (py::handle part : error.attr("get")("loc", py::tuple())) parts.append(py::str(part));
    py::str location = py::str(".").attr("join")(parts);
    py::str message(error.attr("get")("msg", "invalid value"));
    // An empty location leaves the bare message.
    problems.append(as_flag(location) ? py::str(format("{}: {}", location, message)) : message);
  }
  const size_t count = problems.size();
  if (count == 0) return format("Invalid {}", source);
  py::str separator("; ");
  // With seven problems the first five are joined by "; " and "; ... (+2 more)" is appended.
  if (count <= kShown) return separator.attr("join")(problems);
  py::object shown = problems[py::slice(0, kShown, 1)];
  return py::str(separator.attr("join")(shown)) + format("; ... (+{} more)", count - kShown);
}

// The entries walk is a generator in all but type: lazy (nothing is read
// before the first pair is asked for) and with send/throw/close. State in the
// instance: _data (until the walk starts), _it, _flat, _done.

void end_walk(py::handle self) {
  set(self, "_done", py::bool_(true));
  set(self, "_it", py::none());
}

py::object next_entry(py::handle self) {
  // Once the walk has ended, every further call stops at once.
  if (as_flag(self.attr("_done"))) throw py::stop_iteration();
  try {
    py::object pairs = self.attr("_it");
    bool flat;
    // First call: {'actuators': {...}} walks the inner mapping as given, while a non-mapping or
    // absent actuators value walks the top level, where an actuators list is then skipped as a
    // non-mapping.
    if (pairs.is_none()) {
      py::dict data = self.attr("_data");
      py::object actuators = data.attr("get")("actuators");
      flat = !is_dict(actuators);
      // _data is dropped once iteration starts; _it and _flat carry the rest of the walk.
      pairs = py::iter((flat ? py::object(data) : actuators).attr("items")());
      set(self, "_it", pairs);
      set(self, "_flat", py::bool_(flat));
      set(self, "_data", py::none());
    } else {
      flat = as_flag(self.attr("_flat"));
    }
    while (true) {
      PyObject* next = PyIter_Next(pairs.ptr());
      if (!next) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      py::tuple pair = py::reinterpret_steal<py::tuple>(next);
      // Nested pairs are yielded unchanged, keys and values alike; only the flat form filters
      // values and turns keys into text.
      if (!flat) return std::move(pair);
      py::object name = pair[0];
      py::object value = pair[1];
      if (!is_dict(value)) continue;  // a flat catalogue's non-mapping values are not entries
      if (!PyUnicode_Check(name.ptr())) name = py::str(name);
      return py::make_tuple(name, value);
    }
  } catch (...) {
    end_walk(self);
    throw;
  }
  end_walk(self);
  throw py::stop_iteration();
}

py::object send_entry(py::handle self, py::object value) {
  // As with a generator, a non-None value before the first pair is a TypeError; afterwards, or
  // once ended, the value is ignored.
  if (!value.is_none() && self.attr("_it").is_none() && !as_flag(self.attr("_done")))
    throw py::type_error("can't send non-None value to a just-started generator");
  return next_entry(self);
}

// The exception types a generator's throw() accepts, made into one instance.
py::object exception_instance(py::handle type, py::handle value) {
  if (PyExceptionInstance_Check(type.ptr())) {
    // An exception instance given together with a separate value is rejected.
    if (!value.is_none()) throw py::type_error("instance exception may not have a separate value");
    return py::reinterpret_borrow<py::object>(type);
  }
  if (PyExceptionClass_Check(type.ptr())) {
    py::object cls = py::reinterpret_borrow<py::object>(type);
    if (value.is_none()) return cls();
    // A value already of that class is raised as is; any other value becomes the constructor
    // argument, so throw(ValueError, 'x') raises ValueError('x').
    if (PyObject_IsInstance(value.ptr(), type.ptr()) == 1) return py::reinterpret_borrow<py::object>(value);
    return cls(value);
  }
  throw py::type_error("exceptions must be classes or instances deriving from BaseException, not " + type_name(type));
}

void throw_into_walk(py::handle self, py::object type, py::object value, py::object traceback) {
  // The walk ends before the exception leaves, so a later next() stops; close() from the Generator
  // mixin throws GeneratorExit here and expects it back.
  end_walk(self);
  set(self, "_data", py::none());
  py::object exc = exception_instance(type, value);
  if (!traceback.is_none()) exc = exc.attr("with_traceback")(traceback);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

py::object make_entries_class(py::module_& m) {
  py::object generator = py::module_::import("collections.abc").attr("Generator");
  // The Generator base supplies __iter__ and close; send and throw are its abstract methods and
  // are defined below.
  ClassBuilder c(m, "_CatalogEntries", py::make_tuple(generator), nullptr);
  c.method("__next__", params().positional(), nullptr, "Implement next(self).", &next_entry);
  c.method("send", params(arg("value")).positional(), nullptr,
           "Send a value into the generator; return the next pair or raise StopIteration.", &send_entry);
  c.method("throw", params(arg("typ"), arg("val").defaults(py::none()), arg("tb").defaults(py::none())).positional(),
           nullptr, "Raise an exception in the generator and end it.", &throw_into_walk);
  // Recomputes the abstract-method set now that send and throw exist, so the class can be
  // instantiated.
  py::module_::import("abc").attr("update_abstractmethods")(c.cls());
  return c.cls();
}

py::object iter_actuator_library_entries(const Catalogue& ctx, py::dict data) {
  // No pair is read here; the dict is only stored, so errors in it surface on the first next().
  py::object walk = ctx.entries_class();
  set(walk, "_data", data);
  set(walk, "_it", py::none());
  set(walk, "_flat", py::bool_(false));
  set(walk, "_done", py::bool_(false));
  return walk;
}

// ---- catalogue entries and lookup ------------------------------------------------------------

py::object get_library_path(const Catalogue& ctx) {
  // For root R this is R/data/assets/actuators/actuators_library.yaml; cached with maxsize 1, so
  // the root search runs once unless the cache is cleared.
  return join(join(join(join(global(ctx.globals, "_get_project_root")(), "data"), "assets"), "actuators"),
              "actuators_library.yaml");
}

// A section of an entry that must be a mapping; None counts as empty.
py::object mapping_section(py::handle value, py::handle name, py::handle label, py::handle where) {
  // None counts as an empty section, so an entry without simulation simply gets no DTwin paths.
  if (value.is_none()) return py::dict();
  if (!is_dict(value))
    raise_text(PyExc_ValueError, format("Invalid actuator '{}' in {}: {} must be a mapping", name, label, where));
  return py::reinterpret_borrow<py::object>(value);
}

py::dict load_actuator_library(const Catalogue& ctx, py::object library_path) {
  // None picks the default library; the lru_cache key is the argument as passed, so None and the
  // same path given explicitly are cached separately.
  if (library_path.is_none()) library_path = global(ctx.globals, "_get_library_path")();
  py::object path = global(ctx.globals, "Path")(library_path);
  if (!as_flag(path.attr("exists")()))
    raise_text(PyExc_FileNotFoundError, format("Actuator library not found: {}", path));
  py::object data = global(ctx.globals, "load_actuator_library_data")(path);
  py::dict catalogue;
  py::object key = global(ctx.globals, "_get_platform_key")();
  // For .../data/assets/actuators/actuators_library.yaml the base is .../data; relative library
  // paths join to it, and absolute ones replace it under the / operator.
  py::object base = path.attr("resolve")().attr("parent").attr("parent").attr("parent");
  py::str label(path);
  py::str platform_where = format("simulation.dtwin_model.{}", key);
  py::object DTwinPaths = global(ctx.globals, "DTwinPaths");
  py::object ActuatorSpec = global(ctx.globals, "ActuatorSpec");
  for (py::handle item : global(ctx.globals, "iter_actuator_library_entries")(data)) {
    py::object name = item[py::int_(0)];
    py::object entry = item[py::int_(1)];
    py::object simulation = mapping_section(entry.attr("get")("simulation"), name, label, py::str("simulation"));
    py::object models =
        mapping_section(simulation.attr("get")("dtwin_model"), name, label, py::str("simulation.dtwin_model"));
    // Only the running platform's entry is read; other keys under dtwin_model are ignored.
    py::object platform_entry = mapping_section(models.attr("get")(key), name, label, platform_where);
    py::object library = platform_entry.attr("get")("library");
    py::object bindings = platform_entry.attr("get")("py_bindings");
    const bool has_library = as_flag(library), has_bindings = as_flag(bindings);
    py::object dtwin_paths = py::none();
    // DTwinPaths is made when at least one path is set; the missing one stays None.
    if (has_library || has_bindings)
      dtwin_paths = DTwinPaths(py::arg("library") = has_library ? join(base, library) : py::none(),
                               py::arg("py_bindings") = has_bindings ? join(base, bindings) : py::none());
    // raw_spec keeps the whole entry dict, the source the torque and speed limits read.
    catalogue[name] =
        ActuatorSpec(py::arg("name") = name, py::arg("dtwin_paths") = dtwin_paths,
                     py::arg("mujoco_config") = simulation.attr("get")("mujoco"), py::arg("raw_spec") = entry);
  }
  return catalogue;
}

py::object get_actuator_spec(const Catalogue& ctx, py::str name, py::object library_path) {
  // Goes through the cached loader, so repeated lookups read the file once per distinct argument.
  py::object catalogue = global(ctx.globals, "load_actuator_library")(library_path);
  if (!sequence_contains(catalogue, name)) {
    // Names in text form: a catalogue with number keys still gives the message.
    py::list names;
    for (py::handle key : catalogue) names.append(py::str(key));
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    raise_text(PyExc_KeyError,
               format("Actuator '{}' not found. Available: {}", name, py::str(", ").attr("join")(names)));
  }
  return catalogue[name];
}

py::object list_available_actuators(const Catalogue& ctx, py::object library_path) {
  // Without a path, names come from artifact files in the bindings directory; only when no
  // bindings root is found does it fall back to the default catalogue's names.
  if (library_path.is_none()) {
    try {
      return global(ctx.globals, "list_available_dtwin_artifacts")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
  }
  // A list of the catalogue's keys, in the catalogue dict's order.
  return steal_or_throw(PySequence_List(global(ctx.globals, "load_actuator_library")(library_path).ptr()));
}

// ---- torque and speed limits ----------------------------------------------------------------

struct OperatingPoints {
  py::object rated, peak;
};

// The rated and peak operating points of an entry; absent or false sections
// count as empty mappings, as does the entry's own get.
OperatingPoints operating_points(const py::dict& raw_spec) {
  auto section = [](py::handle mapping, const char* key) -> py::object {
    py::object value = mapping.attr("get")(key, py::dict());
    // Missing, None or empty sections all become a new empty dict, so later get calls never fail
    // on None.
    return as_flag(value) ? value : py::object(py::dict());
  };
  py::object points =
      section(section(section(raw_spec, "technical_specifications"), "performance"), "operating_points");
  return {section(points, "rated"), section(points, "peak")};
}

py::object resolve_torque_limit(const Catalogue& ctx, py::dict raw_spec) {
  const OperatingPoints points = operating_points(raw_spec);
  // Precedence: stall torque as is, else peak × 1.4, else rated × 5.0, else None; a spec with
  // peak_torque_Nm 10 and no stall gives 14.0.
  py::object stall = points.peak.attr("get")("stall_torque_Nm");
  if (!stall.is_none()) return float_of(stall);
  py::object peak_torque = points.peak.attr("get")("peak_torque_Nm");
  if (!peak_torque.is_none())
    return multiply(float_of(peak_torque), global(ctx.globals, "SAFETY_FACTOR_PEAK_TO_STALL"));
  py::object rated_torque = points.rated.attr("get")("rated_torque_Nm");
  if (!rated_torque.is_none())
    return multiply(float_of(rated_torque), global(ctx.globals, "SAFETY_FACTOR_RATED_TO_STALL"));
  return py::none();
}

py::object resolve_speed_limit(const Catalogue& ctx, py::dict raw_spec) {
  const OperatingPoints points = operating_points(raw_spec);
  py::object max_speed = points.peak.attr("get")("maximum_speed_rpm");
  // Maximum speed is converted from rpm to rad/s without a factor: 60 rpm gives about 6.283.
  if (!max_speed.is_none()) return multiply(float_of(max_speed), global(ctx.globals, "_RPM_TO_RAD_S"));
  py::object rated_speed = points.rated.attr("get")("rated_speed_rpm");
  // Rated speed is raised by 1.2 first: 100 rpm becomes 120 rpm, about 12.566 rad/s.
  if (!rated_speed.is_none())
    return multiply(multiply(float_of(rated_speed), global(ctx.globals, "SAFETY_FACTOR_RATED_TO_MAX_SPEED")),
                    global(ctx.globals, "_RPM_TO_RAD_S"));
  return py::none();
}

// The module's function `name`, replaced by functools.lru_cache(maxsize)
// around it (the wrapper takes its name, docstring and annotations).
void cache(py::module_& m, const char* name, int maxsize) {
  // The wrapper replaces the module attribute, so callers that look the name up in the module dict
  // get the cached version; cache_clear on it resets the cache.
  m.attr(name) = m.attr("lru_cache")(py::arg("maxsize") = maxsize)(m.attr(name));
}

}  // namespace

// The body runs at every import: the optional libraries are chosen afresh.
PYGLUE_MODULE(_twin_catalog, m) {
  m.doc() = "Internal DTwin asset discovery, catalog, and validation helpers.";

  // Host modules and names
  m.attr("os") = py::module_::import("os");
  m.attr("platform") = py::module_::import("platform");
  m.attr("re") = py::module_::import("re");
  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = py::module_::import("typing").attr("Any");

  // The entries class is made before the context, which holds it.
  py::object entries_class = make_entries_class(m);
  auto ctx = std::make_shared<const Catalogue>(Catalogue{m.attr("__dict__"), entries_class});

  // Schema library: pydantic 2, else the fallbacks. YAML library: PyYAML or None.
  if (!import_pydantic(m)) define_schema_fallbacks(m, ctx);
  try {
    m.attr("yaml") = py::module_::import("yaml");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // None here makes load_actuator_library_data raise ImportError, but only once the file is
    // found.
    m.attr("yaml") = py::none();
  }

  // Needs Path, Any, dataclass, BaseModel and ConfigDict already on the module.
  define_records_and_models(m);

  // Asset roots and bindings directories
  function(m, "_candidate_project_roots", params(), "list[Path]", nullptr, with_context(ctx, &candidate_project_roots));
  function(m, "_get_project_root", params(), "Path", nullptr, with_context(ctx, &get_project_root));
  // No context: this function uses only its argument.
  function(m, "_bindings_roots_under", params(arg("base", "Path")), "list[Path]", nullptr, &bindings_roots_under);
  function(m, "_candidate_bindings_roots", params(arg("search_root", "str | Path | None").defaults(py::none())),
           "list[Path]", nullptr, with_context(ctx, &candidate_bindings_roots));
  function(m, "find_dtwin_bindings_root", params(arg("search_root", "str | Path | None").defaults(py::none())), "Path",
           nullptr, with_context(ctx, &find_dtwin_bindings_root));

  // Platform targets and keys
  function(m, "_cpu_vendor", params(), "str | None", nullptr, with_context(ctx, &cpu_vendor));
  function(m, "platform_artifact_targets", params(), "list[str]", nullptr,
           with_context(ctx, &platform_artifact_targets));
  function(m, "_get_platform_key", params(), "str", nullptr, with_context(ctx, &get_platform_key));

  // Artifact resolution and listing
  function(m, "resolve_dtwin_artifacts",
           params(arg<conv::Str>("model_name", "str"), arg("bindings_root", "str | Path | None").defaults(py::none())),
           "DTwinPaths", nullptr, with_context(ctx, &resolve_dtwin_artifacts));
  function(m, "list_available_dtwin_artifacts", params(arg("bindings_root", "str | Path | None").defaults(py::none())),
           "list[str]", nullptr, with_context(ctx, &list_available_dtwin_artifacts));

  // Catalogue file loading and validation
  function(m, "load_actuator_library_data", params(arg("path", "str | Path")), "dict[str, Any]", nullptr,
           with_context(ctx, &load_actuator_library_data));
  function(m, "validate_actuator_library_data",
           params(arg<conv::Dict>("data", "dict[str, Any]"),
                  arg<conv::Str>("source", "str").defaults("actuators_library.yaml")),
           "dict[str, Any]", nullptr, with_context(ctx, &validate_actuator_library_data));
  function(m, "_format_validation_error", params(arg("exc", "ValidationError"), arg<conv::Str>("source")), "str",
           nullptr, &format_validation_error);
  function(m, "iter_actuator_library_entries", params(arg<conv::Dict>("data", "dict[str, Any]")), nullptr, nullptr,
           with_context(ctx, &iter_actuator_library_entries));

  // Catalogue entries and lookup
  function(m, "_get_library_path", params(), "Path", nullptr, with_context(ctx, &get_library_path));
  // Wrapped right after registration, so every later lookup of the name finds the cached wrapper.
  cache(m, "_get_library_path", 1);
  function(m, "load_actuator_library", params(arg("library_path", "str | Path | None").defaults(py::none())),
           "dict[str, ActuatorSpec]", nullptr, with_context(ctx, &load_actuator_library));
  // Up to eight distinct library_path arguments keep their parsed catalogue.
  cache(m, "load_actuator_library", 8);
  function(m, "get_actuator_spec",
           params(arg<conv::Str>("name", "str"), arg("library_path", "str | Path | None").defaults(py::none())),
           "ActuatorSpec", nullptr, with_context(ctx, &get_actuator_spec));
  function(m, "list_available_actuators", params(arg("library_path", "str | Path | None").defaults(py::none())),
           "list[str]", nullptr, with_context(ctx, &list_available_actuators));

  // Torque and speed limits
  m.attr("SAFETY_FACTOR_PEAK_TO_STALL") = 1.4;
  // These factors are set after the functions that use them; that order works because they are
  // read only when a function runs.
  m.attr("SAFETY_FACTOR_RATED_TO_STALL") = 5.0;
  m.attr("SAFETY_FACTOR_RATED_TO_MAX_SPEED") = 1.2;
  // 2π/60 ≈ 0.1047: one revolution per minute in radians per second.
  m.attr("_RPM_TO_RAD_S") = 2.0 * M_PI / 60.0;
  function(m, "resolve_torque_limit", params(arg<conv::Dict>("raw_spec", "dict")), "float | None",
           "Resolve a torque limit from the actuator specification.", with_context(ctx, &resolve_torque_limit));
  function(m, "resolve_speed_limit", params(arg<conv::Dict>("raw_spec", "dict")), "float | None",
           "Resolve a speed limit from the actuator specification.", with_context(ctx, &resolve_speed_limit));
}
