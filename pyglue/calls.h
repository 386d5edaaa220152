// Calls that may release the GIL on a daemon thread, and Python locks.
//
// When the interpreter exits while a daemon thread (the transport's reader)
// is inside a call that released the GIL, CPython 3.13 ends that thread with
// pthread_exit as it tries to take the GIL back. The forced unwinding would
// run the destructors of the C++ frames above without the GIL and crash the
// exiting process. Every such call goes through this file, which parks the
// thread instead, before any of those destructors runs (what later CPython
// versions do themselves). The forced unwind is never swallowed: the handler
// does not return.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <unistd.h>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <array>
#include <exception>
#include <type_traits>
#include <utility>

#include "convert.h"

namespace pyglue {

namespace py = pybind11;

// The forced unwind carries no exception object, so catching it by reference
// (the idiom the C++ ABI documents) binds a reference to null; the
// sanitizer's null check would report that, so it is off in these handlers.
#if defined(__GNUC__)
#define PYGLUE_FORCED_UNWIND_HANDLER __attribute__((no_sanitize_undefined))
#else
#define PYGLUE_FORCED_UNWIND_HANDLER
#endif

// A thread that must not run again: the interpreter is exiting.
[[noreturn]] inline void park_forever() {
  for (;;) pause();
}

// PyObject_Vectorcall for calls that may release the GIL (I/O, sleep, user code).
PYGLUE_FORCED_UNWIND_HANDLER inline PyObject* vectorcall_or_park(PyObject* f, PyObject* const* args, size_t nargsf,
                                                                 PyObject* kwnames) {
#if defined(__GLIBCXX__)
  try {
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
#else
  return PyObject_Vectorcall(f, args, nargsf, kwnames);
#endif
}

// PyObject_VectorcallMethod (args[0] is the object) for calls that may
// release the GIL; no bound-method object is made.
inline PyObject* vectorcall_method_or_park(PyObject* name, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
#if defined(__GLIBCXX__)
  try {
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
#else
  return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
#endif
}

// PyEval_RestoreThread for a thread that may be a daemon thread.
PYGLUE_FORCED_UNWIND_HANDLER inline void restore_thread_or_park(PyThreadState* ts) {
#if defined(__GLIBCXX__)
  try {
    PyEval_RestoreThread(ts);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
#else
  PyEval_RestoreThread(ts);
#endif
}

// f(*args) through vectorcall_or_park.
template <typename... Args>
py::object call(py::handle f, const Args&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  PyObject* r = vectorcall_or_park(f.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// f(*args, **dict(zip(kwnames, trailing args))) through vectorcall_or_park:
// `args` holds the positional values, then one value per name in kwnames.
template <size_t N>
py::object call_with_keywords(py::handle f, const std::array<PyObject*, N>& args, PyObject* kwnames) {
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  PyObject* r = vectorcall_or_park(f.ptr(), const_cast<PyObject**>(args.data()), N - nkw, kwnames);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// obj.name(*args) through vectorcall_or_park.
template <typename... Args>
py::object call_method(py::handle obj, const char* name, const Args&... args) {
  py::object f = obj.attr(name);
  return call(f, args...);
}

// Where a long native loop lets other threads run, as a loop written in
// Python would between its bytecodes. The interpreter hands the GIL to a
// thread that has waited sys.getswitchinterval() for it only where it runs
// Python code: releasing the GIL from C and taking it straight back does not,
// since this thread takes it again before the waiting one wakes, and every
// retake makes that one wait a whole interval anew. Entering a Python
// function is such a place; there the interpreter also runs signal handlers,
// pending calls and the garbage collector, and raises an exception set for
// this thread. So any Python code may run in a call, which may raise.
class SwitchPoint {
 public:
  SwitchPoint() {
    py::dict scope;
    py::exec("def switch_point():\n    pass\n", scope);
    function_ = scope["switch_point"];
  }
  void operator()() const { static_cast<void>(call(function_)); }

 private:
  py::object function_;
};

// Python's try/finally: runs body, then cleanup, also when body raises; the
// body's result is returned. When the cleanup itself raises on the error
// path, its error takes the place of the body's, which becomes its
// __context__, as in Python. A thread being unwound at interpreter exit (not
// a C++ exception) passes through untouched: the cleanup must not call Python
// then.
template <typename Body, typename Cleanup>
decltype(auto) try_finally(Body&& body, Cleanup&& cleanup) {
  auto guarded = [&]() -> decltype(auto) {
    try {
      return body();
    } catch (py::error_already_set& error) {
      try {
        cleanup();
      } catch (py::error_already_set& later) {
        PyException_SetContext(later.value().ptr(), error.value().inc_ref().ptr());
        throw later;
      }
      throw;
    } catch (const std::exception&) {
      cleanup();
      throw;
    }
  };
  using R = decltype(guarded());
  if constexpr (std::is_void_v<R>) {
    guarded();
    cleanup();
  } else {
    R result = guarded();
    cleanup();
    return result;
  }
}

// obj.name(*args) with a name object (interned: no string made per call)
// through vectorcall_method_or_park, without a bound-method object: the
// per-frame paths call methods this way.
template <typename... Args>
py::object call_method_fast(py::handle obj, py::handle name, const Args&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r = vectorcall_method_or_park(name.ptr(), argv, 1 + sizeof...(Args), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The method names a lock is used through, made once by whoever holds them.
struct LockMethods {
  py::object acquire = interned("acquire");
  py::object release = interned("release");
};

// Runs body while holding a Python lock object (threading.Lock). acquire()
// waits without the GIL. The lock is released when body returns or raises,
// and a Python error on the way out survives the release. A thread that is
// being unwound at interpreter exit (not a C++ exception) must not call
// Python any more, so that case passes through untouched: no destructor
// releases the lock. On the per-frame paths, pass LockMethods kept by the
// module: no name is made and no bound method is allocated per call.
template <typename Body>
void with_lock(py::handle lock, const LockMethods& methods, Body&& body) {
  static_cast<void>(call_method_fast(lock, methods.acquire));
  auto release = [&] { static_cast<void>(call_method_fast(lock, methods.release)); };
  try {
    body();
  } catch (py::error_already_set&) {
    try {
      release();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(py::reinterpret_borrow<py::object>(lock));
    }
    throw;
  } catch (const std::exception&) {
    try {
      release();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(py::reinterpret_borrow<py::object>(lock));
    }
    throw;
  }
  release();
}

template <typename Body>
void with_lock(py::handle lock, Body&& body) {
  with_lock(lock, LockMethods{}, std::forward<Body>(body));
}

}  // namespace pyglue
