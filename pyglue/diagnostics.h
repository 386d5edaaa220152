// Warnings and logging as a module written in Python would emit them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "calls.h"

namespace pyglue {

namespace py = pybind11;

// Deprecation and future warnings point at the line that called the library
// method. A C++ function has no frame of its own, so level 1 is the caller.
inline void warn(PyObject* category, const std::string& message, int level = 1) {
  if (PyErr_WarnEx(category, message.c_str(), level) < 0) throw py::error_already_set();
}

inline void warn_deprecated(const std::string& message) { warn(PyExc_DeprecationWarning, message); }
inline void warn_future(const std::string& message) { warn(PyExc_FutureWarning, message); }

inline py::object get_logger(py::handle name) { return py::module_::import("logging").attr("getLogger")(name); }

// logger.<level>(message). Handlers do I/O, so logging may release the GIL:
// see calls.h.
inline void log(py::handle logger, const char* level, py::handle message) {
  static_cast<void>(call_method(logger, level, message));
}
inline void log(py::handle logger, const char* level, const std::string& message) {
  log(logger, level, py::str(message));
}

// Python's own str.format, so {address:03X}, repr of floats and str of lists
// come out exactly as a Python implementation would print them.
template <typename... Args>
py::str format(const char* fmt, Args&&... args) {
  return py::str(fmt).format(std::forward<Args>(args)...);
}

}  // namespace pyglue
