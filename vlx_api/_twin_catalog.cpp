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
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyglue;

namespace {

constexpr const char* kEnvVar = "VLX_API_VIRTUAL_ASSETS_ROOT";
constexpr const char* kPlainBindings = "digital_twin_libs_bindings";
constexpr const char* kListingPattern =
    "^lib([A-Z0-9_]+?)_(AMD|Intel|Apple|ARMCompatible)_.*\\.(so|dylib|dll)$";

py::object steal_or_throw(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// a / b with Python's operator, so str, PathLike and absolute parts behave as in pathlib.
py::object join(py::handle a, py::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object join(py::handle a, const char* b) { return join(a, py::str(b)); }

// Raises type(message) with a message that is already Python text (paths may
// hold surrogate escapes that a C++ string could not carry).
[[noreturn]] void raise_text(PyObject* type, py::handle message) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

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
    if (!sequence_contains(out, r)) out.append(r);
  }
  return out;
}

py::list sorted_list(py::handle iterable) {
  py::list items = py::reinterpret_steal<py::list>(steal_or_throw(PySequence_List(iterable.ptr())).release());
  if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
  return items;
}

// Whether a directory listing by pattern yields anything; stops at the first match.
bool any_match(py::handle directory, const char* pattern) {
  py::object it = steal_or_throw(PyObject_GetIter(directory.attr("glob")(pattern).ptr()));
  PyObject* first = PyIter_Next(it.ptr());
  if (!first) {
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
  std::string d = signed_doc(name, sig, doc);
  return py::cpp_function(std::forward<F>(f), py::name(name), py::scope(m), extra...,
                          py::doc(d.empty() ? nullptr : d.c_str()));
}

// The exception types a generator's throw() accepts, made into one instance.
py::object exception_instance(py::handle typ, py::handle val) {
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

PYBIND11_MODULE(_twin_catalog, m, py::mod_gil_not_used()) {
  PYGLUE_NO_SIGNATURES();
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


  // ------------------------------------------------------------------------
  // Records

  py::object none_type = py::none();
  py::object Any = g["Any"];
  py::object Path = g["Path"];
  py::object str_t = builtins.attr("str");
  py::object float_t = builtins.attr("float");
  py::object int_t = builtins.attr("int");
  py::object dict_t = builtins.attr("dict");
  py::object opt_path = union_of(Path, none_type);
  py::object str_any = dict_t[py::make_tuple(str_t, Any)];
  py::object opt_str_any = union_of(str_any, none_type);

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

  py::object DTwinPaths = make_record("DTwinPaths", "Digital-twin library and bindings paths.",
                                      {{"library", opt_path}, {"py_bindings", opt_path}}, 2);
  make_record("ActuatorSpec", "Specification for an actuator type loaded from the actuator library.",
              {{"name", str_t},
               {"dtwin_paths", union_of(DTwinPaths, none_type)},
               {"mujoco_config", opt_str_any},
               {"raw_spec", opt_str_any}},
              1);

  // ------------------------------------------------------------------------
  // Asset roots and bindings directories

  auto env_root = [g]() -> py::object {
    py::object v = global(g, "os").attr("environ").attr("get")(kEnvVar);
    if (v.is_none() || !as_flag(v)) return py::none();
    return v;
  };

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
        for (py::handle root : global(g, "_candidate_project_roots")()) {
          if (as_flag(join(join(root, "data"), "assets").attr("is_dir")()))
            return py::reinterpret_borrow<py::object>(root);
        }
        py::list searched;
        for (py::handle root : global(g, "_candidate_project_roots")()) searched.append(py::str(root));
        raise_text(PyExc_FileNotFoundError,
                   py::str("Could not find a project root with data/assets. Set VLX_API_VIRTUAL_ASSETS_ROOT "
                           "or pass library_path explicitly. Searched: ") +
                       py::str(", ").attr("join")(searched));
      },
      "()", nullptr);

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
        py::object cpuinfo = global(g, "Path")("/proc/cpuinfo");
        if (!as_flag(cpuinfo.attr("exists")())) return py::none();
        py::object text = cpuinfo.attr("read_text")(py::arg("errors") = "ignore");
        if (sequence_contains(text, py::str("AuthenticAMD"))) return py::str("AMD");
        if (sequence_contains(text, py::str("GenuineIntel"))) return py::str("Intel");
        return py::none();
      },
      "()", nullptr);

  def(m, "platform_artifact_targets",
      [g]() -> py::list {
        py::object platform = global(g, "platform");
        py::object system = platform.attr("system")();
        py::object machine = platform.attr("machine")().attr("lower")();
        py::object vendor = global(g, "_cpu_vendor")();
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
        raise_text(PyExc_RuntimeError, format("Unsupported platform: {} / {}", system, machine));
      },
      "()", nullptr);

  def(m, "_get_platform_key",
      [g]() -> py::str {
        py::object platform = global(g, "platform");
        py::object system = platform.attr("system")().attr("lower")();
        // A failing processor or machine query falls back to the Intel key.
        auto query_lower = [&](const char* what) -> py::object {
          try {
            return platform.attr(what)().attr("lower")();
          } catch (py::error_already_set& e) {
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
}
